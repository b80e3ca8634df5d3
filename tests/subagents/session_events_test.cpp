// Session events: the builders' shapes and cuts, and the emit path on a real application with a
// recording window: dropped events, live-only events, failed recordings and their terminal
// event, the full log's stop, the envelope, and many tasks emitting at once.
#include "subagents/session_events.hpp"

#include <cerrno>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/org_fixture.hpp"
#include "design/design_session_log.hpp"
#include "design/design_session_registry.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "store/failpoint.hpp"
#include "support/log_capture.hpp"
#include "support/python_oracle.hpp"
#include "workspace/paths.hpp"

namespace zorv::subagents {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// The same agent for all builder tests; the role is the part that varies, since it decides the
// brief of a task record.
AgentSpec ada(std::string role = "looks") {
  return AgentSpec{"agent-1", "Ada", std::move(role), "#8B5CF6", "task text", Region{1, 2, 3, 4}};
}

// One byte per character, so the limits below do not depend on whether bytes or characters are
// counted.
std::string chars(std::size_t n) { return std::string(n, 'x'); }

// Checks each limit with a text at or just over it, and the exact JSON where the shape matters.
TEST(SessionEventBuilders, CutsAndShapes) {
  const std::string ellipsis = "\u2026";
  // The limit is inclusive: 600 characters pass unchanged, and 601 become the first 600 plus the
  // ellipsis, which is not counted in the limit.
  EXPECT_EQ(ev_session_started(chars(600), 3)["brief"], chars(600));
  EXPECT_EQ(ev_session_started(chars(601), 3)["brief"], chars(600) + ellipsis);
  AgentSpec long_prompt = ada();
  long_prompt.prompt = chars(301);
  EXPECT_EQ(ev_spawn(long_prompt)["prompt"], chars(300) + ellipsis);
  EXPECT_EQ(ev_review(chars(1501))["message"], chars(1500) + ellipsis);
  // The evidence values are given by position: the first, 1, comes out as boardItems and the last,
  // 2, as assets. Different numbers make a mix-up of the two visible.
  const Json done = ev_session_done({"done", chars(1501), SessionEvidence{1, 0, 0, 0, 0, 2}}, 42);
  EXPECT_EQ(done["summary"], chars(1500) + ellipsis);
  // The whole text can be compared because nlohmann::json keeps object keys sorted, whatever order
  // the builder sets them in.
  EXPECT_EQ(done.dump(),
            R"({"durationMs":42,"evidence":{"assets":2,"boardItems":1,"looks":0,"moodBoardTiles":0,)"
            R"("plannerPosts":0,"shots":0},"kind":"session-done","status":"done","summary":")" +
                chars(1500) + ellipsis + R"("})");
  EXPECT_EQ(ev_stage("ds-1", 2).dump(), R"({"kind":"stage","sessionId":"ds-1","stage":"refine"})");
  EXPECT_EQ(ev_stage("ds-1", 0)["stage"], "skeleton");
  EXPECT_EQ(ev_narration("ds-1", "planner", chars(2000))["delta"], chars(2000)) << "never cut";

  // JSON has no infinity and no NaN, so such coordinates are written as null. The others stay
  // floating-point numbers: 1200 is written as 1200.0.
  const float inf = std::numeric_limits<float>::infinity();
  const Json claim = ev_claim(ada(), {"f-1", "f-0"}, Region{10.5F, inf, 1200, std::nanf("")});
  // The node ids keep the order they were given in; f-1 stays before f-0.
  EXPECT_EQ(claim["claim"].dump(), R"({"h":null,"nodeIds":["f-1","f-0"],"w":1200.0,"x":10.5,"y":null})");
  EXPECT_EQ(claim["agent"].dump(), R"({"color":"#8B5CF6","id":"agent-1","name":"Ada","role":"looks"})");
}

