#pragma once
// The folders the user grants to the folder tools and the local shell: granting (with the rules
// that keep the home folder, file-system roots, system folders (workspace/system_folders) and the
// application's own data out), removal,
// tilde expansion, and the live view of the list that every tool works with. The list itself is
// the workspace store's mounts file of the active organisation (workspace/fs_mounts).
//
// Threads: any thread. Grants and removals of this process are serialised by one process-wide
// lock around their read-change-save, so two overlapping changes both land. Readers take no lock
// and see a whole file, since the store replaces it atomically.
// Failure: a refused grant is AppError Client with the rule's status and text; a mounts file that
// is present but unreadable fails grants and removals with the store's error and is left as it is.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "store/protected_trees.hpp"
#include "workspace/fs_mounts.hpp"

namespace zorv::first_party_fs {

using workspace::FsMount;

// A mount whose stored path, made canonical now, is still that path; paired with it.
struct LiveMount {
  FsMount mount;
  std::filesystem::path canonical;
};

// The user's home folder (store/protected_trees.hpp).
using fsutil::home_folder;

// "~" alone is the home folder, "~/rest" the home folder joined with "rest"; every other text
// ("~user", "a~", "/x") and every text when there is no home folder comes back unchanged.
std::filesystem::path expand_tilde(std::string_view path);

// Grants one folder of the user's and stores it at the end of the list. `path` is the text as
// the user typed it; refusals quote it trimmed, before the tilde is expanded. Writes nothing
// when a rule refuses.
[[nodiscard]] std::expected<FsMount, AppError> add_mount(std::string_view path);

// Removes every mount whose id is exactly `id`. False, with nothing written, when none has it.
[[nodiscard]] std::expected<bool, AppError> remove_mount(std::string_view id);

// The stored mounts that are live now, in stored order. Reads the file and canonicalises every
// stored path on each call; a missing or unreadable file, a vanished folder and a path that now
// leads through a link elsewhere are all left out silently.
std::vector<LiveMount> live_mounts();

}  // namespace zorv::first_party_fs
