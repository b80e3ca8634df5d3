// Design batches with scripted session bodies: the agent cap and concurrency, launching within
// the concurrency and recording each row's end, a cancel while sessions run and wait, the start's
// refusals (nothing stays registered), a session task that fails outside its guard, a session
// pool that refuses every task, and the account-transition stop.
#include "subagents/design_batches.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/org_fixture.hpp"
#include "core/clock.hpp"
#include "design/design_session_registry.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "registry/origin_guards.hpp"
#include "store/account_boundary.hpp"
#include "subagents/session_events.hpp"
#include "support/installed_fake_clock.hpp"
#include "support/log_capture.hpp"

namespace zorv::subagents {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Whether the session is registered, without flagging it.
bool registered(const std::string& id) {
  // The lease is asked for with an empty project and generation 0, so a registered session may
  // well refuse it. Any refusal other than the one for an id that is not active therefore still
  // counts as registered. The comparison is on the exact message text: if that wording changes,
  // this helper answers true for ids that are gone.
  auto lease = design::session_origin_lease(id, "", 0);
  return lease.has_value() || lease.error().message() != "design session is no longer active";
}

// Released by the test, at the latest when it leaves (a failed assertion included).
struct Gate {
  // A test may release the gate itself and then again through ReleaseAtEnd. A second set_value on
  // the same promise would throw, so call_once turns later releases into no-ops.
  void release() {
    std::call_once(once, [this] { open.set_value(); });
  }
  std::once_flag once;
  std::promise<void> open;
  // Must stay below the promise: members are initialised in declaration order and this one takes
  // its future from it. It is shared because several session bodies can wait on the one gate.
  std::shared_future<void> opened = open.get_future().share();
};

// Declared after a batch's locals: opens the gate, cancels the batch and waits for it to finish
// before any of them goes away.
struct ReleaseAtEnd {
  // Null when the batch's bodies end on their cancel flag alone and wait for no gate.
  Gate* gate;
  std::string batch_id;
  ~ReleaseAtEnd() {
    // The gate opens before the cancel and the wait, because a body blocked on it does not look at
    // its flag and the batch could not finish.
    if (gate != nullptr) gate->release();
    (void)design::cancel_batch(batch_id);
    (void)test::eventually([&] {
      // A batch that is no longer known has nothing left to wait for, so it ends the wait just as
      // a finished one does.
      const auto r = design::batch_results(batch_id);
      return !r || r->finished;
    });
  }
};

// Runs batches against a real runtime and application, with the window's listener standing in for
// the frontend. The listener parses each subagent event into sent_, and done_events and sent_count
// read that list back under the same mutex, since events can arrive from session threads while the
// test thread is checking.
class DesignBatchTest : public test::OrgFixture {
 protected:
  DesignBatchTest() {
    arrange("o1");
    window_ = app_.create_window(shell::WindowConfig{});
    window_->listen("zorv://subagent-event", [this](std::string_view, std::string_view payload) {
      const std::lock_guard lock(mutex_);
      sent_.push_back(Json::parse(payload));
    });
  }
  // Some tests draw session ids from a seeded source: the process gets its real one back.
  ~DesignBatchTest() override { set_random(nullptr); }

  // The defaults describe a start that is accepted: project p1 under organisation o1 at the
  // current generation. Eight agents per session give a concurrency of 16 / 8 = 2, which the tests
  // below rely on when they expect two sessions at once.
  static BatchRequest request(std::vector<std::string> briefs,
                              std::optional<std::uint32_t> agent_count = 8,
                              std::string project = "p1", std::uint64_t generation = kGeneration) {
    BatchRequest r;
    r.project_id = std::move(project);
    r.briefs = std::move(briefs);
    r.agent_count = agent_count;
    r.generation = generation;
    r.org_id = "o1";
    r.model_context.model = "gpt-test";
    return r;
  }

