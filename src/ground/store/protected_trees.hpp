#pragma once
// The application's own trees (the data root and the application-data folders of this and
// earlier installations), which no tool, grant or export may reach; and the check every command
// runs on a folder of the user's that it was told to write into.
//
// Nothing is cached: the roots are built again on every call, so a data root moved by the
// environment counts at once. Threads: any thread. The predicates never fail.

#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/error.hpp"

namespace zorv::fsutil {

// The user's home folder: $HOME when set and not empty, else the password database's entry of
// this user; nothing when neither gives one. Not made canonical.
std::optional<std::filesystem::path> home_folder();

// The per-user application-data folder: $XDG_DATA_HOME when absolute, else the home folder's
// ".local/share" ($HOME, else the password database); nothing without a home folder. Not made
// canonical.
std::optional<std::filesystem::path> user_data_folder();

// The application's own trees, data root first: the data root, then the per-user application-data
// folder's "ZORV", "com.zorv.app", "Quillmora" and this build's own data folder name. As written,
// not made canonical.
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

// The folder `dest` that a command is about to write the user's files into (an asset export's or
// a delivery's destination), checked once before anything is written: it must be an existing
// folder (Client 400 "That folder doesn't exist anymore.") and lie outside every protected tree,
// both as given and as the folder it really is with links resolved (Client 400 "\"<dest>\" is
// inside Zorv's own app data — choose a folder outside it."). Answers `dest` unchanged.
[[nodiscard]] std::expected<std::filesystem::path, AppError> user_destination(const std::filesystem::path& dest);

}  // namespace zorv::fsutil
