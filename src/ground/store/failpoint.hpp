#pragma once
// Fail points: the hooks through which crash tests stop the process, or make an operation fail,
// at a chosen durable step or at a named place in the code.
//
// Only the test build (ZORV_FAIL_POINTS=1) has them; in every other build on_step() is the
// constant 0 and ZORV_FAIL_POINT(name) expands to nothing, so release code pays nothing.
//
// Steps: every durable operation of the file store (create, write, flush, rename, remove,
// folder creation, folder flush) calls on_step() once before it acts. The steps are counted
// process-wide, so "the Nth step of this operation" names one point in any multi-step change.
// A step armed with an error does not act and fails with that errno instead (a write writes
// the first half of its bytes first, as a full disk can).
//
// Named points: ZORV_FAIL_POINT("store.after_journal") marks a place between steps; a test
// arms it to end the process there. Named points are not counted as steps.
//
// Threads: the counter and the trace are safe to use from any thread; arm and disarm only
// while no durable operation runs (the harness arms inside a freshly forked, single-threaded
// child, or before an in-process run).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::failpoint {

enum class Step : std::uint8_t {
  Create,   // a file created (or opened for append with creation)
  Write,    // bytes written to a file
  Sync,     // a file flushed to stable storage
  Rename,   // a directory entry moved
  Remove,   // a file or an empty folder removed
  MakeDir,  // a folder created
  SyncDir,  // a folder's entries flushed to stable storage
};

const char* step_name(Step s);

#if defined(ZORV_FAIL_POINTS) && ZORV_FAIL_POINTS

// How an armed crash ends the process: _exit (no destructors, no atexit handlers, no flushing
// of stdio) or SIGKILL.
enum class Kill : std::uint8_t { Exit, Signal };

// Exit status of a process ended by an armed crash with Kill::Exit.
inline constexpr int kCrashExitStatus = 86;

// Called by the file store before each durable step on `path`. Answers 0 to go on, or the
// errno the step must fail with; ends the process when a crash is armed for this step.
int on_step(Step step, std::string_view path);

// Called by ZORV_FAIL_POINT; ends the process when a crash is armed for this point and hit.
void on_point(std::string_view name);

// Controls for tests.
void arm_crash_at_step(std::uint64_t n, Kill how);  // before the nth step (1-based)
void arm_error_at_step(std::uint64_t n, int err);   // the nth step fails with errno `err`
void arm_crash_at_point(std::string name, std::uint64_t hit, Kill how);  // its hit-th reach
void disarm();
void reset_steps();
std::uint64_t steps_taken();

// Step trace, for tests that check which flushes an operation makes.
struct StepRecord {
  Step step;
  std::string path;
};
void start_trace();
std::vector<StepRecord> stop_trace();

// Whether flushes to stable storage are left out (the step is still counted, and an armed
// error or crash still hits it). A test process dies, the machine does not: what a killed
// process wrote stays in the page cache, so the tests' crashes never need the flush, and under
// a busy disk the flushes were most of their wall time. On when ZORV_TEST_SKIP_FLUSH=1, which
// the test binary sets for itself and the processes it starts.
bool flush_skipped();

#define ZORV_FAIL_POINT(name) ::zorv::failpoint::on_point(name)

#else

inline constexpr int on_step(Step, std::string_view) { return 0; }
inline constexpr bool flush_skipped() { return false; }

#define ZORV_FAIL_POINT(name) ((void)0)

#endif

}  // namespace zorv::failpoint
