#pragma once
// Reading a file from outside the data root on the user's behalf (asset version import). Only
// two kinds of file are read: one the user picked in an open-file dialog of this process
// (shell::is_picked_file) and one inside a folder granted to the folder tool (the granted-folder
// list of the active organisation). The path is resolved once; the resolved path is opened
// component by component without following any link, and the bytes come through that
// descriptor, so a link swapped in after the check is refused rather than followed.
//
// No lock; any thread. Failures throw AppError: Client 403 kImportRefusedText for a path outside
// both, Client 400 for a file over kImportMaxBytes, Io for a missing or unreadable file or one
// that is not a regular file.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zorv::registry::internal {

inline constexpr std::uint64_t kImportMaxBytes = std::uint64_t{256} * 1024 * 1024;
inline constexpr std::string_view kImportRefusedText =
    "Only a file you picked or a file in a folder you granted can be imported.";

std::string read_import_source(const std::filesystem::path& path);

// The read that follows the check: the absolute, resolved path is opened one component at a
// time without following links (a link anywhere on it is the 403 refusal), and a regular file
// of at most kImportMaxBytes is read through that descriptor.
std::string read_without_links(const std::filesystem::path& canonical);

}  // namespace zorv::registry::internal
