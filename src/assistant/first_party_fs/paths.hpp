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

#include "store/protected_trees.hpp"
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

// The application's own trees and their predicates (store/protected_trees.hpp), under the names
// the folder tools and the local shell use.
using fsutil::in_protected_forms;
using fsutil::in_protected_tree;
using fsutil::leads_protected_tree;
using fsutil::protected_root_forms;
using fsutil::protected_roots;
using fsutil::user_data_folder;

// The first live mount, in stored order, whose canonical folder is `path` or leads it component
// by component. `path` is not made canonical: pass a canonical path.
std::optional<workspace::FsMount> mount_containing(const std::filesystem::path& path);

// The error result {"error": code, "message": message} of the folder tools.
nlohmann::json tool_error(std::string_view code, std::string message);

}  // namespace zorv::first_party_fs
