// Thread operations and clearing a context, with the outbox lines they leave; crash sweeps of a
// rename and a clearing with the start-up passes as recovery.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "chat_store_fixture.hpp"
#include "chat_sync/journals.hpp"
#include "chat_sync/outbox.hpp"
#include "chat_sync/thread_index.hpp"
#include "chat_sync/thread_ops.hpp"
#include "chat_sync/tombstones.hpp"
#include "chat_sync/transcripts.hpp"
#include "core/error.hpp"
#include "store/account_boundary.hpp"
#include "support/crash_harness.hpp"
#include "support/signed_in.hpp"

namespace zorv::chat_sync::test {
namespace {

// The outbox lines of an organisation.
std::vector<Json> outbox_lines_of(const fs::path& root, const std::string& org) {
  std::vector<Json> out;
  const fs::path p = root / "activity" / (org + ".outbox.jsonl");
  // The file does not exist until something is queued, so a missing one means no lines.
  if (!fs::exists(p)) return out;
  std::istringstream in(zorv::test::slurp(p));
  for (std::string line; std::getline(in, line);) {
    // Parsing throws on a torn line, so the crash sweeps also notice an outbox line that was only
    // half written.
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

// Journals in a folder (an atomic write's leftover temporary file is not one).
std::size_t files_in(const fs::path& dir) {
  // The journal folder may not exist yet, which counts as no journals.
  if (!fs::exists(dir)) return 0;
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".json";
  return n;
}

// Runs the operations against the real outbox, so the tests can compare the lines it leaves, their
// order and their payloads.
class ThreadOpsTest : public ChatStoreTest {
 protected:
  void SetUp() override {
    previous = set_neighbours({sync_outbox()});
    zorv::test::sign_in_for_sync();  // the outbox queues for a signed-in session only
    // Project "loose" has no organisation, so its operations change local files and queue nothing.
    write_registry({"o1"}, {{"p1", "o1"}, {"loose", std::nullopt}});
    folder = project_dir("p1");
    project_dir("loose");
  }
  // The neighbours outlive a single test, so the previous ones must be put back, also after a test
  // that swapped in an outbox of its own.
  void TearDown() override { set_neighbours(previous); }

  std::vector<Json> lines() { return outbox_lines_of(root(), "o1"); }

  ChatSyncNeighbours previous;
  fs::path folder;
};

TEST_F(ThreadOpsTest, OperationsJournalAndSend) {
  const chat::ChatThread blank = thread_create("p1", "   ");
  EXPECT_EQ(blank.title, "New chat");
  EXPECT_EQ(blank.scope, "project");
  // Titles and agent ids are stored trimmed. A blank agent clears the field, while a blank title
  // is refused, as the edge cases show.
  const chat::ChatThread renamed = thread_rename("p1", blank.id, "  Plans  ");
  EXPECT_EQ(renamed.title, "Plans");
  EXPECT_EQ(thread_set_agent("p1", blank.id, std::string(" a1 ")).agent_id, "a1");
  EXPECT_FALSE(thread_set_agent("p1", blank.id, std::string("  ")).agent_id);
  EXPECT_TRUE(thread_set_archived("p1", blank.id, true).archived);
  EXPECT_TRUE(thread_set_archived("p1", blank.id, true).archived);  // twice: written again

  // One line for each call, in call order, including the second archiving that changed nothing.
  const std::vector<std::string> want = {
      "New chat thread New chat", "Renamed chat thread to Plans", "Set chat thread agent to a1",
      "Cleared chat thread agent", "Archived chat thread", "Archived chat thread"};
  const std::vector<Json> got = lines();
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i]["summary"], want[i]);
    EXPECT_EQ(got[i]["entity_type"], "chat_thread");
    EXPECT_EQ(got[i]["entity_id"], blank.id);
    EXPECT_TRUE(got[i]["payload"].contains("_stamps"));
  }
  EXPECT_EQ(got[1]["payload"]["title"], "Plans");
  // Every change was queued, so none of the operations may leave its journal behind.
  EXPECT_EQ(files_in(pending_upsert_dir()), 0u);
}

TEST_F(ThreadOpsTest, EdgeCases) {
  try {
    (void)thread_rename("p1", "t1", "   ");
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_STREQ(e.what(), "Thread title cannot be empty");
  }
  // The title is checked before anything touches the disk: not even the chats folder was made.
  EXPECT_FALSE(fs::exists(folder / "chats"));

  // A missing row is created, then renamed.
  EXPECT_EQ(thread_rename("p1", "fresh", "Named").title, "Named");
  // "main" maps to "general", which has no row "main".
  try {
    (void)thread_rename("p1", "main", "X");
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_STREQ(e.what(), "Chat thread main not found");
  }
  {
    // The inner block releases the store lock before the next operation starts.
    ChatStoreLock lock;
    add_thread_tombstone(folder, "dead");
  }
  EXPECT_THROW((void)thread_rename("p1", "dead", "X"), AppError);

  // Without organisation: local only.
  const chat::ChatThread local = thread_create("loose", "L");
  EXPECT_EQ(thread_rename("loose", local.id, "M").title, "M");
  EXPECT_EQ(lines().size(), 1u);  // the rename of "fresh" only
}

// Archiving names a thread that exists: no row is made for an id without one, and a legacy
// alias or a deleted thread keeps its own answer.
TEST_F(ThreadOpsTest, ArchivingAThreadWithoutARowWritesNothing) {
  (void)thread_create("p1", "Kept");
  {
    ChatStoreLock lock;
    add_thread_tombstone(folder, "dead");
  }
  // Compares the whole tree and not just the index, so a stray journal, stamp or outbox line would
  // show as well.
  const auto before = zorv::test::file_tree(root());
  const struct {
    const char* id;
    const char* error;
  } cases[] = {
      {"t9", "Chat thread t9 not found"},
      {"main", "Chat thread main not found"},  // stands for "general", which has no row yet
      {"dead", "chat thread dead was deleted"},
  };
  for (const auto& c : cases) {
    // Unarchiving has to refuse in the same way, as it could create a missing row just as easily.
    for (const bool archived : {true, false}) {
      try {
        (void)thread_set_archived("p1", c.id, archived);
        ADD_FAILURE() << c.id;
      } catch (const AppError& e) {
        EXPECT_TRUE(e.is<app_error::Config>()) << c.id;
        EXPECT_STREQ(e.what(), c.error);
      }
    }
  }
  EXPECT_EQ(zorv::test::file_tree(root()), before);
  EXPECT_EQ(files_in(pending_upsert_dir()), 0u);
}

TEST_F(ThreadOpsTest, ClearingAContext) {
  const chat::ChatThread other = thread_create("p1", "Other");
  // The second message has no id, so no delete can name it: the clearing sends a line for "g1"
  // only.
  save_thread("p1", "general", {msg("g1", "2026-01-01T00:00:01Z", "one"),
                                msg("", "2026-01-01T00:00:02Z", "no id")}, {});
  save_thread("p1", other.id, {msg("o1m", "2026-01-01T00:00:03Z", "two")}, {});
  // Creating and saving have queued lines already. Only those from this index on belong to the
  // clearing.
  const std::size_t before = lines().size();
  clear_all_threads("p1");

  std::vector<std::string> sent;
  const std::vector<Json> all = lines();
  for (std::size_t i = before; i < all.size(); ++i) {
    EXPECT_EQ(all[i]["op"], "delete");
    sent.push_back(all[i]["entity_type"].get<std::string>() + ":" +
                   all[i]["entity_id"].get<std::string>());
  }
  // Transcripts in id order (a UUID sorts before "general"), then the threads.
  EXPECT_EQ(sent, (std::vector<std::string>{"chat_message:o1m", "chat_message:g1",
                                            "chat_thread:" + other.id}));
  EXPECT_TRUE(load_thread_tombstones(folder).contains(other.id));
  // The default thread gets no tombstone, as one would keep "general" from being listed again
  // below. Its messages are still deleted one by one.
  EXPECT_FALSE(load_thread_tombstones(folder).contains("general"));
  EXPECT_FALSE(fs::exists(threads_path(folder)));
  EXPECT_FALSE(fs::exists(thread_path(folder, "general")));
  EXPECT_EQ(files_in(pending_delete_dir()), 0u);
  // The index file is gone, so this listing makes the default row anew.
  const ThreadRows rows = list_threads("p1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "general");
  EXPECT_TRUE(load_thread("p1", "general").empty());

  // Nothing at all: no journal, success.
  project_dir("empty");
  write_registry({"o1"}, {{"p1", "o1"}, {"empty", "o1"}});
  // Taken after the registry is rewritten. Both clearings below must leave the count as it is: the
  // first has nothing to delete, the second has no organisation to send to.
  const std::size_t now = lines().size();
  clear_all_threads("empty");
  EXPECT_EQ(lines().size(), now);
  // Without organisation: local only.
  save_thread("loose", "general", {msg("l1", "2026-01-01T00:00:01Z", "x")}, {});
  clear_all_threads("loose");
  EXPECT_FALSE(fs::exists(root() / "projects" / "loose" / "chats" / "general.json"));
  EXPECT_EQ(lines().size(), now);
}

TEST_F(ThreadOpsTest, TwoRenamesWhileSignedOutFinishWithoutARetryForever) {
  // Refuses every change, as the outbox does without a signed-in session, so each operation has to
  // keep its journal for later.
  class Refusing final : public ChatSyncOutbox {
   public:
    bool try_enqueue(const OutboxChange&) override { return false; }
  };
  const chat::ChatThread t = thread_create("p1", "A");
  set_neighbours({std::make_shared<Refusing>()});
  (void)thread_rename("p1", t.id, "B");
  (void)thread_rename("p1", t.id, "C");
  // Each rename keeps its own journal. They are not merged, so a later pass has to cope with one
  // that is out of date.
  EXPECT_EQ(files_in(pending_upsert_dir()), 2u);
  set_neighbours({sync_outbox()});
  // The first journal meets "C": finished without sending; the second sends "C".
  EXPECT_EQ(reconcile_pending_upserts_at(account_boundary::generation()), 2u);
  EXPECT_EQ(files_in(pending_upsert_dir()), 0u);
  const std::vector<Json> all = lines();
  // One line is from the creation, before the outbox was swapped, and one from the second rename.
  // "B" is never sent, because the index no longer has that title when its journal is read.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1]["payload"]["title"], "C");
}

// ---- crash sweeps -------------------------------------------------------------------------

class ThreadOpsCrashTest : public ThreadOpsTest {
 protected:
  // Gives every run of a sweep the same start. The sign-in and the registry from SetUp are not
  // made again here, so only these two folders are cleared.
  void reset_store() {
    fs::remove_all(root() / "projects");
    fs::remove_all(root() / "activity");
    folder = project_dir("p1");
  }
  // Runs deletes before upserts. The returned counts are dropped, since the sweeps judge the
  // recovery by the files it leaves.
  static void startup_passes() {
    (void)reconcile_pending_deletes_at(account_boundary::generation());
    (void)reconcile_pending_upserts_at(account_boundary::generation());
  }
};

TEST_F(ThreadOpsCrashTest, RenameKilledAtEveryStep) {
  zorv::test::CrashSweep sweep;
  sweep.setup = [&] {
    reset_store();
    // The row is put straight into the index instead of through thread_create, which would queue a
    // line of its own. That way every line the check finds comes from the rename.
    chat::ChatThread row;
    row.id = "t1";
    row.project_id = "p1";
    row.scope = "project";
    row.title = "Old";
    row.created_at = "2026-01-01T00:00:00+00:00";
    ChatStoreLock lock;
    upsert_thread_at(folder, row);
  };
  sweep.operation = [&] { (void)thread_rename("p1", "t1", "New"); };
  sweep.recover = [&](const zorv::test::CrashPoint&) { startup_passes(); };
  sweep.check = [&](const zorv::test::CrashPoint& at) {
    SCOPED_TRACE(at.step);
    // A kill in the middle of a write must leave the old index or the new one, never a part of
    // either.
    ASSERT_TRUE(Json::accept(read_file(threads_path(folder))));
    const std::string title = try_load_threads_at(folder).at(0).title;
    int renames = 0;
    for (const Json& line : lines()) {
      EXPECT_EQ(line["payload"]["title"], title);  // never a title the index lacks
      ++renames;
    }
    if (title == "New") {
      // At least one and not exactly one: a kill after the line is queued but before the journal
      // is removed makes the recovery queue it again.
      EXPECT_GE(renames, 1);
    }
    // The recovery must finish each journal, whether the rename had reached the index or not.
    EXPECT_EQ(files_in(pending_upsert_dir()), 0u);
  };
  sweep.stride = 3;
  zorv::test::run_crash_sweep(sweep);
}

TEST_F(ThreadOpsCrashTest, ClearingKilledAtEveryStep) {
  // Declared outside because each set-up creates the thread anew with a new id, which the check
  // then needs.
  std::string other;
  zorv::test::CrashSweep sweep;
  sweep.setup = [&] {
    reset_store();
    other = thread_create("p1", "Other").id;
    save_thread("p1", "general", {msg("g1", "2026-01-01T00:00:01Z", "one")}, {});
    save_thread("p1", other, {msg("m1", "2026-01-01T00:00:02Z", "two")}, {});
    // Drops the lines queued by the set-up, so that whatever the check finds was sent by the
    // clearing or its recovery.
    fs::remove_all(root() / "activity");
  };
  sweep.operation = [&] { clear_all_threads("p1"); };
  sweep.recover = [&](const zorv::test::CrashPoint&) { startup_passes(); };
  sweep.check = [&](const zorv::test::CrashPoint& at) {
    SCOPED_TRACE(at.step);
    EXPECT_EQ(files_in(pending_delete_dir()), 0u);
    // The index is missing once the clearing is through, so it is only checked for whole JSON
    // where it still exists.
    if (fs::exists(threads_path(folder))) {
      EXPECT_TRUE(Json::accept(read_file(threads_path(folder))));
    }
    const std::vector<Json> sent = lines();
    if (sent.empty()) return;  // killed before its journal: nothing deleted, nothing sent
    // A set, because the recovery may send the same delete twice. Once a single line is out, all
    // three ids must be there: the clearing is either not begun or carried to its end.
    std::set<std::string> ids;
    for (const Json& line : sent) ids.insert(line["entity_id"].get<std::string>());
    EXPECT_EQ(ids, (std::set<std::string>{"g1", "m1", other}));
    EXPECT_TRUE(load_thread_tombstones(folder).contains(other));
    // The messages need tombstones too, and "general" above all: its thread stays in use, so only
    // this entry records that "g1" was deleted.
    EXPECT_TRUE(load_tombstones(folder, "general").contains("g1"));
    EXPECT_TRUE(load_tombstones(folder, other).contains("m1"));
    EXPECT_FALSE(fs::exists(thread_path(folder, other)));
  };
  sweep.stride = 4;
  zorv::test::run_crash_sweep(sweep);
}

}  // namespace
}  // namespace zorv::chat_sync::test
