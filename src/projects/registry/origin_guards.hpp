#pragma once
// zorv::registry origin guards: the project-origin checks of commands and stores that act on one
// project for the front end. A guard opens an account write (account_boundary::AccountWrite) for
// the generation the front end saw and checks that the project still belongs to the active
// organisation (and, for the origin form, that the active organisation is the one the front end
// acted in). On success the caller owns the open write and keeps it until its last store call has
// returned; on failure the guard has already released any write it opened.
//
// Organisation ids are compared byte for byte. The active organisation is read after the write is
// open, so an account transition that starts later waits for the caller. No lock of their own, no
// logging; any thread. src/application/app/command_guards re-exports these for the command
// handlers.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "store/account_boundary.hpp"

namespace zorv::registry {

inline constexpr std::string_view kSessionWorkspaceChanged =
    "The design session workspace changed before this operation completed.";

// Whether the active organisation equals `expected`: both absent, or both present and equal.
bool active_org_matches(std::optional<std::string_view> expected);

// Opens the write for `generation` and requires the project to exist (Client 404, or the
// path-segment error for an id that cannot be a folder name) and to belong to the active
// organisation (Client 403). Compares no organisation sent by the front end.
[[nodiscard]] std::expected<account_boundary::AccountWrite, AppError>
begin_active_project_command_at(std::string_view project_id, std::uint64_t generation);

// begin_active_project_command_at, then requires the active organisation to equal the expected
// one (Client 403 kSessionWorkspaceChanged). The expected id is not checked as a path segment.
[[nodiscard]] std::expected<account_boundary::AccountWrite, AppError>
begin_project_origin_command_at(std::string_view project_id, std::uint64_t expected_generation,
                                std::optional<std::string_view> expected_org_id);

}  // namespace zorv::registry