// Covers how the role picks the brief's wording, which optional fields are left out, and how the
// outcome is tidied.
TEST(SessionEventBuilders, TaskRecords) {
  struct Case {
    std::string role;
    TaskFields fields;
    std::string expected;
  };
  // " LOOKS " is matched without its blanks and capitals, yet the agent's role is sent as given. A
  // role with no wording of its own, such as "brain", gets the general one. An outcome of nothing
  // but white space is dropped, and "two\n  lines " becomes "two lines". Inside a progress that is
  // present, an unknown plan is null, not left out.
  const Case cases[] = {
      {" LOOKS ", {}, R"({"agent":{"color":"#8B5CF6","id":"agent-1","name":"Ada","role":" LOOKS "},)"
                      R"("brief":"Ada: compile a Look","id":"agent-1","status":"running"})"},
      {"brain", {.outcome = " \n\t "},
       R"({"agent":{"color":"#8B5CF6","id":"agent-1","name":"Ada","role":"brain"},)"
       R"("brief":"Ada: do the surface work","id":"agent-1","status":"running"})"},
      {"layout",
       {.started_at = "s", .finished_at = "f", .tool_calls = 4, .outcome = "two\n  lines ",
        .progress = TaskProgress{2, std::nullopt}},
       R"({"agent":{"color":"#8B5CF6","id":"agent-1","name":"Ada","role":"layout"},)"
       R"("brief":"Ada: build the mood board","finishedAt":"f","id":"agent-1","outcome":"two lines",)"
       R"("progress":{"done":2,"planned":null},"startedAt":"s","status":"running","toolCalls":4})"},
  };
  for (const Case& c : cases) {
    const Json e = ev_task(ada(c.role), "running", c.fields);
    EXPECT_EQ(e["kind"], "task");
    EXPECT_EQ(e["task"].dump(), c.expected);
  }
  // The limit applies to the finished brief, not to the name: with a name of 150 characters the
  // cut at 140 falls inside the name, and the role's wording is gone.
  AgentSpec wordy = ada("shotlist");
  wordy.name = chars(150);
  EXPECT_EQ(ev_task(wordy, "queued", {})["task"]["brief"], chars(140) + "\u2026");
  EXPECT_EQ(ev_task(ada(), "done", {.outcome = chars(161)})["task"]["outcome"],
            chars(160) + "\u2026");
}

// Checks the optional keys one by one, then compares the serialised form with Python's.
TEST(SessionEventBuilders, ActionSurfaceAndItemIdMatchAPythonSortedDump) {
  // The arguments name an item, so the first event can take its itemId from them; the second
  // passes "L9" as well, which wins.
  const Json look_args = {{"lookId", "L1"}};
  const std::vector<Json> events = {
      // A surface and an item from the arguments.
      ev_action(ada(), "zorv-design", "get_look", "started", 2, "reading", false, {}, std::nullopt,
                look_args, std::nullopt),
      // A surface and a given item id beats the arguments'.
      ev_action(ada(), "zorv-design", "get_look", "done", 2, "read", false, {"n1"}, 1500, look_args,
                std::string("L9")),
      // No surface: no item id, even a given one.
      ev_action(ada(), "zorv-canvas", "add_note", "done", 1, "note", true, {"n2", "n3"}, 0,
                Json::object(), std::string("x")),
      // A surface but nothing to name.
      ev_action(ada(), "zorv-media", "generate", "error", 3, "gen", false, {}, std::nullopt,
                Json(nullptr), std::nullopt),
  };
  EXPECT_EQ(events[0]["surface"], "looks");
  EXPECT_EQ(events[0]["itemId"], "L1");
  // A missing duration leaves the key out, while a measured zero further down is kept as 0.
  EXPECT_FALSE(events[0].contains("durationMs"));
  EXPECT_EQ(events[1]["itemId"], "L9");
  EXPECT_EQ(events[1]["durationMs"], 1500);
  // Without a surface an item id would point nowhere, so the given "x" is dropped as well.
  EXPECT_FALSE(events[2].contains("surface"));
  EXPECT_FALSE(events[2].contains("itemId"));
  EXPECT_EQ(events[2]["durationMs"], 0);
  EXPECT_EQ(events[3]["surface"], "assets");
  EXPECT_FALSE(events[3].contains("itemId"));

  std::string ours;
  // One event per line, as the script parses its input line by line.
  for (const Json& e : events) ours += e.dump() + "\n";
  // Python parses each line and writes it again with sorted keys and no spaces; equal text means
  // that both sides agree byte for byte. The test values are plain ASCII, which matters because
  // json.dumps escapes other characters by default and dump() does not.
  const std::string python = test::python_oracle(
      "import json,sys\n"
      "for line in sys.stdin:\n"
      "    print(json.dumps(json.loads(line), sort_keys=True, separators=(',',':')))\n",
      ours);
  EXPECT_EQ(python, ours);
}