  // The "session-done" events sent for the session.
  std::vector<Json> done_events(const std::string& session_id) {
    const std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const Json& e : sent_)
      if (e["sessionId"] == session_id && e["event"]["kind"] == "session-done") out.push_back(e["event"]);
    return out;
  }
  std::size_t sent_count() {
    const std::lock_guard lock(mutex_);
    return sent_.size();
  }

  // Polls until the batch is finished and returns its rows. A timeout is recorded as a non-fatal
  // failure, because a function that returns a value cannot use ASSERT. The caller then gets the
  // unfinished rows, or none for an unknown batch, so check the row count before indexing.
  static design::BatchResults finished_results(const std::string& batch_id) {
    EXPECT_TRUE(test::eventually([&] {
      const auto r = design::batch_results(batch_id);
      return r && r->finished;
    })) << batch_id;
    return design::batch_results(batch_id).value_or(design::BatchResults{});
  }

  // The listener uses the mutex and the list, so both are declared before the runtime, the
  // application and the window: members are destroyed in reverse order, and these two have to go
  // last.
  std::mutex mutex_;
  std::vector<Json> sent_;
  runtime::Runtime rt_{runtime::RuntimeOptions{2}};
  shell::Application app_{rt_};
  std::shared_ptr<shell::Window> window_;
};

TEST(DesignBatchConcurrency, TheAgentBudgetOfSixteenIsSharedByTheSessionsThatRunAtOnce) {
  struct Case {
    std::optional<std::uint32_t> agent_count;
    std::size_t briefs;
    std::uint32_t cap;
    std::size_t concurrency;
  };
  // The cap is the count held between 1 and 64, with 64 when no count is given. The concurrency is
  // 16 divided by the cap, rounded down, then held between 1 and the number of briefs. A count of
  // 5 gives 16 / 5 = 3, while 64 gives 0, which is raised to 1. A count of 1 would allow 16
  // sessions, but three briefs need just 3.
  const std::vector<Case> cases = {
      {std::nullopt, 20, 64, 1}, {64, 16, 64, 1}, {500, 16, 64, 1}, {8, 16, 8, 2},
      {5, 16, 5, 3},             {4, 16, 4, 4},   {1, 16, 1, 16},   {0, 16, 1, 16},
      // Fewer briefs than the budget allows, and none at all.
      {1, 3, 1, 3},              {5, 2, 5, 2},    {4, 0, 4, 1},
  };
  for (const Case& c : cases) {
    const std::string name = c.agent_count ? std::to_string(*c.agent_count) : "none";
    const std::uint32_t cap = batch_session_agent_cap(c.agent_count);
    EXPECT_EQ(cap, c.cap) << name;
    EXPECT_EQ(batch_concurrency(c.briefs, cap), c.concurrency) << name << " x " << c.briefs;
  }
}

