// Recording fires and the scheduler with a fake clock and a stand-in turn: the outcome table
// (failure limit, manual fires, the log's cap, pending marks, deleted jobs, one-shot jobs, a
// stored schedule that no longer passes), the start-up settlement, ticks (due to the nanosecond,
// store order, jobs in flight, account transitions), manual runs, the fire's events and
// delivery, a store that cannot be written, and shutdown during a fire.

#include "cron/scheduler.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/scheduled_turn.hpp"
#include "core/clock.hpp"
#include "core/time.hpp"
#include "cron/fire_registry.hpp"
#include "cron/job_ops.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "store/account_boundary.hpp"
#include "store/failpoint.hpp"
#include "support/crash_harness.hpp"
#include "support/error_text.hpp"
#include "support/file_bytes.hpp"
#include "support/installed_fake_clock.hpp"
#include "support/temp_root.hpp"
#include "sync/config.hpp"

namespace zorv::cron::scheduler_test {
namespace {

using Json = nlohmann::json;
using test::eventually;
using test::message_of;

// Runs cron fires and their bookkeeping against a real job store in a temporary root and compares
// what ends up on disk with what was announced. The first fixture calls the recording and start-up
// settlement functions directly; the second starts fires on a runtime, with a lambda in place of
// the agent turn, and collects the window events they emit. A typical test creates a job through
// the operations, rewrites its stored record where it needs an unusual state, acts, and loads the
// store again. Time comes from a fake clock, so expected instants are exact, while fires run on
// other threads, so a test waits for an event or a flag before it reads their results.
constexpr const char* kNow = "2030-03-01T10:00:00+00:00";

// The text must be valid RFC 3339, because the parse result is dereferenced without a check.
timefmt::WideInstant wide(std::string_view text) { return *timefmt::parse_rfc3339_wide(text); }

// The default interval of 3,600,000 ms is one hour, so an untouched job is next due an hour after
// it was created.
CronJobInput input(std::string prompt, Schedule schedule = Schedule{Schedule::EveryMs{3'600'000}}) {
  // Braced initialisers run from left to right, so the name copies the prompt before the prompt is
  // moved from. The job is found later by its generated id, not by this name.
  return CronJobInput{.name = "Job " + prompt, .prompt = std::move(prompt),
                      .schedule = std::move(schedule), .timezone = std::nullopt,
                      .scope_id = "project-1", .thread_id = "general"};
}

// By default the fire ends 2.5 s after it starts, which gives a duration of 2500 ms. The ok flag
// decides three fields together: a success has no error and counts as delivered, a failure carries
// "boom" and is undelivered.
FireOutcome outcome(std::string fire_id, bool ok, bool manual = false,
                    std::string fired = kNow, std::string finished = "2030-03-01T10:00:02.5+00:00") {
  return FireOutcome{.fire_id = std::move(fire_id),
                     .error = ok ? std::nullopt : std::optional<std::string>("boom"),
                     .fired_at = wide(fired),
                     .finished_at = wide(finished),
                     .ok = ok,
                     .delivered = ok,
                     .manual = manual};
}

// Jobs set up through the operations, then changed by hand.
class RecordTest : public test::TempRootTest {
 protected:
  // set_clock hands back the clock it replaces, and that one is kept for the destructor.
  RecordTest() : previous_(set_clock(clock_)) { sync::reset_app_for_testing(); }
  // The clock is process-wide, so without this the fake would stay in force for later tests.
  ~RecordTest() override { set_clock(previous_); }

  // A store that cannot be loaded reads as an empty one; a test then notices through a wrong size
  // or through at() throwing.
  CronStore stored() { return load_store(store_path()).value_or(CronStore{}); }
  // Rewrites the store file behind the operations, which is how a test reaches states such as an
  // unparseable schedule or a leftover mark. An id that matches no job changes nothing and reports
  // nothing.
  template <class F> void edit(std::string_view id, F&& change) {
    CronStore s = stored();
    for (auto& j : s.jobs)
      if (j.id == id) change(j);
    // ASSERT returns from this helper alone, so after a failed write the calling test still goes
    // on, with the old store.
    ASSERT_TRUE(write_store(store_path(), s));
  }
  // There are two ways to get no job: an error when the store cannot be handled, and an empty
  // optional when the job is gone. Both count as failures here, and the default job returned then
  // lets the caller's checks fail without dereferencing nothing.
  CronJob record(std::string_view id, const FireOutcome& o) {
    auto r = record_outcome_in(store_path(), id, o);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : CronJob{};
  }

