/*
 * Opens an account write for a command and hands it to the caller only if the organisation and
 * project checks pass. Those checks run while the write is held, and a refusal they report
 * releases it before the error is returned. The project-origin guard builds on the active-project
 * guard, and the trashed-project guard on the account-origin guard, so a change to either base
 * affects both.
 */
#include "app/command_guards.hpp"

#include <string>
#include <utility>

#include "core/fsutil.hpp"
#include "core/json.hpp"
#include "registry/projects.hpp"
#include "registry/trash.hpp"
#include "types/registry.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app {

namespace {

// No expected organisation is a condition too: it matches only when none is active. Expecting none
// while "a" is active fails, as does expecting "a" while none is active.
bool active_org_matches(std::optional<std::string_view> expected) {
  const std::optional<std::string> active = workspace::active_org_in(fsutil::data_root());
  if (!active || !expected) return !active && !expected;
  return *active == *expected;
}

}  // namespace

std::expected<AccountWrite, AppError> begin_account_origin_command_at(
    std::uint64_t expected_generation, std::optional<std::string_view> expected_org_id) {
  // A malformed id is refused before any write opens, so there is nothing to release here.
  if (expected_org_id) {
    if (auto ok = fsutil::safe_segment(*expected_org_id); !ok) return std::unexpected(ok.error());
  }
  auto write = account_boundary::begin_write(expected_generation);
  if (!write) return write;
  if (!active_org_matches(expected_org_id)) {
    write->release();
    return std::unexpected(AppError::client(403, std::string(kActiveWorkspaceChanged)));
  }
  return write;
}

std::expected<AccountWrite, AppError> begin_active_project_command_at(std::string_view project_id,
                                                                      std::uint64_t generation) {
  auto write = account_boundary::begin_write(generation);
  if (!write) return write;
  try {
    // The registry reports by throwing, and the catch turns an AppError into a returned error.
    // Other exception types pass through to the caller.
    registry::require_active_org(registry::get_project(project_id));
  } catch (const AppError& e) {
    write->release();
    return std::unexpected(e);
  }
  return write;
}

std::expected<AccountWrite, AppError> begin_project_origin_command_at(
    std::string_view project_id, std::uint64_t expected_generation,
    std::optional<std::string_view> expected_org_id) {
  auto write = begin_active_project_command_at(project_id, expected_generation);
  if (!write) return write;
  // Comes after the project check, so a project refused there is reported with its own error and
  // not with this 403.
  if (!active_org_matches(expected_org_id)) {
    write->release();
    return std::unexpected(AppError::client(403, std::string(kSessionWorkspaceChanged)));
  }
  return write;
}

std::expected<AccountWrite, AppError> begin_trashed_project_origin_command_at(
    std::string_view project_id, std::uint64_t expected_generation,
    std::optional<std::string_view> expected_org_id) {
  auto write = begin_account_origin_command_at(expected_generation, expected_org_id);
  if (!write) return write;
  // Shared exit for every failure once the write is open; a new check added below must leave
  // through it too.
  const auto refuse = [&](AppError e) -> std::expected<AccountWrite, AppError> {
    write->release();
    return std::unexpected(std::move(e));
  };
  // The id becomes a folder name in the path below, so it is checked before the join.
  if (auto ok = fsutil::safe_segment(project_id); !ok) return refuse(ok.error());
  auto loaded = fsutil::load_present_or_err(
      registry::trash_root() / std::string(project_id) / "project.json",
      [](std::string_view bytes) -> std::expected<types::Project, AppError> {
        auto p = json::from_text<types::Project>(bytes);
        if (!p) return std::unexpected(p.error().to_app_error());
        return std::move(*p);
      });
  if (!loaded) return refuse(loaded.error());
  // Two layers are told apart: the outer error means that loading or parsing failed, while an
  // empty inner value means there is no project file and gives the 404.
  if (!*loaded) return refuse(AppError::client(404, std::string(kTrashedProjectNotFound)));
  try {
    registry::require_active_org(std::move(**loaded));
  } catch (const AppError& e) {
    return refuse(e);
  }
  return write;
}

}  // namespace zorv::app
