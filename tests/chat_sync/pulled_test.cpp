// Pulled chat changes driven by scripted pages: the outcome and files of each edge case, the
// field merge in which a newer local edit survives, the page step's deferral and collection, and
// a pulled thread killed at every step of its commit.
#include "chat_sync/pulled.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "chat_store_fixture.hpp"
#include "chat_sync/deferred.hpp"
#include "chat_sync/thread_index.hpp"
#include "chat_sync/tombstones.hpp"
#include "chat_sync/transcripts.hpp"
#include "core/clock.hpp"
#include "core/time.hpp"
#include "store/account_boundary.hpp"
#include "support/crash_harness.hpp"
#include "support/sync_services.hpp"
#include "sync/field_stamps.hpp"

namespace zorv::chat_sync::test {
namespace {

// The payload is kept as text so that a change without a payload and one whose payload is the JSON
// value null remain two different cases.
struct PulledChange {
  std::string entity_type;
  std::string op;
  std::optional<std::string> payload;  // JSON text
  std::int64_t seq = 1;
};

// Turns the variant into a word, so a failed comparison prints something readable. What is neither
// applied nor ignored is named "deferred".
std::string outcome_name(const ChatApplyOutcome& o) {
  if (std::holds_alternative<ChatApplied>(o)) return "applied";
  if (std::holds_alternative<ChatIgnored>(o)) return "ignored";
  return "deferred";
}

// Members are public because the table's callbacks receive a PulledTest&. They are written inside
// a test class derived from it, and C++ does not let such a class reach protected members through
// a reference to its base.
class PulledTest : public ChatStoreTest {
 public:
  void SetUp() override {
    root_dir = root();
    clock_ = std::make_shared<FakeClock>(*timefmt::parse_rfc3339("2026-04-01T12:00:00+00:00"));
    previous_clock = set_clock(clock_);
    // Organisation o2 with its project p2 is there for changes that o1 pulls but does not own.
    // Contexts such as p-new are left out on purpose, so changes to them have to wait.
    write_registry({"o1", "o2"}, {{"p1", "o1"}, {"p2", "o2"}}, {{"c1", "o1"}}, {{"k1", "o1"}});
    folder = project_dir("p1");
    project_dir("p2");
  }
  void TearDown() override { set_clock(previous_clock); }

  // Pulled threads commit through the stamp-commit journal that sync's services replay.
  zorv::test::ScopedSyncServices sync_services;

  ChatApplyOutcome pull(const PulledChange& c, const std::string& org = "o1") {
    std::optional<Json> payload;
    if (c.payload) payload = Json::parse(*c.payload);
    // No payload is passed as a null pointer, while the text "null" is passed as a pointer to a
    // JSON null. Both must be ignored, and this line keeps them apart.
    return apply_change_at_seq(org, c.entity_type, c.op, payload ? &*payload : nullptr, c.seq);
  }
  static std::string thread_payload(const std::string& id, const std::string& context,
                                    const std::string& title, const std::string& extra = "") {
    // The arguments are pasted in without escaping, so they must not hold quotes or backslashes.
    // Anything in extra has to begin with a comma, as it lands just before the closing brace.
    return R"({"id":")" + id + R"(","project_id":")" + context + R"(","scope":"project","title":")" +
           title + R"(","created_at":"2026-01-01T00:00:00+00:00")" + extra + "}";
  }
  static std::string message_payload(const std::string& id, const std::string& thread,
                                     std::uint64_t revision = 0, const std::string& content = "hi",
                                     const std::string& context = "p1") {
    // The revision also names its id: revision 5 carries "r5". The fixed created_at of 3 March
    // lets the cases tell a timestamp taken from the payload from one that was already stored.
    return R"({"id":")" + id + R"(","project_id":")" + context + R"(","scope":"project","thread_id":")" +
           thread + R"(","role":"user","author_id":"u2","author_name":"Una","content":")" + content +
           R"(","created_at":"2026-03-03T03:03:03.000+00:00","revision":)" + std::to_string(revision) +
           R"(,"revision_id":"r)" + std::to_string(revision) + R"("})";
  }
  std::vector<std::string> row_ids() {
    ChatStoreLock lock;
    std::vector<std::string> ids;
    for (const auto& r : try_load_threads_at(folder)) ids.push_back(r.id);
    return ids;
  }
  // A missing index reads as empty text, so a check that searches it fails normally instead of
  // stopping on a read error.
  std::string index_text() {
    const fs::path p = threads_path(folder);
    return fs::exists(p) ? read_file(p) : std::string();
  }

  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<Clock> previous_clock;
  fs::path folder;
  fs::path root_dir;
};

