#pragma once
// zorv::explore relocation: the start-up repair that keeps the vault's item paths pointing into
// the data root the application runs on. Items store absolute paths of their stored copies; a
// data root moved (`mv`), copied (`cp -a`), named through a link or migrated from a legacy folder
// leaves them naming the explore folder of another root. Each such path (`path`, `thumb_path`)
// whose place inside that root ("originals/<name>", "packs/<name>") holds a regular file in this
// root is rewritten to this root's file, still absolute. A file that exists only in one of the
// given legacy folders (the identity migration's own, in their order) is copied in first; no other
// path an item names is ever read.
//
// "explore/.vault-root" records the root (as named, and resolved) that the paths were last
// placed onto: a start that finds the same names in it reads nothing more.
//
// On the live data root the repair opens an account-scoped write and takes the locks every vault
// writer takes; on another root only the explore lock, and the vault file is written with its
// backup. Log lines go to the target "zorv_lib::explore".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "core/error.hpp"

namespace zorv::explore {

inline constexpr std::string_view kVaultRootRecord = ".vault-root";

// The number of item paths rewritten (0 when the record matches, without reading the vault), or
// the first error (then no record is written and the next start tries again).
[[nodiscard]] std::expected<std::uint64_t, AppError> place_item_paths_on_root(
    const std::filesystem::path& root, std::span<const std::filesystem::path> legacy_roots = {});
// The same, logged; never fails.
void run_item_path_placement(const std::filesystem::path& root,
                             std::span<const std::filesystem::path> legacy_roots = {});

}  // namespace zorv::explore
