#pragma once
// The sync engine's session decisions and pause markers: whether a newly stored sign-in session
// belongs to another account, and the lifting of every workspace's sync pause when one does.
// A pause marker is the file "<workspace id>.sync-paused" in the sync directory (the "activity"
// folder of the data root); its existence is the pause.
//
// Nothing here returns an error: failures leave the markers as far as the work got. No locks:
// markers are single files changed by single file-system calls. Any thread may call these.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zorv::sync {

inline constexpr std::string_view kSyncDirName = "activity";
inline constexpr std::string_view kPauseMarkerSuffix = ".sync-paused";

// data_root() / "activity", created (with missing parents) when absent.
[[nodiscard]] std::expected<std::filesystem::path, AppError> sync_dir();
// "<workspace id>.sync-paused"; the id is not checked here.
std::string pause_marker_name(std::string_view workspace_id);

// True when a different account signed in: no previous session, exactly one of the two texts
// carries a string `user_id`, or the two ids differ byte for byte.
bool session_account_changed(const std::optional<std::string_view>& previous,
                             std::string_view next);

// Removes every pause marker of `dir` (names ending in ".sync-paused"); answers how many went.
std::size_t resume_all_in(const std::filesystem::path& dir);
// resume_all_in(sync_dir()), logging "new session: cleared N sync pause marker(s)" when any went.
void resume_all_workspaces();

}  // namespace zorv::sync
