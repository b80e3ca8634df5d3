#pragma once
// Legacy workspaces: one folder per workspace directly under the data root, holding the brief
// ("BRIEF.md") and the record (".workspace.json"). Listing, creating, deleting and rewriting
// the brief.
//
// No locks and no account boundary; every call runs to its end on the calling thread. Files
// are replaced atomically, so a reader sees the old or the new brief or record. Failures are
// AppError values (Io for the file system and for refused ids, Json when a record cannot be
// written).

#include <expected>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "types/legacy_workspace.hpp"

namespace zorv::workspace {

inline constexpr std::string_view kWorkspaceRecordFile = ".workspace.json";
inline constexpr std::string_view kBriefFile = "BRIEF.md";

// Every immediate folder of the data root (links followed) whose ".workspace.json" parses,
// newest `updated_at` first (byte order; ties keep the listing order). An unlistable root gives
// an empty list; unreadable or unparsable records are left out without a message.
[[nodiscard]] std::expected<std::vector<types::Workspace>, AppError> list_workspaces();

// A new workspace folder <root>/<8 hex digits> with "images", "exports", ".telemetry" and
// ".partial", its brief and its record. The display name is the trimmed name, made unique among
// the listed workspaces ("Brand 2", ...). What was made before a failure stays.
[[nodiscard]] std::expected<types::Workspace, AppError> create_workspace(
    std::string_view name, std::string_view description);

// Removes the folder of a legacy workspace with everything in it. Only a real directory (not a
// link) that holds ".workspace.json" is removed; an id naming one of the data root's own
// entries or a project of the registry is refused. Every failure is an Io error.
[[nodiscard]] std::expected<void, AppError> delete_workspace(std::string_view id);

// Replaces "BRIEF.md" of a workspace; an id without any folder gets a new folder holding only
// the brief. The same ids as for delete_workspace are refused, as is an existing folder that is
// not a workspace's.
[[nodiscard]] std::expected<void, AppError> update_brief(std::string_view id,
                                                         std::string_view content);

}  // namespace zorv::workspace
