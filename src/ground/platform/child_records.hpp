#pragma once
// Records of the child process groups this process started, one small file per group in a folder
// of the data root (".children"): the group's id and its leader's start time, written when the
// group starts and removed when it has ended. The next start kills every recorded group that is
// still alive, so that no child outlives a killed instance; a record whose leader's pid now
// belongs to another process (another start time) is never signalled.
//
// Threads: record_child_group and ChildRecord may be used from any thread; set_child_records_dir
// and kill_recorded_groups are for start-up, before anything spawns.
// Records are not flushed to stable storage: a power cut ends every child too, and what a killed
// process wrote stays in the page cache.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::process {

inline constexpr std::string_view kChildRecordsDir = ".children";

// Where records go from now on; an empty path turns recording off (the default, so that tools
// and tests that start programs leave no records anywhere). The folder is created mode 0700.
void set_child_records_dir(const std::filesystem::path& dir);
std::filesystem::path child_records_dir();

// The start time of process `pid` in clock ticks after boot (field 22 of /proc/<pid>/stat), or
// nothing when there is no such process.
std::optional<std::uint64_t> process_start_time(int pid);

// One recorded group. Move-only; destroying it removes its record.
class ChildRecord {
 public:
  ChildRecord() = default;
  explicit ChildRecord(std::filesystem::path file) : file_(std::move(file)) {}
  ChildRecord(ChildRecord&& other) noexcept : file_(std::move(other.file_)) { other.file_.clear(); }
  ChildRecord& operator=(ChildRecord&& other) noexcept;
  ChildRecord(const ChildRecord&) = delete;
  ChildRecord& operator=(const ChildRecord&) = delete;
  ~ChildRecord() { remove(); }

  bool empty() const noexcept { return file_.empty(); }
  void remove() noexcept;

 private:
  std::filesystem::path file_;
};

// Records the group `pgid` (its leader is the process `pgid`) started for `program`, with the
// backend run it serves when `run_id` is not empty. Empty when recording is off or the record
// cannot be written (logged: the group still runs and ends with its owner).
ChildRecord record_child_group(int pgid, std::string_view program, std::string_view run_id = {});

// What kill_recorded_groups found.
struct RecordedGroupSweep {
  std::uint32_t killed = 0;  // groups still alive, killed
  std::uint32_t ended = 0;   // groups already gone
  std::uint32_t reused = 0;  // the leader's pid belongs to another process now: not signalled
  std::vector<std::string> interrupted_runs;  // run ids of the killed or ended groups
};

// Kills (SIGKILL) every group recorded in `dir` whose leader is alive with the recorded start
// time, or whose leader is gone while members of the group live on (a group id is not reused
// while the group exists), then removes every record. Waits up to a second for the killed groups
// to go. Never throws.
RecordedGroupSweep kill_recorded_groups(const std::filesystem::path& dir);

}  // namespace zorv::process