TEST_F(DesignBatchTest, SessionsRunWithinTheConcurrencyAndEachRowTakesItsSessionsEnd) {
  test::LogCapture log("zorv_lib::subagents", spdlog::level::info);
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::mutex runs_mutex;
  std::map<std::string, SessionRun> runs;
  // The brief names the body's end.
  auto body = [&](const SessionRun& run) -> SessionOutcome {
    {
      // Bodies run on several threads, so the map needs its own lock. emplace ignores a key it
      // already holds, so five entries at the end also prove five distinct session ids.
      const std::lock_guard lock(runs_mutex);
      runs.emplace(run.session_id, run);
    }
    const int now = ++running;
    int seen = most.load();
    // Raises the high-water mark without a lock. When another thread changes the mark first, the
    // failed exchange reloads seen, and the loop ends once the stored mark is at least this
    // session's count.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(30ms);
    // Counted down before the brief is looked at, so the body that throws does not leave the count
    // raised for the sessions after it.
    --running;
    const std::string& brief = run.request.brief;
    if (brief == "throws") throw std::runtime_error("driver bug");
    if (brief == "cancelled") return {"cancelled", "stopped on its flag", {}};
    // This status is not one the batch accepts: its row becomes failed but keeps the summary the
    // body gave.
    if (brief == "completed") return {"completed", "an unknown status", {}};
    return {"done", "made " + brief, {}};
  };
  const std::vector<std::string> briefs = {"poster", "throws", "cancelled", "completed", "banner"};
  auto started = start_batch(app_.handle(), request(briefs, 8), body);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  EXPECT_EQ(started->concurrency, 2u);
  // Three characters of prefix and eight hexadecimal digits make the eleven.
  EXPECT_EQ(started->batch_id.size(), 11u);
  EXPECT_EQ(started->batch_id.rfind("db-", 0), 0u);
  EXPECT_EQ(started->batch_id.find_first_not_of("0123456789abcdef", 3), std::string::npos);
  ASSERT_EQ(started->rows.size(), 5u);
  // The returned rows describe the moment of the start, in brief order. They have to read started
  // with no summary even if a session has already begun or ended by now.
  for (std::size_t i = 0; i < briefs.size(); ++i) {
    EXPECT_EQ(started->rows[i].brief, briefs[i]);
    EXPECT_EQ(started->rows[i].status, "started");
    EXPECT_EQ(started->rows[i].summary, std::nullopt);
    EXPECT_EQ(started->rows[i].session_id.rfind("ds-", 0), 0u);
  }

  const design::BatchResults results = finished_results(started->batch_id);
  EXPECT_LE(most.load(), 2);
  EXPECT_EQ(most.load(), 2) << "two sessions of 30 ms each overlap";
  // Listed in brief order, whatever order the sessions end in. The body's done is stored as
  // settled. For the body that throws, the row holds a fixed text, and the exception's own message
  // appears in the log instead.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"settled", "made poster"},
      {"failed", std::string(kSessionTaskFailed)},
      {"cancelled", "stopped on its flag"},
      {"failed", "an unknown status"},
      {"settled", "made banner"},
  };
  ASSERT_EQ(results.rows.size(), 5u);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(results.rows[i].status, expected[i].first) << i;
    EXPECT_EQ(results.rows[i].summary, expected[i].second) << i;
    EXPECT_EQ(results.rows[i].session_id, started->rows[i].session_id);
    EXPECT_FALSE(registered(started->rows[i].session_id)) << i;
  }

  // Each session ran with its own brief, id and flag, the batch's agent cap and no thread.
  ASSERT_EQ(runs.size(), 5u);
  // Looked up by session id, because the bodies were recorded in whatever order they ran. The size
  // check above has to come first: at() throws for a session that never ran.
  for (const design::BatchBriefResult& row : started->rows) {
    const SessionRun& run = runs.at(row.session_id);
    EXPECT_EQ(run.request.brief, row.brief);
    EXPECT_EQ(run.request.agent_count, 8u);
    EXPECT_EQ(run.request.thread_id, std::nullopt);
    EXPECT_EQ(run.request.generation, kGeneration);
    EXPECT_EQ(run.request.org_id, "o1");
    EXPECT_EQ(run.request.model_context.model, "gpt-test");
    ASSERT_TRUE(run.cancel);
  }

  // Only the throwing session needed the batch's terminal event: the bodies send their own.
  const auto thrown = done_events(started->rows[1].session_id);
  ASSERT_EQ(thrown.size(), 1u);
  EXPECT_EQ(thrown[0]["status"], "failed");
  EXPECT_EQ(thrown[0]["summary"], std::string(kSessionTaskFailed));
  EXPECT_EQ(thrown[0]["durationMs"], 0);
  // The scripted bodies send nothing themselves, so the event for the throwing session is the
  // whole traffic. A higher number would mean the batch also closed sessions that had returned
  // normally.
  EXPECT_EQ(sent_count(), 1u);

  const std::string text = log.text();
  EXPECT_NE(text.find("design batch: launched session task panicked: driver bug"),
            std::string::npos)
      << text;
  // Poster and banner are the two settled briefs of the five; failed and cancelled rows are not
  // counted.
  EXPECT_NE(text.find("design batch " + started->batch_id + " finished: 2/5 briefs settled"),
            std::string::npos)
      << text;
  EXPECT_FALSE(design::cancel_batch(started->batch_id)) << "a finished batch is not running";
  EXPECT_EQ(design::n_count(started->batch_id), 5u);
}

