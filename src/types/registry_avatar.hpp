#pragma once
// The organisation's `avatar` is the settings record's WorkspaceAvatar (shape and palette). The
// settings records own that type; until they are part of this tree, the same record is defined
// here with the same JSON form. Once types/settings_records.hpp exists this header only forwards
// to it, and it can then be removed in favour of including that header directly.

#if __has_include("types/settings_records.hpp")
#include "types/settings_records.hpp"
#else

#include <string>
#include <string_view>
#include <tuple>

#include "core/json.hpp"

namespace zorv::types {

struct WorkspaceAvatar {
  std::string shape;
  std::string palette;
  bool operator==(const WorkspaceAvatar&) const = default;
};

}  // namespace zorv::types

// Both keys default to empty text (missing key or short array); null fails like any non-text.
template <> struct zorv::json::Describe<zorv::types::WorkspaceAvatar> {
  using T = zorv::types::WorkspaceAvatar;
  static constexpr std::string_view name = "WorkspaceAvatar";
  static constexpr auto fields =
      std::make_tuple(field("shape", &T::shape, Default()), field("palette", &T::palette, Default()));
};

#endif
