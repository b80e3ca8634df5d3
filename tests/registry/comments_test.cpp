// Project comments: adding, threads, updates, deletion with replies, and sync's silent change.

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "registry/comments.hpp"
#include "registry_test_util.hpp"

namespace zorv::registry::comments {
namespace {

using test::StoreTest;

// Works on one project folder, p1, whose comments.json is read directly where the stored form
// matters.
class CommentsTest : public StoreTest {
 protected:
  void SetUp() override { fs::create_directories(dir()); }
  fs::path dir() const { return root() / "projects" / "p1"; }
  fs::path file() const { return dir() / "comments.json"; }
  // Adds a plain comment on one asset, without time, pin or drawing, so that thread tests vary
  // only text and parent.
  static Comment note(std::string_view text, std::optional<std::string> parent = std::nullopt) {
    return add("p1", "asset", "a.png", std::nullopt, text, std::nullopt, std::nullopt,
               std::move(parent));
  }
  // Gives three outcomes: nothing when the call succeeds, the status of a client error, and 0 for
  // another AppError. A 0 therefore never passes for success.
  static std::optional<std::uint16_t> status_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const AppError& e) {
      if (auto* c = std::get_if<app_error::Client>(&e.variant())) return c->status;
      return 0;
    }
    return std::nullopt;
  }
};

TEST_F(CommentsTest, TextDrawingsMomentsAndPins) {
  // Text is trimmed, and blank text is accepted only along with a drawing that is not blank. The
  // drawing itself is kept as given: " path " keeps its spaces.
  const struct {
    const char* text;
    std::optional<std::string> annotation;
    bool stored;
    const char* stored_text;
  } cases[] = {
      {"  hi  ", std::nullopt, true, "hi"},
      {"   ", std::string(" path "), true, ""},
      {"   ", std::nullopt, false, ""},
      {"   ", std::string("  "), false, ""},
  };
  for (const auto& c : cases) {
    std::optional<Comment> made;
    const auto status = status_of(
        [&] { made = add("p1", "asset", "a", std::nullopt, c.text, std::nullopt, c.annotation, std::nullopt); });
    if (!c.stored) {
      EXPECT_EQ(status, 400) << c.text;
      continue;
    }
    ASSERT_TRUE(made);
    EXPECT_EQ(made->text, c.stored_text);
    EXPECT_EQ(made->annotation, c.annotation);
  }
  // A negative moment is raised to 0: -3.0 is stored as 0.0.
  const Comment timed = add("p1", "video", "v", -3.0, "t", std::pair{0.5f, 0.25f}, std::nullopt, std::nullopt);
  EXPECT_EQ(timed.at_time_s, 0.0);
  EXPECT_EQ(timed.pin_x, 0.5f);
  // Two of the four cases were stored, so index 2 is the timed comment. An absent moment leaves
  // its key out, while an absent pin is written as null.
  const auto doc = nlohmann::json::parse(read_text(file()));
  EXPECT_FALSE(doc["comments"][0].contains("at_time_s"));
  EXPECT_TRUE(doc["comments"][0]["pin_x"].is_null());
  EXPECT_EQ(doc["comments"][2]["at_time_s"], 0.0);
  EXPECT_EQ(load("p1").comments.size(), 3u);
}

TEST_F(CommentsTest, ThreadsUpdatesAndDeletion) {
  const Comment root_c = note("root");
  const Comment reply = note("reply", root_c.id);
  const Comment nested = note("nested", reply.id);
  const Comment other = note("other");

  EXPECT_EQ(status_of([] { update("p1", "zzzzzzzz", std::string("x"), std::nullopt); }), 404);
  advance(std::chrono::seconds(1));
  // With neither text nor state given, the text stays but the update stamp is still set.
  const Comment touched = update("p1", other.id, std::nullopt, std::nullopt);
  EXPECT_EQ(touched.text, "other");
  EXPECT_TRUE(touched.updated_at);
  const Comment resolved = update("p1", other.id, std::string("  done "), true);
  EXPECT_EQ(resolved.text, "done");
  EXPECT_TRUE(resolved.resolved);

  // Removes the comment and its direct reply. The nested one names the reply as its parent, not
  // the root, so it stays although that parent is gone: four comments become two.
  delete_comment("p1", root_c.id);
  const CommentData d = load("p1");
  ASSERT_EQ(d.comments.size(), 2u);
  EXPECT_EQ(d.comments[0].id, nested.id);
  EXPECT_EQ(d.comments[1].id, other.id);
  // Deleting an unknown id is no error, whereas updating one gives 404.
  delete_comment("p1", "unknown");
  EXPECT_EQ(load("p1").comments.size(), 2u);
}

TEST_F(CommentsTest, SilentChangesAreCheckedFirstAndWriteOnlyWhenChanged) {
  note("a");
  const std::string before = read_text(file());
  bool read = false;
  // The check throws before the change callback runs, so the flag stays false.
  EXPECT_THROW(mutate_silent_checked(
                   "p1", [] { throw AppError::config("Guest replay is waiting for pending local document edits"); },
                   [&](CommentData&) { return read = true; }),
               AppError);
  EXPECT_FALSE(read);
  // A callback that returns false reports no change, and the file keeps its exact bytes.
  EXPECT_FALSE(mutate_silent_checked("p1", [] {}, [](CommentData&) { return false; }));
  EXPECT_EQ(read_text(file()), before);
  // Returning true makes the appended comment persist; it is loaded again below to prove that the
  // guest id survives the file.
  EXPECT_TRUE(mutate_silent_checked("p1", [] {}, [](CommentData& d) {
    Comment g;
    g.id = "fb1";
    g.user_id = "guest:x";
    g.user_name = "Guest";
    g.target_type = "asset";
    g.target_id = "a.png";
    g.timestamp = "t";
    g.guest_actor_id = "guest:x";
    d.comments.push_back(g);
    return true;
  }));
  EXPECT_EQ(load("p1").comments.back().guest_actor_id, "guest:x");
}

// The entry has its other fields but no timestamp. Loading does not throw: it gives an empty list,
// and a quarantine folder for the project appears.
TEST_F(CommentsTest, ACommentWithoutATimestampIsQuarantinedAndReadsEmpty) {
  write_text(file(), R"({"comments":[{"id":"a","user_id":"u","user_name":"n","target_type":"t","target_id":"i","text":"x"}]})");
  EXPECT_TRUE(load("p1").comments.empty());
  EXPECT_TRUE(fs::exists(root() / ".quarantine" / "projects" / "p1"));
}

}  // namespace
}  // namespace zorv::registry::comments
