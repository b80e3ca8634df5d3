#pragma once
// Files from outside the data root read on the user's behalf (an asset version import, a board
// photo, an image added to the explore vault, a file brought into a chat scope, a project font).
// Only two kinds of file are admitted: one the user picked in an open-file dialog of this process
// (shell::is_picked_file) and one inside a folder granted to the folder tool (the granted-folder
// list of the active organisation); the intake into a chat scope also admits a file already in
// that scope's own image folder, and a folder walk admits a folder picked in a folder dialog
// (shell::is_picked_folder). What a grant admits, the deny list (deny_list.hpp) narrows: a path
// inside a grant that it names, as given or by its real path, is refused with its text, while a
// picked file stays the user's explicit choice. No file on a kernel file system
// (system_folders.hpp) is admitted, whatever was granted. The path must be absolute and free of
// NUL bytes; it is resolved once, the resolved path is opened component by component without
// following any link, and the bytes come through that descriptor, so a link swapped in after the
// check is refused rather than followed.
//
// No lock; any thread. Failures throw AppError: Client 400 kNulPathText for a NUL byte (before
// anything else), Client 403 kLocalSourceRefusedText for a relative path, a path outside every
// admission (or a link on the resolved path, or a file on a kernel file system), Client 403 with
// the deny list's text for a deny-named path admitted only by a grant, Client 400 for a file over
// kLocalSourceMaxBytes (the whole reads), Config not_a_file for what the regular-file entries find
// to be a folder, FIFO, device or socket, Io for a missing or unreadable file or, for the whole
// reads, one that is not a regular file.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "core/error.hpp"
#include "core/fd.hpp"

namespace zorv::workspace {

inline constexpr std::uint64_t kLocalSourceMaxBytes = std::uint64_t{256} * 1024 * 1024;
inline constexpr std::string_view kLocalSourceRefusedText =
    "Only a file you picked or a file in a folder you granted can be imported.";
inline constexpr std::string_view kNulPathText = "path contains a NUL byte";

// Client 400 kNulPathText when the path text holds a NUL byte: the system calls would end the
// path there and look up another one. Every path argument is checked so before it is used for
// anything, its file name included.
void refuse_nul(std::string_view path);

// Config "\"<name>\" is not a file." with the last component of `path` as given (lossy UTF-8).
AppError not_a_file(const std::filesystem::path& path);
// True for a refusal made by not_a_file.
bool is_not_a_file(const AppError& e);

// The admitted file, read whole (a regular file of at most kLocalSourceMaxBytes; anything else
// is not_a_file(path) before any read).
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

// open_local_source with the scope, refused at once with not_a_file(path) unless the descriptor
// is a regular file (a FIFO, device, socket or folder is never read).
OpenedSource open_local_file(const std::filesystem::path& path, std::string_view scope_id);

// A file or a folder to be read whole (a document intake): a regular file admitted as
// open_local_source admits it, or a folder that was itself picked in a folder dialog or lies in
// a granted folder (the granted folder itself included), opened without following links;
// anything else at an admitted path is not_a_file(path). A folder's descriptor is for walking
// it with openat and O_NOFOLLOW.
OpenedSource open_local_file_or_folder(const std::filesystem::path& path);

// A media file handed by path to an outside program (ffprobe, ffmpeg), which opens it itself: a
// file admitted as open_local_source admits it (a pick, or a grant and the deny list), else one
// of the data root's own media as admit_media_path admits it (image_read.hpp). The admitted path
// is opened as every admitted path is, and anything but a regular file is not_a_file(path) at
// once, so no program is ever started on a FIFO or device. Answers the canonical path to hand
// over; the failures of open_local_source (the 403 text of this admission for a path outside
// all three).
std::filesystem::path admit_local_media(const std::filesystem::path& path);

// The whole content of an opened source read through its descriptor from the first byte: Io
// (EISDIR, EINVAL) for anything but a regular file, the Client 400 over kLocalSourceMaxBytes.
std::string read_local_source(const OpenedSource& source);

// The read that follows the check: the absolute, resolved path is opened one component at a
// time without following links (a link anywhere on it is the 403 refusal), and a regular file
// of at most kLocalSourceMaxBytes is read through that descriptor.
std::string read_without_links(const std::filesystem::path& canonical);

}  // namespace zorv::workspace
