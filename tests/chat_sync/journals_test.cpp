// Pending chat journals: their readers and files, every outcome of a flush, the payloads and
// summaries they send, and the reconcile passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>

#include "chat_store_fixture.hpp"
#include "chat_sync/journals.hpp"
#include "chat_sync/outbox.hpp"
#include "chat_sync/thread_index.hpp"
#include "chat_sync/tombstones.hpp"
#include "chat_sync/transcripts.hpp"
#include "core/error.hpp"
#include "store/account_boundary.hpp"
#include "support/log_capture.hpp"

namespace zorv::chat_sync::test {
namespace {

// An outbox that records what it takes and answers as told.
class ScriptedOutbox final : public ChatSyncOutbox {
 public:
  // Take accepts a change, Refuse answers false without an error, and Fail throws.
  enum Mode { Take, Refuse, Fail };
  bool try_enqueue(const OutboxChange& change) override {
    // Counted before anything is decided, so refused and failed calls have numbers too. The
    // numbers start at 1, which leaves 0 in fail_on_call to mean that no call is singled out.
    ++calls;
    if (fail_on_call && calls == fail_on_call) throw AppError::io(IoKind::Other, "outbox down");
    if (mode == Refuse) return false;
    if (mode == Fail) throw AppError::io(IoKind::Other, "outbox down");
    taken.push_back(change);
    return true;
  }
  Mode mode = Take;
  int calls = 0;
  int fail_on_call = 0;
  std::vector<OutboxChange> taken;
};

// Puts a scripted outbox in place of the real neighbour, so a test decides whether a flush is
// accepted, refused or fails, and can read back what was sent. Journals are either written through
// the store's writers or laid down as files by hand.
class JournalsTest : public ChatStoreTest {
 protected:
  void SetUp() override {
    outbox = std::make_shared<ScriptedOutbox>();
    previous = set_neighbours({outbox});
    // p1 has an owner, "loose" has none, and o2 exists so that a journal can name a real but wrong
    // owner.
    write_registry({"o1", "o2"}, {{"p1", "o1"}, {"loose", std::nullopt}});
    folder = project_dir("p1");
    project_dir("loose");
  }
  void TearDown() override { set_neighbours(previous); }

  static std::vector<fs::path> journal_files(const fs::path& dir) {
    std::vector<fs::path> out;
    // A folder that does not exist is read as one without journals.
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
    return out;
  }


 public:
  // Puts a row straight into the thread index, taking the store lock itself, so call it before
  // taking the lock in a test. It is public because the flush cases reach it through a
  // JournalsTest reference, which C++ does not allow for protected members from a test's derived
  // class.
  chat::ChatThread add_row(const std::string& id, const std::string& title) {
    chat::ChatThread row;
    row.id = id;
    row.project_id = "p1";
    row.scope = "project";
    row.title = title;
    row.created_at = "2026-01-01T00:00:00+00:00";
    ChatStoreLock lock;
    EXPECT_TRUE(upsert_thread_at(folder, row));
    return row;
  }

