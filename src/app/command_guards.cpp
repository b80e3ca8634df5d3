#include "app/command_guards.hpp"

#include <string>
#include <utility>

#include "core/fsutil.hpp"
#include "registry/projects.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app {

namespace {

bool active_org_matches(std::optional<std::string_view> expected) {
  const std::optional<std::string> active = workspace::active_org_in(fsutil::data_root());
  if (!active || !expected) return !active && !expected;
  return *active == *expected;
}

}  // namespace

std::expected<AccountWrite, AppError> begin_account_origin_command_at(
    std::uint64_t expected_generation, std::optional<std::string_view> expected_org_id) {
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
  if (!active_org_matches(expected_org_id)) {
    write->release();
    return std::unexpected(AppError::client(403, std::string(kSessionWorkspaceChanged)));
  }
  return write;
}

}  // namespace zorv::app
