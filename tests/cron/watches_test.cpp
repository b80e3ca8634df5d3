// Watches: the pattern syntax and line match over a table, watch_add's checks in order with its
// clamps, scope and thread and caps, scans with a fake clock over fires of the registry (holds,
// splits, cuts, dropped output, ends, evictions, quiet, a clock set back, a removal mid-scan),
// design sessions read from their log files, the wake's message and event and a failed post, the
// lock order of a delivery, and crash sweeps over an add and over a scan's save.

#include "cron/watches.hpp"

#include <algorithm>
#include <atomic>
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
#include "chat_sync/contexts.hpp"
#include "chat_sync/transcripts.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "cron/cron_store.hpp"
#include "cron/fire_registry.hpp"
#include "cron/job_ops.hpp"
#include "design/design_session_log.hpp"
#include "json/json.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "registry/registry_cache.hpp"
#include "store/account_boundary.hpp"
#include "support/crash_harness.hpp"
#include "support/error_text.hpp"
#include "support/file_bytes.hpp"
#include "support/installed_fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/temp_root.hpp"
#include "sync/config.hpp"
#include "types/registry.hpp"
#include "types/tool_envelope.hpp"
#include "workspace/paths.hpp"

namespace zorv::cron::watches_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using test::eventually;

// ---- patterns

TEST(WatchPatterns, AnchorsAlternativesAndCaseOverLines) {
  struct Case {
    const char* pattern;
    const char* line;
    bool matches;
  };
  // An alternative without anchors matches anywhere in the line, "^" ties it to the start and "$"
  // to the end. With both, the whole line must be equal, so one stray space at either end of "exit
  // 0" is enough to miss.
  const Case cases[] = {
      {"^ERROR", "ERROR: disk full", true},
      {"^ERROR", "an ERROR later", false},
      {"done$", "all done", true},
      {"done$", "done, not at the end", false},
      {"^exit 0$", "exit 0", true},
      {"^exit 0$", "exit 0 ", false},
      {"^exit 0$", " exit 0", false},
      {"error|warn", "a warn here", true},
      {"error|warn", "an error here", true},
      {"error|warn", "all fine", false},
      {"Error", "error", false},
      {"  FAIL  ", "xx FAIL yy", true},        // alternatives are trimmed
      {"^^^start$$", "start", true},           // every anchor character goes
      {"a|^$| |b$", "xxb", true},              // empty and anchor-only alternatives are dropped
      {"$x", "$x marks", true},                // a leading "$" is literal text
      {"x^", "ax^b", true},                    // so is a trailing "^"
      {"\xC3\xA9t\xC3\xA9", "l'\xC3\xA9t\xC3\xA9", true},  // bytes, not letters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.line);
    auto alts = parse_pattern(c.pattern);
    ASSERT_TRUE(alts) << alts.error().message();
    EXPECT_EQ(line_matches_any(c.line, *alts), c.matches);
  }
  // Trimming comes before the anchors are read: " ^a " becomes "a" tied to the start and " b$ "
  // becomes "b" tied to the end.
  EXPECT_EQ(*parse_pattern(" ^a | b$ |c"),
            (std::vector<PatternAlt>{{"a", true, false}, {"b", false, true}, {"c", false, false}}));
  // "$" alone is no end anchor of anything; a lone "^" neither.
  for (const char* none : {"^$", "|", "", "   ", "^", "$", "^ | $$ | ^$"}) {
    // The last entry splits into three alternatives, and not one has text left once its anchors
    // are gone.
    SCOPED_TRACE(none);
    auto alts = parse_pattern(none);
    ASSERT_FALSE(alts);
    EXPECT_EQ(alts.error().message(),
              AppError::client(400, std::string("invalid_pattern: \"") + none +
                                        "\" has no literal to match (only anchors or empty "
                                        "alternatives).")
                  .message());
    EXPECT_EQ(alts.error().to_json()["detail"]["code"], 400);
  }
  WatchRecord w;
  // Several patterns give one flat list in their order. A stored pattern that does not parse, here
  // "^$", is passed over and does not spoil the others.
  w.patterns = {"a|b", "^$", "c$"};
  EXPECT_EQ(watch_alts(w), (std::vector<PatternAlt>{{"a", false, false},
                                                    {"b", false, false},
                                                    {"c", false, true}}));
}

// ---- fixture

constexpr const char* kStart = "2030-03-01T10:00:00+00:00";

// A test registers a fire, adds a watch on it, appends output and calls the scan itself with a
// chosen instant, so no timer takes part. A wake can then be seen in three places: the stored
// watch record, a message in the chat thread and an event to the window. The record and the thread
// are read straight after the scan; events are waited for.
class WatchTest : public test::TempRootTest {
 protected:
  WatchTest() {
    // Set before a record is created, so that creation times equal kStart and later scans can be
    // given as distances from it.
    clock_.fake->set(*timefmt::parse_rfc3339(kStart));
    reset_fire_registry_for_testing();
    sync::reset_app_for_testing();
    window_ = app_.create_window(shell::WindowConfig{});
    window_->listen(std::string(kCronEvent), [this](std::string_view, std::string_view payload) {
      std::lock_guard lock(mu_);
      events_.push_back(Json::parse(payload));
    });
    sync::spawn(app_.handle());
    // A registry with one project, so that its context takes posts.
    types::Registry reg;
    reg.orgs.push_back(types::Org{.id = "o1", .name = "o1"});
    types::Project p;
    p.id = "p1";
    p.title = "p1";
    p.status = "Active";
    p.org_id = "o1";
    reg.projects.push_back(p);
    test::spit(root() / "registry.json", json::to_pretty(reg));
    // A registry cached by an earlier test would hide the file just written.
    registry::forget_registry_cache();
    fs::create_directories(root() / "projects" / "p1");
  }
  ~WatchTest() override {
    // Comes first, so that nothing on the runtime still uses the registries that are cleared next.
    rt_.shutdown();
    reset_fire_registry_for_testing();
    sync::reset_app_for_testing();
    registry::forget_registry_cache();
  }

