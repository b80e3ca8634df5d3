#pragma once
// Where things live under the data root, found by id: the folder of a project or legacy
// workspace, the folder of each chat scope ("home", "client:<id>", "talent:<id>", or a project
// id), the per-scope files kept there (chat history, design-session log, partial output of a
// running turn, chat images), and two small text helpers other modules share.
//
// Nothing is held in memory; every call looks at the disk again. Safe from any thread: no
// locks are taken. Failures are AppError values: Io for the file system and for names that
// fail fsutil::safe_segment, Client 404/410 for a client or talent scope that cannot be
// resolved.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zorv::workspace {

namespace fs = std::filesystem;

// The data root, created with its parents when nothing is there yet. Projects, workspaces and
// scopes all live directly in it.
[[nodiscard]] std::expected<fs::path, AppError> workspaces_root();

// root/projects/<id> when anything exists there, else root/<id>. Creates nothing and does not
// check the id: callers pass ids that fsutil::safe_segment accepts.
fs::path workspace_dir_in(const fs::path& root, std::string_view id);
// workspace_dir_in over workspaces_root(), or over fsutil::data_root() when that fails.
fs::path workspace_dir_path(std::string_view id);

// The project store's folder lookup, kept here so that the stores below the project store (the
// board) find a project's folder by the same rule. These throw AppError.
//
// Refuses (Io, invalid input, "Invalid name: <quoted id>") an id that fails
// fsutil::safe_segment or that would name one of the data root's own entries: a name beginning
// with "." or one of the store folders and files kept directly in the data root. Such an id
// would otherwise make a project folder of "activity", "trash" or "registry.json" through the
// legacy folder fallback.
void check_store_id(std::string_view id);
// data_root() / "projects", created with its parents when missing (Io when it cannot).
fs::path projects_dir();
// projects_root/<id> when anything exists there, else data_root/<id> when that exists, else
// projects_root/<id>. Checks nothing; for callers resolving many projects at once.
fs::path project_dir_in(const fs::path& projects_root, const fs::path& data_root,
                        std::string_view id);
// The project's folder: project_dir_in over projects_dir() and the data root, after
// check_store_id. Never reads the registry, creates only the projects root.
fs::path project_dir_path(std::string_view id);

// The folder of a chat scope under `root`:
//   "home"                       root/home/<active org id>, or root/home without one (created);
//   "client:<id>", "talent:<id>" root/clients/<id>; when it is missing it is created only if
//                                the registry lists the id (Client 404 "<Kind> <id> not found"
//                                without a readable registry, 410 "This <kind> was deleted."
//                                when the id is not listed);
//   anything else                a project id: workspace_dir_in(root, id), not created.
[[nodiscard]] std::expected<fs::path, AppError> chat_scope_dir_in(const fs::path& root,
                                                                  std::string_view scope_id);

inline constexpr std::string_view kChatHistoryFile = "chat-history.json";
inline constexpr std::string_view kDesignSessionsFile = "design-sessions.json";
// The folders of a scope's images and of its chat threads.
inline constexpr std::string_view kImagesDir = "images";
inline constexpr std::string_view kChatsDir = "chats";

// <scope folder>/"chat-history.json" and <scope folder>/"design-sessions.json".
[[nodiscard]] std::expected<fs::path, AppError> chat_history_path(std::string_view scope_id);
[[nodiscard]] std::expected<fs::path, AppError> design_sessions_path(std::string_view scope_id);
// <scope folder>/".partial"/"current.txt"; the ".partial" folder is created.
[[nodiscard]] std::expected<fs::path, AppError> partial_output_path(std::string_view scope_id);

// The image folder of a scope: "images" in the home and project folders, "chat-images" in a
// client or talent folder. Not created here.
[[nodiscard]] std::expected<fs::path, AppError> chat_images_dir(std::string_view scope_id);
[[nodiscard]] std::expected<std::string, AppError> chat_images_dir_str(std::string_view scope_id);

// A path as text, with byte sequences that are not UTF-8 replaced by U+FFFD.
std::string path_text(const fs::path& p);

// The last component of the path; the whole path when it has none (empty, a root, or a path
// ending in "..").
std::string display_name_of(const fs::path& p);

// Unchanged when `text` has at most `max_bytes` bytes; otherwise cut at the last character
// boundary at or below `max_bytes`, trailing white space removed and "…" appended.
std::string truncate_chars(std::string_view text, std::size_t max_bytes);

}  // namespace zorv::workspace
