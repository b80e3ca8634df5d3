#pragma once
// The one pass that makes an older data root private: files and folders that an earlier version
// left open to others (0644 files, 0755 folders) are narrowed to their owner's bits alone, once
// per data root, after which a mark in the repair marks' folder says it is done. Everything made
// since then is private from the start (the store's writers and folder creation, the image
// tool's outputs).
//
// Threads: any thread, one pass at a time per data root (start-up runs it once on its upkeep
// thread). Failures to open or change an entry are passed over; the mark is written only when
// the walk reached its end.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/cancel.hpp"

namespace zorv::fsutil {

// The mark, in kRepairMarksDir of the data root, of a narrowing that ran to its end.
inline constexpr std::string_view kPrivateModesMark = "private-modes";

struct ModeNarrowing {
  bool ran = false;            // false: the mark was there already, nothing was looked at
  bool finished = false;       // the walk reached its end (and the mark was written)
  std::uint32_t files = 0;     // files whose group or other bits were taken away
  std::uint32_t folders = 0;   // folders likewise
};

// Unless the mark is there: every entry below `root` (the data root, itself followed when it is a
// link) without following any link below it, each file and folder whose mode grants anything to
// its group or to others given its owner's bits alone (0644 -> 0600, 0755 -> 0700); links, and
// entries that are neither files nor folders, are left as they are. `stop` is checked before
// each folder; a walk it ends writes no mark, so the next start walks again (narrowing is the
// same whenever it runs).
ModeNarrowing narrow_data_root_modes_once(const std::filesystem::path& root, const CancelToken& stop);

}  // namespace zorv::fsutil