  // Returns the output that the registered handle shares, so what a test appends or finishes here
  // is what the next scan reads. A watch added without a scope and thread takes these two.
  std::shared_ptr<agent::FireOutput> fire(const std::string& fire_id, std::string scope = "p1",
                                          std::string thread = "reports") {
    auto output = std::make_shared<agent::FireOutput>();
    register_fire(fire_id, std::make_shared<FireHandle>(FireHandle{
                               "job-1", std::move(scope), std::move(thread), output,
                               std::make_shared<std::atomic<bool>>(false)}));
    return output;
  }
  // Gives no scope or thread, so both come from the fire's job.
  WatchRecord add(const std::string& job_id, std::vector<std::string> patterns,
                  std::optional<std::uint64_t> quiet = std::nullopt) {
    return watch_add(WatchAddInput{.job_id = job_id, .patterns = std::move(patterns),
                                   .quiet_timeout_ms = quiet});
  }
  CronStore stored() { return load_store(store_path()).value_or(CronStore{}); }
  WatchRecord stored_watch(const std::string& id) {
    for (const WatchRecord& w : stored().watches)
      if (w.id == id) return w;
    // Marks the test as failed but lets it go on with an empty record.
    ADD_FAILURE() << "no watch " << id;
    return {};
  }
  SystemTime at(std::chrono::milliseconds since_start) {
    return *timefmt::parse_rfc3339(kStart) + since_start;
  }
  // Sets the fake clock to the same instant that it passes in, so that times taken from either
  // source agree. Going backwards is allowed.
  void scan(std::chrono::milliseconds since_start) {
    clock_.fake->set(at(since_start));
    scan_watches(store_path(), at(since_start));
  }
  // The extra pause after the wanted count lets a caller's exact size check catch a surplus event
  // as well.
  std::vector<Json> wakes(std::size_t at_least) {
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(mu_);
      return events_.size() >= at_least;
    }));
    std::this_thread::sleep_for(20ms);  // nothing more is on its way
    std::lock_guard lock(mu_);
    return events_;
  }
  chat_sync::Messages thread(const std::string& name = "reports") {
    return chat_sync::load_thread("p1", name);
  }
  static std::string content(const Json& message) { return message.value("content", ""); }

  test::InstalledFakeClock clock_;
  runtime::Runtime rt_{runtime::RuntimeOptions{1}};
  shell::Application app_{rt_};
  std::shared_ptr<shell::Window> window_;
  std::mutex mu_;
  std::vector<Json> events_;
};

// ---- watch_add

TEST_F(WatchTest, AddChecksInOrderWithTheirTextsAndStatuses) {
  // The rows about bad threads need a target that exists, because the target is checked before the
  // thread.
  fire("fire-00000001");
  struct Case {
    const char* name;
    WatchAddInput input;
    // A negative value marks an "io" error, which has no client status to compare.
    int status;
    std::string message;
  };
  const std::string gone_fire = "watch_target_gone: no live or recent fire \"fire-99999999\".";
  // Several rows break two rules at once, and the message shows which check comes first. In the
  // first row both the patterns and the job id are blank, and the patterns are blamed. In the
  // third, "|" from the list is named although the single pattern "^$" is bad too.
  const Case cases[] = {
      {"no pattern beats a bad job id", {.job_id = " ", .patterns = std::vector<std::string>{"  ", ""}},
       400, "invalid_patterns: watch needs at least one pattern string."},
      {"a blank pattern alone", {.job_id = "fire-00000001", .pattern = "  "}, 400,
       "invalid_patterns: watch needs at least one pattern string."},
      {"the first bad pattern", {.job_id = " ", .pattern = "^$", .patterns = std::vector<std::string>{"ok", "|"}},
       400, "invalid_pattern: \"|\" has no literal to match (only anchors or empty alternatives)."},
      {"an empty job id", {.job_id = " \t", .pattern = "x", .scope_id = " "}, 400,
       "invalid_job_id: watch needs a job_id (a fire id or a design session id)."},
      {"a session without scope", {.job_id = " ds-1 ", .pattern = "x", .scope_id = "  "}, 400,
       "missing_scope: watching a design session needs its scope_id (the project whose session "
       "log it is)."},
      {"a session not in the scope", {.job_id = "ds-1", .pattern = "x", .scope_id = " p1 "}, 404,
       "watch_target_gone: no design session \"ds-1\" in scope \"p1\"."},
      {"an unknown fire before the thread", {.job_id = " fire-99999999", .pattern = "x", .thread_id = "a/b"},
       404, gone_fire},
      {"a thread with a slash", {.job_id = "fire-00000001", .pattern = "x", .thread_id = " a/b "}, -1,
       "Invalid name: \"a/b\""},
      {"a dot-dot thread", {.job_id = "fire-00000001", .pattern = "x", .thread_id = ".."}, -1,
       "Invalid name: \"..\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)watch_add(c.input);
      ADD_FAILURE() << "accepted";
    } catch (const AppError& e) {
      if (c.status > 0) {
        EXPECT_EQ(e.message(), AppError::client(static_cast<std::uint16_t>(c.status), c.message).message());
        EXPECT_EQ(e.to_json()["kind"], "client");
        EXPECT_EQ(e.to_json()["detail"]["code"], c.status);
      } else {
        EXPECT_EQ(e.message(), "io: " + c.message);
        EXPECT_EQ(e.to_json()["kind"], "io");
      }
    }
  }
  // Not one of the refused adds created the store file.
  EXPECT_FALSE(fs::exists(store_path()));
  // An account transition refuses before anything else.
  {
    auto transition = account_boundary::begin_transition();
    std::string refused;
    // This input breaks the pattern and the job id rules as well, yet the account refusal is the
    // one reported.
    std::thread t([&] { refused = test::message_of([&] { (void)add("", {}); }); });
    t.join();
    EXPECT_EQ(refused, account_boundary::kRefusal);
  }
}

