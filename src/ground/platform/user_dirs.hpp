#pragma once
// zorv::user_dirs: the user's well-known folders as the desktop names them. Only the Downloads
// folder so far: XDG_DOWNLOAD_DIR of "$XDG_CONFIG_HOME/user-dirs.dirs" (~/.config when that
// variable is unset or not absolute), else "$HOME/Downloads".
//
// Failure: nothing throws; a folder that cannot be found (or made, where it is made) is none.
// Threads: any thread; reads the environment and the file on every call (no cache).

#include <filesystem>
#include <optional>

namespace zorv::user_dirs {

// The Downloads folder, created with its parents when missing. None without a home folder
// ($HOME unset or empty), when the folder cannot be created, or when the name is
// taken by something that is not a folder.
std::optional<std::filesystem::path> downloads_dir();
// The same folder found the same way, creating nothing: none without a home folder, when it is
// missing or when the name is taken by something that is not a folder (a link to a folder
// counts as the folder).
std::optional<std::filesystem::path> downloads_dir_if_exists();

}  // namespace zorv::user_dirs
