#pragma once
// Records of the child process groups this process started, one small file per spawn in a folder
// of the data root (".children/<tag>"), named by a random tag that the child finds in its
// environment (kSpawnTagVariable) and hands down to what it starts. The record names the group's
// id and its leader's start time; it is written between the fork and the exec (the child waits
// for it, process.hpp), so no program of ours runs unrecorded, and removed once the leader has
// been reaped. The next start kills every recorded group that is still alive, and every process
// carrying the tag of a group it had to kill (what left the group: a new session, a double
// fork); a record whose leader's pid now belongs to another process (another start time) is
// never signalled. Records are written by rename, so a killed writer never leaves half a record;
// "pending" records without a group, which earlier versions wrote before the spawn, are still
// read, by their tag.
//
// Threads: prepare_child_record and ChildRecord may be used from any thread;
// set_child_records_dir, kill_recorded_groups and retire_recorded_groups are for start-up, before
// anything spawns; remove_retired_child_records may run later, beside new records.
// Records are not flushed to stable storage: a power cut ends every child too, and what a killed
// process wrote stays in the page cache.
//
// A child of process::run also gets the parent-death signal (SIGKILL), so it ends with a killed
// instance at once; the signal follows the spawning thread, which run() keeps waiting for the
// child. A piped child outlives the call that spawned it (a worker thread that ends would kill
// it), so it has none: for it the start-up kill is the guarantee, and for what a child of either
// kind started.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"

namespace zorv::process {

inline constexpr std::string_view kChildRecordsDir = ".children";

// Where records go from now on; an empty path turns recording off (the default, so that tools
// and tests that start programs leave no records anywhere). The folder is created mode 0700.
void set_child_records_dir(const std::filesystem::path& dir);
std::filesystem::path child_records_dir();

// The start time of process `pid` in clock ticks after boot (field 22 of /proc/<pid>/stat), or
// nothing when there is no such process.
std::optional<std::uint64_t> process_start_time(int pid);

// The environment variable that carries a spawn's tag into the child and its descendants.
inline constexpr std::string_view kSpawnTagVariable = "ZORV_SPAWN_TAG";

// One recorded spawn. Move-only; destroying it removes its record.
class ChildRecord {
 public:
  ChildRecord() = default;
  ChildRecord(std::filesystem::path file, std::string tag, std::string body)
      : file_(std::move(file)), tag_(std::move(tag)), body_(std::move(body)) {}
  ChildRecord(ChildRecord&& other) noexcept { *this = std::move(other); }
  ChildRecord& operator=(ChildRecord&& other) noexcept;
  ChildRecord(const ChildRecord&) = delete;
  ChildRecord& operator=(const ChildRecord&) = delete;
  ~ChildRecord() { remove(); }

  bool empty() const noexcept { return file_.empty(); }
  // "ZORV_SPAWN_TAG=<tag>", for the child's environment; empty when there is no record.
  std::string env_entry() const;
  // The spawn has started the group `pgid` (its leader is the process `pgid`, not yet running
  // its program): the record is written, naming it. Logged when it cannot be written; the child
  // then runs unrecorded and ends with its owner.
  void started(int pgid) noexcept;
  // Kills (SIGKILL) every process but this one whose environment carries the record's tag, with
  // its group when it leads one, as the next start would: what left the recorded group. Answers
  // how many were sent the signal; waits for none of them to end (a few passes over /proc, a
  // few milliseconds). Any thread.
  std::uint32_t kill_tagged() const noexcept;
  // Removes the record (after the leader has been reaped).
  void remove() noexcept;

 private:
  std::filesystem::path file_;
  std::string tag_;
  std::string body_;  // the run id and program lines
};

// A record for a child about to be spawned for `program`, serving the backend run `run_id` when
// that is not empty; nothing is on disk before started(). Empty when recording is off.
ChildRecord prepare_child_record(std::string_view program, std::string_view run_id = {});

// `env` ("NAME=value" strings) with any inherited spawn tag replaced by the record's (left as it
// is when the record is empty).
void add_spawn_tag(std::vector<std::string>& env, const ChildRecord& record);

// What kill_recorded_groups found.
struct RecordedGroupSweep {
  std::uint32_t killed = 0;  // groups still alive, killed
  std::uint32_t tagged = 0;  // processes found by a record's tag, killed
  std::uint32_t ended = 0;   // groups already gone
  std::uint32_t reused = 0;  // the leader's pid belongs to another process now: not signalled
  std::vector<std::string> interrupted_runs;  // run ids of the killed or ended groups
};

// Kills (SIGKILL) every group recorded in `dir` whose leader is alive with the recorded start
// time, or whose leader is gone while members of the group live on (a group id is not reused
// while the group exists); then, when a record never got its group or a group was killed, every
// process whose environment carries the tag of such a record (one pass over /proc). Removes every
// record, and waits up to a second for the killed groups to go. Never throws.
RecordedGroupSweep kill_recorded_groups(const std::filesystem::path& dir);

// Start-up: kill_recorded_groups without waiting for the removal of the records, which costs a
// disk access each and can be many. The folder `dir` moves aside in one rename (to
// "<dir>-retired-XXXXXX" beside it), so that it is empty for the records of this process; then
// the groups of that folder and of every retired folder an earlier start left are killed, and
// the files stay for remove_retired_child_records. Never throws.
RecordedGroupSweep retire_recorded_groups(const std::filesystem::path& dir);
// Background, after retire_recorded_groups: removes the retired folders beside `dir`, checking
// `stop` between records. Never throws.
void remove_retired_child_records(const std::filesystem::path& dir, const CancelToken& stop = {});

}  // namespace zorv::process
