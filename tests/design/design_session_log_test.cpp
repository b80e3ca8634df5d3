// Design session logs on disk: the file's exact written form, the tolerant and the strict parts
// of reading, and the present-or-error load with its backup.
#include "design/design_session_log.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/fsutil.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"
#include "core/time.hpp"
#include "workspace/paths.hpp"

namespace zorv::design {
namespace {

namespace fs = std::filesystem;

// Tests revolve around the session log file of project p1 under a temporary root: they plant raw
// text or written logs there, call the load, append, bind and delete functions, and compare either
// the parsed logs or the raw bytes. The first fixture gives the path and raw writes; a derived one
// adds loading and appending through the store. A thread bound before its session has a log waits
// outside the file, so those tests ask for it by path and session id. The last test repeats one
// append under simulated crashes and accepts only the old or the new content.
class DesignSessionLogTest : public test::TempRootTest {
 protected:
  // The path is asked for on each call rather than kept in a field. EXPECT is used because ASSERT
  // works only in functions that return void.
  fs::path file() {
    auto path = workspace::design_sessions_path("p1");
    EXPECT_TRUE(path.has_value());
    return *path;
  }
  // Goes past the store's own writer, so text that the store would not write can be planted. The
  // folder is made first because nothing may have been saved yet, or a test has just removed it.
  void put(std::string_view text) {
    fs::create_directories(file().parent_path());
    test::spit(file(), text);
  }
};

TEST_F(DesignSessionLogTest, MissingFileIsAnEmptyListAndWritesNothing) {
  auto logs = load_logs_admitted("p1");
  ASSERT_TRUE(logs.has_value()) << logs.error().message();
  EXPECT_TRUE(logs->empty());
  // Loading must have no side effect: a project without a log stays without one instead of gaining
  // a file that holds "[]".
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(DesignSessionLogTest, WritesKeysInOrderLeavesOutAnAbsentThreadAndSortsEventKeys) {
  // Initialised by position, so the order of the struct's fields matters. The event's keys are
  // given as kind, b, a, so that sorting shows in the output.
  DesignSessionLog bound{"s1", "p1", "t1", "2026-01-02T03:04:05.120+00:00",
                         {{"2026-01-02T03:04:05.120+00:00",
                           nlohmann::json::parse(R"({"kind":"narration","b":1,"a":[true]})")}}};
  DesignSessionLog unbound{"s2", "p1", std::nullopt, "2026-01-02T03:04:06+00:00", {}};
  ASSERT_TRUE(write_logs(file(), {bound, unbound}).has_value());
  // The comparison is byte for byte: two blanks of indent per level, no line break at the end. The
  // log's own keys keep a fixed order, while the keys inside an event come out as a, b, kind,
  // because nlohmann::json by default stores objects sorted by key.
  EXPECT_EQ(test::slurp(file()),
            "[\n"
            "  {\n"
            "    \"sessionId\": \"s1\",\n"
            "    \"projectId\": \"p1\",\n"
            "    \"threadId\": \"t1\",\n"
            "    \"startedAt\": \"2026-01-02T03:04:05.120+00:00\",\n"
            "    \"events\": [\n"
            "      {\n"
            "        \"at\": \"2026-01-02T03:04:05.120+00:00\",\n"
            "        \"event\": {\n"
            "          \"a\": [\n"
            "            true\n"
            "          ],\n"
            "          \"b\": 1,\n"
            "          \"kind\": \"narration\"\n"
            "        }\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  {\n"
            "    \"sessionId\": \"s2\",\n"
            "    \"projectId\": \"p1\",\n"
            "    \"startedAt\": \"2026-01-02T03:04:06+00:00\",\n"
            "    \"events\": []\n"
            "  }\n"
            "]");
  auto back = load_logs_admitted("p1");
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // The missing key must come back as no thread. The event still compares equal although its keys
  // changed places in the text, since object comparison does not depend on the order they were
  // given in.
  EXPECT_EQ(*back, (std::vector<DesignSessionLog>{bound, unbound}));

  ASSERT_TRUE(write_logs(file(), {}).has_value());
  EXPECT_EQ(test::slurp(file()), "[]");
}

// Older files wrote an absent thread as null: both forms read as none.
TEST_F(DesignSessionLogTest, ReadsKeysInAnyOrderNullOrMissingThreadAndIgnoresUnknownKeys) {
  // A present "event" key with the value null is accepted, while a record without that key is
  // refused in the test of damaged files. Unknown keys are passed over at both levels: "extra" in
  // a record and "other" in a log.
  put(R"([{"events":[{"event":null,"at":"x","extra":1}],"threadId":null,"startedAt":"t",
          "projectId":"p1","sessionId":"s1","other":{"deep":[1]}},
          {"sessionId":"s2","projectId":"p1","startedAt":"t","events":[]}])");
  auto logs = load_logs_admitted("p1");
  ASSERT_TRUE(logs.has_value()) << logs.error().message();
  ASSERT_EQ(logs->size(), 2u);
  EXPECT_EQ((*logs)[0].session_id, "s1");
  EXPECT_FALSE((*logs)[0].thread_id.has_value());
  ASSERT_EQ((*logs)[0].events.size(), 1u);
  EXPECT_TRUE((*logs)[0].events[0].event.is_null());
  EXPECT_FALSE((*logs)[1].thread_id.has_value());
}

// A damaged file without a parsable backup is an error and stays as it is; with a backup the
// backup's content is read.
TEST_F(DesignSessionLogTest, DamagedFilesFailUnlessABackupParses) {
  struct Case {
    const char* name;
    const char* text;
  };
  // Each text breaks one strict rule: startedAt and event must be present, a key may not appear
  // twice even with the same value, and the text must be complete JSON.
  const Case cases[] = {
      {"missing startedAt", R"([{"sessionId":"s","projectId":"p1","events":[]}])"},
      {"missing event", R"([{"sessionId":"s","projectId":"p1","startedAt":"t","events":[{"at":"t"}]}])"},
      {"key twice", R"([{"sessionId":"s","sessionId":"s","projectId":"p1","startedAt":"t","events":[]}])"},
      {"not JSON", "[{"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole folder goes, not just the log, so that a backup left beside the file cannot
    // satisfy the load and hide the error.
    fs::remove_all(file().parent_path());
    put(c.text);
    auto logs = load_logs_admitted("p1");
    ASSERT_FALSE(logs.has_value());
    // The message names the path but not the cause, so all four cases share one text and the trace
    // name tells them apart.
    EXPECT_EQ(logs.error().message(),
              "io: " + workspace::path_text(file()) + " is present but could not be read");
    EXPECT_EQ(test::slurp(file()), c.text);
  }

  const std::string good = R"([{"sessionId":"s9","projectId":"p1","startedAt":"t","events":[]}])";
  fs::remove_all(file().parent_path());
  put(good);
  // Saving broken text over the good file moves the good text into the backup. The load can
  // therefore get s9 only from there.
  ASSERT_TRUE(fsutil::save_with_backup(file(), "[{").has_value());
  auto logs = load_logs_admitted("p1");
  ASSERT_TRUE(logs.has_value()) << logs.error().message();
  ASSERT_EQ(logs->size(), 1u);
  EXPECT_EQ((*logs)[0].session_id, "s9");
}


using Json = nlohmann::json;

// The double braces matter: nlohmann::json turns a list of pairs whose first part is text into an
// object, here {"kind":"review"} for kind("review").
Json kind(std::string_view k) { return Json{{"kind", k}}; }
// The status sits one level down: task("done") gives {"kind":"task","task":{"status":"done"}}.
Json task(std::string_view status) { return Json{{"kind", "task"}, {"task", {{"status", status}}}}; }

TEST(TerminalTruthEvent, KindsAndTaskStatuses) {
  // A task counts by its status, other events by their kind, both in exact case, so "Done" and
  // "Session-done" are not terminal. The last three events have the wrong shape (a number as kind,
  // an array instead of an object, text as task) and must give false rather than throw.
  const std::pair<Json, bool> cases[] = {
      {kind("review"), true},         {kind("agent-done"), true},   {kind("session-done"), true},
      {task("done"), true},           {task("failed"), true},       {task("cancelled"), true},
      {task("running"), false},       {task("Done"), false},        {kind("narration"), false},
      {kind("Session-done"), false},  {Json{{"kind", 3}}, false},   {Json::array(), false},
      {Json{{"kind", "task"}, {"task", "done"}}, false},
  };
  for (const auto& [event, terminal] : cases) EXPECT_EQ(is_terminal_truth_event(event), terminal) << event;
}

// Adds helpers that go through the store's own load and append, and inherits the raw file access,
// so one test can check both the parsed logs and the text on disk.
class DesignSessionStoreTest : public DesignSessionLogTest {
 protected:
  // A failed load is recorded as a test failure and gives an empty list, so the caller can still
  // compare sizes or ids.
  std::vector<DesignSessionLog> logs() {
    auto l = load_logs_admitted("p1");
    EXPECT_TRUE(l.has_value()) << l.error().message();
    return l ? *l : std::vector<DesignSessionLog>{};
  }
  // ASSERT leaves only this helper, not the test that called it; the failure is recorded all the
  // same.
  void append(std::string_view session, const Json& event, std::string_view project = "p1") {
    auto r = append_event_admitted(project, session, event);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  // A log of `session` holding `n` records made by `make(i)`.
  static DesignSessionLog log_of(std::string session, std::size_t n,
                                 const std::function<Json(std::size_t)>& make) {
    // All logs and records made here carry the same time, so where a test speaks of the oldest,
    // the place in the list decides and not the clock.
    DesignSessionLog log{std::move(session), "p1", std::nullopt, "2026-01-01T00:00:00+00:00", {}};
    for (std::size_t i = 0; i < n; ++i) log.events.push_back({"2026-01-01T00:00:00+00:00", make(i)});
    return log;
  }
  static std::vector<std::string> ids(const std::vector<DesignSessionLog>& logs) {
    std::vector<std::string> out;
    for (const auto& l : logs) out.push_back(l.session_id);
    return out;
  }
};

TEST_F(DesignSessionStoreTest, TheFirstEventCreatesTheLogAndDeletingItLeavesAnEmptyList) {
  append("ds-1", kind("spawn"));
  const std::string text = test::slurp(file());
  EXPECT_EQ(text.find("threadId"), std::string::npos) << "no thread: no key";
  auto l = logs();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].project_id, "p1");
  ASSERT_EQ(l[0].events.size(), 1u);
  // The log's start and its first record carry the very same time text; two separate clock
  // readings could differ.
  EXPECT_EQ(l[0].started_at, l[0].events[0].at);
  EXPECT_TRUE(timefmt::parse_rfc3339(l[0].started_at).has_value());
  // UTC is written as the offset "+00:00", not as "Z", in line with the times in the other tests.
  EXPECT_NE(l[0].started_at.find("+00:00"), std::string::npos);

  ASSERT_TRUE(delete_log("p1", "ds-other").has_value());
  EXPECT_EQ(test::slurp(file()), text) << "deleting a session without log writes nothing";
  ASSERT_TRUE(delete_log("p1", "ds-1").has_value());
  // Removing the last log keeps the file, now holding an empty list.
  EXPECT_EQ(test::slurp(file()), "[]");
}

TEST_F(DesignSessionStoreTest, ADamagedFileWithoutBackupBlocksEveryWrite) {
  const std::string damaged = R"([{"sessionId":"ds-1","projectId":"p1","events":[]}])";
  put(damaged);
  const std::string expected =
      "io: " + workspace::path_text(file()) + " is present but could not be read";
  // Append, bind and delete each have to read the list before changing it. If an unreadable file
  // counted as empty, any of them could write a new list over content that might still be
  // repaired.
  auto appended = append_event_admitted("p1", "ds-1", kind("spawn"));
  auto bound = bind_thread_admitted("p1", "ds-1", "thread-a");
  auto deleted = delete_log("p1", "ds-1");
  for (const auto* r : {&appended, &bound, &deleted}) {
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().message(), expected);
  }
  // This function answers with a plain bool and has no way to report the read error, so an
  // unreadable file counts as not capped.
  EXPECT_FALSE(event_log_is_capped("p1", "ds-1"));
  EXPECT_EQ(test::slurp(file()), damaged);
  // The refused bind must not leave its thread waiting either, or a later append could pick up a
  // binding that was reported as failed.
  EXPECT_EQ(pending_thread_binding(file(), "ds-1"), std::nullopt);
}

