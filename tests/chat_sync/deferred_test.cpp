// The deferred queue of pulled chat changes on the test clock: the record file and its
// replacement, the age and size bounds with their notice, replays in seq order with the stall
// at the 50th attempt, unreadable and foreign files, and a deferral with eviction killed at every
// step.
#include "chat_sync/deferred.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "chat_store_fixture.hpp"
#include "chat_sync/pulled.hpp"
#include "chat_sync/thread_index.hpp"
#include "core/clock.hpp"
#include "core/time.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "support/crash_harness.hpp"
#include "sync/config.hpp"
#include "sync/inbox.hpp"

namespace zorv::chat_sync::test {
namespace {

// One notice as the window's listener saw it, with the payload already parsed so that tests can
// compare single fields.
struct CapturedEvent {
  std::string name;
  Json payload;
};

// Runs the deferred queue on a clock fixed at 2026-06-01 and with a live window listening for
// notices. Tests lay down record files with put or go through defer_pulled_change, then judge the
// outcome from three sides: the files left, the notices in events, and the organisation's activity
// log.
class DeferredTest : public ChatStoreTest {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<FakeClock>(*timefmt::parse_rfc3339("2026-06-01T00:00:00+00:00"));
    previous_clock = set_clock(clock_);
    // The notices reach the windows through the sync engine's handle.
    sync::reset_app_for_testing();
    window_ = app_.create_window(shell::WindowConfig{});
    window_->listen(std::string(sync::kInboxEvent), [this](std::string_view, std::string_view payload) {
      std::lock_guard lock(mu);
      events.push_back({std::string(sync::kInboxEvent), Json::parse(payload)});
    });
    sync::spawn(app_.handle());
    // Each organisation owns one registered project. The contexts "p-missing" and "px" used below
    // are in neither, so records for them have nowhere to go and must wait.
    write_registry({"o1", "o2"}, {{"p1", "o1"}, {"p2", "o2"}});
    project_dir("p1");
    project_dir("p2");
  }
  // The engine's handle comes from app_, which is destroyed after TearDown, so it is dropped here
  // first. The clock from before the test goes back last.
  void TearDown() override {
    sync::reset_app_for_testing();
    set_clock(previous_clock);
  }

  // The id also serves as entity id, thread id and title, so a test can recognise a record by one
  // string. The context need not exist in the registry, which is how a test gets a record that
  // cannot be applied.
  static DeferredChatChange thread_record(const std::string& id, const std::string& context,
                                          std::int64_t seq, const std::string& org = "o1") {
    Json payload = {{"id", id}, {"project_id", context}, {"scope", "project"}, {"title", id}};
    return deferred_record(org, context, Scope::Project, "chat_thread", id, id, "upsert",
                           std::move(payload), seq);
  }
  // Writes the record's file as a deferral would, without the bounds.
  static fs::path put(const DeferredChatChange& r) {
    // Folder and name come from the store's own functions, so a later deferral of the same entity
    // hits this very file. Fields such as attempts and deferred_at are written as they stand,
    // which lets a test start at 49 attempts or with an old date.
    const fs::path path = deferred_dir(r.org_id) / deferred_file_name(r);
    fs::create_directories(path.parent_path());
    EXPECT_TRUE(fsutil::write_atomic(path, json::to_pretty(r)).has_value());
    return path;
  }
  std::vector<std::string> files(const std::string& org) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(deferred_dir(org))) {
      out.push_back(e.path().filename().string());
    }
    // Directory iteration has no fixed order, so the names are sorted to make lists comparable.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Checks the fixed fields of each notice on the way to its text. Comparing created_at with the
  // present time works because the test clock does not move by itself.
  std::vector<std::string> summaries() {
    std::vector<std::string> out;
    for (const auto& e : events) {
      EXPECT_EQ(e.name, "inbox-event");
      EXPECT_EQ(e.payload["kind"], "supersede");
      EXPECT_EQ(e.payload["workspace_id"], e.payload["org_id"]);
      EXPECT_TRUE(e.payload["project_id"].is_null());
      EXPECT_TRUE(e.payload["ref_id"].is_null());
      EXPECT_EQ(e.payload["actor"], "");
      EXPECT_EQ(e.payload["created_at"], timefmt::now_rfc3339());
      out.push_back(e.payload["summary"].get<std::string>());
    }
    return out;
  }
  std::vector<std::string> activity_kinds(const std::string& org) {
    std::vector<std::string> out;
    const fs::path log = root() / "activity" / (org + ".jsonl");
    // No log file means that nothing was recorded, so the answer is an empty list and not a
    // failure.
    if (!fs::exists(log)) return out;
    std::istringstream lines(read_file(log));
    for (std::string line; std::getline(lines, line);) {
      const Json e = Json::parse(line);
      EXPECT_EQ(e["target_type"], "chat");
      out.push_back(e["kind"].get<std::string>());
    }
    return out;
  }