// First which events stay out of the log, then how a session's last event changes when the
// recording has failed.
TEST(SessionEventBuilders, LiveOnlyAndTheTerminalRewrite) {
  EXPECT_TRUE(is_live_only_event(ev_phase("s", "a", "thinking")));
  EXPECT_TRUE(is_live_only_event(ev_narration("s", "a", "d")));
  // For an action the status decides as well: "walk" is live-only, "started" is recorded.
  EXPECT_TRUE(is_live_only_event(Json{{"kind", "action"}, {"status", "walk"}}));
  EXPECT_FALSE(is_live_only_event(Json{{"kind", "action"}, {"status", "started"}}));
  // A value that is not an object has no kind; it is answered with false and does not throw.
  EXPECT_FALSE(is_live_only_event(Json::array()));

  const std::string msg(kUnverifiedRunMessage);
  const Json done = {{"kind", "session-done"}, {"status", "done"}, {"summary", "  Built it. \n"}};
  EXPECT_EQ(event_after_persist(done, false), done);
  // The second argument says that a recording failed. The status turns to failed, and the message
  // follows the trimmed summary after an empty line.
  const Json failed = event_after_persist(done, true);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["summary"], "Built it.\n\n" + msg);
  // With nothing left after trimming, the message stands alone, without the empty line before it.
  Json blank = done;
  blank["summary"] = " \n ";
  EXPECT_EQ(event_after_persist(blank, true)["summary"], msg);
  // Only the session's end is rewritten; another kind keeps its summary even after a failed
  // recording.
  const Json other = {{"kind", "review"}, {"summary", "x"}};
  EXPECT_EQ(event_after_persist(other, true), other);
}

// Emits through a real application and window and compares what was sent with what was logged. A
// test must hold the registration from start() for as long as it emits, because events of an
// unregistered session are dropped.
class SessionEmitTest : public test::OrgFixture {
 protected:
  SessionEmitTest() {
    arrange("o1");
    types::Registry r = registry::load_registry_current();
    // p4 is a copy of the first project under another id: a second project in the same
    // organisation, with a log file of its own.
    types::Project p4 = r.projects[0];
    p4.id = "p4";
    r.projects.push_back(p4);
    registry::save_registry_unchecked(r);
    window_ = app_.create_window(shell::WindowConfig{});
    window_->listen("zorv://subagent-event", [this](std::string_view, std::string_view payload) {
      const std::lock_guard lock(mutex_);
      sent_.push_back(Json::parse(payload));
    });
  }
  // The failpoint and the hook are process-wide, so they are cleared here even when an assertion
  // has ended the test early.
  ~SessionEmitTest() override {
    failpoint::disarm();
    set_after_lease_hook_for_testing(nullptr);
  }