TEST_F(DesignSessionStoreTest, PendingBindingsWaitForTheFirstEvent) {
  auto blank = bind_thread_admitted("p1", "ds-1", " \t ");
  ASSERT_FALSE(blank.has_value());
  ASSERT_TRUE(blank.error().is<app_error::Client>());
  EXPECT_EQ(blank.error().get<app_error::Client>()->status, 400);
  EXPECT_EQ(blank.error().get<app_error::Client>()->text, "A design session thread id is required.");

  // The outer blanks are cut off before storing. The second call also reports success but does not
  // replace the waiting thread, as the lookup below shows.
  ASSERT_TRUE(bind_thread_admitted("p1", "ds-1", "  thread-a ").has_value());
  ASSERT_TRUE(bind_thread_admitted("p1", "ds-1", "thread-b").has_value());
  EXPECT_FALSE(fs::exists(file())) << "a binding before any event writes nothing";
  // The same file spelt with a doubled separator is the same file.
  const fs::path same = fs::path(file().parent_path().string() + "//" + file().filename().string());
  EXPECT_EQ(pending_thread_binding(same, "ds-1"), std::optional<std::string>("thread-a"));

  append("ds-1", kind("spawn"));
  auto l = logs();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].thread_id, std::optional<std::string>("thread-a"));
  EXPECT_EQ(pending_thread_binding(file(), "ds-1"), std::nullopt) << "used once written";

  ASSERT_TRUE(bind_thread_admitted("p1", "ds-1", "thread-c").has_value());
  EXPECT_EQ(logs()[0].thread_id, std::optional<std::string>("thread-a")) << "the first stays";

  // Nothing was pending for ds-2, so its log starts without a thread. Binding then goes straight
  // into the existing log in the file. New logs are added at the end, hence index 1.
  append("ds-2", kind("spawn"));
  ASSERT_TRUE(bind_thread_admitted("p1", "ds-2", "thread-d").has_value());
  EXPECT_EQ(logs()[1].thread_id, std::optional<std::string>("thread-d")) << "bound after the fact";
}

