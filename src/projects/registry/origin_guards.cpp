/*
 * Opens an account write and then checks the project and organisation under it, handing the open
 * write to the caller only when every check passes. The origin form builds on the active-project
 * form and adds the comparison with the organisation the front end named.
 */
#include "registry/origin_guards.hpp"

#include <string>

#include "registry/projects.hpp"
#include "store/fsutil.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::registry {

bool active_org_matches(std::optional<std::string_view> expected) {
  const std::optional<std::string> active = workspace::active_org_in(fsutil::data_root());
  // With either side absent, only both absent match: no active organisation against "a" gives
  // false.
  if (!active || !expected) return !active && !expected;
  return *active == *expected;
}

std::expected<account_boundary::AccountWrite, AppError> begin_active_project_command_at(
    std::string_view project_id, std::uint64_t generation) {
  auto write = account_boundary::begin_write(generation);
  if (!write) return write;
  try {
    require_active_org(get_project(project_id));
  } catch (const AppError& e) {
    // Released before the thrown refusal becomes a returned error, so a failed guard holds up no
    // account transition.
    write->release();
    return std::unexpected(e);
  }
  return write;
}

std::expected<account_boundary::AccountWrite, AppError> begin_project_origin_command_at(
    std::string_view project_id, std::uint64_t expected_generation,
    std::optional<std::string_view> expected_org_id) {
  auto write = begin_active_project_command_at(project_id, expected_generation);
  // The inner guard has already released its write here, so its error passes through unchanged.
  if (!write) return write;
  if (!active_org_matches(expected_org_id)) {
    write->release();
    return std::unexpected(AppError::client(403, std::string(kSessionWorkspaceChanged)));
  }
  return write;
}

}  // namespace zorv::registry