  // Registers the session and hands its ownership to the caller; when the returned object goes,
  // the session is unregistered.
  design::SessionRegistration start(const std::string& id, const std::string& project = "p1",
                                    std::optional<std::string> org = "o1") {
    auto r = design::register_session(id, project, kGeneration, std::move(org));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
  void emit(const Json& event, const std::string& session = "ds-1",
            const std::string& project = "p1") {
    emit_event(app_.handle(), project, session, event, kGeneration);
  }
  std::vector<Json> sent() {
    const std::lock_guard lock(mutex_);
    return sent_;
  }
  // Reads the events back through the log's own loader. A session without an entry gives an empty
  // list.
  static std::vector<design::DesignSessionEventRecord> recorded(const std::string& session,
                                                                const std::string& project = "p1") {
    auto logs = design::load_logs_admitted(project);
    EXPECT_TRUE(logs.has_value());
    for (const auto& l : *logs) {
      if (l.session_id == session) return l.events;
    }
    return {};
  }
  static fs::path log_file(const std::string& project = "p1") {
    return *workspace::design_sessions_path(project);
  }

  runtime::Runtime rt_{runtime::RuntimeOptions{1}};
  shell::Application app_{rt_};
  std::shared_ptr<shell::Window> window_;
  std::mutex mutex_;
  std::vector<Json> sent_;
};

// Two kinds of drop: an event that is refused at the start leaves no trace, and one whose account
// moves halfway leaves a warning. Neither is sent or logged.
TEST_F(SessionEmitTest, RefusedLeasesDropSilentlyAndAMovedAccountDropsWithAWarning) {
  test::LogCapture log("zorv_lib::subagents", spdlog::level::warn);
  emit(ev_review("no session"));  // never registered
  {
    // Admitted for o2's project p2, while the active organisation is o1.
    design::SessionRegistration s = start("ds-1", "p2", "o2");
    emit(ev_review("other organisation"), "ds-1", "p2");
  }
  // Nothing in the window, no file and no warning after both refusals.
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(fs::exists(log_file()));
  EXPECT_EQ(log.text(), "");

  design::SessionRegistration s = start("ds-1");
  // The hook runs between taking the lease and using it, so the account moves at exactly the point
  // that the later check has to cover. The plus turns the lambda into a plain function pointer.
  set_after_lease_hook_for_testing(+[] { (void)account_boundary::begin_transition(); });
  emit(ev_review("moved"));
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(fs::exists(log_file()));
  EXPECT_NE(log.text().find("design session: dropping an event: the account changed while the "
                            "session was in flight"),
            std::string::npos)
      << log.text();
}

// Checks where each envelope key comes from, and that the log holds the very event that was sent.
TEST_F(SessionEmitTest, TheEnvelopeCarriesTheOriginAndTheRememberedThread) {
  design::SessionRegistration s = start("ds-1");
  emit(ev_stage("ds-1", 1));
  design::remember_session_thread("ds-1", "thread-a");
  // Claims another origin in its own keys; the emit path has to overwrite both.
  emit(Json{{"kind", "stage"}, {"orgId", "forged"}, {"accountGeneration", 1}});
  {
    // Comes after the events of ds-1, since changing the active organisation would make those be
    // refused.
    arrange(std::nullopt);  // no organisation is active; p3 belongs to none
    design::SessionRegistration none = start("ds-2", "p3", std::nullopt);
    emit(ev_stage("ds-2", 0), "ds-2", "p3");
  }
  const auto out = sent();
  ASSERT_EQ(out.size(), 3u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : out[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"accountGeneration", "event", "orgId", "sessionId",
                                            "threadId", "workspaceId"}));
  // The key is present with null before a thread is known, so readers find the same six keys each
  // time.
  EXPECT_EQ(out[0]["threadId"], nullptr);
  EXPECT_EQ(out[0]["workspaceId"], "p1");
  EXPECT_EQ(out[0]["orgId"], "o1");
  EXPECT_EQ(out[0]["event"]["orgId"], "o1");
  EXPECT_EQ(out[0]["event"]["accountGeneration"], kGeneration);
  EXPECT_EQ(out[1]["threadId"], "thread-a");
  EXPECT_EQ(out[1]["event"]["orgId"], "o1") << "the builder's keys are replaced";
  EXPECT_EQ(out[1]["event"]["accountGeneration"], kGeneration);
  // No organisation is a valid origin too, sent as null in the envelope and in the event.
  EXPECT_EQ(out[2]["orgId"], nullptr);
  EXPECT_EQ(out[2]["event"]["orgId"], nullptr);
  const auto logged = recorded("ds-1");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1].event, out[1]["event"]) << "recorded as sent";
}

