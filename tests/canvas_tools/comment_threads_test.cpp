// The review threads: roots newest first by timestamp text (equal ones in stored order), reply
// counts of direct replies only, excerpts cut by characters, one thread with its replies, the
// argument aliases, authors in byte order, the status rule through comments::update, the one-tick
// poll, and a status change racing a new comment.
#include "canvas_tools/comment_threads.hpp"

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "canvas_fixture.hpp"
#include "core/text.hpp"
#include "registry/comments.hpp"
#include "workspace/paths.hpp"

namespace zorv::canvas_tools {
namespace {

using registry::comments::Comment;
using test::Json;
using test::refusal;
using test::Refusal;

// The tests write a comments document for p1 straight to disk, call the h_ handlers on it, and
// read status changes back through registry::comments::load. A comment without a parent is the
// root of a thread, and one with a parent is a reply. Writing the document directly lets a test
// choose ids, timestamps and parents freely, including equal timestamps and a parent that does not
// exist. The last test adds comments through the registry while a handler changes a status, so
// both write the same document.
Comment comment(std::string id, std::string user, std::string timestamp,
                std::optional<std::string> parent = std::nullopt, std::string text = "t") {
  Comment c;
  c.id = std::move(id);
  c.user_id = "u";
  c.user_name = std::move(user);
  c.target_type = "asset";
  c.target_id = "a.png";
  c.text = std::move(text);
  c.parent_id = std::move(parent);
  c.timestamp = std::move(timestamp);
  return c;
}

class CommentThreadsTest : public test::CanvasToolsTest {
 protected:
  // Replaces the whole document. The comments are stored in the order given, which matters because
  // threads with equal timestamps are expected back in stored order.
  static void put(const std::vector<Comment>& comments) {
    std::string doc = "{\"comments\":[";
    for (std::size_t i = 0; i < comments.size(); ++i) {
      if (i > 0) doc += ",";
      doc += registry::comments::to_json_text(comments[i]);
    }
    doc += "]}";
    std::filesystem::create_directories(workspace::project_dir_path("p1"));
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a handler reads the file. The folder has to be created first because ofstream does not
    // create folders.
    std::ofstream(registry::comments::path("p1"), std::ios::binary | std::ios::trunc) << doc;
  }
  static std::vector<std::string> ids(const Json& threads) {
    std::vector<std::string> out;
    for (const Json& t : threads) out.push_back(t["threadId"]);
    return out;
  }
};

// A project without a comments file gives empty lists and zero counts, not an error. The poll
// returns null for since when the caller gave no time.
TEST_F(CommentThreadsTest, AProjectWithoutComments) {
  EXPECT_EQ(h_list_comment_threads({{"fileId", "p1"}}), (Json{{"count", 0}, {"threads", Json::array()}}));
  EXPECT_EQ(h_list_comment_thread_authors({{"fileId", "p1"}}), (Json{{"authors", Json::array()}, {"count", 0}}));
  const Json poll = h_wait_for_comment_threads({{"fileId", "p1"}});
  EXPECT_EQ(poll["threads"], Json::array());
  EXPECT_EQ(poll["since"], nullptr);
  EXPECT_EQ(poll["waited"], false);
}

TEST_F(CommentThreadsTest, SummariesNewestFirstWithDirectReplies) {
  // Each pair of characters takes five bytes, three for the first and two for the second. A cut at
  // 120 characters keeps 300 bytes, while a cut at 120 bytes would keep only 48 characters, so the
  // two cannot be confused.
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += i % 2 ? "é" : "語";
  Comment older = comment("r1", "X", "2026-01-01T10:00:00.000Z", std::nullopt, long_text);
  // This time is later than every other one in the test, yet r1 is still expected last: the order
  // follows the creation timestamp, not the last change.
  older.updated_at = "2026-01-03T00:00:00.000Z";
  older.resolved = true;
  const std::vector<Comment> stored = {
      older,
      comment("r2", "y", "2026-01-02T10:00:00.000Z"),
      comment("c1", "X", "2026-01-02T11:00:00.000Z", "r1"),
      comment("c2", "Y", "2026-01-02T12:00:00.000Z", "c1"),  // a reply to a reply
      comment("r3", "X", "2026-01-02T10:00:00.000Z"),        // equal to r2: stored order
      comment("c3", "", "2026-01-02T12:00:00.000Z", "r1"),
      comment("c4", "y", "2026-01-02T12:00:00.000Z", "gone"),  // no thread of its own
  };
  put(stored);
  // The status and limit arguments have no effect on the listing. The call asks for one resolved
  // thread and gets all three roots.
  const Json out = h_list_comment_threads({{"fileId", "p1"}, {"status", "resolved"}, {"limit", 1}});
  EXPECT_EQ(out["count"], 3);
  EXPECT_EQ(ids(out["threads"]), (std::vector<std::string>{"r2", "r3", "r1"}));
  const Json& r1 = out["threads"][2];
  // c1 and c3 name r1 as their parent. c2 answers c1, so it is not counted here.
  EXPECT_EQ(r1["replyCount"], 2);
  EXPECT_EQ(r1["excerpt"], zorv::text::cut_to_chars(long_text, 120));
  EXPECT_EQ(zorv::text::char_count(r1["excerpt"].get<std::string>()), 120u);
  EXPECT_EQ(r1["resolved"], true);
  EXPECT_EQ(r1["updatedAt"], "2026-01-03T00:00:00.000Z");
  EXPECT_EQ(r1["author"], "X");
  EXPECT_EQ(r1["targetType"], "asset");
  EXPECT_EQ(r1["targetId"], "a.png");
  EXPECT_EQ(r1["timestamp"], "2026-01-01T10:00:00.000Z");
  EXPECT_EQ(out["threads"][0]["updatedAt"], nullptr);
  EXPECT_EQ(out["threads"][0]["replyCount"], 0);

  const Json thread = h_get_comment_thread({{"fileId", "p1"}, {"commentThreadId", "  r1 "}});
  EXPECT_EQ(thread["threadId"], "r1");
  EXPECT_EQ(thread["replyCount"], 2);
  EXPECT_EQ(thread["replies"][0]["id"], "c1");
  EXPECT_EQ(thread["replies"][1]["id"], "c3");
  // The root is the complete stored comment with its full text, not the summary with the
  // 120-character excerpt.
  EXPECT_EQ(thread["root"], Json::parse(registry::comments::to_json_text(older)));
  // A commentThreadId that is not a string is passed over, and the alias threadId is used in its
  // place.
  EXPECT_EQ(h_get_comment_thread({{"fileId", "p1"}, {"commentThreadId", 7}, {"threadId", "r2"}})["threadId"], "r2");
  // A reply exists as a comment but is not a thread, so asking for it by id gives a 404.
  EXPECT_EQ(refusal([] { return h_get_comment_thread({{"fileId", "p1"}, {"commentThreadId", "c1"}}); }),
            (Refusal{404, "Comment thread \"c1\" not found."}));
  EXPECT_EQ(refusal([] { return h_get_comment_thread({{"fileId", "p1"}, {"commentThreadId", " "}}); }),
            (Refusal{400, "get_comment_thread requires commentThreadId."}));

  // Authors are gathered from replies as well as roots: "Y" appears only on c2 and the empty name
  // only on c3. Names are compared by case, and capitals sort before small letters, so "Y" and "y"
  // are two entries with "Y" first.
  EXPECT_EQ(h_list_comment_thread_authors({{"fileId", "p1"}}),
            (Json{{"authors", {"", "X", "Y", "y"}}, {"count", 4}}));
}

TEST_F(CommentThreadsTest, StatusAndPoll) {
  put({comment("r1", "X", "2026-01-01T10:00:00.000Z"), comment("c1", "X", "2026-01-01T11:00:00.000Z", "r1"),
       comment("r2", "X", "2030-01-01T10:00:00.000Z")});
  // The thread id is checked first, then the status, and only then is the comment looked up. A
  // status that is not a string counts as absent.
  EXPECT_EQ(refusal([] { return h_set_comment_thread_status({{"fileId", "p1"}, {"status", "open"}}); }),
            (Refusal{400, "set_comment_thread_status requires commentThreadId."}));
  EXPECT_EQ(refusal([] { return h_set_comment_thread_status({{"fileId", "p1"}, {"threadId", "r1"}, {"status", 1}}); }),
            (Refusal{400, "set_comment_thread_status requires status."}));
  EXPECT_EQ(refusal([] { return h_set_comment_thread_status({{"fileId", "p1"}, {"threadId", "zz"}, {"status", "open"}}); }),
            (Refusal{404, "Comment zz not found"}));

  struct Case {
    const char* status;
    bool resolved;
  };
  // The status is trimmed and compared without regard to case. Only "resolved" resolves the
  // thread, and the other texts tried here, even "closed", open it. The expected values alternate,
  // so each pass has to change the stored flag and cannot succeed on the state left by the one
  // before.
  for (const Case& c : {Case{" RESOLVED ", true}, Case{"closed", false}, Case{"Resolved", true}, Case{"all", false}}) {
    const Json out = h_set_comment_thread_status({{"fileId", "p1"}, {"commentThreadId", "r1"}, {"status", c.status}});
    EXPECT_EQ(out["status"], c.resolved ? "resolved" : "open") << c.status;
    EXPECT_EQ(out["threadId"], "r1");
    EXPECT_TRUE(out["updatedAt"].is_string());
    EXPECT_EQ(registry::comments::load("p1").comments[0].resolved, c.resolved) << c.status;
  }
  // A reply's id changes that reply.
  EXPECT_EQ(h_set_comment_thread_status({{"fileId", "p1"}, {"threadId", "c1"}, {"status", "resolved"}})["threadId"], "c1");
  EXPECT_TRUE(registry::comments::load("p1").comments[1].resolved);

  // r2 was created after the time but never changed: not returned.
  const Json poll = h_wait_for_comment_threads({{"fileId", "p1"}, {"sinceTimestamp", "  "}, {"since", "2026-06-01T00:00:00.000Z"}});
  // The blank sinceTimestamp is passed over, so the alias since supplies the time.
  EXPECT_EQ(poll["since"], "2026-06-01T00:00:00.000Z");
  // The status changes above gave r1 an updatedAt later than the given time. c1 was changed too,
  // but replies are not listed as threads.
  EXPECT_EQ(ids(poll["threads"]), (std::vector<std::string>{"r1"}));
  EXPECT_EQ(poll["count"], 1);
  EXPECT_EQ(poll["fileId"], "p1");
  EXPECT_EQ(poll["waited"], false);
  EXPECT_EQ(poll["note"],
            "In-process dispatch is synchronous, so this answers one poll tick immediately instead of "
            "long-polling - call it again after your next step for fresh threads.");
  // A caller can pass the last updatedAt back as the next starting time without getting the same
  // thread again. The result is empty even though the reply c1 was changed after r1, so a reply's
  // change does not bring its thread back.
  const std::string at = poll["threads"][0]["updatedAt"];
  EXPECT_EQ(h_wait_for_comment_threads({{"fileId", "p1"}, {"sinceTimestamp", at}})["count"], 0) << "strictly later";
  // Without a starting time every root is returned, including r2, which was never changed.
  EXPECT_EQ(h_wait_for_comment_threads({{"fileId", "p1"}})["count"], 2);
}

// Both calls read the document, change it and write it back. Unless each does this as one step
// with respect to the other, one write would drop what the other had just stored, and the count of
// eleven or the final status would be wrong.
TEST_F(CommentThreadsTest, AStatusChangeRacingANewCommentBothLand) {
  put({comment("r1", "X", "2026-01-01T10:00:00.000Z")});
  // Only the adder thread writes this vector, and the test reads it after join(), so it needs no
  // lock.
  std::vector<std::string> added;
  std::thread adder([&] {
    for (int i = 0; i < 10; ++i) {
      added.push_back(registry::comments::add("p1", "asset", "b.png", std::nullopt, "new " + std::to_string(i),
                                              std::nullopt, std::nullopt, std::nullopt)
                          .id);
    }
  });
  for (int i = 0; i < 10; ++i) {
    (void)h_set_comment_thread_status({{"fileId", "p1"}, {"threadId", "r1"}, {"status", i % 2 ? "open" : "resolved"}});
  }
  adder.join();
  const auto stored = registry::comments::load("p1").comments;
  ASSERT_EQ(stored.size(), 11u);
  EXPECT_EQ(stored[0].id, "r1");
  // The last pass has i equal to 9, which is odd and therefore sends "open".
  EXPECT_FALSE(stored[0].resolved);
  EXPECT_TRUE(stored[0].updated_at.has_value());
  // New comments are appended, so they follow r1 in the order they were added, whatever status
  // writes fell between them.
  for (std::size_t i = 0; i < added.size(); ++i) EXPECT_EQ(stored[i + 1].id, added[i]);
}

}  // namespace
}  // namespace zorv::canvas_tools
