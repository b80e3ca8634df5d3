// The thread index: the default thread, rows rebuilt from transcripts, the tombstone filter,
// automatic titles, merging rows and the activity fields.
#include "chat_sync/thread_index.hpp"

#include <gtest/gtest.h>

#include "chat_store_fixture.hpp"
#include "chat_sync/tombstones.hpp"
#include "support/error_text.hpp"
#include "sync/field_stamps.hpp"

namespace zorv::chat_sync::test {
namespace {

using zorv::test::message_of;

class ThreadIndexTest : public ChatStoreTest {
 protected:
  void SetUp() override { folder = project_dir("p1"); }
  fs::path chats() const { return folder / "chats"; }
  fs::path folder;
};

TEST_F(ThreadIndexTest, AStampCommitLeftBehindIsCarriedOutBeforeTheIndexIsReadOrWritten) {
  namespace stamps = sync::field_stamps;
  // Listing also writes the index with its default row, so from here on the file says "General".
  // The title set below changes only the copy in memory.
  ThreadRows rows = list_threads("p1");
  ASSERT_EQ(rows.size(), 1u);
  rows[0].title = "From sync";
  // The exact bytes that the index should hold once the commit is carried out.
  const std::string committed = thread_index_bytes(folder, rows);
  // Writes the commit file as a process would leave it if it stopped before applying it: the index
  // path relative to the root, the new index bytes, and the stamps that belong to them.
  auto leave_commit = [&] {
    stamps::StampStore store;
    // Stamp values are JSON text, hence the quotes inside the string.
    store.entities["chat_thread:general"]["title"] = stamps::FieldStamp{"t", "\"From sync\"", false};
    zorv::test::spit(stamps::registry_commit_path(),
                     json::to_compact(stamps::RegistryStampCommit{
                         stamps::StampCommitTarget{stamps::ChatMetadataTarget{
                             threads_path(folder).lexically_relative(root()).generic_string(),
                             std::vector<std::uint8_t>(committed.begin(), committed.end())}},
                         store}));
  };
  leave_commit();
  // The index file still said "General", so this title can only come from the replayed commit.
  EXPECT_EQ(list_threads("p1").at(0).title, "From sync");
  EXPECT_FALSE(fs::exists(stamps::registry_commit_path()));

  // A write replays first too: the commit lands, then the write goes over it.
  rows[0].title = "Local";
  leave_commit();
  // The order matters: were the commit replayed after this write, "From sync" would overwrite
  // "Local".
  save_threads_at(folder, rows);
  EXPECT_FALSE(fs::exists(stamps::registry_commit_path()));
  // The title is the local one, while the stamp below is still the one from the commit, which
  // shows that the commit was carried out and not just thrown away.
  EXPECT_EQ(list_threads("p1").at(0).title, "Local");
  EXPECT_EQ(stamps::try_load_global().entities.at("chat_thread:general").at("title").v,
            "\"From sync\"");
}

TEST_F(ThreadIndexTest, EmptyContextListsGeneral) {
  const ThreadRows rows = list_threads("p1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "general");
  EXPECT_EQ(rows[0].title, "General");
  EXPECT_EQ(rows[0].project_id, "p1");
  EXPECT_EQ(rows[0].scope, "project");
  EXPECT_EQ(rows[0].message_count, 0u);
  // The default row is written to the file as well as returned.
  EXPECT_EQ(read_json(threads_path(folder)).size(), 1u);
}

TEST_F(ThreadIndexTest, RowsAreRebuiltFromTranscriptsWithoutRows) {
  // The first message is the assistant's, so the title has to come from the second one.
  write_file(chats() / "t1.json",
             Json::array({msg("a", "2026-01-01T00:00:00.000Z", "x", "assistant"),
                          msg("b", "2026-01-01T00:00:01.000Z", "  Plan the shoot\r\nthen more"),
                          msg("gone", "2026-01-01T00:00:02.000Z", "deleted")})
                 .dump());
  // The deleted message is the newest. Were it not filtered out, the count would be 3 and the last
  // activity would end in 02 seconds.
  save_tombstones(folder, "t1", {"gone"});
  // No user message and no time: the row falls back to a fixed title and has no last activity.
  write_file(chats() / "t2.json", Json::array({msg("c", "", "only", "assistant")}).dump());
  // None of these files becomes a row, so the listing below has three rows and not seven.
  for (const char* skipped : {"main.json", "chat.json", "default.json", ".hidden.json"})
    write_file(chats() / skipped, Json::array({msg("z", "", "hello")}).dump());

  // Rebuilt rows come in transcript order; the listing then adds "general".
  const ThreadRows rows = list_threads("p1");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, "t1");
  EXPECT_EQ(rows[0].title, "Plan the shoot");
  EXPECT_EQ(rows[0].message_count, 2u);
  EXPECT_EQ(rows[0].created_at, "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(rows[0].last_message_at, "2026-01-01T00:00:01.000Z");
  // The preview keeps the raw text, whereas the title is trimmed and ends at the line break.
  EXPECT_EQ(rows[0].last_preview, "  Plan the shoot\r\nthen more");
  EXPECT_EQ(rows[0].project_id, "p1");
  EXPECT_EQ(rows[0].scope, "project");
  EXPECT_EQ(rows[1].id, "t2");
  EXPECT_EQ(rows[1].title, "Recovered chat");
  EXPECT_EQ(rows[1].last_message_at, std::nullopt);
  EXPECT_EQ(rows[2].id, "general");
}

TEST_F(ThreadIndexTest, UnreadableIndexIsRebuiltAndUnsafeTranscriptFailsEveryRead) {
  // An index that cannot be parsed is treated like a missing one: it is rebuilt from the
  // transcripts and written back, as the check of the file shows.
  write_file(threads_path(folder), "not json");
  write_file(chats() / "t1.json", Json::array({msg("a", "", "hi")}).dump());
  ChatStoreLock lock;
  ThreadRows rows = try_load_threads_at(folder);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "t1");
  EXPECT_EQ(read_json(threads_path(folder))[0]["id"], "t1");

  // The index is valid again by now, yet this transcript name still fails each read, even one that
  // only resolves "main". So the file names are checked every time and not just during a rebuild.
  write_file(chats() / "a..b.json", "[]");
  EXPECT_EQ(message_of([&] { try_load_threads_at(folder); }), "io: Invalid name: \"a..b\"");
  EXPECT_EQ(message_of([&] { effective_thread_id(folder, "main"); }), "io: Invalid name: \"a..b\"");
}

TEST_F(ThreadIndexTest, TombstonedRowsLeaveTheFileAndKeptSplitMarksStay) {
  ChatStoreLock lock;
  // The rows are kept in the order they are made, so index 1 in the file is "t1".
  ensure_thread_at(folder, "p1", "general");
  ensure_thread_at(folder, "p1", "t1");
  ensure_thread_at(folder, "p1", "t2");
  // The split-thread review marks a row; later rewrites keep the mark.
  Json index = read_json(threads_path(folder));
  index[1]["keep_split"] = true;
  write_file(threads_path(folder), index.dump(2));
  ASSERT_TRUE(add_thread_tombstone(folder, "t2"));

  // This read drops the tombstoned row and writes the index back, so the file must shrink to two
  // rows without losing the mark on "t1".
  const ThreadRows rows = try_load_threads_at(folder);
  ASSERT_EQ(rows.size(), 2u);
  const Json written = read_json(threads_path(folder));
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1]["id"], "t1");
  EXPECT_EQ(written[1]["keep_split"], true);
  EXPECT_FALSE(written[0].contains("keep_split"));
  EXPECT_EQ(message_of([&] { ensure_thread_at(folder, "p1", "t2"); }), "chat thread t2 was deleted");
  chat::ChatThread t2{.id = "t2", .project_id = "p1"};
  // A deleted thread cannot come back by either way: ensuring it throws, while upserting it just
  // reports that nothing was changed.
  EXPECT_FALSE(upsert_thread_at(folder, t2));
  EXPECT_EQ(effective_thread_id(folder, "main"), "general");
  // An id that is no alias is returned as it is, even without a row.
  EXPECT_EQ(effective_thread_id(folder, "t9"), "t9");
}