// Starts from a log that is already full, so that an event which is recorded by mistake would show
// at once, as a stop or as a changed file.
TEST_F(SessionEmitTest, LiveOnlyEventsNeverTouchTheLogOrStopASession) {
  design::SessionRegistration s = start("ds-1");
  // Written directly rather than emitted: 500 events fill the log of ds-1, and the next recorded
  // one no longer fits.
  ASSERT_TRUE(design::write_logs(log_file(), {design::DesignSessionLog{
                                                 "ds-1", "p1", std::nullopt, "t",
                                                 std::vector<design::DesignSessionEventRecord>(
                                                     500, {"t", Json{{"kind", "spawn"}}})}})
                  .has_value());
  // An unchanged write time shows that the file was not even rewritten with the same content.
  const auto before = fs::last_write_time(log_file());
  emit(ev_phase("ds-1", "agent-1", "thinking"));
  emit(ev_narration("ds-1", "agent-1", "hi"));
  emit(Json{{"kind", "action"}, {"status", "walk"}});
  EXPECT_EQ(sent().size(), 3u);
  EXPECT_EQ(fs::last_write_time(log_file()), before);
  EXPECT_FALSE(s.cancel()->load());

  emit(ev_session_done({"done", "ok", {}}, 5));
  // The session is ending anyway, so a full log is no reason to stop it at this point.
  EXPECT_FALSE(s.cancel()->load()) << "a session-done never cancels";
  emit(Json{{"kind", "action"}, {"status", "started"}});
  EXPECT_TRUE(s.cancel()->load()) << "a recorded event on a full log stops the session";
  // Three live-only events, the session-done and the action make five; a full log stops the
  // session but does not hold back the event.
  EXPECT_EQ(sent().size(), 5u) << "and is still sent";
}

// Follows the mark that a failed recording leaves on a session: it turns the next session-done
// into a failed one, and is gone after that or after a new session-started.
TEST_F(SessionEmitTest, AFailedRecordingMakesTheTerminalEventFailedAndUnverified) {
  const std::string msg(kUnverifiedRunMessage);
  design::SessionRegistration s = start("ds-1");
  test::LogCapture log("zorv_lib::subagents", spdlog::level::warn);
  // Counts the warnings logged so far. The number only grows, so it rises by one with each
  // injected failure.
  const auto failures = [&log] {
    const std::string text = log.text();
    std::size_t n = 0;
    for (auto at = text.find("design session: event log append failed"); at != std::string::npos;
         at = text.find("design session: event log append failed", at + 1)) {
      ++n;
    }
    return n;
  };
  // Two recorded events first: the second save makes the file's backup, whose copy is best
  // effort, so that the armed step below is the log write itself.
  emit(ev_stage("ds-1", 0));
  // Second recorded event, after which the backup exists and the next save goes straight to the
  // log.
  emit(ev_stage("ds-1", 1));
  // Makes just the coming file step fail with EIO; it is disarmed after the emit so that the later
  // saves work again.
  failpoint::arm_error_at_step(failpoint::steps_taken() + 1, EIO);
  emit(Json{{"kind", "action"}, {"status", "started"}});
  failpoint::disarm();
  EXPECT_EQ(failures(), 1u);
  emit(ev_session_done({"done", "Built the board.", {}}, 5));
  auto out = sent();
  // Two stages, the action whose recording failed, and the session-done: the failure did not keep
  // any of them from being sent.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[2]["event"]["status"], "started") << "sent after all";
  const Json done = out[3]["event"];
  EXPECT_EQ(done["status"], "failed");
  EXPECT_EQ(done["summary"], "Built the board.\n\n" + msg);
  EXPECT_FALSE(done.contains("toolOutcomes"));
  // The rewritten event is what gets logged, so a replay of the log shows the same failed end as
  // the live view.
  EXPECT_EQ(recorded("ds-1").back().event, done);

  // The mark went with the session-done; "session-started" clears it too.
  failpoint::arm_error_at_step(failpoint::steps_taken() + 1, EIO);
  // Sets the mark again, this time to see it cleared by the session-started below and not by an
  // end.
  emit(ev_stage("ds-1", 1));
  failpoint::disarm();
  EXPECT_EQ(failures(), 2u);
  emit(ev_session_started("again", 2));
  emit(ev_session_done({"done", "Second run.", {}}, 5));
  EXPECT_EQ(sent().back()["event"]["status"], "done");

  // A session-done whose own recording fails goes out failed, and the mark does not stay.
  failpoint::arm_error_at_step(failpoint::steps_taken() + 1, EIO);
  // Here the end's own save fails, so the rewrite has to happen after the attempt and before the
  // sending. The blank summary leaves the message alone.
  emit(ev_session_done({"done", " ", {}}, 5));
  failpoint::disarm();
  EXPECT_EQ(failures(), 3u);
  EXPECT_EQ(sent().back()["event"]["status"], "failed");
  EXPECT_EQ(sent().back()["event"]["summary"], msg);
  emit(ev_session_done({"done", "Third.", {}}, 5));
  EXPECT_EQ(sent().back()["event"]["status"], "done");

  // A damaged log without a backup is left as it is, and the session still ends, unverified.
  design::SessionRegistration damaged = start("ds-9", "p4");
  // No event of p4 has been saved yet, so its folder may not exist.
  fs::create_directories(log_file("p4").parent_path());
  // The temporary stream closes at the end of the statement, so the cut-off JSON is on disk before
  // the next emit reads it.
  std::ofstream(log_file("p4")) << "[{";
  emit(ev_stage("ds-9", 0), "ds-9", "p4");
  emit(ev_session_done({"done", "Built.", {}}, 5), "ds-9", "p4");
  ASSERT_EQ(sent().back()["sessionId"], "ds-9");
  EXPECT_EQ(sent().back()["event"]["status"], "failed");
  EXPECT_EQ(sent().back()["event"]["summary"], "Built.\n\n" + msg);
  std::ifstream in(log_file("p4"));
  // The unreadable bytes are still there: the log was not replaced by a new one, which would have
  // lost what could be rescued.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[{");
}