  std::mutex mu;
  std::vector<CapturedEvent> events;
  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<Clock> previous_clock;
  // Members are destroyed in reverse order: the window goes first, then the application, then the
  // runtime it was built on. Keep this order when adding members.
  runtime::Runtime rt_{runtime::RuntimeOptions{1}};
  shell::Application app_{rt_};
  std::shared_ptr<shell::Window> window_;
};

// The count is part of the text, so a match also proves that the notice spoke of exactly one
// record. Age, size and unreadable files share this wording.
const char* kEvictedOne =
    "1 chat change(s) could not be delivered \u2014 the workspace or project they belong to is "
    "missing";

TEST_F(DeferredTest, ALaterChangeOfTheSameEntityReplacesItsFile) {
  // The stored upsert has seq 4 and 7 attempts, the delete seq 9 and none. One file remains, so
  // the operation is no part of the file name, and the count starts again at 0 with the newer
  // change.
  DeferredChatChange upsert = thread_record("t1", "p-missing", 4);
  upsert.attempts = 7;
  put(upsert);
  DeferredChatChange del = thread_record("t1", "p-missing", 9);
  del.op = "delete";
  defer_pulled_change(del);
  const auto loaded = load_deferred(deferred_dir("o1"));
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].second.op, "delete");
  EXPECT_EQ(loaded[0].second.attempts, 0u);
  // A stem of 64 characters plus the five of ".json".
  EXPECT_EQ(loaded[0].first.filename().string().size(), 64u + 5u);
  EXPECT_TRUE(events.empty());
  // The file: pretty, keys in declaration order.
  const std::string text = read_file(loaded[0].first);
  // Alphabetical output would put context_id before org_id and attempts before deferred_at, so
  // these two comparisons fail if the declaration order is lost.
  EXPECT_LT(text.find("\"org_id\""), text.find("\"context_id\""));
  EXPECT_LT(text.find("\"deferred_at\""), text.find("\"attempts\""));
  EXPECT_NE(text.find("\n  \"seq\": 9"), std::string::npos);
}

TEST_F(DeferredTest, SizeBoundKeepsFiveHundredAndNoticesOnce) {
  // These records get seq 11 to 509. The one added next has seq 5 and is therefore the lowest, so
  // it is the one to go when seq 600 arrives, although it was deferred after the other 499.
  for (int seq = 1; seq <= 499; ++seq) put(thread_record("t" + std::to_string(seq), "px", seq + 10));
  defer_pulled_change(thread_record("new", "px", 5));  // the 500th: nothing goes
  EXPECT_EQ(files("o1").size(), 500u);
  EXPECT_TRUE(events.empty());
  defer_pulled_change(thread_record("newer", "px", 600));  // the 501st: the lowest seq goes
  EXPECT_EQ(files("o1").size(), 500u);
  EXPECT_FALSE(fs::exists(deferred_dir("o1") / deferred_file_name(thread_record("new", "px", 5))));
  EXPECT_EQ(summaries(), std::vector<std::string>{kEvictedOne});
  EXPECT_EQ(activity_kinds("o1"), std::vector<std::string>{"sync.chat_deferred_evicted"});
}

