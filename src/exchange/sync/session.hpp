#pragma once
// The sync engine's session decisions and pause markers: whether a newly stored sign-in session
// belongs to another account, which workspace the loop pulls, how a refusal (HTTP 403) is
// classified, and the pause of a refused workspace. A pause marker is the file
// "<workspace id>.sync-paused" in the sync directory (the "activity" folder of the data root);
// its existence is the pause, so it survives restarts and every task sees it at once.
//
// Nothing here returns an error: failures leave the markers as far as the work got. No locks:
// a marker is created by one link that fails when the name exists, and removed by one call.
// Any thread may call these.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "net/http.hpp"

namespace zorv::sync {

inline constexpr std::string_view kSyncDirName = "activity";
inline constexpr std::string_view kPauseMarkerSuffix = ".sync-paused";
inline constexpr std::string_view kSyncPausedEvent = "sync-paused";
inline constexpr std::string_view kForbiddenReasonHeader = "x-zorv-forbidden-reason";

// The pause reasons the callers pass.
inline constexpr std::string_view kNotAMemberReason =
    "this account is not a member of the workspace";
inline constexpr std::string_view kWritesRefusedReason =
    "the server refused writes for this workspace";

// data_root() / "activity". A folder it creates gets mode 0700 (it holds outbox payloads and
// receipts); an existing path is returned as it is. Io error when it cannot be created.
[[nodiscard]] std::expected<std::filesystem::path, AppError> sync_dir();
// "<workspace id>.sync-paused"; the id is not checked here.
std::string pause_marker_name(std::string_view workspace_id);

// True when a different account signed in: no previous session, exactly one of the two texts
// carries a string `user_id`, or the two ids differ byte for byte.
bool session_account_changed(const std::optional<std::string_view>& previous,
                             std::string_view next);

// The workspace the sync loop pulls: the settings' non-empty `active_org_id` as it is (not
// checked against the registry), else the registry's first organisation. Unreadable settings
// give none with a warning; a registry that cannot be listed or has no organisation gives none.
std::optional<std::string> active_org();

// How the server refused a request.
enum class ForbiddenReason : std::uint8_t { Membership, ChangeScope, Unspecified };
// None for a status other than 403. For 403 the first x-zorv-forbidden-reason header, when it
// holds only tabs and visible ASCII, trimmed: "membership" or "change-scope"; anything else,
// and no header, is Unspecified.
std::optional<ForbiddenReason> forbidden(std::uint16_t status, const http::Headers& headers);

// Writes the marker "paused <RFC 3339 time> — sync HTTP 403: <reason>\n" unless one exists (the
// first reason stays), then logs a warning and emits "sync-paused" {workspace_id, reason}
// through emit_app. Of two racing pauses one writes and emits. Does nothing for an unsafe id or
// a sync directory that cannot be had. The caller holds its account write; none is opened here.
void pause_workspace_because(std::string_view workspace_id, std::string_view reason);
// Removes the marker; true when one was removed (logged at info level).
bool resume_workspace(std::string_view workspace_id);
// True when the marker exists; false for an unsafe id or a sync directory that cannot be had.
bool is_paused(std::string_view workspace_id);

// The ids of the markers in `dir` (names ending in ".sync-paused", invalid UTF-8 replaced, the
// suffix cut), sorted by bytes. A folder that cannot be listed gives none; unreadable entries
// are skipped.
std::vector<std::string> paused_workspaces_in(const std::filesystem::path& dir);
// paused_workspaces_in(sync_dir()); empty when the sync directory cannot be had.
std::vector<std::string> paused_workspaces();

// Removes every pause marker of `dir`; answers how many went.
std::size_t resume_all_in(const std::filesystem::path& dir);
// resume_all_in(sync_dir()), logging "new session: cleared N sync pause marker(s)" when any went.
void resume_all_workspaces();

}  // namespace zorv::sync