TEST(ThreadIndexTitles, AutoTitle) {
  // Five of the letters take two bytes each: 26 + 5 + 9 makes 40 characters but 45 bytes, so a
  // limit counted in bytes would cut this title too early.
  const std::string forty = "abcdefghijklmnopqrstuvwxyzäöüßé012345678";  // 40 characters
  ASSERT_EQ(forty.size(), 45u);
  // Exactly 40 characters stay whole, and the 41st brings the ellipsis. In the last case the 40th
  // character is a space, which is trimmed before the ellipsis, leaving 39 characters in front of
  // it.
  struct Case {
    std::string text;
    std::string title;
  } cases[] = {
      {"  First\r\nsecond", "First"},
      {"\n\nhello", "hello"},
      {"", ""},
      {"   \n", ""},
      {forty, forty},
      {forty + "x", forty + "…"},
      {"abcdefghijklmnopqrstuvwxyzäöüßé01234567 9", "abcdefghijklmnopqrstuvwxyzäöüßé01234567…"},
  };
  for (const Case& c : cases) EXPECT_EQ(auto_title(c.text), c.title) << c.text;
}

TEST(ThreadIndexRows, MergeRules) {
  ThreadRows rows = {chat::ChatThread{.id = "t1", .title = "Chosen", .created_at = "c0",
                                      .agent_id = "agent", .message_count = 4}};
  // A blank title keeps the chosen one; an absent agent clears it; counts and times stay.
  EXPECT_TRUE(upsert_thread_rows(rows, {.id = "t1", .project_id = "client:c1", .title = "  ",
                                        .created_at = "c9", .message_count = 9}));
  EXPECT_EQ(rows[0].title, "Chosen");
  EXPECT_EQ(rows[0].agent_id, std::nullopt);
  EXPECT_EQ(rows[0].project_id, "client:c1");
  // The scope follows from the prefix of the project id. For "t2" below, "talent:x" even overrides
  // the "client" scope that was passed in.
  EXPECT_EQ(rows[0].scope, "client");
  EXPECT_EQ(rows[0].created_at, "c0");
  EXPECT_EQ(rows[0].message_count, 4u);
  // The result tells whether a row changed, so merging a row with itself gives false.
  EXPECT_FALSE(upsert_thread_rows(rows, rows[0]));
  EXPECT_TRUE(upsert_thread_rows(rows, {.id = "t2", .project_id = "talent:x", .scope = "client",
                                        .title = " ", .message_count = 2}));
  EXPECT_EQ(rows[1].title, "New chat");
  EXPECT_EQ(rows[1].scope, "talent");
  EXPECT_FALSE(rows[1].created_at.empty());
  // A new row takes its count from the input, unlike the merge above, where the 9 was ignored.
  EXPECT_EQ(rows[1].message_count, 2u);
}

