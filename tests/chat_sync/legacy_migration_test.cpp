// The legacy one-file history becoming the thread "general": generated ids, a second run that
// writes nothing, tombstones honoured, and a broken file failing the context.
#include "chat_sync/legacy_migration.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "chat_store_fixture.hpp"
#include "chat_sync/thread_index.hpp"
#include "chat_sync/tombstones.hpp"
#include "chat_sync/transcripts.hpp"
#include "core/hash.hpp"
#include "support/error_text.hpp"

namespace zorv::chat_sync::test {
namespace {

using zorv::test::message_of;

// The generated id, computed from the six parts with plain byte appends.
std::string expected_legacy_id(const std::string& context, const std::string& position,
                               const std::string& role, const std::string& ts,
                               const std::string& content) {
  // Each part goes in behind its length, so neighbouring parts cannot run together: "ab" then "c"
  // and "a" then "bc" give different buffers and so different ids.
  std::string buffer;
  for (const std::string& part :
       {std::string("zorv-chat-legacy-v1"), context, position, role, ts, content}) {
    std::uint64_t n = part.size();
    // The length takes eight bytes, lowest first. For "p1" the size is 2, so the bytes are 02 and
    // seven zeros, then the text.
    for (int i = 0; i < 8; ++i, n >>= 8) buffer.push_back(static_cast<char>(n & 0xff));
    buffer += part;
  }
  return "legacy-" + hash::sha256_hex(std::string_view(buffer));
}

// A file swapped in by rename gets another inode even when its bytes are equal, which a comparison
// of contents could not show. A failed stat gives 0.
std::uint64_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

class LegacyMigrationTest : public ChatStoreTest {
 protected:
  void SetUp() override { folder = project_dir("p1"); }
  fs::path legacy() const { return folder / "chat-history.json"; }
  bool migrate(const std::string& context = "p1") {
    // The lock is held just for this call and ends on return, before the test reads any thread.
    ChatStoreLock lock;
    return migrate_legacy_unlocked(lock, folder, context);
  }
  fs::path folder;
};

TEST_F(LegacyMigrationTest, MessagesWithoutIdsGetStableIds) {
  EXPECT_FALSE(migrate());
  EXPECT_FALSE(fs::exists(folder / "chats"));

  // Two identical messages show that the position enters the id. The number 42 does not count as
  // an id, and the absent timestamp is hashed as an empty string.
  const Json history = Json::array({msg("", "2026-01-01T00:00:00Z", "same"),
                                     msg("", "2026-01-01T00:00:00Z", "same"),
                                     {{"id", 42}, {"role", "assistant"}, {"content", "x"}, {"extra", {1}}},
                                     msg("kept", "2026-01-01T00:00:01Z", "hi")});
  write_file(legacy(), history.dump());
  EXPECT_TRUE(migrate());
  EXPECT_FALSE(fs::exists(legacy()));
  EXPECT_EQ(read_json(folder / "chat-history.json.bak"), history);

  const Messages general = load_thread("p1", "general");
  const std::string id0 = expected_legacy_id("p1", "0", "user", "2026-01-01T00:00:00Z", "same");
  const std::string id1 = expected_legacy_id("p1", "1", "user", "2026-01-01T00:00:00Z", "same");
  const std::string id2 = expected_legacy_id("p1", "2", "assistant", "", "x");
  // The message without a timestamp sorts first, the two equal ones keep their file order, and
  // "kept", one second later, comes last.
  EXPECT_EQ(ids(general), id2 + "," + id0 + "," + id1 + ",kept");
  EXPECT_EQ(general[0]["extra"], Json({1}));
  EXPECT_NE(id0, expected_legacy_id("p2", "0", "user", "2026-01-01T00:00:00Z", "same"));
  const ThreadRows rows = list_threads("p1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].message_count, 4u);

  // The same content put back: the same ids, and the transcript is not written again.
  const fs::path transcript = thread_path(folder, "general");
  const std::uint64_t before = inode_of(transcript);
  write_file(legacy(), history.dump());
  // True here means that the legacy file was taken in, not that the transcript changed.
  EXPECT_TRUE(migrate());
  EXPECT_EQ(inode_of(transcript), before);
  EXPECT_EQ(load_thread("p1", "general"), general);
}

TEST_F(LegacyMigrationTest, EmptyHistoryAndTombstones) {
  // An empty list is still a history: it leaves a transcript holding "[]" and one row for the
  // thread.
  write_file(legacy(), "[]");
  EXPECT_TRUE(migrate());
  EXPECT_EQ(read_file(thread_path(folder, "general")), "[]");
  EXPECT_EQ(list_threads("p1").size(), 1u);

  {
    ChatStoreLock lock;
    save_tombstones(folder, "general", {"dead", "old"});
  }
  // Each side holds one dead and one living message: "old" goes from the existing transcript,
  // "dead" from the legacy file.
  write_file(thread_path(folder, "general"), Json::array({msg("old", "", "x"), msg("live", "", "y")}).dump());
  write_file(legacy(), Json::array({msg("dead", "", "z"), msg("new", "", "w")}).dump());
  EXPECT_TRUE(migrate());
  EXPECT_EQ(ids(load_thread("p1", "general")), "live,new");
  // The file is read directly as well, since a filter applied on loading could hide ids still on
  // disk.
  EXPECT_EQ(ids(Messages(read_json(thread_path(folder, "general")))), "live,new");
}

TEST_F(LegacyMigrationTest, BrokenHistoryFailsTheContext) {
  // This is valid JSON, but an object where an array is expected. Listing, loading and saving must
  // all stop with the same error and leave the file in place.
  write_file(legacy(), R"({"messages": []})");
  const std::string error = "io: " + legacy().string() + " is present but could not be read";
  EXPECT_EQ(message_of([] { list_threads("p1"); }), error);
  EXPECT_EQ(message_of([] { load_thread("p1", "general"); }), error);
  EXPECT_EQ(message_of([] { save_thread("p1", "general", {}, {}); }), error);
  EXPECT_TRUE(fs::exists(legacy()));
  EXPECT_FALSE(fs::exists(folder / "chats"));
}

}  // namespace
}  // namespace zorv::chat_sync::test
