// Crash sweeps over the chat store's multi-file changes: after a kill before any durable step the
// index, transcript and tombstone list parse, a message whose marker was written never comes back,
// and running the operation again completes it.
#include <gtest/gtest.h>

#include "chat_store_fixture.hpp"
#include "chat_sync/thread_index.hpp"
#include "chat_sync/tombstones.hpp"
#include "chat_sync/transcripts.hpp"
#include "core/hash.hpp"
#include "support/crash_harness.hpp"

namespace zorv::chat_sync::test {
namespace {

// The sweeps below share one pattern: setup rebuilds the store, the operation is cut short at some
// step, and check first looks at what was left and only then repeats the operation. Repeating it
// earlier would hide a broken state.
class ChatStoreCrashTest : public ChatStoreTest {
 protected:
  void SetUp() override { folder = root() / "projects" / "p1"; }

  // Clears all project folders, so that files and markers from the previous crash point cannot
  // affect the next one.
  void reset() {
    fs::remove_all(root() / "projects");
    project_dir("p1");
  }

  // Every document of the store parses.
  void expect_files_parse(const std::string& thread) {
    for (const fs::path& p : {threads_path(folder), thread_path(folder, thread),
                              tombstones_path(folder, thread)}) {
      // A crash can come before a file was first written, so a missing file is fine. One that
      // exists must be whole.
      if (fs::exists(p)) {
        EXPECT_TRUE(Json::accept(read_file(p))) << p;
      }
    }
  }

  // The message ids whose marker is on disk.
  IdSet markers_on_disk(const std::string& thread, const std::vector<std::string>& candidates) {
    // A marker file is named by the SHA-256 of the message id, which cannot be turned back into
    // the id. The caller therefore passes the ids to look for.
    IdSet out;
    for (const std::string& id : candidates) {
      const fs::path m = folder / "chats" / ".tombstones" / thread /
                         (hash::sha256_hex(std::string_view(id)) + ".json");
      if (fs::exists(m)) out.insert(id);
    }
    return out;
  }

  // The markers are collected before the thread is loaded, so the check rests on what the crash
  // left behind. Ids without a marker may still show up, because their removal had not been
  // recorded yet.
  void expect_never_back(const std::string& thread, const std::vector<std::string>& candidates) {
    const IdSet dead = markers_on_disk(thread, candidates);
    for (const Json& m : load_thread("p1", thread)) EXPECT_FALSE(dead.contains(m["id"].get<std::string>())) << m;
  }

  static Messages three() {
    return {msg("a", "2026-01-01T00:00:01Z", "one"), msg("b", "2026-01-01T00:00:02Z", "two"),
            msg("c", "2026-01-01T00:00:03Z", "three")};
  }