  std::shared_ptr<ScriptedOutbox> outbox;
  ChatSyncNeighbours previous;
  fs::path folder;
};

TEST_F(JournalsTest, WritersNameFilesByUuidAndSkipContextsWithoutOrganisation) {
  auto j = journal_upsert_expected("p1", "chat_thread", "t1", "t1", "", std::nullopt);
  ASSERT_TRUE(j);
  // The pattern is a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or
  // b.
  EXPECT_TRUE(std::regex_match(j->path.filename().string(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                          "[0-9a-f]{12}\\.json")));
  EXPECT_EQ(j->record.org_id, "o1");
  const Json written = read_json(j->path);
  // A missing hash is written as an explicit null, not left out.
  EXPECT_TRUE(written["expected_payload_hash"].is_null());
  EXPECT_NE(read_file(j->path).find("\n  \"context_id\""), std::string::npos);  // pretty

  // A context without an organisation and a blank organisation both give no journal and no error,
  // while an organisation that would leave its folder throws. An empty list of deletes gives no
  // journal either, so the one file counted at the end is the first.
  EXPECT_FALSE(journal_upsert_expected("loose", "chat_thread", "t1", "t1", "", std::nullopt));
  EXPECT_FALSE(journal_upsert_for_org("p1", std::string("  "), "chat_thread", "t", "t", "", {}));
  EXPECT_THROW(journal_upsert_for_org("p1", std::string("../x"), "chat_thread", "t", "t", "", {}),
               AppError);
  EXPECT_FALSE(journal_delete_transaction("p1", {}));
  EXPECT_FALSE(journal_delete_transaction("loose", {pending_message_delete("t", "m")}));
  EXPECT_EQ(journal_files(pending_upsert_dir()).size(), 1u);
}

TEST_F(JournalsTest, ReadersAndPassOverTheFolder) {
  add_row("t1", "First");
  fs::create_directories(pending_upsert_dir());
  // No summary and no hash: valid, the summary is built.
  write_file(pending_upsert_dir() / "a.json",
             R"({"context_id":"p1","org_id":"o1","entity_type":"chat_thread","entity_id":"t1",
                 "thread_id":"t1","extra":1})");
  // No thread_id: unreadable, reported at each pass, kept.
  write_file(pending_upsert_dir() / "b.json",
             R"({"context_id":"p1","org_id":"o1","entity_type":"chat_thread","entity_id":"t1"})");
  // Not a .json file, so the passes neither read it nor remove it.
  write_file(pending_upsert_dir() / "c.json.tmp", "junk");
  const std::uint64_t g = account_boundary::generation();
  // The first pass sends a.json and still throws because of b.json. The second finds just b.json
  // and throws again, so the outbox ends up with one change, not two.
  for (int pass = 0; pass < 2; ++pass) {
    try {
      (void)reconcile_pending_upserts_at(g);
      ADD_FAILURE() << "the unreadable journal must fail the pass";
    } catch (const AppError& e) {
      EXPECT_NE(std::string(e.what()).find("is present but could not be read"), std::string::npos)
          << e.what();
    }
  }
  ASSERT_EQ(outbox->taken.size(), 1u);
  EXPECT_EQ(outbox->taken[0].summary, "Chat thread First");
  EXPECT_FALSE(fs::exists(pending_upsert_dir() / "a.json"));
  EXPECT_TRUE(fs::exists(pending_upsert_dir() / "b.json"));
  EXPECT_TRUE(fs::exists(pending_upsert_dir() / "c.json.tmp"));
}

TEST_F(JournalsTest, MovedGenerationRefusesThePassBeforeReading) {
  auto j = journal_upsert_expected("p1", "chat_thread", "t1", "t1", "", std::nullopt);
  ASSERT_TRUE(j);
  // A pass accepts just the current generation, so one more is enough to be refused. The journal
  // stays and the outbox is not called at all.
  const std::uint64_t stale = account_boundary::generation() + 1;
  EXPECT_THROW((void)reconcile_pending_upserts_at(stale), AppError);
  EXPECT_THROW((void)reconcile_pending_deletes_at(stale), AppError);
  EXPECT_TRUE(fs::exists(j->path));
  EXPECT_EQ(outbox->calls, 0);
}

TEST_F(JournalsTest, UpsertFlushOutcomes) {
  // One journal and the state it meets. Finished and sent are separate because a flush can be done
  // with a journal that has nothing left to send: the file goes, but the outbox gets nothing.
  struct Case {
    const char* what;
    // Prepares the store and returns the journal to flush. It runs after the folders are cleared,
    // so it must create every row or message it relies on.
    std::function<PendingChatUpsert(JournalsTest&)> arrange;
    ScriptedOutbox::Mode mode;
    bool finished;      // the flush answers true
    bool sent;          // the outbox holds it
    const char* error;  // the failure text, or empty
  };
  const auto thread_journal = [](std::string ctx, std::string org, std::string id) {
    return PendingChatUpsert{ctx, org, "chat_thread", id, id, "", std::nullopt};
  };
  // Three groups of outcomes: sent; dropped because the source is gone, deleted or changed; and
  // kept because the outbox did not take it, the owner differs or the type is unknown.
  std::vector<Case> cases = {
      {"sent", [&](JournalsTest& t) { t.add_row("t1", "A"); return thread_journal("p1", "o1", "t1"); },
       ScriptedOutbox::Take, true, true, ""},
      {"no row", [&](JournalsTest&) { return thread_journal("p1", "o1", "gone"); },
       ScriptedOutbox::Take, true, false, ""},
      {"thread tombstone", [&](JournalsTest& t) {
         t.add_row("t1", "A");
         ChatStoreLock lock;
         add_thread_tombstone(t.folder, "t1");
         return thread_journal("p1", "o1", "t1");
       }, ScriptedOutbox::Take, true, false, ""},
      {"message tombstone", [&](JournalsTest& t) {
         // The message is saved first, so it is the tombstone that ends this journal and not a
         // missing message.
         save_thread("p1", "t1", {msg("m1", "2026-01-01T00:00:00Z", "hi")}, {});
         save_tombstones(t.folder, "t1", {"m1"});
         return PendingChatUpsert{"p1", "o1", "chat_message", "m1", "t1", "", std::nullopt};
       }, ScriptedOutbox::Take, true, false, ""},
      {"context gone", [&](JournalsTest&) { return thread_journal("nope", "o1", "t1"); },
       ScriptedOutbox::Take, true, false, ""},
      {"home of an organisation gone", [&](JournalsTest&) { return thread_journal("home", "o9", "t1"); },
       ScriptedOutbox::Take, true, false, ""},
      {"outbox takes nothing", [&](JournalsTest& t) { t.add_row("t1", "A"); return thread_journal("p1", "o1", "t1"); },
       ScriptedOutbox::Refuse, false, false, ""},
      {"outbox fails", [&](JournalsTest& t) { t.add_row("t1", "A"); return thread_journal("p1", "o1", "t1"); },
       ScriptedOutbox::Fail, false, false, "outbox down"},
      {"owner changed", [&](JournalsTest& t) { t.add_row("t1", "A"); return thread_journal("p1", "o2", "t1"); },
       ScriptedOutbox::Take, false, false, "pending chat upsert owner changed from o2 to o1 for p1"},
      {"unknown type", [&](JournalsTest&) {
         return PendingChatUpsert{"p1", "o1", "chat_board", "x", "x", "", std::nullopt};
       }, ScriptedOutbox::Take, false, false, "unknown pending chat upsert entity type chat_board"},
      {"source moved past its intent", [&](JournalsTest& t) {
         chat::ChatThread row = t.add_row("t1", "A");
         PendingChatUpsert j = thread_journal("p1", "o1", "t1");
         // The hash is taken while the title is still "A". Saving "B" makes the stored row differ
         // from what the journal meant to send, so the journal is finished without sending.
         j.expected_payload_hash = pending_payload_hash(row);
         row.title = "B";
         // Taken after add_row has released its own lock, and let go when the lambda returns,
         // before the flush.
         ChatStoreLock lock;
         save_threads_at(t.folder, {row});
         return j;
       }, ScriptedOutbox::Take, true, false, ""},
      {"source equal to its intent", [&](JournalsTest& t) {
         chat::ChatThread row = t.add_row("t1", "A");
         PendingChatUpsert j = thread_journal("p1", "o1", "t1");
         // Hashed from the row as read back from the index, so that it covers the same stored form
         // the flush will compare.
         j.expected_payload_hash = pending_payload_hash(try_load_threads_at(t.folder).at(0));
         return j;
       }, ScriptedOutbox::Take, true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Rows, tombstones and journals of the previous case are removed, so no case depends on its
    // place in the list.
    fs::remove_all(root() / "projects");
    fs::remove_all(root() / "activity");
    folder = project_dir("p1");
    outbox->taken.clear();
    outbox->mode = c.mode;
    const PendingChatUpsert j = c.arrange(*this);
    // The organisation comes from the case and not from the registry. That is how a journal can
    // name o2 for p1, or o9, which is not registered.
    auto written = journal_upsert_for_org(j.context_id, j.org_id, j.entity_type, j.entity_id,
                                          j.thread_id, j.summary, j.expected_payload_hash);
    ASSERT_TRUE(written);
    std::string error;
    bool finished = false;
    try {
      finished = flush_pending_upsert(written->path, written->record);
    } catch (const AppError& e) {
      // After a throw, finished keeps its false, so the failing cases check both the text and the
      // answer.
      error = e.what();
    }
    if (std::string(c.error).empty()) EXPECT_EQ(error, "");
    else EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(finished, c.finished);
    EXPECT_EQ(outbox->taken.size(), c.sent ? 1u : 0u);
    // The file is there exactly when the flush did not finish, which is what lets a later pass try
    // again.
    EXPECT_EQ(fs::exists(written->path), !c.finished);
    // A second flush of a finished journal is a no-op.
    if (c.finished) {
      EXPECT_TRUE(flush_pending_upsert(written->path, written->record));
    }
  }
}

TEST_F(JournalsTest, PayloadsAndSummaries) {
  add_row("t1", "New chat");
  auto thread = journal_upsert_expected("p1", "chat_thread", "t1", "t1", "", std::nullopt);
  ASSERT_TRUE(flush_pending_upsert(thread->path, thread->record));
  // The content has 81 characters but 83 bytes, since each "é" takes two. The summary is cut to 80
  // characters and keeps one whole "é"; a cut at 80 bytes would split it. The number among the
  // images is there to be dropped from the payload.
  save_thread("p1", "t2",
              {{{"id", "m1"}, {"role", "user"}, {"content", std::string(79, 'a') + "éé"},
                {"timestamp", "2026-01-01T00:00:00Z"}, {"author_name", ""},
                {"images", Json::array({1, "a.png"})}}},
              {});
  auto message = journal_upsert_expected("p1", "chat_message", "m1", "t2", "", std::nullopt);
  ASSERT_TRUE(flush_pending_upsert(message->path, message->record));
  ASSERT_EQ(outbox->taken.size(), 2u);
  const OutboxChange& t = outbox->taken[0];
  EXPECT_EQ(t.summary, "Chat thread New chat");
  EXPECT_EQ(t.op, "upsert");
  EXPECT_EQ(t.workspace_id, "o1");
  EXPECT_TRUE(t.payload.contains("_stamps"));
  EXPECT_EQ(t.payload["project_id"], "p1");
  EXPECT_EQ(t.payload["scope"], "project");
  const OutboxChange& m = outbox->taken[1];
  EXPECT_EQ(m.summary, "user: " + std::string(79, 'a') + "é");  // 80 characters
  EXPECT_FALSE(m.payload.contains("_stamps"));
  EXPECT_EQ(m.payload["thread_id"], "t2");
  EXPECT_EQ(m.payload["images"], Json::array({"a.png"}));

  outbox->taken.clear();
  // Two deletes travel in one journal and are sent in the order given. The message delete names
  // its thread in the payload, the thread delete just itself.
  auto deletes = journal_delete_transaction(
      "p1", {pending_message_delete("t2", "m1"), {"chat_thread", "t1", "t1"}});
  ASSERT_TRUE(flush_pending_transaction(deletes->path, deletes->record));
  ASSERT_EQ(outbox->taken.size(), 2u);
  EXPECT_EQ(outbox->taken[0].summary, "Deleted chat message");
  EXPECT_EQ(outbox->taken[0].payload,
            (Json{{"id", "m1"}, {"project_id", "p1"}, {"scope", "project"}, {"thread_id", "t2"}}));
  EXPECT_EQ(outbox->taken[1].summary, "Deleted chat thread");
  EXPECT_EQ(outbox->taken[1].payload, (Json{{"id", "t1"}, {"project_id", "p1"}, {"scope", "project"}}));
  // Flushing also records the tombstones locally, which is checked here apart from what was sent.
  EXPECT_TRUE(load_thread_tombstones(folder).contains("t1"));
  EXPECT_TRUE(load_tombstones(folder, "t2").contains("m1"));
  EXPECT_FALSE(fs::exists(deletes->path));
}

TEST_F(JournalsTest, DeleteFlushKeepsTheJournalUntilEveryDeleteIsTaken) {
  auto tx = journal_delete_transaction(
      "p1", {pending_message_delete("t", "m1"), pending_message_delete("t", "m2")});
  outbox->mode = ScriptedOutbox::Refuse;
  EXPECT_FALSE(flush_pending_transaction(tx->path, tx->record));
  EXPECT_TRUE(fs::exists(tx->path));
  EXPECT_TRUE(load_tombstones(folder, "t").contains("m1"));  // applied locally all the same
  outbox->mode = ScriptedOutbox::Take;
  // Counted from the calls so far: the first delete of the next flush is taken and the second
  // throws. The journal is kept whole, so the retry offers m1 again, and an outbox must cope with
  // the same delete twice.
  outbox->fail_on_call = outbox->calls + 2;
  EXPECT_THROW(flush_pending_transaction(tx->path, tx->record), AppError);
  EXPECT_TRUE(fs::exists(tx->path));
  EXPECT_TRUE(flush_pending_transaction(tx->path, tx->record));
  EXPECT_FALSE(fs::exists(tx->path));

  // The home of an organisation that left the registry: nothing local, the deletes still go.
  PendingChatDeleteTransaction home{"home", "o9", {pending_message_delete("general", "m")}};
  const fs::path path = pending_delete_dir() / "x.json";
  // Written by hand, because the writer used above takes a context but no organisation. An upsert
  // in this position is dropped unsent, whereas the delete still goes out.
  write_file(path, json::to_pretty(home));
  outbox->taken.clear();
  EXPECT_TRUE(flush_pending_transaction(path, home));
  EXPECT_EQ(outbox->taken.size(), 1u);
}

TEST_F(JournalsTest, PassOfThreeWhoseSecondFails) {
  add_row("t1", "A");
  add_row("t2", "B");
  add_row("t3", "C");
  // Plain numbers as names fix the order of the pass, which goes by file name.
  const auto put = [&](const std::string& name, const std::string& id) {
    write_file(pending_upsert_dir() / (name + ".json"),
               json::to_pretty(PendingChatUpsert{"p1", "o1", "chat_thread", id, id, "", {}}));
  };
  put("1", "t1");
  put("2", "t2");
  put("3", "t3");
  // The second call, for t2, throws. The pass goes on to t3 and reports the failure afterwards, so
  // t1 and t3 are taken and 2.json is left.
  outbox->fail_on_call = 2;
  EXPECT_THROW((void)reconcile_pending_upserts_at(account_boundary::generation()), AppError);
  ASSERT_EQ(outbox->taken.size(), 2u);
  EXPECT_EQ(outbox->taken[0].entity_id, "t1");
  EXPECT_EQ(outbox->taken[1].entity_id, "t3");
  EXPECT_TRUE(fs::exists(pending_upsert_dir() / "2.json"));
  // The call count goes on from 3, so the scripted failure at call 2 does not strike again and the
  // remaining journal is sent.
  EXPECT_EQ(reconcile_pending_upserts_at(account_boundary::generation()), 1u);
  EXPECT_TRUE(journal_files(pending_upsert_dir()).empty());
}

TEST_F(JournalsTest, SignedOutJournalsAccumulateThenGoInOrder) {
  add_row("t1", "A");
  outbox->mode = ScriptedOutbox::Refuse;
  // Two journals for the same thread stay two files; a later one does not replace the earlier.
  auto a = journal_upsert_expected("p1", "chat_thread", "t1", "t1", "first", std::nullopt);
  auto b = journal_upsert_expected("p1", "chat_thread", "t1", "t1", "second", std::nullopt);
  EXPECT_FALSE(flush_pending_upsert(a->path, a->record));
  // A refusal is not a failure: the pass counts nothing sent, throws nothing and leaves both
  // files.
  EXPECT_EQ(reconcile_pending_upserts_at(account_boundary::generation()), 0u);
  EXPECT_EQ(journal_files(pending_upsert_dir()).size(), 2u);
  outbox->mode = ScriptedOutbox::Take;
  EXPECT_EQ(reconcile_pending_upserts_at(account_boundary::generation()), 2u);
  ASSERT_EQ(outbox->taken.size(), 2u);
  // The names are random, so which journal sorts first differs from run to run and the expected
  // order is worked out from the names.
  const bool a_first = a->path.filename() < b->path.filename();
  EXPECT_EQ(outbox->taken[0].summary, a_first ? "first" : "second");
}

// A journal whose ids are no safe names would fail every flush: the start-up passes move it to
// the quarantine with one warning and never retry it, while a sound journal beside it still goes.
TEST_F(JournalsTest, JournalsWithUnsafeIdsGoToTheQuarantineOnce) {
  // With a real message m1 in t1, the sound journal has something to send, and a sound delete of
  // m1 would leave a visible trace if it were wrongly applied.
  save_thread("p1", "t1", {msg("m1", "2026-01-01T00:00:00Z", "hi")}, {});
  const auto upsert = [](std::string context, std::string org, std::string type, std::string id,
                         std::string thread) {
    // Serialised directly, since the writers themselves throw on an unsafe organisation.
    return json::to_pretty(PendingChatUpsert{context, org, type, id, thread, "", std::nullopt});
  };
  // A sound delete first: none of a transaction is applied when another of its ids is unsafe.
  const auto deletes = [](std::string context, std::string org, PendingChatDelete d) {
    return json::to_pretty(
        PendingChatDeleteTransaction{context, org, {pending_message_delete("t1", "m1"), d}});
  };
  const fs::path upserts = pending_upsert_dir();
  const fs::path transactions = pending_delete_dir();
  // Each entry has one bad id and is otherwise sound: a path that climbs out, a store file's name,
  // a slash in an id, a data root entry as context, an absolute path, an empty thread id or an
  // empty organisation. With "client:" and "talent:" it is the part after the colon that is bad.
  const std::map<fs::path, std::string> unsafe = {
      {upserts / "1.json", upsert("p1", "o1", "chat_message", "m1", "../x")},
      {upserts / "2.json", upsert("p1", "o1", "chat_message", "m1", ".threads")},
      {upserts / "3.json", upsert("p1", "o1", "chat_thread", "a/b", "t1")},
      {upserts / "4.json", upsert("../p1", "o1", "chat_message", "m1", "t1")},
      {upserts / "5.json", upsert("activity", "o1", "chat_message", "m1", "t1")},
      {upserts / "6.json", upsert("client:../c1", "o1", "chat_message", "m1", "t1")},
      {upserts / "7.json", upsert("home", "../o1", "chat_message", "m1", "general")},
      {transactions / "1.json", deletes("p1", "o1", pending_message_delete("", "m2"))},
      {transactions / "2.json", deletes("p1", "o1", {"chat_thread", "/abs", "t1"})},
      {transactions / "3.json", deletes("talent:a/b", "o1", pending_message_delete("t1", "m2"))},
      {transactions / "4.json", deletes("p1", "", pending_message_delete("t1", "m2"))},
  };
  for (const auto& [path, bytes] : unsafe) write_file(path, bytes);
  write_file(upserts / "8.json", upsert("p1", "o1", "chat_message", "m1", "t1"));
  // Taken with the journals still in place; they are filtered out before the comparison below.
  auto before = zorv::test::file_tree(root());

  zorv::test::LogCapture store_log("fsutil", spdlog::level::warn);
  zorv::test::LogCapture chat_log("zorv_lib::chat_sync", spdlog::level::warn);
  reconcile_pending_chat_journals_at_startup();
  ASSERT_EQ(outbox->taken.size(), 1u);
  EXPECT_EQ(outbox->taken[0].entity_id, "m1");
  EXPECT_TRUE(journal_files(upserts).empty());
  EXPECT_TRUE(journal_files(transactions).empty());

  // Each journal's bytes kept under the quarantine with its reason; one warning each.
  const std::string store_text = store_log.text();
  // One line per warning, so 11 lines for the 7 upserts and 4 transactions. They come from the
  // file layer's logger, and the chat logger stays silent.
  EXPECT_EQ(std::count(store_text.begin(), store_text.end(), '\n'), std::ssize(unsafe))
      << store_text;
  EXPECT_EQ(chat_log.text(), "");
  std::map<std::string, std::string> quarantined;
  for (const auto& [name, bytes] : zorv::test::file_tree(root())) {
    if (name.starts_with(".quarantine/") && !name.ends_with("/")) quarantined[name] = bytes;
  }
  for (const auto& [path, bytes] : unsafe) {
    const std::string rel = fs::relative(path, root()).generic_string();
    SCOPED_TRACE(rel);
    EXPECT_NE(store_text.find(path.string()), std::string::npos);
    const std::string prefix = ".quarantine/" + rel + ".";
    // The copy's full name is not known, just its beginning. The first key not below the prefix is
    // the copy and not its reason file, because a name sorts before the same name with something
    // added.
    const auto copy = quarantined.lower_bound(prefix);
    ASSERT_TRUE(copy != quarantined.end() && copy->first.starts_with(prefix));
    EXPECT_EQ(copy->second, bytes);
    const auto reason = quarantined.find(copy->first + ".error.txt");
    ASSERT_NE(reason, quarantined.end());
    EXPECT_NE(reason->second.find("names an unsafe id: io: Invalid name: "), std::string::npos)
        << reason->second;
  }
  // A copy and a reason for each journal, so 22 files and nothing besides.
  EXPECT_EQ(quarantined.size(), 2 * unsafe.size());

  // Nothing else changed: the tree is the one before without the journals, plus the quarantine.
  auto after = zorv::test::file_tree(root());
  std::erase_if(after, [](const auto& e) { return e.first.starts_with(".quarantine/"); });
  // The filter also removes 8.json, which was sent and is gone as well. A tombstone from one of
  // the refused transactions would remain in the later tree and break the equality.
  std::erase_if(before, [](const auto& e) {
    return e.first.starts_with("activity/chat-pending-") && e.first.ends_with(".json");
  });
  EXPECT_EQ(after, before);

  // The next start finds nothing to retry and says nothing.
  const auto settled = zorv::test::file_tree(root());
  // With both folders empty, a second start must change no file, log no line and send nothing.
  reconcile_pending_chat_journals_at_startup();
  EXPECT_EQ(zorv::test::file_tree(root()), settled);
  EXPECT_EQ(store_log.text(), store_text);
  EXPECT_EQ(chat_log.text(), "");
  EXPECT_EQ(outbox->taken.size(), 1u);
}

TEST_F(JournalsTest, StoredMessageWire) {
  // The scope "client" is derived from the prefix of the context id.
  const PendingChatUpsert j{"client:c1", "o1", "chat_message", "m1", "t", "", std::nullopt};
  // The number as content becomes an empty text, the number among the images is dropped, and the
  // timestamp comes out as created_at.
  const Json stored = {{"id", "m1"}, {"role", "assistant"}, {"content", 5}, {"failed", true},
                       {"images", Json::array({1, "x"})}, {"timestamp", "ts"}, {"revision", 3}};
  auto wire = stored_message_wire(j, stored);
  ASSERT_TRUE(wire);
  EXPECT_EQ(wire->scope, "client");
  EXPECT_EQ(wire->content, "");
  EXPECT_EQ(wire->images, std::vector<std::string>{"x"});
  EXPECT_EQ(wire->failed, true);
  EXPECT_EQ(wire->revision, 3u);
  EXPECT_EQ(wire->created_at, "ts");
  Json other = stored;
  other["id"] = "m2";
  // A stored message whose id is not the journal's gives no result, so a journal cannot send
  // another message by mistake.
  EXPECT_FALSE(stored_message_wire(j, other));
  // The stored failed flag is still true, but with the role "user" it is not carried over.
  other["role"] = "user";
  other["id"] = "m1";
  EXPECT_FALSE(stored_message_wire(j, other)->failed);
}

}  // namespace
}  // namespace zorv::chat_sync::test