TEST_F(DesignBatchTest, WithoutACountTheSessionsRunOneAfterAnotherInBriefOrder) {
  std::mutex order_mutex;
  std::vector<std::string> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  auto body = [&](const SessionRun& run) -> SessionOutcome {
    // The increment and the comparison use one atomic result, so two bodies that enter together
    // cannot both see 1.
    if (++running > 1) overlapped = true;
    std::this_thread::sleep_for(5ms);
    {
      const std::lock_guard lock(order_mutex);
      order.push_back(run.request.brief);
    }
    --running;
    // Without a count the cap is 64, and 16 / 64 rounds down to 0, raised to one session at a
    // time.
    EXPECT_EQ(run.request.agent_count, 64u);
    return {"done", "ok", {}};
  };
  auto started = start_batch(app_.handle(), request({"a", "b", "c", "d"}, std::nullopt), body);
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->concurrency, 1u);
  (void)finished_results(started->batch_id);
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST_F(DesignBatchTest, ACancelStopsTheRunningSessionsAndClosesTheWaitingOnesOnce) {
  // Declared before the batch whose bodies use them.
  Gate second_may_end;
  std::atomic<int> bodies{0};
  std::atomic<int> launched{0};
  auto body = [&](const SessionRun& run) -> SessionOutcome {
    // Numbers the bodies by arrival. Either of the first two rows can be number 1, which is why
    // the checks below do not tie an outcome to a row.
    const int n = ++bodies;
    ++launched;
    while (!run.cancel->load()) std::this_thread::sleep_for(1ms);
    if (n == 1) return {"cancelled", "stopped on its flag", {}};
    // The second body has seen its flag but stays here, which keeps the batch unfinished until the
    // test opens the gate.
    second_may_end.opened.wait();
    return {"done", "finished its last step", {}};
  };
  auto started = start_batch(app_.handle(), request({"b1", "b2", "b3", "b4", "b5"}, 8), body);
  ASSERT_TRUE(started.has_value());
  const ReleaseAtEnd release{&second_may_end, started->batch_id};
  // Both bodies have to be in before the cancel. An earlier one could close a session that had not
  // been launched yet, and the count of two bodies would fail.
  ASSERT_TRUE(test::eventually([&] { return launched.load() == 2; }));

  EXPECT_TRUE(design::cancel_batch(started->batch_id));
  // Once one row has ended, a running place is free while the other session is still held. That is
  // the moment when a batch ignoring its cancel would launch b3.
  ASSERT_TRUE(test::eventually([&] {
    const auto r = design::batch_results(started->batch_id);
    return r && (r->rows[0].status != "started" || r->rows[1].status != "started");
  }));
  EXPECT_TRUE(design::cancel_batch(started->batch_id)) << "still running: a second cancel answers true";
  second_may_end.release();

  const design::BatchResults results = finished_results(started->batch_id);
  EXPECT_EQ(bodies.load(), 2) << "no waiting session is launched after the cancel";
  ASSERT_EQ(results.rows.size(), 5u);
  // The two launched first end as their bodies decided, in either order.
  std::vector<std::string> first_two = {results.rows[0].status, results.rows[1].status};
  // Sorted because it is not fixed which of the two rows was number 1. The session that returned
  // done after its flag was set still counts as settled: the cancel does not override what a body
  // reports.
  std::ranges::sort(first_two);
  EXPECT_EQ(first_two, (std::vector<std::string>{"cancelled", "settled"}));
  // These three never had a body to report their end, so the batch itself has to send one terminal
  // event for each and give up its registration.
  for (std::size_t i = 2; i < 5; ++i) {
    const design::BatchBriefResult& row = results.rows[i];
    EXPECT_EQ(row.status, "cancelled") << i;
    EXPECT_EQ(row.summary, std::string(kBatchCancelledBeforeStart)) << i;
    const auto done = done_events(row.session_id);
    ASSERT_EQ(done.size(), 1u) << i;
    EXPECT_EQ(done[0]["status"], "cancelled");
    EXPECT_EQ(done[0]["summary"], std::string(kBatchCancelledBeforeStart));
    EXPECT_EQ(done[0]["durationMs"], 0);
  }
  for (const design::BatchBriefResult& row : results.rows) EXPECT_FALSE(registered(row.session_id));
  EXPECT_TRUE(done_events(results.rows[0].session_id).empty());
  EXPECT_FALSE(design::cancel_batch(started->batch_id));
  EXPECT_FALSE(design::cancel_batch("db-unknown"));
}

