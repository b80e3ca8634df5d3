#pragma once
// The scratch area: the one folder under the data root (".scratch") that holds every scratch
// folder of long work (ZIP staging, cut staging, font copies for renders, pack-import staging),
// each named by its kind and removed by its owner on the normal path; start-up removes whatever
// an earlier process of the data root left there.
//
// Threads: make_scratch_dir and ScratchDir may be used from any thread. sweep_scratch_area is for
// start-up only, while the process holds the data root's lock and before any work starts.
// Failure: OS failures are AppError Io naming the path (the store's os_error).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "store/fsutil.hpp"

namespace zorv::fsutil {

// The area's folder name in the data root.
inline constexpr std::string_view kScratchDir = ".scratch";

// data_root() / kScratchDir, created mode 0700 when missing.
fs::path scratch_root();

// A scratch folder owned by one piece of work. Move-only; destroying it removes the folder and
// everything in it (a failure is logged with the path and left for the next start's sweep).
class ScratchDir {
 public:
  ScratchDir() = default;
  explicit ScratchDir(fs::path path) : path_(std::move(path)) {}
  ScratchDir(ScratchDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  ScratchDir& operator=(ScratchDir&& other) noexcept;
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();

  const fs::path& path() const noexcept { return path_; }
  bool empty() const noexcept { return path_.empty(); }

  // Removes the folder now (links inside are removed, never followed). The error names the
  // path; it has been logged and the folder is left for the start-up sweep. Empty afterwards
  // either way.
  [[nodiscard]] Status remove();

 private:
  fs::path path_;
};

// Creates a new folder "<kind>-XXXXXX" (mode 0700) in the scratch area. `kind` is a short
// constant of the caller ("delivery-zip", "cut", "fonts" ...).
[[nodiscard]] std::expected<ScratchDir, AppError> make_scratch_dir(std::string_view kind);
// make_scratch_dir for work that ends by throwing: the error is thrown.
ScratchDir new_scratch_dir(std::string_view kind);

// What sweep_scratch_area found.
struct ScratchSweep {
  std::uint32_t removed = 0;  // entries of the area removed
  std::uint32_t failed = 0;   // entries that stay (each logged with its path and error)
  bool operator==(const ScratchSweep&) const = default;
};

// Start-up, first part: moves what an earlier process left in the scratch area of the data root
// `root` out of it in one rename (to ".scratch-retired-XXXXXX" beside it), so that the area is
// empty before any work starts, however much was left. Answers whether something was moved.
// Only an earlier process can have made the entries, since the caller holds the data root's lock.
bool retire_scratch_area(const fs::path& root);

// Start-up, second part, on a background thread: removes every retired area of `root` (also
// those that an earlier start could not remove). Checks `stop` between entries. Never throws.
ScratchSweep remove_retired_scratch(const fs::path& root, const CancelToken& stop = {});

// Both parts at once.
ScratchSweep sweep_scratch_area(const fs::path& root);

}  // namespace zorv::fsutil
