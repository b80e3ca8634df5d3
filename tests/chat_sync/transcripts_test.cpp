// Thread transcripts: the version order, the normal form written to disk, merging one message,
// and whole-thread saves with removed ids, tombstones and the reconciliation of versions.
#include "chat_sync/transcripts.hpp"

#include <gtest/gtest.h>

#include "chat_store_fixture.hpp"
#include "chat_sync/thread_index.hpp"
#include "chat_sync/tombstones.hpp"
#include "support/error_text.hpp"

namespace zorv::chat_sync::test {
namespace {

using zorv::test::message_of;

// Tests save through the public functions and then compare the file itself, read by stored(), with
// what load_thread returns. The two can differ, as for a deleted thread.
class TranscriptsTest : public ChatStoreTest {
 protected:
  void SetUp() override { folder = project_dir("p1"); }
  Messages stored(const std::string& thread = "t1") const {
    return internal_load(thread_path(folder, thread));
  }
  // Takes the store lock for this one read and releases it on return, so the tests can call it
  // between saves without holding a lock themselves.
  static Messages internal_load(const fs::path& p) {
    ChatStoreLock lock;
    return load_raw(p);
  }
  fs::path folder;
};

// Which of two versions of a message wins.
TEST(TranscriptVersions, VersionOrder) {
  const Json base = {{"id", "m"}, {"content", "a"}};
  // Copies the base message and overlays the given fields; a field that base already has is
  // replaced, as "content" is in b1.
  const auto with = [&](Json extra) {
    Json m = base;
    m.update(extra);
    return m;
  };
  const Json b1 = with({{"content", "b"}});
  // Of the two equal-revision payloads, the one with the smaller hash must win.
  const bool a_smaller = message_payload_hash(base) < message_payload_hash(b1);
  // The revision decides first, then revision_id, then the payload hash. Revision 2 beats 1 even
  // against the revision_id "z". A string, a negative number or the float 1.0 ranks below the
  // integer 1, and null equals an absent revision. Revision ids compare as text, so "ab" is above
  // "a" and an empty one is below both.
  struct Case {
    Json a, b;
    std::strong_ordering expected;
  } cases[] = {
      {with({{"revision", 2}}), with({{"revision", 1}, {"revision_id", "z"}}), std::strong_ordering::greater},
      {with({{"revision", "7"}}), with({{"revision", 1}}), std::strong_ordering::less},
      {with({{"revision", -1}}), with({{"revision", 1}}), std::strong_ordering::less},
      {with({{"revision", 1.0}}), with({{"revision", 1}}), std::strong_ordering::less},
      {with({{"revision", nullptr}}), base, std::strong_ordering::equal},
      {with({{"revision_id", "ab"}}), with({{"revision_id", "a"}}), std::strong_ordering::greater},
      {with({{"revision_id", ""}}), with({{"revision_id", "a"}}), std::strong_ordering::less},
      {base, b1, a_smaller ? std::strong_ordering::greater : std::strong_ordering::less},
      {b1, base, a_smaller ? std::strong_ordering::less : std::strong_ordering::greater},
      // The same payload after normalising: equal.
      {with({{"images", Json::array()}, {"model", nullptr}, {"failed", true}}), base,
       std::strong_ordering::equal},
      {with({{"timestamp", "2024-05-01T12:00:00.1234+02:00"}}),
       with({{"timestamp", "2024-05-01T10:00:00.123Z"}}), std::strong_ordering::equal},
  };
  // The last two cases are equal because the comparison works on the normal form: empty images and
  // a null model drop out, and 12:00:00.1234+02:00 becomes 10:00:00.123Z. The "failed" flag does
  // not count in it either.
  for (const Case& c : cases) EXPECT_EQ(message_version_cmp(c.a, c.b), c.expected) << c.a << c.b;

  // merge_message answers whether the list changed. An identical message changes nothing; b1
  // replaces base only when its hash is the smaller one. Either way the id stays in the list once.
  Messages list = {base};
  EXPECT_FALSE(merge_message(list, base));
  EXPECT_EQ(merge_message(list, b1), !a_smaller);
  EXPECT_EQ(list.size(), 1u);
}

TEST(TranscriptVersions, NormalForm) {
  // Empty arrays and nulls are dropped only at the top level. Those inside tool_outcomes stay, and
  // so does the empty content string.
  const Json m = {{"timestamp", "2024-05-01T12:00:00.123456+02:00"},
                  {"images", Json::array()},
                  {"model", nullptr},
                  {"tool_outcomes", {{"operations", Json::array()}, {"x", nullptr}}},
                  {"content", ""}};
  EXPECT_EQ(normalize_message(m).dump(),
            R"({"content":"","timestamp":"2024-05-01T10:00:00.123Z","tool_outcomes":{"operations":[],"x":null}})");
  // A timestamp that can't be parsed is kept as it is.
  EXPECT_EQ(normalize_message({{"timestamp", "yesterday"}}).dump(), R"({"timestamp":"yesterday"})");
  // Fractions are cut to milliseconds, not rounded: .9999 becomes .999, where rounding would carry
  // into the next second.
  EXPECT_EQ(normalize_message({{"timestamp", "2024-05-01T00:00:00.9999Z"}})["timestamp"],
            "2024-05-01T00:00:00.999Z");
  // A value that is not an object passes through unchanged.
  EXPECT_EQ(normalize_message(Json(3)), Json(3));
}

TEST_F(TranscriptsTest, WholeThreadSaveKeepsLeftOutMessagesAndTombstonesRemovedOnes) {
  save_thread("p1", "t1",
              {msg("a", "2026-01-01T00:00:01Z", "one"), msg("b", "2026-01-01T00:00:02Z", "two"),
               msg("c", "2026-01-01T00:00:03Z", "three"), msg("", "", "no id")},
              {});
  // "a" left out (kept), "b" removed, "c" removed but sent again (kept, not tombstoned).
  save_thread("p1", "t1", {msg("c", "2026-01-01T00:00:03Z", "three")}, {"b", "c", "", "b"});
  // "-" stands for a message without an id. It has no timestamp, so it sorts ahead of the dated
  // ones.
  EXPECT_EQ(ids(load_thread("p1", "t1")), "-,a,c");
  {
    ChatStoreLock lock;
    // Of the removed ids "b", "c", "" and "b", one tombstone results: "c" was sent again in the
    // same save, the empty id is skipped and the repeated "b" adds nothing.
    EXPECT_EQ(load_tombstones(folder, "t1"), (IdSet{"b"}));
  }
  // A message under a removed id never comes back.
  save_thread("p1", "t1", {msg("b", "2026-01-01T00:00:02Z", "again")}, {});
  EXPECT_EQ(ids(load_thread("p1", "t1")), "-,a,c");
  EXPECT_EQ(ids(stored()), "-,a,c");
  // The file holds the normal form, so the timestamp of "a" has gained its milliseconds.
  EXPECT_EQ(stored()[1]["timestamp"], "2026-01-01T00:00:01.000Z");
  const ThreadRows rows = list_threads("p1");  // t1 has no row yet: rebuilt from its transcript
  EXPECT_EQ(rows.at(0).id, "t1");
  EXPECT_EQ(rows.at(0).message_count, 3u);
  // The title comes from the first message in sorted order, here the one without an id.
  EXPECT_EQ(rows.at(0).title, "no id");
}

TEST_F(TranscriptsTest, SavedVersionsAgainstStoredOnes) {
  // With neither side carrying a revision, "r0" decides for the stored version: the saved one has
  // no revision_id, which ranks lower.
  Json stored_a = msg("a", "2026-01-01T00:00:01Z", "stored");
  stored_a["revision_id"] = "r0";
  stored_a["reasoning"] = "old thoughts";
  Json stored_b = msg("b", "2026-01-01T00:00:02Z", "b4");
  stored_b.update({{"revision", 4}, {"author_id", "u1"}, {"author_name", "Ann"},
                   {"tool_outcomes", {{"version", 1}}}, {"failed", true}});
  const Json idless = msg("", "2026-01-01T00:00:03Z", "same");
  save_thread("p1", "t1", {stored_a, stored_b, idless}, {});

  Json saved_a = msg("a", "2026-01-01T00:00:01Z", "changed");  // no revision: loses
  saved_a["reasoning"] = "new thoughts";
  saved_a["tokens_in"] = nullptr;
  Json saved_b = msg("b", "2026-01-01T00:00:02Z", "b5");  // revision 5: wins
  // A null author_id counts as left out. It must not erase the stored "u1", even though this
  // version wins.
  saved_b.update({{"revision", 5}, {"author_id", nullptr}});
  save_thread("p1", "t1", {saved_a, saved_b, idless, idless}, {});

  const Messages list = stored();
  ASSERT_EQ(ids(list), "a,b,-,-");
  EXPECT_EQ(list[0]["content"], "stored");
  // The content stays that of the winner, yet the reasoning is taken from the losing saved
  // version.
  EXPECT_EQ(list[0]["reasoning"], "new thoughts");
  EXPECT_EQ(list[0]["revision_id"], "r0");
  EXPECT_EQ(list[1]["content"], "b5");
  EXPECT_EQ(list[1]["author_id"], "u1");
  EXPECT_EQ(list[1]["author_name"], "Ann");
  // Revision 5 sent none of these fields. They are carried over from the stored revision 4, so a
  // client that leaves them out doesn't lose them.
  EXPECT_EQ(list[1]["failed"], true);
  EXPECT_TRUE(list[1].contains("tool_outcomes"));
  // The saved list held the id-less message twice; the stored copy adds no third.
  EXPECT_EQ(list[2], list[3]);
  // "b" is kept because leaving out is not removing. Of the two equal id-less messages, neither
  // sent this time, one is kept: the second is found to be there already.
  save_thread("p1", "t1", {saved_a}, {});
  EXPECT_EQ(ids(stored()), "a,b,-");
}

TEST_F(TranscriptsTest, TombstonedThreadTakesNothing) {
  save_thread("p1", "t1", {msg("a", "", "x")}, {});
  {
    ChatStoreLock lock;
    ASSERT_TRUE(add_thread_tombstone(folder, "t1"));
  }
  // The tombstone alone hides the thread; its file still holds "a", as the last check shows.
  EXPECT_TRUE(load_thread("p1", "t1").empty());
  // Saving an empty list into a deleted thread passes quietly. Only a save that would add a
  // message is an error, and it must leave the file untouched.
  EXPECT_NO_THROW(save_thread("p1", "t1", {}, {}));
  EXPECT_EQ(message_of([] { save_thread("p1", "t1", {msg("b", "", "y")}, {}); }),
            "chat thread t1 was deleted");
  EXPECT_EQ(ids(stored()), "a");
}

TEST_F(TranscriptsTest, OrderByTimestampAndGeneralHistory) {
  save_thread("p1", "t1",
              {msg("late", "2026-01-02T00:00:00Z", ""), msg("x1", "2026-01-01T00:00:00Z", ""),
               msg("nots", "", ""), msg("x2", "2026-01-01T00:00:00Z", "")},
              {});
  // A message without a timestamp comes first. x1 and x2 share one and come out in the order they
  // were given.
  EXPECT_EQ(ids(stored()), "nots,x1,x2,late");

  chat::Message m;
  m.id = "g1";
  m.role = "user";
  m.content = "hello";
  m.timestamp = "2026-01-01T00:00:00+00:00";
  save_general_messages("p1", {m});
  // An object that is not a Message stays in the file but is not returned.
  Messages general = stored("general");
  // The numeric role keeps this entry from being read as a Message. It goes to the file through
  // save_raw, because save_general_messages takes only Message values.
  general.push_back({{"id", "odd"}, {"role", 3}});
  {
    ChatStoreLock lock;
    save_raw(thread_path(folder, "general"), general);
  }
  const std::vector<chat::Message> read = load_general_messages("p1");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].content, "hello");
  save_general_messages("p1", read);
  // Saving back what was read must not lose the entry the caller never saw. It is kept like any
  // other left-out message, and it moves to the front because it has no timestamp.
  EXPECT_EQ(ids(stored("general")), "odd,g1");
}

}  // namespace
}  // namespace zorv::chat_sync::test
