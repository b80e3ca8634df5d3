#pragma once
// zorv::explore vault files: the image files the vault keeps under its own folders, reached from
// an item's stored path without trusting it. An item's path arrives through imports, merged vault
// files and pulls, so it may name any file on the machine or run through a link; every read,
// copy, upload and deletion of an item's image goes through here and touches only a regular file
// inside "originals" (the received images included) or "packs" of the explore root.
//
// No lock of its own: callers that delete hold the explore write lock. Any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/fd.hpp"
#include "explore/records.hpp"

namespace zorv::explore {

// An image file of the vault, open for reading.
struct VaultFile {
  Fd fd;
  std::filesystem::path path;  // the explore root, the folder and the rest, as resolved
  std::uint64_t size = 0;
};

// Where `path` lies below one of the vault's image folders: the folder's name ("originals" or
// "packs") and the rest below it. An absolute path must begin with the explore root's
// components; a relative one is taken under the explore root. A "." or ".." component, an empty
// rest, or any other folder gives nothing.
struct VaultPlace {
  std::string_view folder;
  std::filesystem::path rest;
};
std::optional<VaultPlace> vault_place(std::string_view path);

// The image file that `path` names, when vault_place finds it: the rest is opened beneath the
// folder without following any link (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where
// the kernel has it, else one component at a time with O_NOFOLLOW), non-blocking, and must be a
// regular file. Nothing for every other path, a link anywhere on the way, a folder, a FIFO or a
// device.
std::optional<VaultFile> open_vault_image(std::string_view path);

// Deletes the stored copy that `path` names: only in "originals" or "mirror", reached as
// open_vault_image reaches it, only a regular file (one Remove step, then its folder flushed).
// True when the file is gone afterwards (removed now, or already missing); false when the path
// names no place in those folders, runs through a link, names something else than a regular
// file, or the removal failed. Never deletes anything outside "originals" and "mirror".
bool remove_stored_copy(std::string_view path);

// Where an item's path lies inside an explore root, whatever root it was written under: a
// relative path and one inside this root as vault_place reads them; another absolute path by its
// components after the last "explore" component that one of "originals", "mirror" or "packs"
// follows (a data root that was moved, copied, named through a link or migrated). Only for
// telling which stored copies an item names: never to reach a file.
std::optional<VaultPlace> place_in_any_root(std::string_view path);
// The key of a place: the folder, "/" and the rest with forward slashes ("originals/ab12.jpg").
std::string place_key(const VaultPlace& place);

// The copies that a commit from `stored` to `next` leaves named by no item, each by its place
// inside the explore root ("originals/<name>", "mirror/<name>"), each once: the original of a
// dropped item (one with a content hash that no item of `next` holds, whose path lies in this
// root's "originals" and whose place no item of `next` names, under whatever root), and a mirror
// copy whose mirror key no item of `next` holds.
std::vector<std::string> copies_left_unnamed(const ExploreVault& stored, const ExploreVault& next);
// The same over some of the stored items: the answer for the whole stored vault when `stored`
// holds every stored item that `next` lacks or holds with another path or mirror key (an item
// kept as it was leaves nothing unnamed). Nothing, without a look at `next`, when it is empty.
std::vector<std::string> copies_left_unnamed(std::span<const ExploreItem> stored, const ExploreVault& next);
// Those of `paths` (stored copies, by place or path) whose place no item of `vault` names.
std::vector<std::string> copies_named_by_none(const ExploreVault& vault, std::span<const std::string> paths);
// Deletes each of `paths` (remove_stored_copy) whose place no item of `vault` names; answers the
// ones whose deletion failed (each logged), to be tried again. The caller holds the explore write
// lock.
std::vector<std::string> delete_unnamed(const ExploreVault& vault, std::span<const std::string> paths);

// Makes open_vault_image and remove_stored_copy walk one component at a time even where openat2
// exists, so that tests reach the walk kernels without openat2 take.
void force_component_walk_for_testing(bool on);

}  // namespace zorv::explore