TEST_F(DeferredTest, AgeBoundAtTheExactCutoff) {
  DeferredChatChange exact = thread_record("exact", "px", 1);
  // May has 31 days, so 30 days before 1 June is 2 May. A record exactly on the cutoff stays, and
  // one a millisecond older goes.
  exact.deferred_at = "2026-05-02T00:00:00+00:00";  // now minus 30 days
  DeferredChatChange older = thread_record("older", "px", 2);
  older.deferred_at = "2026-05-01T23:59:59.999+00:00";
  DeferredChatChange word = thread_record("word", "px", 3);
  // A date that cannot be parsed does not count as old, so the record is kept.
  word.deferred_at = "yesterday";
  put(exact);
  put(older);
  put(word);
  defer_pulled_change(thread_record("fresh", "px", 4));
  std::vector<std::string> kept;
  for (const auto& [path, r] : load_deferred(deferred_dir("o1"))) kept.push_back(r.entity_id);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"exact", "fresh", "word"}));
  EXPECT_EQ(summaries(), std::vector<std::string>{kEvictedOne});
}

TEST_F(DeferredTest, ReplayInSeqOrderAppliesIgnoresAndCounts) {
  const std::uint64_t g = account_boundary::generation();
  EXPECT_EQ(replay_deferred_for_org("o1", g), 0u);
  EXPECT_FALSE(fs::exists(root() / "activity" / "chat-deferred"));  // no folder made

  put(thread_record("ta", "p1", 7));
  put(thread_record("tb", "p1", 3));
  put(thread_record("tc", "p1", 5));
  put(thread_record("tother", "p2", 1));  // belongs to o2 now: dropped, not counted
  put(thread_record("twait", "p-missing", 2));
  write_file(deferred_dir("o1") / "note.txt", "x");
  write_file(deferred_dir("o1") / "half.json.tmp", "{");
  // The three are ta, tb and tc. The record for p2 is removed without being counted, and twait
  // stays behind with one attempt more.
  EXPECT_EQ(reconcile_deferred_at(g), 3u);
  std::vector<std::string> order;
  for (const auto& row : list_threads("p1")) order.push_back(row.id);
  // The rows stand in seq order 3, 5, 7, although ta was written first. No record mentions
  // "general", yet the list ends with it.
  EXPECT_EQ(order, (std::vector<std::string>{"tb", "tc", "ta", "general"}));
  const auto left = load_deferred(deferred_dir("o1"));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].second.entity_id, "twait");
  EXPECT_EQ(left[0].second.attempts, 1u);
  EXPECT_TRUE(fs::exists(deferred_dir("o1") / "note.txt"));
  EXPECT_TRUE(fs::exists(deferred_dir("o1") / "half.json.tmp"));

  // A generation other than the current one is refused before a record is touched, so twait still
  // shows 1 attempt.
  EXPECT_THROW((void)reconcile_deferred_at(g + 1), AppError);
  EXPECT_EQ(load_deferred(deferred_dir("o1"))[0].second.attempts, 1u);
}