TEST_F(DesignBatchTest, AStartThatFailsLeavesNoSessionRegisteredAndRunsNothing) {
  test::LogCapture log("zorv_lib::subagents", spdlog::level::info);
  std::atomic<int> bodies{0};
  auto body = [&](const SessionRun&) -> SessionOutcome {
    ++bodies;
    return {"done", "ok", {}};
  };

  // The project belongs to another organisation than the batch's origin.
  const auto refusal = registry::begin_project_origin_command_at("p2", kGeneration, "o1");
  ASSERT_FALSE(refusal.has_value());
  // The start has to fail with the same message as the origin check called directly above, so the
  // expected text is not repeated here.
  auto refused = start_batch(app_.handle(), request({"a", "b"}, 8, "p2"), body);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), refusal.error().message());

  // The ids a seeded source gives, in order; every one of the eight draws of row 3 is taken.
  set_random(std::make_shared<SeededRandom>(7));
  std::vector<std::string> draws;
  // Rows 1 and 2 get draws 0 and 1. Row 3 then tries draws 2 to 9, eight in all, which is why ten
  // ids are needed.
  for (int i = 0; i < 10; ++i) draws.push_back(design::make_session_id());
  std::vector<design::SessionRegistration> taken;
  for (std::size_t i = 2; i < draws.size(); ++i)
    taken.push_back(*design::register_session(draws[i], "p3", kGeneration, std::nullopt));
  // A new source with the same seed starts the sequence over, so the start below draws the very
  // ids recorded above.
  auto previous = set_random(std::make_shared<SeededRandom>(7));
  auto duplicate = start_batch(app_.handle(), request({"a", "b", "c"}, 8), body);
  set_random(previous);
  ASSERT_FALSE(duplicate.has_value());
  // The refusal names the last id tried, draws[9], and not the first one that was taken.
  EXPECT_EQ(duplicate.error().message(),
            AppError::client(409, "Design session id '" + draws[9] + "' is already active.")
                .message());
  EXPECT_FALSE(registered(draws[0])) << "row 1 is unregistered again";
  EXPECT_FALSE(registered(draws[1])) << "row 2 is unregistered again";
  EXPECT_TRUE(registered(draws[9])) << "the session that held the id keeps it";

  // A body launched by mistake would run on another thread, so it gets a moment to show up before
  // the counters are read.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(bodies.load(), 0);
  EXPECT_EQ(sent_count(), 0u);
  EXPECT_EQ(log.text().find("design batch"), std::string::npos) << log.text();
}