TEST_F(WatchTest, AddClampsTheQuietTimeOutAndTakesScopeAndThreadFromTheFiresJob) {
  fire("fire-00000001", "p-job", "job-thread");
  struct Case {
    std::optional<std::uint64_t> quiet;
    std::optional<std::string> scope, thread;
    std::uint64_t want_quiet;
    std::string want_scope, want_thread;
  };
  // The quiet time-out defaults to 180,000 ms and is held between 10,000 and 3,600,000, so 1000
  // rises to the floor and 10,000,000 drops to the ceiling. A given scope is kept as it is, even
  // when empty. A given thread is trimmed, and a blank one becomes "general" instead of the job's
  // thread.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, 180'000, "p-job", "job-thread"},
      {1000, " given ", " mine ", 10'000, " given ", "mine"},
      {5, std::nullopt, "   ", 10'000, "p-job", "general"},
      {10'000'000, "", "", 3'600'000, "", "general"},
      {60'000, std::nullopt, std::nullopt, 60'000, "p-job", "job-thread"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_quiet);
    const WatchRecord w = watch_add(WatchAddInput{.job_id = " fire-00000001 ",
                                                  .pattern = "error",
                                                  .patterns = std::vector<std::string>{" fail ", "  "},
                                                  .quiet_timeout_ms = c.quiet,
                                                  .scope_id = c.scope,
                                                  .thread_id = c.thread});
    EXPECT_EQ(w.quiet_timeout_ms, c.want_quiet);
    EXPECT_EQ(w.scope_id, c.want_scope);
    EXPECT_EQ(w.thread_id, c.want_thread);
    EXPECT_EQ(w.job_id, "fire-00000001");
    // The list comes first and the single pattern last, and the blank entry is gone.
    EXPECT_EQ(w.patterns, (std::vector<std::string>{" fail ", "error"}));  // kept untrimmed
    EXPECT_EQ(stored().watches.back(), w);
  }
  const WatchRecord w = stored().watches.back();
  EXPECT_TRUE(w.id.starts_with("watch-"));
  // "watch-" has 6 characters and 8 more follow.
  EXPECT_EQ(w.id.size(), 14U);
  EXPECT_EQ(w.state, "active");
  EXPECT_EQ(w.created_at, kStart);
  // Activity starts at the creation time, so the quiet time-out runs from the add even if no
  // output ever comes.
  EXPECT_EQ(w.last_activity_at, kStart);
  EXPECT_FALSE(w.last_wake_at || w.last_trigger || w.last_detail);
  EXPECT_EQ(w.wake_count, 0U);
  EXPECT_EQ(w.offset, 0U);
  const Json written = Json::parse(json::to_compact(w));
  // Unset fields are left out of the JSON, not written as null.
  EXPECT_FALSE(written.contains("last_wake_at") || written.contains("last_trigger") ||
               written.contains("last_detail"));
}

TEST_F(WatchTest, TheActiveCapHoldsWhateverIsCompletedAndCompletedArePrunedToTheNewest32) {
  fire("fire-00000001");
  CronStore s;
  // Ids rise with the index, so the id of the first survivor tells how many old records were
  // pruned.
  auto watch = [](int i, const char* state) {
    WatchRecord w;
    w.id = "watch-" + std::to_string(10'000'000 + i);
    w.job_id = "fire-00000001";
    w.scope_id = "p1";
    w.thread_id = "general";
    w.patterns = {"x"};
    w.quiet_timeout_ms = 180'000;
    w.state = state;
    w.created_at = w.last_activity_at = kStart;
    return w;
  };
  for (int i = 0; i < 40; ++i) s.watches.push_back(watch(i, "completed"));
  s.watches.push_back(watch(100, "Active"));  // neither active nor completed: never counted
  // 63 active watches leave room for exactly one more.
  for (int i = 0; i < 63; ++i) s.watches.push_back(watch(200 + i, "active"));
  ASSERT_TRUE(write_store(store_path(), s));
  const WatchRecord added = add("fire-00000001", {"x"});
  const CronStore after = stored();
  // The 32 newest completed, the one with the odd state, the 63 active and the new one make 97.
  ASSERT_EQ(after.watches.size(), 32U + 1 + 63 + 1);
  EXPECT_EQ(after.watches.front().id, "watch-10000008");  // the oldest 8 completed went
  EXPECT_EQ(after.watches[32].state, "Active");
  EXPECT_EQ(after.watches.back(), added);
  // 64 active: refused, and nothing changes.
  const std::string before = test::slurp(store_path());
  try {
    (void)add("fire-00000001", {"x"});
    ADD_FAILURE() << "accepted";
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(),
              AppError::client(400, "too_many_watches: 64 active watches is the cap.").message());
    EXPECT_EQ(e.to_json()["detail"]["code"], 400);
  }
  // A refused add does not rewrite the store, so it prunes nothing either.
  EXPECT_EQ(test::slurp(store_path()), before);
}

