/*
 * Settles which project a tool call works on by comparing the project names in its arguments, and
 * fills in the turn's default when they hold none.
 */
#include "orchestrator/project_binding.hpp"

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zorv::orchestrator {

std::expected<nlohmann::json, AppError> bind_default_project(
    nlohmann::json arguments, const std::optional<std::string>& project_id) {
  static constexpr std::array<std::string_view, 5> kProjectKeys{"fileId", "filePath", "projectId",
                                                                "project_id", "project"};
  if (!arguments.is_object()) return arguments;
  const std::string* named = nullptr;
  for (std::string_view key : kProjectKeys) {
    auto it = arguments.find(key);
    if (it == arguments.end() || !it->is_string()) continue;
    const auto& value = it->get_ref<const std::string&>();
    // Equal repeats pass: "a" under both "fileId" and "project" is one project, while "a" and "b"
    // are refused.
    if (named != nullptr && *named != value) {
      return std::unexpected(
          AppError::config("The request names conflicting projects. Choose one project and retry."));
    }
    named = &value;
  }
  // An empty string counts as a name and blocks the default; a non-string "fileId" does not and is
  // overwritten.
  if (named == nullptr && project_id) arguments["fileId"] = *project_id;
  return arguments;
}

}  // namespace zorv::orchestrator