TEST_F(PulledTest, EdgeCasesOfOnePulledChange) {
  struct Case {
    const char* name;
    std::function<void(PulledTest&)> arrange;
    PulledChange change;
    const char* want;
    std::function<void(PulledTest&, const ChatApplyOutcome&)> check;
  };
  // Asks that even the "chats" folder is absent: an ignored change must not create anything on its
  // way to being refused.
  auto no_files = [](PulledTest& t, const ChatApplyOutcome&) {
    EXPECT_FALSE(fs::exists(t.folder / "chats"));
  };
  const Case cases[] = {
      {"op patch", nullptr, {"chat_thread", "patch", thread_payload("t1", "p1", "T")}, "ignored", no_files},
      {"entity chat_post", nullptr, {"chat_post", "upsert", thread_payload("t1", "p1", "T")}, "ignored", no_files},
      {"upsert without payload", nullptr, {"chat_thread", "upsert", std::nullopt}, "ignored", no_files},
      {"null payload", nullptr, {"chat_message", "delete", "null"}, "ignored", no_files},
      {"thread without project_id", nullptr, {"chat_thread", "upsert", R"({"id":"t1","title":"x"})"}, "ignored", no_files},
      {"message with empty thread_id", nullptr, {"chat_message", "upsert", message_payload("m1", "")}, "ignored", no_files},
      {"thread id .threads", nullptr, {"chat_thread", "upsert", thread_payload(".threads", "p1", "T")}, "ignored", no_files},
      {"thread id a/b", nullptr, {"chat_thread", "upsert", thread_payload("a/b", "p1", "T")}, "ignored", no_files},
      {"message into thread .x", nullptr, {"chat_message", "upsert", message_payload("m1", ".x")}, "ignored", no_files},
      {"project not yet in the registry",
       nullptr, {"chat_thread", "upsert", thread_payload("t1", "p-new", "T"), 42}, "deferred",
       [](PulledTest&, const ChatApplyOutcome& o) {
         // std::get throws on any other outcome, so the fields are read from a real deferral. The
         // stored time comes from the stopped clock, and the attempt count starts at 0.
         const auto& d = std::get<DeferredChatChange>(o);
         EXPECT_EQ(d.org_id, "o1");
         EXPECT_EQ(d.context_id, "p-new");
         EXPECT_EQ(d.scope, "project");
         EXPECT_EQ(d.entity_id, "t1");
         EXPECT_EQ(d.thread_id, "t1");
         EXPECT_EQ(d.seq, 42);
         EXPECT_EQ(d.attempts, 0u);
         EXPECT_EQ(d.deferred_at, "2026-04-01T12:00:00+00:00");
         EXPECT_FALSE(fs::exists(deferred_dir("o1")));  // storing is the pull's step
       }},
      {"client not yet in the registry", nullptr,
       {"chat_message", "upsert", R"({"id":"m1","project_id":"client:c-new","scope":"client","thread_id":"general"})"},
       "deferred",
       [](PulledTest&, const ChatApplyOutcome& o) {
         // The scope comes through as "client" for a context written "client:c-new", so the
         // waiting change still says which kind of context it needs.
         EXPECT_EQ(std::get<DeferredChatChange>(o).scope, "client");
         EXPECT_EQ(std::get<DeferredChatChange>(o).thread_id, "general");
       }},
      {"client scope with context home", nullptr,
       {"chat_thread", "upsert", R"({"id":"t1","project_id":"home","scope":"client"})"}, "ignored", nullptr},
      {"project of another organisation", nullptr,
       {"chat_thread", "upsert", thread_payload("t1", "p2", "T")}, "ignored",
       [](PulledTest& t, const ChatApplyOutcome&) {
         // The payload names p2, so the check looks in p2's folder. A change pulled for o1 must
         // not write into a project of o2.
         EXPECT_FALSE(fs::exists(t.root_dir / "projects" / "p2" / "chats"));
       }},
      {"main without a local row", nullptr,
       {"chat_thread", "upsert", thread_payload("main", "p1", "Main")}, "ignored",
       [](PulledTest& t, const ChatApplyOutcome&) {
         // Neither the index nor the stamp store may appear. Stamps without a row would describe a
         // thread that does not exist here.
         EXPECT_FALSE(fs::exists(threads_path(t.folder)));
         EXPECT_FALSE(fs::exists(sync::field_stamps::store_path()));
       }},
      {"main with a local row",
       [](PulledTest& t) {
         // The row is put straight into the index, which is the one difference from the case
         // before. With it the pulled title is applied and stamps are filed under
         // "chat_thread:main".
         chat::ChatThread row;
         row.id = "main";
         row.project_id = "p1";
         row.scope = "project";
         row.title = "Old";
         ChatStoreLock lock;
         upsert_thread_at(t.folder, row);
       },
       {"chat_thread", "upsert", thread_payload("main", "p1", "Main")}, "applied",
       [](PulledTest& t, const ChatApplyOutcome& o) {
         EXPECT_EQ(std::get<ChatApplied>(o).thread_id, "main");
         EXPECT_NE(t.index_text().find("\"Main\""), std::string::npos);
         EXPECT_TRUE(sync::field_stamps::try_load_global().entities.contains("chat_thread:main"));
       }},
      {"tombstoned thread, newer payload",
       [](PulledTest& t) {
         ChatStoreLock lock;
         // The title stamp in this payload lies in 2099, later than anything local, and still
         // loses: a deleted thread is not revived by newer fields.
         add_thread_tombstone(t.folder, "t1");
       },
       {"chat_thread", "upsert", thread_payload("t1", "p1", "T", R"(,"_stamps":{"title":"2099-01-01T00:00:00+00:00"})")},
       "ignored", [](PulledTest& t, const ChatApplyOutcome&) { EXPECT_TRUE(t.row_ids() == std::vector<std::string>{}); }},
      {"revision 3 over a stored 5",
       [](PulledTest& t) { (void)t.pull({"chat_message", "upsert", message_payload("m1", "t1", 5, "five")}); },
       {"chat_message", "upsert", message_payload("m1", "t1", 3, "three")}, "ignored",
       [](PulledTest& t, const ChatApplyOutcome&) {
         EXPECT_EQ(load_raw(t.folder / "chats" / "t1.json")[0]["content"], "five");
       }},
      {"revision 6 over a stored 5 keeps the stored timestamp",
       [](PulledTest& t) {
         // The stored message dates from 1 January and the payload from 3 March. The higher
         // revision replaces the content, but the first timestamp stays, both in the file and in
         // the reported outcome.
         Messages stored = {t.msg("m1", "2026-01-01T00:00:00.000Z", "five")};
         stored[0]["revision"] = 5;
         save_raw(t.folder / "chats" / "t1.json", stored);
       },
       {"chat_message", "upsert", message_payload("m1", "t1", 6, "six")}, "applied",
       [](PulledTest& t, const ChatApplyOutcome& o) {
         const Messages list = load_raw(t.folder / "chats" / "t1.json");
         ASSERT_EQ(list.size(), 1u);
         EXPECT_EQ(list[0]["content"], "six");
         EXPECT_EQ(list[0]["revision"], 6);
         EXPECT_EQ(list[0]["timestamp"], "2026-01-01T00:00:00.000Z");
         EXPECT_EQ(std::get<ChatApplied>(o).message_timestamp, "2026-01-01T00:00:00.000Z");
         EXPECT_EQ(t.row_ids(), std::vector<std::string>{"t1"});
       }},
      {"message into a thread without a row creates the row", nullptr,
       {"chat_message", "upsert", message_payload("m1", "fresh")}, "applied",
       [](PulledTest& t, const ChatApplyOutcome& o) {
         // The message alone is enough to make the thread appear in the index; no thread change
         // has to arrive before it.
         EXPECT_EQ(t.row_ids(), std::vector<std::string>{"fresh"});
         const auto& a = std::get<ChatApplied>(o);
         EXPECT_EQ(a.context_id, "p1");
         EXPECT_EQ(a.entity_type, "chat_message");
         // Nothing was stored before, so here the payload's created_at becomes the message's
         // timestamp.
         EXPECT_EQ(a.message_timestamp, "2026-03-03T03:03:03.000+00:00");
       }},
      {"default lands in general", nullptr,
       {"chat_message", "upsert", message_payload("m1", "default")}, "applied",
       [](PulledTest& t, const ChatApplyOutcome& o) {
         EXPECT_EQ(std::get<ChatApplied>(o).thread_id, "general");
         EXPECT_EQ(load_raw(t.folder / "chats" / "general.json").size(), 1u);
       }},
      {"delete of an unseen message files the tombstone", nullptr,
       {"chat_message", "delete", message_payload("never", "t1")}, "applied",
       [](PulledTest& t, const ChatApplyOutcome& o) {
         // The message was never here, so there is no timestamp to report. The tombstone is filed
         // all the same, and the repeated delete finds it and changes nothing.
         EXPECT_FALSE(std::get<ChatApplied>(o).message_timestamp.has_value());
         {
           ChatStoreLock lock;
           EXPECT_TRUE(load_tombstones(t.folder, "t1").contains("never"));
         }
         EXPECT_EQ(outcome_name(t.pull({"chat_message", "delete", message_payload("never", "t1")})),
                   "ignored");
       }},
      {"delete of an unseen thread", nullptr,
       {"chat_thread", "delete", thread_payload("gone", "p1", "x")}, "applied",
       [](PulledTest& t, const ChatApplyOutcome&) {
         EXPECT_EQ(outcome_name(t.pull({"chat_thread", "delete", thread_payload("gone", "p1", "x")})),
                   "ignored");
         // An upsert arriving after the delete must not restore the thread, even though this
         // device never held it.
         EXPECT_EQ(outcome_name(t.pull({"chat_thread", "upsert", thread_payload("gone", "p1", "back")})),
                   "ignored");
       }},
      {"home of the pulling organisation", nullptr,
       {"chat_message", "upsert", message_payload("h1", "general", 0, "hi", "home")}, "applied",
       [](PulledTest& t, const ChatApplyOutcome&) {
         // The context "home" is kept per organisation, so the message lands under "home/o1",
         // named after the organisation that pulled it.
         EXPECT_EQ(load_raw(t.root_dir / "home" / "o1" / "chats" / "general.json").size(), 1u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture, and several use thread t1 or "general". Without this clearing,
    // the rows, transcripts and home folders of one case would change the outcome of the next.
    fs::remove_all(folder / "chats");
    fs::remove_all(root() / "activity");
    fs::remove_all(root() / "home");
    // Runs after the clearing and before the pull, so whatever it stores is the state that the
    // change meets.
    if (c.arrange) c.arrange(*this);
    const ChatApplyOutcome outcome = pull(c.change);
    EXPECT_EQ(outcome_name(outcome), c.want);
    if (c.check) c.check(*this, outcome);
  }
}

TEST_F(PulledTest, ALocalEditNewerThanThePulledStampSurvives) {
  // This payload has no stamps of its own, and the clock stands at 12:00 when it is applied.
  ASSERT_EQ(outcome_name(pull({"chat_thread", "upsert", thread_payload("t1", "p1", "Theirs")})),
            "applied");
  // A local rename stamps the title on this device (as the outgoing flush does).
  clock_->advance(std::chrono::hours(1));
  {
    ChatStoreLock lock;
    ThreadRows rows = try_load_threads_at(folder);
    rows[0].title = "Mine";
    // The row is saved and then stamped under one lock. The stamp is taken at 13:00, after the
    // clock moved an hour, and marks the title as a local edit.
    save_threads_at(folder, rows);
    Json outgoing = chat::thread_value(rows[0]);
    sync::field_stamps::try_stamp_outgoing_global("chat_thread", "t1", outgoing);
  }
  // Another device renamed earlier than that, and archived it with a later stamp.
  const std::string pulled = thread_payload(
      "t1", "p1", "Older", R"(,"archived":true,"_stamps":{"title":"2026-04-01T12:30:00+00:00",)"
                           R"("archived":"2026-04-01T14:00:00+00:00"})");
  // Fields are decided one by one. The pulled title of 12:30 is older than the local 13:00 and
  // loses, while archived, stamped 14:00, is taken. The change as a whole still counts as applied.
  const ChatApplyOutcome o = pull({"chat_thread", "upsert", pulled});
  EXPECT_EQ(outcome_name(o), "applied");
  ThreadRows rows;
  {
    ChatStoreLock lock;
    rows = try_load_threads_at(folder);
  }
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].title, "Mine");
  EXPECT_TRUE(rows[0].archived);
  const auto stamps = sync::field_stamps::try_load_global().entities.at("chat_thread:t1");
  // The title's stamp must remain the local one. Had the pull overwritten it, the stamps would no
  // longer describe the title kept in the row.
  EXPECT_TRUE(stamps.at("title").local);
  EXPECT_EQ(stamps.at("archived").at, "2026-04-01T14:00:00+00:00");
}

TEST_F(PulledTest, PageStepStoresDeferralsAndCollectsAppliedOncePerThread) {
  const std::uint64_t g = account_boundary::generation();
  sync::Applied applied;
  // The page mixes two messages for t1, a thread of a project not yet known, and a message for p2,
  // which belongs to o2. They should be applied, deferred and ignored in that order.
  const std::vector<PulledChange> page = {
      {"chat_message", "upsert", message_payload("m1", "t1", 0, "a"), 1},
      {"chat_message", "upsert", R"({"id":"m2","project_id":"p1","scope":"project","thread_id":"t1","role":"user","content":"b","created_at":"2026-03-04T00:00:00.000+00:00"})", 2},
      {"chat_thread", "upsert", thread_payload("t9", "p-later", "Later"), 3},
      {"chat_message", "upsert", message_payload("m3", "t1", 0, "c", "p2"), 4},
  };
  for (const auto& c : page) {
    const Json payload = Json::parse(*c.payload);
    apply_pulled_chat_change(g, "o1", c.entity_type, c.op, &payload, c.seq, applied);
  }
  // Two messages in t1 give one entry, and it carries the later of their times: 4 March from m2
  // and not 3 March from m1.
  ASSERT_EQ(applied.chat_entries.size(), 1u);
  EXPECT_EQ(applied.chat_entries[0].thread_id, "t1");
  EXPECT_EQ(applied.chat_entries[0].message_timestamp, "2026-03-04T00:00:00.000+00:00");
  const auto deferred = load_deferred(deferred_dir("o1"));
  // Only t9 is waiting. The message for p2 is ignored and must not be stored for a later attempt.
  ASSERT_EQ(deferred.size(), 1u);
  EXPECT_EQ(deferred[0].second.entity_id, "t9");

  // A stale generation is the pull's error before anything is applied.
  const Json payload = Json::parse(message_payload("m4", "t1"));
  EXPECT_THROW(apply_pulled_chat_change(g + 1, "o1", "chat_message", "upsert", &payload, 5, applied),
               AppError);
  // The transcript still holds m1 and m2. The generation has to be compared first, or m4 would
  // have been written before the error.
  EXPECT_EQ(load_raw(folder / "chats" / "t1.json").size(), 2u);

  // The project arrives with a registry page; its deferred thread is applied.
  write_registry({"o1", "o2"}, {{"p1", "o1"}, {"p2", "o2"}, {"p-later", "o1"}});
  project_dir("p-later");
  // The registry already knows p-later by now, yet a page with nothing but chat messages leaves
  // the deferral alone. The replay starts when the page's types include "project".
  replay_deferred_after_registry_page("o1", g, {"chat_message"});
  EXPECT_EQ(load_deferred(deferred_dir("o1")).size(), 1u);
  replay_deferred_after_registry_page("o1", g, {"project"});
  EXPECT_TRUE(load_deferred(deferred_dir("o1")).empty());
  // The index file shows that the thread was really applied: an empty deferral folder alone could
  // also mean that the change was dropped.
  EXPECT_TRUE(fs::exists(root() / "projects" / "p-later" / "chats" / ".threads.json"));
}

TEST_F(PulledTest, ThreadCommitKilledAtEveryStepLeavesIndexAndStampsTogether) {
  zorv::test::CrashSweep sweep;
  sweep.stride = 3;
  // Each round starts from a thread titled "Old" whose stamp is the stopped clock's 12:00 on 1
  // April. Without the reset, a title of "New" could be left over from an earlier round.
  sweep.setup = [&] {
    fs::remove_all(folder / "chats");
    fs::remove_all(root() / "activity");
    ASSERT_EQ(outcome_name(pull({"chat_thread", "upsert", thread_payload("t1", "p1", "Old")})),
              "applied");
  };
  // The title's stamp of 1 May is later than the one from the setup, so a run without interruption
  // has to end with "New".
  sweep.operation = [&] {
    (void)pull({"chat_thread", "upsert",
                thread_payload("t1", "p1", "New", R"(,"_stamps":{"title":"2026-05-01T00:00:00+00:00"})")});
  };
  sweep.check = [&](const zorv::test::CrashPoint& at) {
    ThreadRows rows;
    {
      ChatStoreLock lock;
      rows = try_load_threads_at(folder);
    }
    ASSERT_EQ(rows.size(), 1u);
    const auto stamps = sync::field_stamps::try_load_global().entities.at("chat_thread:t1");
    const bool is_new = rows[0].title == "New";
    // The title decides which stamp is right: "New" goes with 1 May and "Old" with 1 April. A
    // mixed pair would make later merges compare against a time that does not belong to the title.
    EXPECT_EQ(stamps.at("title").at,
              is_new ? "2026-05-01T00:00:00+00:00" : "2026-04-01T12:00:00+00:00")
        << "step " << at.step;
    // Without this, a pull that never changed anything would pass, since "Old" with its old stamp
    // is also a matching pair.
    if (at.completed) {
      EXPECT_TRUE(is_new);
    }
  };
  // As in the posting sweep, the bound fails a run that covered next to nothing.
  EXPECT_GT(zorv::test::run_crash_sweep(sweep), 3u);
}

}  // namespace
}  // namespace zorv::chat_sync::test