TEST_F(DeferredTest, TheFiftiethAttemptStallsOnce) {
  DeferredChatChange r = thread_record("t1", "p-missing", 1);
  // One failed replay takes this from 49 to 50, the count at which the stall notice is sent.
  r.attempts = 49;
  const fs::path path = put(r);
  const std::uint64_t g = account_boundary::generation();
  EXPECT_EQ(replay_deferred_for_org("o1", g), 0u);
  EXPECT_EQ(load_deferred(deferred_dir("o1"))[0].second.attempts, 50u);
  EXPECT_EQ(summaries(), std::vector<std::string>{
                             "1 chat change(s) are still waiting for a workspace or project that "
                             "has not arrived"});
  EXPECT_EQ(activity_kinds("o1"), std::vector<std::string>{"sync.chat_deferred_stalled"});
  const std::string before = read_file(path);
  write_registry({"o1"}, {{"p-missing", "o1"}});
  project_dir("p-missing");
  EXPECT_EQ(replay_deferred_for_org("o1", g), 0u);  // skipped, even now that it would apply
  // Identical bytes show that the count did not move on to 51, and the single event below shows
  // that the notice is not repeated.
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(DeferredTest, UnreadableRecordsAreQuarantinedNoticedAndRemoved) {
  put(thread_record("ok", "px", 1));
  // Three kinds of damage: JSON cut short, a missing seq, which makes the record unreadable, and a
  // missing attempts, which is read as 0.
  write_file(deferred_dir("o1") / "broken.json", "{\"org_id\":\"o1\",");
  Json no_seq = json::to_value(thread_record("noseq", "px", 2));
  no_seq.erase("seq");
  write_file(deferred_dir("o1") / "noseq.json", no_seq.dump());
  Json no_attempts = json::to_value(thread_record("noattempts", "px", 3));
  no_attempts.erase("attempts");
  write_file(deferred_dir("o1") / "noattempts.json", no_attempts.dump());

  std::vector<std::string> read;
  for (const auto& [path, r] : load_deferred(deferred_dir("o1"))) {
    read.push_back(r.entity_id + ":" + std::to_string(r.attempts));
  }
  std::sort(read.begin(), read.end());
  EXPECT_EQ(read, (std::vector<std::string>{"noattempts:0", "ok:0"}));
  EXPECT_FALSE(fs::exists(deferred_dir("o1") / "broken.json"));
  EXPECT_FALSE(fs::exists(deferred_dir("o1") / "noseq.json"));
  // Two unreadable files give two notices of one change each, not one notice counting two.
  EXPECT_EQ(summaries(), (std::vector<std::string>{kEvictedOne, kEvictedOne}));
  // The only copy of each pulled change is kept in the quarantine with its error.
  const fs::path quarantined = root() / ".quarantine" / "activity" / "chat-deferred" / "o1";
  std::size_t copies = 0, reasons = 0;
  for (const auto& e : fs::directory_iterator(quarantined)) {
    const std::string name = e.path().filename().string();
    // This test has to come first, because the reason file's name begins with the name of its copy
    // and would otherwise be counted as a copy.
    if (name.ends_with(".error.txt")) {
      ++reasons;
    } else if (name.starts_with("broken.json.")) {
      ++copies;
      EXPECT_EQ(read_file(e.path()), "{\"org_id\":\"o1\",");
    } else if (name.starts_with("noseq.json.")) {
      ++copies;
    }
  }
  EXPECT_EQ(copies, 2u);
  EXPECT_EQ(reasons, 2u);
}

TEST_F(DeferredTest, DeferralWithEvictionKilledAtEveryStep) {
  DeferredChatChange old_one = thread_record("old", "px", 1);
  // Five months old and so past the age bound, which makes the one deferral both write a file and
  // remove another.
  old_one.deferred_at = "2026-01-01T00:00:00+00:00";
  const DeferredChatChange kept = thread_record("kept", "px", 2);
  const DeferredChatChange incoming = thread_record("incoming", "px", 3);
  zorv::test::CrashSweep sweep;
  sweep.setup = [&] {
    fs::remove_all(root() / "activity");
    put(old_one);
    put(kept);
  };
  sweep.operation = [&] { defer_pulled_change(incoming); };
  sweep.check = [&](const zorv::test::CrashPoint& at) {
    const fs::path dir = deferred_dir("o1");
    bool has_incoming = false;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      // A kill in the middle of a write may leave a temporary file. Whatever else is in the folder
      // must parse as a whole record.
      if (fsutil::is_atomic_write_temp(name)) continue;
      auto r = json::from_text<DeferredChatChange>(read_file(e.path()));
      ASSERT_TRUE(r.has_value()) << name << " at step " << at.step;
      if (r->entity_id == "incoming") {
        has_incoming = true;
        EXPECT_EQ(*r, incoming);
      }
    }
    EXPECT_TRUE(fs::exists(dir / deferred_file_name(kept)));
    // At a killed step the old record may be there or not, and the incoming one may be missing.
    // Both are settled once the operation has run to its end, while "kept" must survive at each
    // step.
    if (at.completed) {
      EXPECT_TRUE(has_incoming);
      EXPECT_FALSE(fs::exists(dir / deferred_file_name(old_one)));
    }
  };
  // A sweep that met hardly a step would pass its checks without proving much, so a minimum is
  // required.
  EXPECT_GT(zorv::test::run_crash_sweep(sweep), 3u);
}

}  // namespace
}  // namespace zorv::chat_sync::test