TEST_F(DesignSessionStoreTest, AThirteenthPendingBindingPushesOutTheOldestOfItsFileOnly) {
  const fs::path other = *workspace::design_sessions_path("p2");
  // Entered before all bindings of p1, so a limit counted over all files together would drop this
  // one first.
  ASSERT_TRUE(bind_thread_admitted("p2", "ds-x", "thread-x").has_value());
  // Thirteen bindings, 0 to 12, against a limit of twelve: ds-12 pushes out ds-0, and ds-1 to
  // ds-12 stay.
  for (int i = 0; i <= 12; ++i) {
    ASSERT_TRUE(bind_thread_admitted("p1", "ds-" + std::to_string(i), "t" + std::to_string(i)));
  }
  EXPECT_EQ(pending_thread_binding(file(), "ds-0"), std::nullopt);
  for (int i = 1; i <= 12; ++i) {
    EXPECT_EQ(pending_thread_binding(file(), "ds-" + std::to_string(i)),
              std::optional<std::string>("t" + std::to_string(i)));
  }
  EXPECT_EQ(pending_thread_binding(other, "ds-x"), std::optional<std::string>("thread-x"));
}

TEST_F(DesignSessionStoreTest, AFullLogKeepsTerminalTruthWithinFiveHundredEvents) {
  const auto action = [](std::size_t i) { return Json{{"kind", "action"}, {"n", i}}; };
  const auto terminal = [](std::size_t i) { return Json{{"kind", "agent-done"}, {"n", i}}; };
  struct Case {
    const char* name;
    std::function<Json(std::size_t)> seed;
    Json event;
    // Where the new event is afterwards (npos: dropped), and the record at index 0.
    std::size_t position;
    Json first;
  };
  // A full log holds 500 records, so its last index is 499. A terminal event pushes out action(0),
  // the others move up, action(1) is then first and the new event stands at 499. An event that is
  // not terminal is dropped. With only terminal records there is no open one to give up: review is
  // dropped although terminal, while session-done still gets index 499 and terminal(0) stays
  // first.
  const Case cases[] = {
      {"narration dropped", action, kind("narration"), std::string::npos, action(0)},
      {"agent-done replaces the oldest open record", action, kind("agent-done"), 499, action(1)},
      {"a done task counts as terminal", action, task("done"), 499, action(1)},
      {"a running task is dropped", action, task("running"), std::string::npos, action(0)},
      {"all terminal: session-done takes the last place", terminal, kind("session-done"), 499,
       terminal(0)},
      {"all terminal: review dropped", terminal, kind("review"), std::string::npos, terminal(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_logs(file(), {log_of("ds-1", kMaxLogEvents, c.seed)}).has_value());
    EXPECT_TRUE(event_log_is_capped("p1", "ds-1"));
    // The append reports success even when the event is dropped, so only the reloaded log tells
    // the cases apart.
    append("ds-1", c.event);
    const auto events = logs()[0].events;
    ASSERT_EQ(events.size(), kMaxLogEvents);
    EXPECT_EQ(events[0].event, c.first);
    // The seeded records carry "n" and the new event does not, so this can match only the new one.
    const auto at = std::find_if(events.begin(), events.end(),
                                 [&](const DesignSessionEventRecord& r) { return r.event == c.event; });
    const std::size_t found = at == events.end() ? std::string::npos : at - events.begin();
    EXPECT_EQ(found, c.position);
  }
  // One record below the limit is not capped, and neither is a session that has no log.
  ASSERT_TRUE(write_logs(file(), {log_of("ds-1", kMaxLogEvents - 1, action)}).has_value());
  EXPECT_FALSE(event_log_is_capped("p1", "ds-1"));
  EXPECT_FALSE(event_log_is_capped("p1", "ds-none"));
}

TEST_F(DesignSessionStoreTest, TheLogsCapRemovesOnlyFinishedLogsOldestFirst) {
  const auto open = [](std::size_t) { return kind("spawn"); };
  // The session-done comes first and a spawn after it, so a log counts as finished by a record
  // anywhere in it, not just by its last one.
  const auto done = [](std::size_t i) { return i == 0 ? kind("session-done") : kind("spawn"); };
  struct Case {
    const char* name;
    std::vector<bool> finished;  // of the twelve older logs
    Json first_event;            // of the new log
    std::string removed;         // "" for none
  };
  std::vector<bool> none(12, false);
  std::vector<bool> two = none;
  two[3] = two[7] = true;
  // The new log is the thirteenth against a cap of twelve. With old-3 and old-7 finished, one
  // removal is enough, so old-7 stays. With nothing finished all thirteen stay, because open logs
  // are kept even above the cap. In the last case the new log is removed by the very append that
  // created it, and that append still succeeds.
  const Case cases[] = {
      {"oldest finished goes", two, kind("spawn"), "old-3"},
      {"nothing finished: thirteen logs", none, kind("spawn"), ""},
      {"the new log is the only finished one", none, kind("session-done"), "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DesignSessionLog> old;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < 12; ++i) {
      old.push_back(log_of("old-" + std::to_string(i), 2, c.finished[i] ? done : open));
      expected.push_back(old.back().session_id);
    }
    expected.push_back("new");
    std::erase(expected, c.removed);
    ASSERT_TRUE(write_logs(file(), old).has_value());
    append("new", c.first_event);
    EXPECT_EQ(ids(logs()), expected);
  }
}

TEST_F(DesignSessionStoreTest, ACrashDuringAnAppendLeavesTheOldOrTheNewFile) {
  const std::string old = json::to_pretty(std::vector<DesignSessionLog>{
      log_of("ds-1", 3, [](std::size_t i) { return Json{{"kind", "action"}, {"n", i}}; })});
  test::CrashSweep sweep;
  // Each run starts from a fresh folder, so backups or leftovers of the previous crash point
  // cannot help the next one to pass.
  sweep.setup = [&] {
    fs::remove_all(file().parent_path());
    fs::create_directories(file().parent_path());
    ASSERT_TRUE(fsutil::save_with_backup(file(), old).has_value());
  };
  sweep.operation = [&] { test::ok_or_throw(append_event_admitted("p1", "ds-1", kind("review"))); };
  // Three records mean the old file, four the new one. With three, the text must equal the old one
  // exactly and the run must have been cut short, since a completed append that reads as old would
  // be a lost event.
  sweep.check = [&](const test::CrashPoint& at) {
    auto l = load_logs_admitted("p1");
    ASSERT_TRUE(l.has_value()) << l.error().message();
    ASSERT_EQ(l->size(), 1u);
    const std::size_t n = (*l)[0].events.size();
    EXPECT_TRUE(n == 3 || n == 4) << n;
    if (n == 3) {
      EXPECT_EQ(json::to_pretty(*l), old) << "step " << at.step;
      EXPECT_FALSE(at.completed);
    } else {
      EXPECT_EQ((*l)[0].events.back().event, kind("review"));
    }
  };
  // With a count of zero the test would pass without having tried a single crash point.
  EXPECT_GT(test::run_crash_sweep(sweep), 0u);
}

}  // namespace
}  // namespace zorv::design