  fs::path folder;
};

// The save passes only d and removes a and b. Message c is in neither list and must remain, which
// gives "c,d": a save merges with what is stored, and leaving a message out does not delete it.
TEST_F(ChatStoreCrashTest, WholeThreadSaveWithRemovedIds) {
  zorv::test::CrashSweep sweep;
  sweep.stride = 3;
  sweep.setup = [&] {
    reset();
    save_thread("p1", "t1", three(), {});
  };
  sweep.operation = [&] { save_thread("p1", "t1", {msg("d", "2026-01-01T00:00:04Z", "four")}, {"a", "b"}); };
  sweep.check = [&](const zorv::test::CrashPoint& at) {
    expect_files_parse("t1");
    expect_never_back("t1", {"a", "b"});
    if (!at.completed) save_thread("p1", "t1", {msg("d", "2026-01-01T00:00:04Z", "four")}, {"a", "b"});
    EXPECT_EQ(ids(load_thread("p1", "t1")), "c,d") << at.step;
  };
  // The lower bound keeps the test from passing when the sweep hardly ran.
  EXPECT_GT(zorv::test::run_crash_sweep(sweep), 5u);
}

// The thread tombstone divides the two permitted states. Once it is stored, t1 must be gone from
// the index and load as empty, even if its transcript file is still there. Before that, the thread
// may still be present.
TEST_F(ChatStoreCrashTest, DeleteThread) {
  zorv::test::CrashSweep sweep;
  sweep.stride = 2;
  sweep.setup = [&] {
    reset();
    save_thread("p1", "t1", three(), {});
    list_threads("p1");
  };
  const chat::ChatThread t1{.id = "t1", .project_id = "p1"};
  sweep.operation = [&] { (void)delete_thread_at(folder, t1); };
  sweep.check = [&](const zorv::test::CrashPoint& at) {
    expect_files_parse("t1");
    bool tombstoned = false;
    {
      // The lock is held only for this block. The calls after it run without it, and taking the
      // lock a second time on the same thread throws.
      ChatStoreLock lock;
      tombstoned = load_thread_tombstones(folder).contains("t1");
      if (tombstoned) {
        for (const auto& r : try_load_threads_at(folder)) EXPECT_NE(r.id, "t1");
      }
    }
    if (tombstoned) {
      EXPECT_TRUE(load_thread("p1", "t1").empty());
    }
    if (!at.completed) (void)delete_thread_at(folder, t1);
    EXPECT_FALSE(fs::exists(thread_path(folder, "t1")));
    // One thread is still listed, although t1 was the only one saved in setup.
    EXPECT_EQ(list_threads("p1").size(), 1u);
  };
  EXPECT_GT(zorv::test::run_crash_sweep(sweep), 3u);
}

TEST_F(ChatStoreCrashTest, DeleteMessage) {
  zorv::test::CrashSweep sweep;
  sweep.stride = 2;
  sweep.setup = [&] {
    reset();
    save_thread("p1", "general", three(), {});
    list_threads("p1");
  };
  const chat::ChatMessageWire b{.id = "b", .project_id = "p1", .thread_id = "general"};
  // delete_message_unlocked takes the caller's lock as proof that it is held. The lock ends with
  // the lambda, so the loads in check start without one.
  const auto run = [&] {
    ChatStoreLock lock;
    (void)delete_message_unlocked(lock, folder, b);
  };
  sweep.operation = run;
  sweep.check = [&](const zorv::test::CrashPoint& at) {
    expect_files_parse("general");
    expect_never_back("general", {"b"});
    if (!at.completed) run();
    EXPECT_EQ(ids(load_thread("p1", "general")), "a,c");
    {
      ChatStoreLock lock;
      // load_thread could hide b merely by its marker. Reading the transcript file directly shows
      // that b was really taken out of it.
      EXPECT_EQ(ids(load_raw(thread_path(folder, "general"))), "a,c");
    }
    EXPECT_EQ(list_threads("p1").at(0).message_count, 2u);
  };
  EXPECT_GT(zorv::test::run_crash_sweep(sweep), 3u);
}

// The legacy file has one message without an id and one with id x. Both must arrive exactly once,
// however often the migration is started again.
TEST_F(ChatStoreCrashTest, LegacyMigration) {
  zorv::test::CrashSweep sweep;
  sweep.stride = 2;
  sweep.setup = [&] {
    reset();
    write_file(folder / "chat-history.json",
               Json::array({msg("", "2026-01-01T00:00:01Z", "one"), msg("x", "2026-01-01T00:00:02Z", "two")})
                   .dump());
  };
  // There is no separate migration call: listing the threads is enough to set it off.
  sweep.operation = [&] { (void)list_threads("p1"); };
  sweep.check = [&](const zorv::test::CrashPoint& at) {
    expect_files_parse("general");
    // Before the rename the legacy file is whole; afterwards the transcript holds everything.
    if (!fs::exists(folder / "chat-history.json")) {
      EXPECT_TRUE(fs::exists(folder / "chat-history.json.bak"));
    }
    const Messages general = load_thread("p1", "general");  // reruns the migration
    // A lost message would give 1 here, and a rerun that added the message without an id a second
    // time would give 3.
    EXPECT_EQ(general.size(), 2u) << at.step;
    EXPECT_FALSE(fs::exists(folder / "chat-history.json"));
    EXPECT_EQ(list_threads("p1").at(0).message_count, 2u);
  };
  EXPECT_GT(zorv::test::run_crash_sweep(sweep), 3u);
}

}  // namespace
}  // namespace zorv::chat_sync::test