TEST_F(DesignBatchTest, ADrawnIdThatIsRegisteredIsDrawnAgain) {
  // The data root's first origin check draws ids of its own: done here, before the seeded draws.
  ASSERT_TRUE(registry::begin_project_origin_command_at("p1", kGeneration, "o1").has_value());
  set_random(std::make_shared<SeededRandom>(11));
  std::vector<std::string> draws;
  for (int i = 0; i < 4; ++i) draws.push_back(design::make_session_id());
  // Takes the second id of the sequence, so that the second row's first draw collides.
  const design::SessionRegistration held =
      *design::register_session(draws[1], "p3", kGeneration, std::nullopt);
  auto previous = set_random(std::make_shared<SeededRandom>(11));
  auto started = start_batch(app_.handle(), request({"a", "b"}, 8),
                             [](const SessionRun&) { return SessionOutcome{"done", "ok", {}}; });
  set_random(previous);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  // Row 0 gets the first draw; row 1 meets the held draws[1] and moves on to draws[2]. This holds
  // only while the start draws nothing else from the source before its session ids.
  EXPECT_EQ(started->rows[0].session_id, draws[0]);
  EXPECT_EQ(started->rows[1].session_id, draws[2]);
  EXPECT_EQ(finished_results(started->batch_id).rows[1].status, "settled");
}

// Throws at the first event after a session's lease, then lets every event through.
std::atomic<int> lease_hook_throws{0};
// fetch_sub returns the value from before the subtraction. Set to 1, the first call sees 1 and
// throws; later calls see 0 or less and pass. The counter is atomic because the hook can run on
// session threads.
void throw_once_after_lease() {
  if (lease_hook_throws.fetch_sub(1) > 0) throw std::runtime_error("event path broke");
}

TEST_F(DesignBatchTest, ATaskFailingOutsideItsGuardGetsOneSessionDoneFromItsSlot) {
  // Armed before the start, since the session may reach the hook before start_batch returns.
  lease_hook_throws = 1;
  set_after_lease_hook_for_testing(&throw_once_after_lease);
  // The body throws; the guard's own "session-done" then fails on the event path, so the task
  // fails outside the guard with its registration still in hand.
  auto started = start_batch(app_.handle(), request({"only"}, 8),
                             [](const SessionRun&) -> SessionOutcome { throw std::logic_error("bug"); });
  ASSERT_TRUE(started.has_value());
  const design::BatchResults results = finished_results(started->batch_id);
  // Taken out once the batch has finished, so that the failure could still happen while the
  // session ran.
  set_after_lease_hook_for_testing(nullptr);

  ASSERT_EQ(results.rows.size(), 1u);
  EXPECT_EQ(results.rows[0].status, "failed");
  // This text differs from the one for a body that throws inside the guard, so it shows that the
  // row was closed by the batch's fallback.
  EXPECT_EQ(results.rows[0].summary, std::string(kBatchFailedBeforeEnd));
  const auto done = done_events(results.rows[0].session_id);
  ASSERT_EQ(done.size(), 1u) << "the close after the crash and the finish share one slot";
  EXPECT_EQ(done[0]["status"], "failed");
  EXPECT_EQ(done[0]["summary"], std::string(kBatchFailedBeforeEnd));
  EXPECT_EQ(done[0]["durationMs"], 0);
  EXPECT_FALSE(registered(results.rows[0].session_id));
}

TEST_F(DesignBatchTest, SessionTasksThePoolRefusesAreClosedOnceAtTheFinish) {
  test::LogCapture log("zorv_lib::subagents", spdlog::level::warn);
  runtime::ThreadPool refusing(runtime::PoolOptions{"refusing", 1, 1});
  // Shut down before the start, so the batch is accepted but its session tasks can never run.
  refusing.shutdown();
  std::atomic<int> bodies{0};
  BatchSeams seams;
  seams.session_pool = &refusing;
  auto started = start_batch(app_.handle(), request({"a", "b", "c"}, 4),
                             [&](const SessionRun&) {
                               ++bodies;
                               return SessionOutcome{"done", "ok", {}};
                             },
                             seams);
  ASSERT_TRUE(started.has_value());
  const design::BatchResults results = finished_results(started->batch_id);
  EXPECT_EQ(bodies.load(), 0);
  // No body ran and no guard was entered, yet each row still needs an end, one terminal event and
  // its registration given up, or the session would stay active for good.
  for (const design::BatchBriefResult& row : results.rows) {
    EXPECT_EQ(row.status, "failed");
    EXPECT_EQ(row.summary, std::string(kBatchFailedBeforeEnd));
    EXPECT_EQ(done_events(row.session_id).size(), 1u) << row.session_id;
    EXPECT_FALSE(registered(row.session_id));
  }
  EXPECT_NE(log.text().find("design batch: session task failed to join: "), std::string::npos)
      << log.text();
}

