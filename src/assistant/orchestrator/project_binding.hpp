#pragma once
// The project a built-in tool call works on: the one its arguments name, else the turn's default.
// Pure; any thread.

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace zorv::orchestrator {

// Collects the text values of "fileId", "filePath", "projectId", "project_id" and "project". Two
// that differ fail with Config "The request names conflicting projects. Choose one project and
// retry."; none, with a `project_id`, gives the arguments with "fileId" set to it; otherwise the
// arguments come back unchanged (also when they are not an object).
[[nodiscard]] std::expected<nlohmann::json, AppError> bind_default_project(
    nlohmann::json arguments, const std::optional<std::string>& project_id);

}  // namespace zorv::orchestrator