  // Must stay above previous_: members are initialised in declaration order, and previous_ is
  // initialised by passing this clock to set_clock.
  std::shared_ptr<FakeClock> clock_ =
      std::make_shared<FakeClock>(*timefmt::parse_rfc3339(kNow));
  std::shared_ptr<Clock> previous_;
};

TEST_F(RecordTest, TheFifthFailureDisablesWithItsNoteAndASuccessResetsTheCount) {
  const CronJob job = create_job(input("p")).job;
  // The limit is five failures in a row, so the first four leave the job enabled.
  for (int i = 1; i <= 4; ++i) {
    const CronJob j = record(job.id, outcome("fire-0000000" + std::to_string(i), false));
    EXPECT_TRUE(j.enabled);
    EXPECT_EQ(j.consecutive_failures, std::uint32_t(i));
    EXPECT_EQ(j.fire_log.back().detail, "boom");
  }
  CronJob fifth = record(job.id, outcome("fire-00000005", false));
  EXPECT_FALSE(fifth.enabled);
  EXPECT_EQ(fifth.consecutive_failures, 5U);
  EXPECT_EQ(fifth.fire_log.back().detail,
            "boom (auto-disabled after 5 consecutive failures; re-enable from Settings \u2192 Crons)");
  // A sixth failed manual fire of the disabled job adds no note.
  CronJob sixth = record(job.id, outcome("fire-00000006", false, /*manual=*/true));
  EXPECT_EQ(sixth.consecutive_failures, 6U);
  EXPECT_EQ(sixth.fire_log.back().detail, "boom");
  EXPECT_TRUE(sixth.fire_log.back().manual);
  // A success resets the count (the job stays disabled until a patch enables it).
  CronJob ok = record(job.id, outcome("fire-00000007", true, true));
  EXPECT_EQ(ok.consecutive_failures, 0U);
  EXPECT_FALSE(ok.fire_log.back().detail);
  EXPECT_EQ(ok.fire_log.back().outcome, "ok");
  // From 10:00:00 to 10:00:02.5 is 2500 ms.
  EXPECT_EQ(ok.fire_log.back().duration_ms, 2500U);
  // The update time is the fire's end, written with three decimals, while last_fire_at is its
  // start.
  EXPECT_EQ(ok.updated_at, "2030-03-01T10:00:02.500+00:00");
  EXPECT_EQ(ok.last_fire_at, kNow);
  // The count saturates instead of wrapping; an end before the start lasts 0 ms.
  edit(job.id, [](CronJob& j) { j.consecutive_failures = 4294967295U; });
  // The end lies half a millisecond before the start; as an unsigned number a negative duration
  // would turn into a huge one.
  CronJob saturated = record(job.id, outcome("fire-00000008", false, true, kNow,
                                             "2030-03-01T09:59:59.9995+00:00"));
  EXPECT_EQ(saturated.consecutive_failures, 4294967295U);
  EXPECT_EQ(saturated.fire_log.back().duration_ms, 0U);
  // The two instants are 0.6 ms apart, which truncates to 0. Cutting each to milliseconds first
  // would give 1.999 and 2.000 and a wrong result of 1 ms.
  EXPECT_EQ(record(job.id, outcome("fire-00000009", true, true, "2030-03-01T10:00:01.9995+00:00",
                                   "2030-03-01T10:00:02.0001+00:00"))
                .fire_log.back()
                .duration_ms,
            0U);
}

TEST_F(RecordTest, TheLogKeepsTheNewestFiftyAndOnlyTheMatchingPendingFireIsCleared) {
  const CronJob job = create_job(input("p")).job;
  // The mark belongs to a fire that is not among the 51 recorded below, so it has to outlive them.
  edit(job.id, [](CronJob& j) { j.pending_fire = PendingFire{"fire-aaaaaaaa", kNow, false}; });
  CronJob j;
  // Counting from ten million keeps the number at eight digits. The ids run from 10000000 to
  // 10000050, and with room for 50 entries just the first one falls out.
  for (int i = 0; i < 51; ++i) j = record(job.id, outcome("fire-" + std::to_string(10'000'000 + i), true));
  ASSERT_EQ(j.fire_log.size(), 50U);
  EXPECT_EQ(j.fire_log.front().id, "fire-10000001");
  EXPECT_EQ(j.fire_log.back().id, "fire-10000050");
  ASSERT_TRUE(j.pending_fire);
  EXPECT_EQ(j.pending_fire->fire_id, "fire-aaaaaaaa");
  j = record(job.id, outcome("fire-aaaaaaaa", true));
  EXPECT_FALSE(j.pending_fire);
  // The job handed back is the one that was saved, field for field, so callers may use it without
  // loading the store again.
  EXPECT_EQ(stored().jobs.at(0), j);
  // A job deleted meanwhile records nothing and saves nothing.
  ASSERT_TRUE(delete_job(job.id));
  // A deleted job is not an error: the call succeeds and holds an empty optional, which keeps it
  // apart from a store that could not be written.
  const auto gone = record_outcome_in(store_path(), job.id, outcome("fire-bbbbbbbb", true));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST_F(RecordTest, ScheduledFiresMoveTheScheduleAndManualFiresLeaveIt) {
  const CronJob hourly = create_job(input("hourly")).job;
  const CronJob once = create_job(input("once", Schedule{Schedule::FireAt{"2030-03-02T00:00:00Z"}})).job;
  // A manual fire leaves the enabled flag and the next fire.
  CronJob j = record(once.id, outcome("fire-00000001", true, true));
  EXPECT_TRUE(j.enabled);
  // The schedule was given with "Z" and the next fire is stored with "+00:00"; these are compared
  // as text, so the form matters.
  EXPECT_EQ(j.next_fire_at, "2030-03-02T00:00:00+00:00");
  j = record(hourly.id, outcome("fire-00000002", true, true));
  EXPECT_EQ(j.next_fire_at, hourly.next_fire_at);
  // A scheduled fire: the interval counts from the fire's end; a one-shot job is done.
  j = record(hourly.id, outcome("fire-00000003", true));
  // 10:00:02.5 plus 3,600,000 ms; counting from the start of the fire would give 11:00:00.
  EXPECT_EQ(j.next_fire_at, "2030-03-01T11:00:02.500+00:00");
  j = record(once.id, outcome("fire-00000004", true));
  EXPECT_FALSE(j.enabled);
  // A single instant has no successor, so the next fire is cleared as well as the enabled flag.
  EXPECT_FALSE(j.next_fire_at);
}

TEST_F(RecordTest, AStoredScheduleThatNoLongerPassesStillRecordsAndStopsTheJob) {
  const CronJob job = create_job(input("p", Schedule{Schedule::Cron{"0 9 * * *"}})).job;
  // A sixth field makes the expression unparseable. It goes straight into the file, so the
  // recording step is the one that meets it.
  edit(job.id, [](CronJob& j) { j.schedule = Schedule{Schedule::Cron{"0 9 * * * *"}}; });
  const CronJob j = record(job.id, outcome("fire-00000001", false));
  EXPECT_FALSE(j.enabled);
  EXPECT_FALSE(j.next_fire_at);
  ASSERT_EQ(j.fire_log.size(), 1U);
  const std::string detail = j.fire_log[0].detail.value_or("");
  // The fire's own error comes first and the schedule's error follows after "; ", so neither hides
  // the other.
  EXPECT_TRUE(detail.starts_with("boom; ")) << detail;
  EXPECT_NE(detail.find("cron: stored expression \"0 9 * * * *\" no longer parses"), std::string::npos)
      << detail;
  // An ok fire gets the error as its only detail.
  edit(job.id, [](CronJob& j) { j.enabled = true; });
  EXPECT_NE(record(job.id, outcome("fire-00000002", true)).fire_log.back().detail.value_or("").find(
                "no longer parses"),
            std::string::npos);
}

TEST_F(RecordTest, InterruptedFiresAreSettledAsFailures) {
  const CronJob a = create_job(input("a")).job;
  const CronJob b = create_job(input("b", Schedule{Schedule::FireAt{"2030-03-02T00:00:00Z"}})).job;
  const CronJob c = create_job(input("c")).job;
  // The three jobs cover the cases of a leftover mark: a scheduled fire with a readable start, one
  // whose start does not parse, and a manual fire.
  edit(a.id, [](CronJob& j) { j.pending_fire = PendingFire{"fire-0000000a", "2030-03-01T09:00:00+00:00", false}; });
  edit(b.id, [](CronJob& j) { j.pending_fire = PendingFire{"fire-0000000b", "garbage", false}; });
  edit(c.id, [](CronJob& j) { j.pending_fire = PendingFire{"fire-0000000c", kNow, true}; });
  // Settlement happens at 10:05, and that instant serves as the end of the interrupted fires.
  clock_->advance(std::chrono::minutes(5));
  reconcile_interrupted_fires_in(store_path());
  const CronStore s = stored();
  for (const CronJob& j : s.jobs) {
    EXPECT_FALSE(j.pending_fire) << j.id;
    ASSERT_EQ(j.fire_log.size(), 1U) << j.id;
    EXPECT_EQ(j.fire_log[0].outcome, "error");
    EXPECT_EQ(j.fire_log[0].detail, "interrupted by app restart");
    EXPECT_FALSE(j.fire_log[0].delivered);
    EXPECT_EQ(j.consecutive_failures, 1U);
  }
  // From 09:00 to 10:05 is 65 minutes, or 3,900,000 ms.
  EXPECT_EQ(s.jobs[0].fire_log[0].duration_ms, 65U * 60'000);
  EXPECT_EQ(s.jobs[0].next_fire_at, "2030-03-01T11:05:00+00:00");  // an hour after start-up
  // The start "garbage" cannot be parsed, so the time of settlement takes its place.
  EXPECT_EQ(s.jobs[1].fire_log[0].fired_at, "2030-03-01T10:05:00+00:00");
  EXPECT_FALSE(s.jobs[1].enabled);  // the one-shot job's scheduled fire ended it
  EXPECT_TRUE(s.jobs[2].fire_log[0].manual);
  // An interrupted manual fire counts as a failure but leaves the schedule where it was.
  EXPECT_EQ(s.jobs[2].next_fire_at, c.next_fire_at);
}

TEST_F(RecordTest, ACrashWhileRecordingLeavesTheOldOrTheNewJob) {
  const CronJob job = create_job(input("p")).job;
  edit(job.id, [](CronJob& j) { j.pending_fire = PendingFire{"fire-0000000a", kNow, false}; });
  // The parsed store serves the comparison in the check, the raw bytes serve to put the file back.
  const CronStore old_store = stored();
  const std::string old_bytes = test::slurp(store_path());
  test::CrashSweep sweep;
  // An earlier round may already have saved the new job, so each round starts again from the same
  // bytes.
  sweep.setup = [&] { test::spit(store_path(), old_bytes); };
  sweep.operation = [&] {
    auto r = record_outcome_in(store_path(), job.id, outcome("fire-0000000a", false));
    // The operation returns nothing, so a failed save has to leave it as an exception or it would
    // pass for a completed one.
    if (!r) throw r.error();
  };
  sweep.check = [&](const test::CrashPoint& p) {
    const CronStore now = stored();
    ASSERT_EQ(now.jobs.size(), 1U) << p.step;
    const CronJob& j = now.jobs[0];
    // The cleared mark, the log entry and the raised count must appear together; a mixture would
    // mean that half an update reached the disk.
    const bool is_new = !j.pending_fire && j.fire_log.size() == 1 && j.consecutive_failures == 1;
    EXPECT_TRUE(now == old_store || is_new) << p.step;
    if (p.completed) EXPECT_TRUE(is_new);
  };
  // A count of zero would mean that no crash point was reached and the check proved nothing.
  EXPECT_GT(test::run_crash_sweep(sweep), 0U);
}

TEST_F(RecordTest, AProcessKilledDuringAFireLeavesItsMarkForTheNextStart) {
  const CronJob job = create_job(input("p")).job;
  test::CrashSweep sweep;
  sweep.setup = [] {};
  sweep.operation = [&] {
    // The runtime is created inside the operation, so the fire runs in the process that is killed.
    runtime::Runtime rt{runtime::RuntimeOptions{1}};
    attach_runtime_for_testing(&rt);
    (void)fire_job(job, /*manual=*/true);
    // fire_job returns before the fire has got far, so the operation waits here to be killed. If
    // the named point is never reached, the throw below ends the wait with an error instead of a
    // quiet pass.
    std::this_thread::sleep_for(std::chrono::seconds(30));
    throw std::runtime_error("the fire never reached its turn");
  };
  sweep.check = [&](const test::CrashPoint&) {
    const CronJob left = stored().jobs.at(0);
    ASSERT_TRUE(left.pending_fire);
    EXPECT_TRUE(left.pending_fire->manual);
    // The mark is saved before the turn runs and the log entry after it, so a process killed in
    // between leaves just the mark.
    EXPECT_TRUE(left.fire_log.empty());
    reconcile_interrupted_fires_in(store_path());
    const CronJob settled = stored().jobs.at(0);
    EXPECT_FALSE(settled.pending_fire);
    ASSERT_EQ(settled.fire_log.size(), 1U);
    // The settled entry takes its id and its manual flag from the mark, the one trace the dead
    // process left.
    EXPECT_EQ(settled.fire_log[0].id, left.pending_fire->fire_id);
    EXPECT_EQ(settled.fire_log[0].detail, "interrupted by app restart");
    EXPECT_TRUE(settled.fire_log[0].manual);
    EXPECT_EQ(settled.next_fire_at, job.next_fire_at);
  };
  sweep.kill = failpoint::Kill::Signal;
  EXPECT_TRUE(test::run_crash_at_point(sweep, "cron.fire_running"));
}

// ---- the scheduler

struct Captured {
  // Copied out of the payload so that events can be filtered and ordered by kind without searching
  // the JSON.
  std::string kind;
  Json payload;
};

// mu_ guards events_, preambles_, turns_started_ and hold_, which the test and the fire threads
// share. before_end_ and answer_ are read by the turn without the lock, so change them only while
// no fire is running.
class SchedulerTest : public test::TempRootTest {
 protected:
  SchedulerTest() {
    reset_scheduler_for_testing();
    reset_fire_registry_for_testing();
    sync::reset_app_for_testing();
    window_ = app_.create_window(shell::WindowConfig{});
    window_->listen(std::string(kCronEvent), [this](std::string_view, std::string_view payload) {
      Json p = Json::parse(payload);
      std::lock_guard lock(mu_);
      events_.push_back({p["kind"], p});
    });
    sync::spawn(app_.handle());
    // Stands in for the agent's turn. It notes the preamble, waits while hold_ is set, gives up
    // with an error once the stop flag is raised, and otherwise runs the hook, writes "report" to
    // the fire's output and returns answer_.
    set_fire_turn_runner_for_testing([this](const CronJob& job, std::string_view fire_id,
                                            std::string_view preamble,
                                            std::shared_ptr<agent::FireOutput> output,
                                            std::shared_ptr<std::atomic<bool>> stop)
                                         -> std::expected<FireTurn, AppError> {
      {
        std::unique_lock lock(mu_);
        preambles_.push_back(std::string(preamble));
        ++turns_started_;
        cv_.notify_all();
        // The stop flag is raised without a notification (by shutdown): look at it often.
        while (hold_ && !stop->load()) cv_.wait_for(lock, std::chrono::milliseconds(5));
        // Checked again after the loop, because the loop ends for either reason; a raised flag
        // wins over a release.
        if (stop->load()) return std::unexpected(AppError::config("stopped by user"));
      }
      // Runs after the lock's scope has closed, so a hook that causes an event cannot block on mu_
      // in the listener.
      if (before_end_) before_end_();
      output->append("report");
      return answer_;
    });
    attach_runtime_for_testing(&rt_);
  }
  ~SchedulerTest() override {
    // The order matters: a held turn is let go, then the runtime is shut down, and after that the
    // state the fires use is cleared.
    release();
    rt_.shutdown();
    // The runner captures this fixture, so it must not stay installed once the fixture is gone.
    set_fire_turn_runner_for_testing({});
    reset_scheduler_for_testing();
    reset_fire_registry_for_testing();
    sync::reset_app_for_testing();
  }

  void release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  std::vector<std::string> kinds() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.kind);
    return out;
  }
  std::vector<Json> of_kind(const std::string& kind) {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    for (const auto& e : events_)
      if (e.kind == kind) out.push_back(e.payload);
    return out;
  }
  // Waits for at least n finished fires and returns false when time runs out. Surplus fires pass,
  // so tests that need an exact number count the events afterwards.
  bool finished(std::size_t n) {
    return eventually([&] { return of_kind("fire-finished").size() >= n; });
  }
  CronStore stored() { return load_store(store_path()).value_or(CronStore{}); }
  // Nothing is locked between the load and the write, so a fire that saves in that gap would lose
  // its change. Call it while no fire is running.
  template <class F> void edit(std::string_view id, F&& change) {
    CronStore s = stored();
    for (auto& j : s.jobs)
      if (j.id == id) change(j);
    ASSERT_TRUE(write_store(store_path(), s));
  }
  // A job due at `next`.
  CronJob due_job(std::string prompt, std::string next) {
    const CronJob job = create_job(input(std::move(prompt))).job;
    edit(job.id, [&](CronJob& j) { j.next_fire_at = next; });
    // This copy was taken before the edit: its next_fire_at is still the one from creation, not
    // `next`. Callers mostly need its id.
    return job;
  }

  test::InstalledFakeClock clock_;
  // The application is built on this runtime and so is declared after it; members are destroyed in
  // reverse, which lets the runtime outlive the application.
  runtime::Runtime rt_{runtime::RuntimeOptions{2}};
  shell::Application app_{rt_};
  std::shared_ptr<shell::Window> window_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Captured> events_;
  std::vector<std::string> preambles_;
  int turns_started_ = 0;
  bool hold_ = false;
  std::function<void()> before_end_;
  std::expected<FireTurn, AppError> answer_ = FireTurn{.text = "  all done  "};
};

TEST_F(SchedulerTest, ADueJobFiresOnceAtItsInstantAndNotANanosecondEarlier) {
  const SystemTime now = clock_.fake->now_utc();
  const CronJob job = due_job("p", timefmt::rfc3339(now));
  // Due means that the stored instant is not later than the tick's, compared in nanoseconds.
  tick_once(now - std::chrono::nanoseconds(1));
  EXPECT_TRUE(kinds().size() == 1U) << "only the create's job-updated";
  {
    // The turn is kept open so that the mark, the skipped tick and the refused run can be seen
    // while the fire is in flight.
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  tick_once(now);
  ASSERT_TRUE(eventually([&] { return job_in_flight(job.id); }));
  const auto pending = stored().jobs.at(0).pending_fire;
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->fired_at, timefmt::rfc3339(now));
  EXPECT_FALSE(pending->manual);
  // In flight: the next tick skips it and a manual run is refused with its name.
  tick_once(now);
  // Both sides go through AppError, so the comparison holds whatever prefix the client error puts
  // before its text.
  EXPECT_EQ(message_of([&] { run_now(job.id); }),
            AppError::client(409, "already_running: job \"Job p\" has a fire in flight.").message());
  release();
  ASSERT_TRUE(finished(1));
  EXPECT_EQ(of_kind("fire-started").size(), 1U);
  const Json fin = of_kind("fire-finished").at(0);
  // One id ties together the mark, the event, the log entry, the output handle and the preamble.
  EXPECT_EQ(fin["fireId"], pending->fire_id);
  EXPECT_EQ(fin["jobId"], job.id);
  EXPECT_EQ(fin["outcome"], "ok");
  // A success still has the "detail" key, with a JSON null in it.
  EXPECT_EQ(fin["detail"], nullptr);
  // The report went to the job's thread (or, in this data root without a project, could not).
  const CronJob after = stored().jobs.at(0);
  ASSERT_EQ(after.fire_log.size(), 1U);
  EXPECT_EQ(after.fire_log[0].id, pending->fire_id);
  // Delivery may succeed or fail here; what counts is that the log and the event say the same.
  EXPECT_EQ(after.fire_log[0].delivered, fin["delivered"].get<bool>());
  EXPECT_FALSE(after.pending_fire);
  // The fake clock has not moved during the fire, so its end equals its start and the next one is
  // exactly an hour on.
  EXPECT_EQ(after.next_fire_at, timefmt::rfc3339(now + std::chrono::hours(1)));
  EXPECT_EQ(fire_handle(pending->fire_id)->output->state().exit, "ok");
  EXPECT_NE(preambles_.at(0).find("(fire " + pending->fire_id + ")"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return !job_unsettled(job.id); }));  // just after its last event
}

TEST_F(SchedulerTest, ThreeDueJobsStartThreeFiresInStoreOrder) {
  const SystemTime now = clock_.fake->now_utc();
  std::vector<std::string> ids;
  for (const char* p : {"a", "b", "c"}) ids.push_back(due_job(p, "2020-01-01T00:00:00Z").id);
  // Neither disabled nor never-due jobs fire.
  const CronJob off = due_job("off", "2020-01-01T00:00:00Z");
  edit(off.id, [](CronJob& j) { j.enabled = false; });
  const CronJob none = due_job("none", "2020-01-01T00:00:00Z");
  edit(none.id, [](CronJob& j) { j.next_fire_at.reset(); });
  // "soon" is no instant, and a next fire that does not parse must not count as due.
  const CronJob bad = due_job("bad", "soon");
  tick_once(now);
  ASSERT_TRUE(finished(3));
  std::vector<std::string> started;
  for (const Json& e : of_kind("fire-started")) started.push_back(e["jobId"]);
  // The ids were collected in creation order, which is the order of the store.
  EXPECT_EQ(started, ids);
  EXPECT_EQ(of_kind("fire-finished").size(), 3U);
}

TEST_F(SchedulerTest, AnAccountTransitionSkipsTheWholeTick) {
  const SystemTime now = clock_.fake->now_utc();
  due_job("p", "2020-01-01T00:00:00Z");
  // A transition has to wait for writes already under way, so this held write keeps it pending for
  // as long as the tick needs.
  auto held = account_boundary::begin_current_write();
  ASSERT_TRUE(held);
  // Needs its own thread, because the call blocks until the write held by this one is released.
  std::thread transition([] { (void)account_boundary::begin_transition(); });
  while (!account_boundary::transitioning_for_testing()) std::this_thread::yield();
  tick_once(now);
  // Must come before the join: the other thread cannot finish while the write is held.
  held->release();
  transition.join();
  EXPECT_TRUE(of_kind("fire-started").empty());
  EXPECT_FALSE(stored().jobs.at(0).pending_fire);
}

TEST_F(SchedulerTest, AFailedFireCountsAndTheFifthDisablesWithItsEventFirst) {
  const CronJob job = create_job(input("p")).job;
  // Starting at four makes one failed fire enough to reach the limit.
  edit(job.id, [](CronJob& j) { j.consecutive_failures = 4; });
  answer_ = std::unexpected(AppError::config("model said no"));
  const std::string fire_id = run_now(job.id);
  ASSERT_TRUE(finished(1));
  const auto k = kinds();
  ASSERT_GE(k.size(), 3U);
  // Indexed from the end, because the events of the creation and the start come first.
  EXPECT_EQ(k[k.size() - 2], "job-auto-disabled");
  EXPECT_EQ(k.back(), "fire-finished");
  EXPECT_EQ(of_kind("job-auto-disabled").at(0)["fireId"], fire_id);
  const Json fin = of_kind("fire-finished").at(0);
  EXPECT_EQ(fin["outcome"], "error");
  EXPECT_EQ(fin["detail"], "model said no");
  EXPECT_EQ(fin["delivered"], false);
  const CronJob after = stored().jobs.at(0);
  // run_now makes a manual fire, so manual failures count towards the limit too.
  EXPECT_FALSE(after.enabled);
  EXPECT_TRUE(after.fire_log.at(0).manual);
  // The output's exit text puts "error: " before the message; the event's detail carries the bare
  // message.
  EXPECT_EQ(fire_handle(fire_id)->output->state().exit, "error: model said no");
}

TEST_F(SchedulerTest, AJobWhoseScheduleNoLongerPassesFiresOnceAndStops) {
  const SystemTime now = clock_.fake->now_utc();
  const CronJob job = due_job("p", "2020-01-01T00:00:00Z");
  // Minutes run from 0 to 59, so 99 does not parse.
  edit(job.id, [](CronJob& j) { j.schedule = Schedule{Schedule::Cron{"99 * * * *"}}; });
  tick_once(now);
  ASSERT_TRUE(finished(1));
  // Without this wait the ticks below might be skipped because the job is still in flight, not
  // because it was stopped.
  ASSERT_TRUE(eventually([&] { return !job_unsettled(job.id); }));
  for (int i = 0; i < 3; ++i) tick_once(now + std::chrono::seconds(2 * (i + 1)));
  EXPECT_EQ(of_kind("fire-started").size(), 1U);
  const CronJob after = stored().jobs.at(0);
  EXPECT_FALSE(after.enabled);
  EXPECT_FALSE(after.next_fire_at);
  EXPECT_NE(after.fire_log.at(0).detail.value_or("").find("no longer parses"), std::string::npos);
}

TEST_F(SchedulerTest, AFireWhoseOutcomeCannotBeSavedIsNotFiredAgain) {
  const SystemTime now = clock_.fake->now_utc();
  const CronJob job = due_job("p", "2020-01-01T00:00:00Z");
  answer_ = std::unexpected(AppError::config("boom"));
  // The store cannot be written once the fire runs: its recording fails.
  before_end_ = [] { failpoint::arm_error_at_step(failpoint::steps_taken() + 1, EIO); };
  tick_once(now);
  ASSERT_TRUE(finished(1));
  // The store works again from here on, so a second fire would be possible if the job were not
  // held back as unsettled.
  failpoint::disarm();
  before_end_ = nullptr;
  for (int i = 0; i < 3; ++i) tick_once(now + std::chrono::seconds(2 * (i + 1)));
  EXPECT_EQ(of_kind("fire-started").size(), 1U);
  EXPECT_TRUE(job_unsettled(job.id));
  const CronJob after = stored().jobs.at(0);
  // The mark stays on disk without a log entry, which is the state that start-up settlement turns
  // into a failure.
  EXPECT_TRUE(after.pending_fire);
  EXPECT_TRUE(after.fire_log.empty());
}

TEST_F(SchedulerTest, AShutdownDuringAFireEndsItAndTheNextStartRecordsIt) {
  const SystemTime now = clock_.fake->now_utc();
  const CronJob job = due_job("p", "2020-01-01T00:00:00Z");
  {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  tick_once(now);
  // Waits for the turn itself, not just for the job to be in flight, so that the shutdown
  // interrupts a running turn.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu_);
    return turns_started_ == 1;
  }));
  const auto t0 = std::chrono::steady_clock::now();
  rt_.shutdown();
  // hold_ is still set, so nothing but the stop flag can end the turn, which looks at it every 5
  // ms.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE(of_kind("fire-finished").empty());
  const CronJob left = stored().jobs.at(0);
  ASSERT_TRUE(left.pending_fire);
  EXPECT_TRUE(left.fire_log.empty());

  // Forgets the process-wide state so that start behaves as in a fresh process, while the store
  // keeps its mark.
  reset_scheduler_for_testing();
  runtime::Runtime next{runtime::RuntimeOptions{1}};
  start(next);
  start(next);  // once per process
  const CronJob settled = stored().jobs.at(0);
  EXPECT_FALSE(settled.pending_fire);
  // A second settlement by the repeated start would show up here as another entry.
  ASSERT_EQ(settled.fire_log.size(), 1U);
  EXPECT_EQ(settled.fire_log[0].detail, "interrupted by app restart");
  next.shutdown();
}

