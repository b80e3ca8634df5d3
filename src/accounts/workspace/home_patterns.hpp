#pragma once
// The home chat's cross-project patterns cache: "patterns-cache.json" in the home scope folder
// of the active organisation, holding the pattern lines and the time they were written. Lines
// are served for 12 hours after writing.
//
// No lock: the file is replaced atomically, so a reader sees the old or the new file whole; of
// two racing writers the last rename stays. Reading creates the home folder when missing.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/error.hpp"
#include "json/json.hpp"

namespace zorv::workspace {

inline constexpr std::string_view kHomePatternsFile = "patterns-cache.json";
inline constexpr std::int64_t kHomePatternsFreshSeconds = 43200;

struct HomePatternsCache {
  std::string generated_at;  // RFC 3339, written in UTC
  std::vector<std::string> lines;
  bool operator==(const HomePatternsCache&) const = default;
};

// Replaces the cache of the active organisation with `lines`, stamped now. Io errors from the
// folder and the write, Json when the record cannot be encoded.
[[nodiscard]] std::expected<void, AppError> write_home_patterns(
    const std::vector<std::string>& lines);

// The cached lines when the cache was written at most 12 hours ago (whole seconds; a time in the
// future counts as fresh); nothing when it is older, missing, unreadable or its time does not
// parse. Never fails.
std::optional<std::vector<std::string>> read_fresh_home_patterns();

}  // namespace zorv::workspace

template <>
struct zorv::json::Describe<zorv::workspace::HomePatternsCache> {
  using T = zorv::workspace::HomePatternsCache;
  static constexpr std::string_view name = "HomePatternsCache";
  static constexpr auto fields =
      ::zorv::json::field_table(field("generated_at", &T::generated_at), field("lines", &T::lines));
};