TEST_F(DesignBatchTest, ATransitionCancelsTheOlderGenerationsBatchAndLeavesTheNewOneRunning) {
  Gate fresh_may_end;
  std::atomic<int> old_bodies{0};
  std::atomic<bool> fresh_flagged{false};
  std::atomic<int> fresh_running{0};
  auto cooperative = [&](const SessionRun& run) -> SessionOutcome {
    ++old_bodies;
    while (!run.cancel->load()) std::this_thread::sleep_for(1ms);
    return {"cancelled", "stopped on its flag", {}};
  };
  auto stubborn = [&](const SessionRun& run) -> SessionOutcome {
    ++fresh_running;
    // Reads its flag after the gate opens, not before, so a cancel that reached the fresh batch
    // during the transition would be noticed.
    fresh_may_end.opened.wait();
    fresh_flagged = run.cancel->load();
    return {"done", "ok", {}};
  };
  // Without a count one session runs at a time: two of the old batch wait.
  auto old = start_batch(app_.handle(), request({"o1", "o2", "o3"}, std::nullopt), cooperative);
  ASSERT_TRUE(old.has_value());
  // The old batch's bodies end on their flag, so there is no gate to open.
  const ReleaseAtEnd stop_old{nullptr, old->batch_id};
  // Now o1 is running while o2 and o3 wait, so the transition meets both kinds of session.
  ASSERT_TRUE(test::eventually([&] { return old_bodies.load() == 1; }));
  account_boundary::set_generation_for_testing(kGeneration + 1);
  auto fresh = start_batch(app_.handle(),
                           request({"f1", "f2"}, 8, "p1", kGeneration + 1), stubborn);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  const ReleaseAtEnd release{&fresh_may_end, fresh->batch_id};
  // Both fresh sessions must be running when the transition comes; otherwise leaving them alone
  // would prove little.
  ASSERT_TRUE(test::eventually([&] { return fresh_running.load() == 2; }));

  // Passes the new generation: sessions of an older one are stopped, and those started under this
  // one are kept.
  auto stopped = terminate_sessions_for_account_transition(kGeneration + 1);
  ASSERT_TRUE(stopped.has_value()) << stopped.error().message();
  // The batch's sessions were asked to stop before the registry is counted; those already gone
  // by then are not counted again.
  EXPECT_LE(*stopped, 3u);
  const design::BatchResults results = finished_results(old->batch_id);
  // Still one: o2 and o3 were closed without being launched when o1 gave up its place.
  EXPECT_EQ(old_bodies.load(), 1);
  EXPECT_EQ(results.rows[0].status, "cancelled");
  EXPECT_EQ(results.rows[0].summary, "stopped on its flag");
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(results.rows[i].status, "cancelled");
    EXPECT_EQ(results.rows[i].summary, std::string(kBatchCancelledBeforeStart));
  }
  for (const design::BatchBriefResult& row : results.rows) EXPECT_FALSE(registered(row.session_id));

  const auto running = design::batch_results(fresh->batch_id);
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->finished);
  for (const design::BatchBriefResult& row : running->rows) {
    EXPECT_EQ(row.status, "started");
    // Asked with the real project and generation, unlike the helper at the top, so a granted lease
    // shows that the registration still holds and is usable.
    EXPECT_TRUE(design::session_origin_lease(row.session_id, "p1", kGeneration + 1).has_value());
  }
  fresh_may_end.release();
  const design::BatchResults fresh_results = finished_results(fresh->batch_id);
  EXPECT_FALSE(fresh_flagged.load());
  for (const design::BatchBriefResult& row : fresh_results.rows) EXPECT_EQ(row.status, "settled");
}

}  // namespace
}  // namespace zorv::subagents