TEST_F(SchedulerTest, AnAccountSwitchDuringAFirePostsAndRecordsNothing) {
  const SystemTime now = clock_.fake->now_utc();
  const CronJob job = due_job("p", "2020-01-01T00:00:00Z");
  // The switch falls between a turn that succeeds and its recording, so the result belongs to an
  // account that is no longer current.
  before_end_ = [] { (void)account_boundary::begin_transition(); };
  tick_once(now);
  ASSERT_TRUE(finished(1));
  const Json fin = of_kind("fire-finished").at(0);
  EXPECT_EQ(fin["delivered"], false);
  EXPECT_EQ(fin["outcome"], "ok");
  const CronJob after = stored().jobs.at(0);
  EXPECT_TRUE(after.fire_log.empty());
  EXPECT_TRUE(after.pending_fire);
  // Nothing was recorded, so the next fire is still the old instant.
  EXPECT_EQ(after.next_fire_at, "2020-01-01T00:00:00Z");
  // Unlike after a failed save, the job does not stay unsettled.
  EXPECT_TRUE(eventually([&] { return !job_unsettled(job.id); }));
}

TEST_F(SchedulerTest, ManualRunsRacingATickStartOneFire) {
  const SystemTime now = clock_.fake->now_utc();
  const CronJob job = due_job("p", "2020-01-01T00:00:00Z");
  {
    std::lock_guard lock(mu_);
    // The winning fire stays open until all eight threads are done; a short one could end early
    // and let a second fire start quite properly.
    hold_ = true;
  }
  std::atomic<int> started{0}, refused{0}, ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Each thread reports and then spins until all eight have, so that the calls fall as close
      // together as possible.
      ready.fetch_add(1);
      while (ready.load() < 8) std::this_thread::yield();
      if (i == 0) {
        tick_once(now);
        return;
      }
      try {
        (void)run_now(job.id);
        started.fetch_add(1);
      } catch (const AppError&) {
        refused.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(of_kind("fire-started").size(), 1U);
  // Seven threads make manual runs. One of them may win or the tick may, so the sum is fixed but
  // the split is not.
  EXPECT_EQ(started.load() + refused.load(), 7);
  release();
  ASSERT_TRUE(finished(1));
  EXPECT_EQ(stored().jobs.at(0).fire_log.size(), 1U);
}

TEST_F(SchedulerTest, RunNowNeedsAKnownJobAndFiresItWhetherDueOrNot) {
  EXPECT_EQ(message_of([&] { run_now("nope"); }),
            AppError::client(404, "cron_not_found: no job \"nope\".").message());
  const CronJob job = create_job(input("p")).job;
  // Neither a disabled job nor a next fire in the future stops a manual run.
  edit(job.id, [](CronJob& j) { j.enabled = false; });
  const std::string fire_id = run_now(job.id);
  EXPECT_TRUE(fire_id.starts_with("fire-"));
  // "fire-" has 5 characters and 8 more follow.
  EXPECT_EQ(fire_id.size(), 13U);
  ASSERT_TRUE(finished(1));
  const CronJob after = stored().jobs.at(0);
  EXPECT_EQ(after.next_fire_at, job.next_fire_at);
  EXPECT_TRUE(after.fire_log.at(0).manual);
  EXPECT_EQ(after.fire_log.at(0).id, fire_id);
}

}  // namespace
}  // namespace zorv::cron::scheduler_test