TEST_F(ThreadIndexTest, ActivityStamping) {
  ChatStoreLock lock;
  ensure_thread_at(folder, "p1", "t1");
  // Reads the index again on every call, so each check sees what was stored.
  const auto row = [&] { return try_load_threads_at(folder).at(0); };
  stamp_thread_activity_at(folder, "t1",
                           {.id = "m2", .role = "user", .content = "Second line\nx",
                            .created_at = "2026-01-02T00:00:00+00:00"});
  // Arrives second but is older: it raises the count to 2, while the preview stays with the newest
  // message and the title with the one already chosen.
  stamp_thread_activity_at(folder, "t1",
                           {.id = "m1", .role = "user", .content = "older",
                            .created_at = "2026-01-01T00:00:00+00:00"});
  EXPECT_EQ(row().message_count, 2u);
  EXPECT_EQ(row().last_preview, "Second line\nx");
  EXPECT_EQ(row().title, "Second line");
  // An empty list resets the count, time and preview. The title is not derived again, so it stays.
  restamp_thread_from_list(folder, "t1", {});
  EXPECT_EQ(row().message_count, 0u);
  EXPECT_EQ(row().last_message_at, std::nullopt);
  EXPECT_EQ(row().last_preview, std::nullopt);
  EXPECT_EQ(row().title, "Second line");
  // No row: nothing is written.
  restamp_thread_from_list(folder, "t9", {msg("a", "", "x")});
  EXPECT_EQ(try_load_threads_at(folder).size(), 1u);
}

}  // namespace
}  // namespace zorv::chat_sync::test