TEST_F(WatchTest, RemoveByIdWinsOverJobIdAndNeitherRemovesNothing) {
  fire("fire-00000001");
  fire("fire-00000002");
  const WatchRecord a = add("fire-00000001", {"x"});
  add("fire-00000001", {"y"});
  const WatchRecord c = add("fire-00000002", {"z"});
  const std::string before = test::slurp(store_path());
  EXPECT_EQ(watch_remove(std::nullopt, std::nullopt), 0U);
  // An id that matches nothing does not fall back to the job id, which would have removed two
  // watches here.
  EXPECT_EQ(watch_remove("watch-nothing", "fire-00000001"), 0U);
  EXPECT_EQ(test::slurp(store_path()), before);
  // The job id names a different fire and is ignored; just the watch with this id goes.
  EXPECT_EQ(watch_remove(c.id, "fire-00000001"), 1U);
  EXPECT_EQ(list_watches().size(), 2U);
  EXPECT_EQ(watch_remove(std::nullopt, "fire-00000001"), 2U);
  EXPECT_TRUE(list_watches().empty());
  (void)a;
}

// ---- scans over fires

TEST_F(WatchTest, AMatchWakesOncePerMinuteAndTheLinesHeldBackAreSkipped) {
  auto out = fire("fire-00000001");
  // The long quiet time-out of 600 s keeps quiet wakes out of this test, which ends at 70 s.
  const WatchRecord w = add("fire-00000001", {"^ERROR"}, 600'000);
  out->append("ok 1\nERROR one\r\nERROR two\npart");
  scan(2s);
  WatchRecord s = stored_watch(w.id);
  EXPECT_EQ(s.wake_count, 1U);
  EXPECT_EQ(s.last_trigger, "match");
  EXPECT_EQ(s.last_detail, "ERROR one");  // the first of two, its carriage return gone
  // 5 + 11 + 10 bytes for the three lines and 4 for "part" make 30. The offset goes past the
  // unfinished last line too.
  EXPECT_EQ(s.offset, 30U);
  EXPECT_EQ(s.last_wake_at, timefmt::rfc3339(at(2s)));
  EXPECT_EQ(s.last_activity_at, timefmt::rfc3339(at(2s)));
  EXPECT_EQ(s.state, "active");
  // The end of "part" and a new match within the minute: held back, the offset moves past them.
  out->append("ial\nERROR three\n");
  scan(30s);
  s = stored_watch(w.id);
  EXPECT_EQ(s.wake_count, 1U);
  // "ial\n" has 4 bytes and "ERROR three\n" has 12, so 30 becomes 46. The match is consumed
  // although it woke nobody.
  EXPECT_EQ(s.offset, 46U);
  // Held-back output still counts as activity for the quiet rule.
  EXPECT_EQ(s.last_activity_at, timefmt::rfc3339(at(30s)));
  // A line that arrives in two parts is two lines: "ERR" + "OR four" matches neither.
  out->append("ERR");
  scan(62s);
  out->append("OR four\n");
  // The wake at 2 s is 62 s old, so the hold is over and it is the split line alone that prevents
  // a match.
  scan(64s);
  EXPECT_EQ(stored_watch(w.id).wake_count, 1U);
  out->append("ERROR five\n");
  scan(66s);
  s = stored_watch(w.id);
  EXPECT_EQ(s.wake_count, 2U);
  EXPECT_EQ(s.last_detail, "ERROR five");
  const auto events = wakes(2);
  ASSERT_EQ(events.size(), 2U);
  // The event names the watch and its trigger but not the matching line, and its time is that of
  // the scan.
  EXPECT_EQ(events[0], (Json{{"kind", "watch-fired"}, {"watchId", w.id}, {"jobId", "fire-00000001"},
                             {"trigger", "match"}, {"ts", timefmt::rfc3339(at(2s))}}));
  const auto messages = thread();
  ASSERT_EQ(messages.size(), 2U);
  // nlohmann::json keeps its keys sorted, so dump() gives one fixed text whatever the order of
  // insertion.
  const Json payload{{"detail", "ERROR one"}, {"hook", "job-watch"}, {"job_id", "fire-00000001"},
                     {"kind", "match"},       {"server", "zorv-cron"}, {"watch_id", w.id}};
  EXPECT_EQ(content(messages[0]),
            "[Cron watch] pattern match in background job fire-00000001: ERROR one\n\n" +
                types::wrap_tool_result("zorv-cron", payload.dump()));
  EXPECT_EQ(messages[0]["role"], "assistant");
  // No new output and no wake due: the store is not written at all.
  const std::string before = test::slurp(store_path());
  scan(70s);
  // Equal bytes show that an idle scan changes no timestamp.
  EXPECT_EQ(test::slurp(store_path()), before);
}

TEST_F(WatchTest, TheDetailIsTrimmedAndCutTo200CharactersNotBytes) {
  auto out = fire("fire-00000001");
  const WatchRecord w = add("fire-00000001", {"hit"});
  std::string line = "  hit ";
  for (int i = 0; i < 300; ++i) line += "\xC3\xA9";  // two bytes each
  out->append(line + "\n");
  scan(2s);
  const std::string detail = *stored_watch(w.id).last_detail;
  // Trimming leaves "hit ", which is 4 characters, so 196 two-byte letters fill up the 200. The
  // substring skips the 6 untrimmed bytes in front of them.
  EXPECT_EQ(detail, "hit " + line.substr(6, 2 * 196));
  // A cut counted in bytes could split a letter and leave invalid UTF-8 in the store.
  EXPECT_TRUE(text::is_valid_utf8(detail));
}

TEST_F(WatchTest, OutputDroppedBeforeItWasScannedIsSkipped) {
  auto out = fire("fire-00000001");
  const WatchRecord w = add("fire-00000001", {"NEEDLE"});
  out->append("NEEDLE early\n");
  out->append(std::string(agent::kFireOutputBytes, 'x'));  // pushes the early line out
  out->append("\nlate\n");
  scan(2s);
  const WatchRecord s = stored_watch(w.id);
  EXPECT_EQ(s.wake_count, 0U);
  EXPECT_EQ(s.offset, out->dropped_bytes() + out->text().size());
  // The stream has 13 bytes for the early line, the full buffer size and 6 bytes for "\nlate\n".
  // Counting the dropped bytes too keeps the offset meaningful while the buffer moves on.
  EXPECT_EQ(s.offset, 13U + agent::kFireOutputBytes + 6);
  // The offset counts in positions of the whole stream: the next scan sees only what follows.
  out->append("NEEDLE late\n");
  scan(4s);
  EXPECT_EQ(stored_watch(w.id).last_detail, "NEEDLE late");
}

TEST_F(WatchTest, AFinishedFireWakesExitOrMatchAndCompletesEvenWithinTheHold) {
  struct Case {
    const char* name;
    std::string last_output;
    std::string exit;
    bool woke_before;  // a match wake 10 s earlier
    std::string trigger, detail;
  };
  const Case cases[] = {
      {"ok", "all good\n", "ok", false, "exit", "ok"},
      {"error", "", "error: model refused", false, "exit", "error: model refused"},
      {"a last matching line", "ERROR last\n", "ok", false, "match", "ERROR last"},
      {"within the hold", "ERROR last\n", "error: boom", true, "exit", "error: boom"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fire for each row keeps the hold and the state of one row out of the next.
    const std::string id = "fire-0000010" + std::to_string(n++);
    auto out = fire(id);
    const WatchRecord w = add(id, {"ERROR"});
    if (c.woke_before) {
      out->append("ERROR first\n");
      scan(10s);
      ASSERT_EQ(stored_watch(w.id).wake_count, 1U);
    }
    out->append(c.last_output);
    out->finish(c.exit);
    // In the last row the wake at 10 s is 10 s old, so the hold still applies to a match but not
    // to the end. That is why the row expects "exit" although its last line matches.
    scan(20s);
    const WatchRecord s = stored_watch(w.id);
    EXPECT_EQ(s.state, "completed");
    EXPECT_EQ(s.last_trigger, c.trigger);
    EXPECT_EQ(s.last_detail, c.detail);
    EXPECT_EQ(s.wake_count, c.woke_before ? 2U : 1U);
    // Completed watches are never scanned again.
    scan(200s);
    EXPECT_EQ(stored_watch(w.id), s);
  }
  const auto messages = thread();
  // Three rows wake once and the last one wakes twice.
  ASSERT_EQ(messages.size(), 5U);
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const Json& m) {
    return content(m).starts_with("[Cron watch] background job fire-00000100 finished (ok)\n\n");
  }));
}

