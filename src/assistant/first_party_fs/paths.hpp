#pragma once
// Where the folder tools and the local shell may go: `resolve` turns a path argument into a real
// path inside a live mount or into the finished error result the tool returns; `deny_reason`
// (workspace/deny_list.hpp, shared with the path intakes) is the built-in deny list of sensitive
// names, which beats every grant; `in_protected_tree` keeps
// the application's own data away from every tool; `mount_containing` finds the mount that holds
// a canonical path.
//
// Nothing is cached: each call reads the mounts file and builds the protected roots again, so a
// grant or removal counts from the next call on. Threads: any thread. Nothing here fails: every
// refusal of `resolve` is its error result, and the predicates answer for whatever they are given.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "workspace/deny_list.hpp"
#include "workspace/fs_mounts.hpp"

namespace zorv::first_party_fs {

// A path argument that resolved inside a live mount.
struct Resolved {
  std::filesystem::path real;           // canonical; a missing target's canonical folder / name
  workspace::FsMount containing_mount;  // the first live mount that holds `real`
};

inline constexpr std::string_view kNulPathText = "path contains a NUL byte";

// The argument as the agent wrote it; `may_be_missing` lets the last component name nothing yet
// (its folder must exist). Answers the real path, or the error result of the first refusal
// (codes no_mounts, path_required, absolute_path_required, denied, unreadable, not_found,
// invalid_path, outside_mounts; a NUL byte anywhere is invalid_path kNulPathText). Only looks
// paths up; creates nothing.
std::expected<Resolved, nlohmann::json> resolve(std::string_view argument, bool may_be_missing);

using workspace::deny_reason;

// The per-user application-data folder: $XDG_DATA_HOME when absolute, else ~/.local/share;
// nothing without a home folder. Not made canonical.
std::optional<std::filesystem::path> user_data_folder();

// The application's own trees, data root first: the data root, then the per-user application-data
// folder's ($XDG_DATA_HOME when absolute, else ~/.local/share) "ZORV", "com.zorv.app",
// "Quillmora" and this build's own data folder name. As written, not made canonical.
std::vector<std::filesystem::path> protected_roots();

// True when `path` (taken as given) is at or under a protected root, the root compared as written
// and, when it can be made canonical, in canonical form; component by component.
bool in_protected_tree(const std::filesystem::path& path);

// The protected roots in both forms, each as written and then canonical where it can be made so:
// for a caller that tests many paths within one call (same answers as in_protected_tree).
std::vector<std::filesystem::path> protected_root_forms();
// True when `path` is at or under one of `forms`, component by component.
bool in_protected_forms(const std::filesystem::path& path,
                        const std::vector<std::filesystem::path>& forms);

// True when `path` (taken as given) is a leading part of a protected root, as written or in
// canonical form, without being that root: a folder that holds the application's own data.
bool leads_protected_tree(const std::filesystem::path& path);

// The first live mount, in stored order, whose canonical folder is `path` or leads it component
// by component. `path` is not made canonical: pass a canonical path.
std::optional<workspace::FsMount> mount_containing(const std::filesystem::path& path);

// The error result {"error": code, "message": message} of the folder tools.
nlohmann::json tool_error(std::string_view code, std::string message);

}  // namespace zorv::first_party_fs
