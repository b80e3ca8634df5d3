#pragma once
// zorv::types::Workspace: the legacy folder-based workspace record, the content of
// `.workspace.json` in each legacy workspace folder. Unrelated to `Org`, which the front end
// also calls a workspace. All six keys are required and always written; no null is accepted.

#include <string>
#include <string_view>
#include <tuple>

#include "json/json.hpp"

namespace zorv::types {

struct Workspace {
  std::string id;
  std::string name;
  std::string description;  // may be empty
  std::string created_at;
  std::string updated_at;
  std::string directory;  // full path of the folder as text (invalid UTF-8 replaced)
  bool operator==(const Workspace&) const = default;
};

}  // namespace zorv::types

// Array form: exactly six texts.
template <> struct zorv::json::Describe<zorv::types::Workspace> {
  using T = zorv::types::Workspace;
  static constexpr std::string_view name = "Workspace";
  static constexpr auto fields = ::zorv::json::field_table(
      field("id", &T::id), field("name", &T::name), field("description", &T::description),
      field("created_at", &T::created_at), field("updated_at", &T::updated_at),
      field("directory", &T::directory));
};