TEST_F(WatchTest, AnEvictedFireCompletesAsGoneAndASetBackClockWakesNothing) {
  fire("fire-00000001");
  auto live = fire("fire-00000002");
  const WatchRecord gone = add("fire-00000001", {"x"});
  const WatchRecord quiet = add("fire-00000002", {"x"});
  // Clearing the registry stands for the eviction of both fires; the second is registered again
  // with its old output.
  reset_fire_registry_for_testing();
  register_fire("fire-00000002", std::make_shared<FireHandle>(FireHandle{
                                     "job-1", "p1", "reports", live,
                                     std::make_shared<std::atomic<bool>>(false)}));
  live->append("something\n");
  scan(2s);
  const WatchRecord s = stored_watch(gone.id);
  EXPECT_EQ(s.state, "completed");
  EXPECT_EQ(s.last_trigger, "exit");
  EXPECT_EQ(s.last_detail, "unavailable (stream is gone)");
  // There was no output to read, so the offset stays where it was.
  EXPECT_EQ(s.offset, 0U);
  // The clock set back by an hour: the quiet rule sees no quiet at all, then or later.
  scan(-1h);
  scan(-1h + 179s);
  // The last activity was at 2 s and these scans lie almost an hour before it, so the time gone by
  // is negative. Taken as unsigned it would look like a very long quiet.
  scan(-1h + 200s);
  const WatchRecord q = stored_watch(quiet.id);
  EXPECT_EQ(q.wake_count, 0U);
  // A clock that was set back does not pull the stored activity time back with it.
  EXPECT_EQ(q.last_activity_at, timefmt::rfc3339(at(2s)));
  // The one event belongs to the watch whose fire is gone.
  EXPECT_EQ(wakes(1).size(), 1U);
}