// Sixteen threads write to four sessions in two projects. Each session gets 4 x 15 = 60 events,
// far from a full log, so a missing event can only be a lost write.
TEST_F(SessionEmitTest, ManyTasksEmittingAtOnceRecordEveryEventOnceInTheirOrder) {
  constexpr int kThreads = 16;
  constexpr int kEach = 15;
  std::vector<design::SessionRegistration> sessions;
  const std::string ids[] = {"ds-a", "ds-b", "ds-c", "ds-d"};
  // Sessions alternate between the projects, so ds-a and ds-c save to the same file. Two threads
  // that each load, add and save could otherwise drop each other's events.
  const std::string projects[] = {"p1", "p4", "p1", "p4"};
  for (int i = 0; i < 4; ++i) sessions.push_back(start(ids[i], projects[i]));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, because the loop changes it while the threads run;
    // the rest outlives the join and is captured by reference.
    threads.emplace_back([&, t] {
      for (int n = 0; n < kEach; ++n) {
        emit(Json{{"kind", "action"}, {"status", "started"}, {"t", t}, {"n", n}}, ids[t % 4],
             projects[t % 4]);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(sent().size(), static_cast<std::size_t>(kThreads * kEach));
  for (int i = 0; i < 4; ++i) {
    // The order is defined within a thread, not between threads. A number that was not seen yet
    // starts at 0, and after n = 3 the next must be 4, so a repeated, skipped or swapped event
    // fails.
    std::map<int, int> next;  // thread -> the n it must show next
    for (const auto& r : recorded(ids[i], projects[i])) {
      const int t = r.event["t"];
      // Threads 0, 4, 8 and 12 write to ds-a, and so on; another remainder would mean an event in
      // the wrong session's log.
      EXPECT_EQ(t % 4, i);
      EXPECT_EQ(r.event["n"].get<int>(), next[t]++) << "thread " << t;
    }
    // Catches a missing tail, which the check of the order cannot see: without its last event a
    // thread would stand at 14.
    for (int t = i; t < kThreads; t += 4) EXPECT_EQ(next[t], kEach) << "thread " << t;
  }
}

}  // namespace
}  // namespace zorv::subagents
