#pragma once
// Delivery ZIP archives: a ZIP writer of stored (uncompressed) entries whose archive appears
// under its name only once it is complete and on disk, and the delivery export packed into one
// such archive.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "delivery/preset.hpp"

namespace zorv::delivery {

// An entry's name in the archive (top level) and the file its bytes come from.
struct ZipEntry {
  std::string name;
  std::filesystem::path source;
};

// Entries above this size get ZIP64 sizes.
inline constexpr std::uint64_t kZip64EntryAbove = 4294967294;

// Writes the entries in order, each stored, dated 1980-01-01 00:00, mode 100644, into a temporary
// file (".tmp" and six letters or digits) in the archive's folder, flushes it and renames it to
// `path` without replacing anything. Every failure removes the temporary file and leaves nothing
// at `path`. Errors: the client error of an entry name that is not portable or a path without a
// folder (status 400); Io for every file step, a source that cannot be read or changed size while
// copied, a name used twice, and a file that appeared at `path` meanwhile. Sources are streamed
// in 1 MiB chunks. Any thread; the caller's thread does all the work. `cancel` is checked before
// each chunk: once it ends, the temporary file is removed and Cancelled thrown.
void write_stored_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries,
                      const CancelToken& cancel = {});

// The delivery export packed into "<stem>.zip" (the next free name when taken) in `dest`: the
// files are exported into a private temporary folder, removed in every outcome, and archived in
// the order written. The stem is tested as given (not trimmed). Answers the archive's path.
// Errors: those of export_delivery and write_stored_zip, the destination's and the stem's
// client errors before anything is exported, and Io for the temporary folder.
std::filesystem::path export_delivery_zip(std::string_view project_id, const std::vector<std::string>& names,
                                          const DeliveryPreset& preset, const std::filesystem::path& dest,
                                          std::string_view stem, const CancelToken& cancel = {});

}  // namespace zorv::delivery