TEST_F(WatchTest, QuietWakesAfterMoreThanTheTimeOutAndAgainAfterEachFurtherOne) {
  auto out = fire("fire-00000001");
  const WatchRecord w = add("fire-00000001", {"x"});
  scan(180s);  // exactly the time-out: not more
  EXPECT_EQ(stored_watch(w.id).wake_count, 0U);
  EXPECT_FALSE(stored_watch(w.id).last_wake_at);
  scan(180s + 1ms);
  WatchRecord s = stored_watch(w.id);
  EXPECT_EQ(s.wake_count, 1U);
  EXPECT_EQ(s.last_trigger, "quiet");
  EXPECT_FALSE(s.last_detail);
  // A quiet wake restarts the count at 180.001 s. At 300 s just 120 s have passed and nothing
  // happens; at 361 s it is 180.999 s, enough for the second wake.
  EXPECT_EQ(s.last_activity_at, timefmt::rfc3339(at(180s + 1ms)));
  scan(300s);
  EXPECT_EQ(stored_watch(w.id).wake_count, 1U);
  scan(361s);
  EXPECT_EQ(stored_watch(w.id).wake_count, 2U);
  // Output moves the quiet time on.
  out->append("tick\n");
  // The scan sees the new output and moves the activity to 500 s, so 600 s is just 100 s later.
  // Without that output, 239 s would have passed since the last wake.
  scan(500s);
  scan(600s);
  s = stored_watch(w.id);
  EXPECT_EQ(s.wake_count, 2U);
  EXPECT_EQ(s.last_activity_at, timefmt::rfc3339(at(500s)));
  // The count stays at its largest value.
  CronStore full = stored();
  // The largest 32-bit unsigned value, where one more would wrap to 0.
  full.watches.at(0).wake_count = 4294967295U;
  ASSERT_TRUE(write_store(store_path(), full));
  // 181 s after the activity at 500 s, so a quiet wake is due.
  scan(681s);
  s = stored_watch(w.id);
  EXPECT_EQ(s.wake_count, 4294967295U);
  // The count can no longer show the wake, so the time of the last wake has to.
  EXPECT_EQ(s.last_wake_at, timefmt::rfc3339(at(681s)));
  const auto messages = thread();
  ASSERT_EQ(messages.size(), 3U);
  EXPECT_TRUE(content(messages[1]).starts_with(
      "[Cron watch] background job fire-00000001 has been quiet for over 180s\n\n"));
  // A quiet wake has no detail, and its payload carries an empty string instead of dropping the
  // key.
  EXPECT_NE(content(messages[1]).find(R"("detail":"","hook":"job-watch")"), std::string::npos);
}

TEST_F(WatchTest, AFailedPostIsLoggedAndTheWakeStaysRecorded) {
  // The fixture sets up the project "p1" and nothing for this scope, so the post has nowhere to
  // go.
  auto out = fire("fire-00000001", "client:ghost");
  const WatchRecord w = add("fire-00000001", {"x"});
  test::LogCapture logs("zorv_lib::cron", spdlog::level::warn);
  out->append("x\n");
  scan(2s);
  EXPECT_EQ(stored_watch(w.id).wake_count, 1U);
  EXPECT_NE(logs.text().find("cron: could not deliver watch wake for " + w.id + ": "),
            std::string::npos)
      << logs.text();
  EXPECT_EQ(wakes(1).size(), 1U);  // the event goes out all the same
  // Not retried.
  scan(100s);
  EXPECT_EQ(stored_watch(w.id).wake_count, 1U);
}

