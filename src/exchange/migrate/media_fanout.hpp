#pragma once
// The one-time clean-up of the media that builds up to 0.2.15 copied into every project's
// "images": each unreferenced copy of content held by several projects moves out of every
// project but one (the oldest) into ".media-fanout-archive-v1/<project id>/…" of the data root,
// with RESTORE.txt saying how to put each file back. Nothing is deleted; a project whose
// reference scan cannot finish is left untouched. ".migrated-media-fanout-cleanup-v1" records
// the run.
// Runs on the start-up thread before any store is in use; takes no lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace zorv::migrate::media_fanout {

namespace fs = std::filesystem;

inline constexpr std::string_view kArchiveFolder = ".media-fanout-archive-v1";
inline constexpr std::string_view kRestoreFile = "RESTORE.txt";
inline constexpr std::string_view kMarker = ".migrated-media-fanout-cleanup-v1";

// A media file that may be a fan-out copy: in "images", or an orphan thumbnail in
// ".hydration-thumbs" (its media file gone; `name` is then the media file's name).
struct Candidate {
  std::string name;
  fs::path rel_path;   // below the project folder
  std::string sha256;  // lower-case hex
  bool is_thumb = false;
};

struct Move {
  std::string project_id;
  std::string name;
  fs::path rel_path;
  std::string sha256;
  bool is_thumb = false;
};

struct Plan {
  std::vector<Move> moves;            // by project id, then rel_path
  std::vector<std::string> skipped;   // projects whose reference scan did not finish
};

struct Report {
  std::vector<std::string> skipped;
  std::uint64_t archived = 0;    // by this run
  std::uint64_t failed = 0;
  std::map<std::string, std::vector<std::string>> archived_by_project;  // names, in move order
  std::uint64_t in_archive = 0;  // files the manifest lists: all runs'
  bool hydration_failed = false;  // a hydration.json could not be written
};

// Read in 64 KiB chunks; Io on an open or read failure.
[[nodiscard]] std::expected<std::string, AppError> sha256_file(const fs::path& file);
// The name, then its JSON-string-escaped form without the quotation marks at either end when
// that differs.
std::vector<std::string> reference_forms(std::string_view name);
// The folder's birth time, else its modification time, else the epoch.
SystemTime project_created_at(const fs::path& dir);
// The project's candidates, sorted by rel_path; files that cannot be hashed are none.
std::vector<Candidate> candidates_in(const fs::path& project_dir);

struct ScanResult {
  bool complete = true;
  std::set<std::string> referenced;
};
// Which of `names` the project's other files mention (by file name or content). Incomplete when
// a text file over 64 MiB is met before every name was found.
ScanResult scan_references(const fs::path& project_dir, const std::vector<std::string>& names);

// Reads only. Io when "projects" exists but cannot be listed.
[[nodiscard]] std::expected<Plan, AppError> plan(const fs::path& data_root);
// Performs the plan: RESTORE.txt with a line for every move is written first, then the moves,
// then the hydration markers of archived orphan thumbnails. Before the plan's lines, RESTORE.txt
// is made to list each file in the archive once (what an interrupted run leaves), and the
// hydration members of every archived orphan thumbnail go. Io when the archive folder cannot be
// made or RESTORE.txt cannot be written (before any move of this run; the moves done stay).
[[nodiscard]] std::expected<Report, AppError> cleanup_legacy_fanout(const fs::path& data_root);
// Once per data root (the marker, whose count is the archive's); logs what it did and never
// fails. A run with a failed move or hydration write writes no marker, so the next start
// archives what is left.
void run_cleanup(const fs::path& data_root) noexcept;

}  // namespace zorv::migrate::media_fanout
