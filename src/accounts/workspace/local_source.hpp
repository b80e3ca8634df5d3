#pragma once
// Files from outside the data root read on the user's behalf (an asset version import, a board
// photo, an image added to the explore vault, a file brought into a chat scope). Only two kinds of
// file are admitted: one the user picked in an open-file dialog of this process
// (shell::is_picked_file) and one inside a folder granted to the folder tool (the granted-folder
// list of the active organisation); the intake into a chat scope also admits a file already in
// that scope's own image folder. The path is
// resolved once; the resolved path is opened component by component without following any link,
// and the bytes come through that descriptor, so a link swapped in after the check is refused
// rather than followed.
//
// No lock; any thread. Failures throw AppError: Client 403 kLocalSourceRefusedText for a path
// outside both (or a link on the resolved path), Client 400 for a file over
// kLocalSourceMaxBytes (the whole reads), Io for a missing or unreadable file or, for the whole
// reads, one that is not a regular file.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "core/fd.hpp"

namespace zorv::workspace {

inline constexpr std::uint64_t kLocalSourceMaxBytes = std::uint64_t{256} * 1024 * 1024;
inline constexpr std::string_view kLocalSourceRefusedText =
    "Only a file you picked or a file in a folder you granted can be imported.";

// The admitted file, read whole (a regular file of at most kLocalSourceMaxBytes).
std::string read_local_source(const std::filesystem::path& path);

// The admitted path opened for reading, non-blocking (a FIFO or device planted there does not
// hold the caller), not checked further: the caller checks the descriptor with fstat before it
// reads (anything but a regular file may block or never end).
Fd open_local_source(const std::filesystem::path& path);

// An admitted file opened for an intake into a chat scope, with its metadata as fstat gave it.
struct OpenedSource {
  Fd fd;
  struct stat st {};
};

// open_local_source that also admits a file inside chat_images_dir(scope_id) (resolved), for a
// scope that has one; the descriptor comes with its fstat (an Io error when that fails).
OpenedSource open_local_source(const std::filesystem::path& path, std::string_view scope_id);

// The whole content of an opened source read through its descriptor from the first byte: Io
// (EISDIR, EINVAL) for anything but a regular file, the Client 400 over kLocalSourceMaxBytes.
std::string read_local_source(const OpenedSource& source);

// The read that follows the check: the absolute, resolved path is opened one component at a
// time without following links (a link anywhere on it is the 403 refusal), and a regular file
// of at most kLocalSourceMaxBytes is read through that descriptor.
std::string read_without_links(const std::filesystem::path& canonical);

}  // namespace zorv::workspace