TEST_F(WatchTest, TheWakeIsPostedInsideStoreLockAndARemovedWatchGetsNone) {
  auto out = fire("fire-00000001");
  const WatchRecord first = add("fire-00000001", {"x"});
  design::DesignSessionLog log{.session_id = "ds-7", .project_id = "p1", .started_at = kStart};
  // A finished session would complete its watch and wake it, so silence from the second watch can
  // be explained by its removal alone.
  log.events.push_back({kStart, Json{{"kind", "session-done"}}});
  const fs::path logs = *workspace::design_sessions_path("p1");
  {
    // The session log file is written under its own lock, as the log's readers expect.
    std::lock_guard lock(design::design_session_log_lock());
    ASSERT_TRUE(design::write_logs(logs, {log}));
  }
  const WatchRecord second = watch_add(WatchAddInput{.job_id = "ds-7", .pattern = "x", .scope_id = "p1"});
  out->append("x\n");

  // Holding this lock and the next stops the scan at two known places: first at the post of the
  // first watch, later at the log of the second.
  std::optional<chat_sync::ChatStoreLock> chat_lock(std::in_place);
  std::unique_lock session_lock(design::design_session_log_lock());
  std::thread scanner([&] { scan_watches(store_path(), at(2s)); });
  // The first watch's wake is recorded; its post waits for the chat store lock while the scan
  // holds store_lock.
  ASSERT_TRUE(eventually([&] { return stored_watch(first.id).wake_count == 1; }));
  std::this_thread::sleep_for(20ms);
  // Tried from this thread while the scanner is stuck in its post. If the lock was free after all,
  // it is given back at once so that the rest of the test can run.
  const bool free = store_lock().try_lock();
  if (free) store_lock().unlock();
  EXPECT_FALSE(free);
  // The record already shows the wake while the message does not exist yet, so the save comes
  // before the post.
  EXPECT_FALSE(fs::exists(root() / "projects" / "p1" / "chats" / "reports.json"));
  chat_lock.reset();
  // The second watch's window waits for the session log; meanwhile it is removed.
  EXPECT_EQ(watch_remove(second.id, std::nullopt), 1U);
  session_lock.unlock();
  scanner.join();
  // One message, although the second watch's session is finished: the scan notices the removal
  // after reading the log.
  EXPECT_EQ(thread().size(), 1U);
  const auto events = wakes(1);
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0]["watchId"], first.id);
}

// ---- design sessions

class DesignWatchTest : public WatchTest {
 protected:
  // Replaces the whole log file, so the events given are the complete history of the session, not
  // an addition to it.
  void write(const std::vector<Json>& events) {
    design::DesignSessionLog log{.session_id = "ds-42", .project_id = "p1", .thread_id = "t",
                                 .started_at = kStart};
    for (const Json& e : events) log.events.push_back({kStart, e});
    design::DesignSessionLog other{.session_id = "ds-41", .project_id = "p1", .started_at = kStart};
    // A second session with an ending of its own stands first in the file; its status "other"
    // would show up if the wrong session were read.
    other.events.push_back({kStart, Json{{"kind", "session-done"}, {"status", "other"}}});
    std::lock_guard lock(design::design_session_log_lock());
    ASSERT_TRUE(design::write_logs(*workspace::design_sessions_path("p1"), {other, log}));
  }
};

TEST_F(DesignWatchTest, TheLogIsReadAsTextAndItsLastSessionDoneFinishesIt) {
  write({Json{{"kind", "agent-start"}, {"b", 1}, {"a", "x"}}, Json{{"kind", 7}}, Json::array({1})});
  auto window = design_session_window("p1", "ds-42");
  ASSERT_TRUE(window);
  // The text is built anew from the log on each read, so it begins at position 0.
  EXPECT_EQ(window->base_offset, 0U);
  // Each event becomes one line with its kind in front and its JSON, keys sorted, behind. A kind
  // that is no string and an event that is no object both get the word "event".
  EXPECT_EQ(window->text,
            "agent-start {\"a\":\"x\",\"b\":1,\"kind\":\"agent-start\"}\nevent {\"kind\":7}\nevent [1]\n");
  EXPECT_FALSE(window->finished);
  write({Json{{"kind", "session-done"}, {"status", "failed"}}, Json{{"kind", "session-done"}, {"status", 3}}});
  // The last ending counts even though an earlier one has a proper status; its own status is a
  // number, so the plain "done" is used.
  EXPECT_EQ(design_session_window("p1", "ds-42")->finished, "done");
  write({Json{{"kind", "session-done"}}, Json{{"kind", "session-done"}, {"status", "cancelled"}}});
  EXPECT_EQ(design_session_window("p1", "ds-42")->finished, "cancelled");
  EXPECT_FALSE(design_session_window("p1", "ds-43"));
  EXPECT_FALSE(design_session_window("p2", "ds-42"));
  // An account transition: no window.
  auto transition = account_boundary::begin_transition();
  std::optional<OutputWindow> during;
  // Read from a second thread while this one holds the transition.
  std::thread t([&] { during = design_session_window("p1", "ds-42"); });
  t.join();
  EXPECT_FALSE(during);
}

