// Tombstones: marker names, the refusal of invalid markers, the list file and markers read as one
// set, and the thread and message deletes.
#include "chat_sync/tombstones.hpp"

#include <gtest/gtest.h>

#include "chat_store_fixture.hpp"
#include "chat_sync/thread_index.hpp"
#include "chat_sync/transcripts.hpp"
#include "core/hash.hpp"
#include "support/error_text.hpp"

namespace zorv::chat_sync::test {
namespace {

using zorv::test::message_of;

// Each test works in the folder of project p1. SetUp only resolves that path; the chats directory
// below it appears with the first accepted write, which the first test relies on.
class TombstonesTest : public ChatStoreTest {
 protected:
  void SetUp() override { folder = project_dir("p1"); }
  fs::path chats() const { return folder / "chats"; }
  fs::path folder;
};

TEST_F(TombstonesTest, MarkersAreNamedByDigestAndCheckedOnRead) {
  ChatStoreLock lock;
  // The id "general" is refused as a thread tombstone, and the refusal must leave no directory
  // behind. Saving an empty set for t1 has to be just as silent.
  EXPECT_FALSE(add_thread_tombstone(folder, "general"));
  EXPECT_FALSE(fs::exists(chats()));
  save_tombstones(folder, "t1", {});
  EXPECT_FALSE(fs::exists(chats()));

  // The result tells whether the tombstone is new: the first call writes the marker, the repeated
  // one finds it and answers false without an error.
  ASSERT_TRUE(add_thread_tombstone(folder, "t1"));
  EXPECT_FALSE(add_thread_tombstone(folder, "t1"));
  // The file name is the SHA-256 of the bare id, while the content is the id as a JSON string,
  // quotes included. The digest can't be turned back into the id, so a reader needs the content.
  const fs::path thread_marker =
      chats() / ".thread-tombstones" / (hash::sha256_hex(std::string_view("t1")) + ".json");
  EXPECT_EQ(read_file(thread_marker), "\"t1\"");
  save_tombstones(folder, "t1", {"m2", "m1"});
  // The set is written sorted, one id per line: {"m2", "m1"} goes in and m1 comes first in the
  // file.
  EXPECT_EQ(read_file(tombstones_path(folder, "t1")), "[\n  \"m1\",\n  \"m2\"\n]");
  const fs::path marker =
      tombstone_markers_dir(folder, "t1") / (hash::sha256_hex(std::string_view("m1")) + ".json");
  EXPECT_EQ(read_file(marker), "\"m1\"");
  EXPECT_TRUE(marker_matches_id(marker, "m1"));
  EXPECT_FALSE(marker_matches_id(marker, "m2"));

  // Files of another extension (a temporary file a crash left) are no markers.
  write_file(tombstone_markers_dir(folder, "t1") / "x.tmp", "junk");
  EXPECT_EQ(load_tombstones(folder, "t1"), (IdSet{"m1", "m2"}));

  // The cases under a correct digest name can fail only on their id, empty or "general". The two
  // abc.json cases hold an acceptable id and fail only on the name. An empty id is worded
  // differently for threads and for messages.
  struct Case {
    fs::path file;
    std::string content;
    std::string error;
  } cases[] = {
      {chats() / ".thread-tombstones" / (hash::sha256_hex(std::string_view("")) + ".json"), "\"\"",
       "invalid chat thread tombstone marker"},
      {chats() / ".thread-tombstones" / (hash::sha256_hex(std::string_view("general")) + ".json"),
       "\"general\"", "invalid chat thread tombstone marker"},
      {chats() / ".thread-tombstones" / "abc.json", "\"t9\"", "mismatched chat thread tombstone marker"},
      {tombstone_markers_dir(folder, "t1") / (hash::sha256_hex(std::string_view("")) + ".json"),
       "\"\"", "empty chat tombstone marker"},
      {tombstone_markers_dir(folder, "t1") / "abc.json", "\"m9\"", "mismatched chat tombstone marker"},
  };
  // Each bad marker is removed before the next case. One left behind would make the following load
  // stop at the old error. The thread markers are read first, so the message cases also show that
  // the valid t1 marker passes.
  for (const Case& c : cases) {
    write_file(c.file, c.content);
    EXPECT_EQ(message_of([&] {
                load_thread_tombstones(folder);
                load_tombstones(folder, "t1");
              }),
              c.error)
        << c.content;
    fs::remove(c.file);
  }
}

TEST_F(TombstonesTest, ListFileAndMarkersAreOneSet) {
  ChatStoreLock lock;
  save_tombstones(folder, "general", {"a", "b"});
  // The list file lost: the markers still hold the ids, and the next save writes them back.
  fs::remove(tombstones_path(folder, "general"));
  EXPECT_EQ(load_tombstones(folder, "general"), (IdSet{"a", "b"}));
  // An empty id in the list file is skipped, whereas an empty marker is an error. "c" has no
  // marker and still counts, so the result is the union {a, b, c}.
  write_file(tombstones_path(folder, "general"), R"(["", "c"])");
  EXPECT_EQ(load_tombstones(folder, "general"), (IdSet{"a", "b", "c"}));
  // Loading and saving again writes the union to the list file: a and b return from their markers,
  // and the empty entry is gone.
  save_tombstones(folder, "general", load_tombstones(folder, "general"));
  EXPECT_EQ(read_json(tombstones_path(folder, "general")), Json({"a", "b", "c"}));
}

TEST_F(TombstonesTest, DeletingThreads) {
  save_thread("p1", "t1", {msg("a", "", "x")}, {});
  ChatStoreLock lock;
  // Gives t1 an index row beside its transcript, so the delete below has both to remove.
  ensure_thread_at(folder, "p1", "t1");
  const chat::ChatThread t1{.id = "t1", .project_id = "p1"};
  EXPECT_FALSE(delete_thread_unlocked(lock, folder, {.id = "general", .project_id = "p1"}));
  EXPECT_TRUE(delete_thread_unlocked(lock, folder, t1));
  EXPECT_FALSE(fs::exists(thread_path(folder, "t1")));
  EXPECT_TRUE(try_load_threads_at(folder).empty());
  // With the row and the transcript gone and the tombstone in place, a repeated delete has nothing
  // to do and answers false.
  EXPECT_FALSE(delete_thread_unlocked(lock, folder, t1));

  // No row, but a transcript with messages.
  write_file(thread_path(folder, "t2"), Json::array({msg("b", "", "y")}).dump());
  // An empty index and an existing tombstone leave the transcript as the only trace of t2. That
  // alone must make the delete go through and answer true.
  write_file(threads_path(folder), "[]");
  ASSERT_TRUE(add_thread_tombstone(folder, "t2"));
  EXPECT_TRUE(delete_thread_unlocked(lock, folder, {.id = "t2", .project_id = "p1"}));
  EXPECT_FALSE(fs::exists(thread_path(folder, "t2")));

  // Ids with a separator, a parent reference or a leading dot raise an error instead of answering
  // false.
  for (const char* bad : {"a/b", "..", ".threads"}) {
    EXPECT_TRUE(message_of([&] { delete_thread_unlocked(lock, folder, {.id = bad, .project_id = "p1"}); })
                    .starts_with("io: Invalid name: "))
        << bad;
  }
  // Neither the refused names nor "general" left a tombstone.
  EXPECT_EQ(load_thread_tombstones(folder), (IdSet{"t1", "t2"}));
}

TEST_F(TombstonesTest, DeletingMessages) {
  save_thread("p1", "general", {msg("a", "", "x"), msg("b", "", "y")}, {});
  save_thread("p1", "t1", {msg("c", "", "z")}, {});
  ChatStoreLock lock;
  // Builds the message to delete from its ids alone; content plays no part in these deletes.
  const auto wire = [](std::string id, std::string thread) {
    return chat::ChatMessageWire{.id = std::move(id), .project_id = "p1", .thread_id = std::move(thread)};
  };
  // "main" stands for "general" while no thread has that id.
  EXPECT_TRUE(delete_message_unlocked(lock, folder, wire("a", "main")));
  // The tombstone is filed under "general", not under the "main" that the caller sent.
  EXPECT_EQ(load_tombstones(folder, "general"), (IdSet{"a"}));
  EXPECT_EQ(ids(load_raw(thread_path(folder, "general"))), "b");
  // Tombstoned and already out of the transcript: nothing changes, so the answer is false.
  EXPECT_FALSE(delete_message_unlocked(lock, folder, wire("a", "general")));
  // Tombstoned but still in the transcript (a stop between the two steps): removed now.
  write_file(thread_path(folder, "general"), Json::array({msg("a", "", "x"), msg("b", "", "y")}).dump());
  EXPECT_TRUE(delete_message_unlocked(lock, folder, wire("a", "general")));
  EXPECT_EQ(ids(load_raw(thread_path(folder, "general"))), "b");
  EXPECT_FALSE(delete_message_unlocked(lock, folder, wire("", "general")));

  ASSERT_TRUE(add_thread_tombstone(folder, "t1"));
  // In a deleted thread the message delete is refused although "c" is still in the transcript
  // file, and no tombstone list is created for it.
  EXPECT_FALSE(delete_message_unlocked(lock, folder, wire("c", "t1")));
  EXPECT_FALSE(fs::exists(tombstones_path(folder, "t1")));
}

}  // namespace
}  // namespace zorv::chat_sync::test