TEST_F(DesignWatchTest, ASessionWakesOnItsLinesAndEndsAndAnUnreadableOneCompletes) {
  write({Json{{"kind", "task"}, {"title", "draw"}}});
  const WatchRecord w =
      watch_add(WatchAddInput{.job_id = "ds-42", .pattern = "^review", .scope_id = " p1 "});
  // The scope of a design session is trimmed, because it names the project whose log is read; a
  // fire's scope is kept as given.
  EXPECT_EQ(w.scope_id, "p1");
  // The log's own thread "t" is not taken over.
  EXPECT_EQ(w.thread_id, "general");
  scan(2s);
  const std::uint64_t first_len = design_session_window("p1", "ds-42")->text.size();
  EXPECT_EQ(stored_watch(w.id).offset, first_len);
  // The old text is unchanged at the front, so the stored offset points exactly at the start of
  // the review line.
  write({Json{{"kind", "task"}, {"title", "draw"}}, Json{{"kind", "review"}, {"ok", true}}});
  scan(4s);
  EXPECT_EQ(stored_watch(w.id).last_detail, "review {\"kind\":\"review\",\"ok\":true}");
  // The full log dropped its first event: the text is shorter than the stored offset, so the
  // scan goes on from the offset capped at the text's length.
  write({Json{{"kind", "review"}, {"ok", true}}});
  // The wake at 4 s is 66 s old, so a match would not be held back. None comes, because the offset
  // is capped at the end of the shorter text and the review line lies before it.
  scan(70s);
  EXPECT_EQ(stored_watch(w.id).wake_count, 1U);
  EXPECT_EQ(stored_watch(w.id).offset, design_session_window("p1", "ds-42")->text.size());
  write({Json{{"kind", "review"}, {"ok", true}}, Json{{"kind", "session-done"}}});
  scan(72s);
  WatchRecord s = stored_watch(w.id);
  EXPECT_EQ(s.state, "completed");
  // The new line begins with "session-done" and does not match "^review", so the end itself is the
  // trigger.
  EXPECT_EQ(s.last_trigger, "exit");
  EXPECT_EQ(s.last_detail, "done");
  auto messages = thread("general");
  ASSERT_EQ(messages.size(), 2U);
  EXPECT_TRUE(content(messages[1]).starts_with("[Cron watch] background job ds-42 finished (done)\n\n"));

  // A session that cannot be read at scan time completes the watch.
  write({Json{{"kind", "task"}}});
  const WatchRecord v = watch_add(WatchAddInput{.job_id = "ds-42", .pattern = "x", .scope_id = "p1"});
  {
    // While an account transition runs, the log cannot be read.
    auto transition = account_boundary::begin_transition();
    // The scan is given its instant directly; the fake clock stays where it was.
    std::thread t([&] { scan_watches(store_path(), at(80s)); });
    t.join();
  }
  s = stored_watch(v.id);
  EXPECT_EQ(s.state, "completed");
  EXPECT_EQ(s.last_detail, "unavailable (stream is gone)");
}

// ---- crash safety

TEST_F(WatchTest, ACrashDuringAnAddOrAScanSaveLeavesTheOldOrTheNewStore) {
  auto out = fire("fire-00000001");
  const WatchRecord seed = add("fire-00000001", {"x"});
  const std::string old_bytes = test::slurp(store_path());
  std::string added_id;
  test::CrashSweep add_sweep;
  add_sweep.setup = [&] { test::spit(store_path(), old_bytes); };
  add_sweep.operation = [&] { (void)add("fire-00000001", {"y"}); };
  add_sweep.check = [&](const test::CrashPoint& p) {
    auto s = load_store(store_path());
    ASSERT_TRUE(s) << p.step;
    ASSERT_GE(s->watches.size(), 1U);
    // The watch that was there before must come through unchanged, whichever store the crash left.
    EXPECT_EQ(s->watches[0], seed);
    // A crash can add the one new watch or none, and a completed run has added it.
    EXPECT_LE(s->watches.size(), 2U);
    if (p.completed) EXPECT_EQ(s->watches.size(), 2U);
  };
  EXPECT_GT(test::run_crash_sweep(add_sweep), 0U);

  // The output lives in memory and is appended once. Each round restores a store with offset 0, so
  // each scan meets the same line again.
  out->append("x\n");
  test::CrashSweep scan_sweep;
  scan_sweep.setup = [&] { test::spit(store_path(), old_bytes); };
  scan_sweep.operation = [&] { scan_watches(store_path(), at(2s)); };
  scan_sweep.check = [&](const test::CrashPoint& p) {
    auto s = load_store(store_path());
    ASSERT_TRUE(s) << p.step;
    ASSERT_EQ(s->watches.size(), 1U);
    const WatchRecord& w = s->watches[0];
    // The count tells the two stores apart: 0 must be the old watch in every field, and a scan
    // that ran to its end cannot leave it behind.
    if (w.wake_count == 0) {
      EXPECT_EQ(w, seed);
      EXPECT_FALSE(p.completed);
    } else {
      // "x\n" is 2 bytes long. Offset and wake are saved together, so a restart neither repeats
      // the wake nor loses it.
      EXPECT_EQ(w.offset, 2U);
      EXPECT_EQ(w.last_trigger, "match");
    }
  };
  EXPECT_GT(test::run_crash_sweep(scan_sweep), 0U);

  // A disk error at any step: a wake whose save failed is not posted; one that was saved stands
  // (its post may fail in turn, and is not retried).
  test::FaultSweep faults;
  faults.setup = [&] {
    test::spit(store_path(), old_bytes);
    // A message posted in an earlier round would otherwise look like a post without a saved wake.
    fs::remove_all(root() / "projects" / "p1" / "chats");
  };
  faults.operation = [&] { scan_watches(store_path(), at(2s)); };
  faults.check = [&](const test::FaultPoint& p, const std::optional<AppError>& failure) {
    EXPECT_FALSE(failure) << p.step;  // a scan never fails
    const WatchRecord w = stored_watch(seed.id);
    if (w.wake_count == 0) {
      EXPECT_EQ(w, seed) << p.step;
      // The thread's file must not exist, because a message without its record would be posted a
      // second time by the next scan.
      EXPECT_FALSE(fs::exists(root() / "projects" / "p1" / "chats" / "reports.json")) << p.step;
    } else {
      EXPECT_EQ(w.last_detail, "x") << p.step;
    }
  };
  EXPECT_GT(test::run_fault_sweep(faults), 0U);
}

}  // namespace
}  // namespace zorv::cron::watches_test
