// Guest feedback: the record's reading rules and bounds, the applied ledger with its archive,
// targets and their workspace, each kind applied once through the silent writers, the guard and
// the shot list's revision, mentions, and a crash at every step of a guest comment's apply.
#include "sync/guest_feedback.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "pulled_fixture.hpp"
#include "registry/comments.hpp"
#include "shotlist/store.hpp"
#include "support/board_files.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "workspace/paths.hpp"

namespace zorv::sync::guest_feedback {
namespace {

using test_pulled::Json;
namespace fs = std::filesystem;
namespace comments = registry::comments;

// A record that is valid for workspace w1, with the members of extra laid over it, so a test can
// also replace a default such as workspace_id. The blanks around the guest's name are there to
// show that the author texts are trimmed.
Json feedback_json(std::string id, std::string kind, Json extra = Json::object()) {
  Json j = {{"id", std::move(id)}, {"share_id", "s1"}, {"workspace_id", "w1"},
            {"kind", std::move(kind)}, {"guest_name", "  Ana  "}, {"created_at", ""}};
  for (auto& [k, v] : extra.items()) j[k] = v;
  return j;
}

// A guard refuses by throwing, so one that does nothing lets each write through.
const Guard kAllow = [](std::string_view, std::string_view) {};

// Fixture with a seeded registry, in which p1 belongs to w1 and q1 does not, and a board for p1.
// Item "a" has neither status nor pick; item "d" is already denied, so rejecting it changes
// nothing.
class GuestFeedbackTest : public test_pulled::PulledTest {
 protected:
  GuestFeedbackTest() {
    save(seed());
    types::Board b;
    b.items = {item("a", "photo", "a.png"), item("d", "photo", "d.png")};
    b.items[1].status = std::string("denied");
    (void)test::put_board("p1", b);
  }
  static types::BoardItem item(std::string id, std::string kind, std::string src) {
    types::BoardItem i;
    i.id = std::move(id);
    i.kind = std::move(kind);
    i.src = std::move(src);
    i.w = 100;
    i.h = 100;
    return i;
  }
  static fs::path dir(std::string_view p = "p1") { return workspace::project_dir_path(p); }
  static fs::path ledger(std::string_view p = "p1") { return dir(p) / std::string(kLedgerFile); }
  // Returns a marker for a missing file, so that "not created" can be told from "created but
  // empty".
  static std::string bytes_or_none(const fs::path& f) {
    return fs::exists(f) ? test::slurp(f) : "<none>";
  }
  // An empty result means that nothing changed for the user. It does not say whether the feedback
  // was recorded, so the tests look at the ledger separately.
  static std::optional<GuestApplied> apply(const Json& payload, const Guard& guard = kAllow) {
    return apply_change_checked("upsert", payload, guard);
  }
  static void put_shots(std::vector<std::pair<std::string, std::string>> shots) {
    types::Shotlist list;
    list.id = "l1";
    list.title = "Day 1";
    for (auto& [id, status] : shots) {
      types::Shot s;
      s.id = id;
      // The blanks around the title are intended: the messages must show "Wide s1" without them.
      s.title = " Wide " + id + " ";
      s.status = status;
      list.shots.push_back(s);
    }
    fs::create_directories(dir());
    shotlist::write_lists(shotlist::path("p1"), {list});
  }
  // Looks through all lists of p1 and returns a marker for an unknown shot, which no real status
  // in these tests equals.
  static std::string shot_status(std::string_view id) {
    for (const types::Shotlist& l : shotlist::load("p1"))
      for (const types::Shot& s : l.shots)
        if (s.id == id) return s.status;
    return "<none>";
  }
};

TEST(GuestFeedbackRecord, ReadingRules) {
  struct Case {
    const char* name;
    Json payload;
    std::string error;  // a part of the error text; empty: reads
  };
  const std::string long_text(kMaxTextBytes + 1, 'x');
  const std::string long_name(kMaxGuestNameBytes + 1, 'n');
  // The string alone is exactly at the limit. The brackets and quotes around it make the JSON text
  // four bytes longer, which is what takes it over.
  const Json big_strokes = Json::array({std::string(kMaxStrokesBytes, 's')});
  const std::vector<Case> cases = {
      {"id and kind only", {{"id", "f"}, {"kind", "pick"}}, ""},
      {"no kind", {{"id", "f"}}, "missing field `kind`"},
      {"no id", {{"kind", "pick"}}, "missing field `id`"},
      {"integer time", {{"id", "f"}, {"kind", "comment"}, {"at_time_s", 12}}, ""},
      {"text where a number goes", {{"id", "f"}, {"kind", "comment"}, {"at_x", "1"}}, "invalid type"},
      {"null for a defaulted text", {{"id", "f"}, {"kind", "pick"}, {"share_id", nullptr}}, "invalid type"},
      {"a string", "f", "struct GuestFeedback"},
      {"the array form",
       Json::array({"f", "s", "w", "comment", "m.png", nullptr, "hi", 1, 2.5, 3, Json::array({1}), "G", "t"}),
       ""},
      {"text too long", {{"id", "f"}, {"kind", "comment"}, {"text", long_text}}, "text is too long"},
      {"name too long", {{"id", "f"}, {"kind", "comment"}, {"guest_name", long_name}}, "guest_name is too long"},
      {"strokes too large", {{"id", "f"}, {"kind", "comment"}, {"strokes", big_strokes}}, "strokes are too large"},
  };
  for (const Case& c : cases) {
    const auto read = read_feedback(c.payload);
    if (c.error.empty()) {
      EXPECT_TRUE(read.has_value()) << c.name << ": " << (read ? "" : read.error());
    } else {
      ASSERT_FALSE(read.has_value()) << c.name;
      EXPECT_NE(read.error().find(c.error), std::string::npos) << c.name << ": " << read.error();
    }
  }
  // With just id and kind given, the other members must hold the same defaults as a fresh
  // GuestFeedback.
  const GuestFeedback plain = *read_feedback(Json{{"id", "f"}, {"kind", "pick"}});
  EXPECT_EQ(plain, (GuestFeedback{.id = "f", .kind = "pick"}));
  // An integer is taken where a fraction is expected. The kind "c" is no known one and reads all
  // the same: reading checks the shape, and applying decides about the kind.
  EXPECT_EQ(read_feedback(Json{{"id", "f"}, {"kind", "c"}, {"at_time_s", 12}})->at_time_s, 12.0);
  // Index 7 is the array form, in which members are found by position: at_x is 1, at_y is 2.5,
  // strokes is [1] and created_at comes last. A case inserted before it shifts the index.
  const GuestFeedback arr = *read_feedback(cases[7].payload);
  EXPECT_EQ(arr.at_x, 1.0f);
  EXPECT_EQ(arr.at_y, 2.5f);
  EXPECT_EQ(arr.strokes, Json::array({1}));
  EXPECT_EQ(arr.created_at, "t");
}

TEST(GuestFeedbackRecord, AuthorsAndInboxKinds) {
  EXPECT_EQ(display_author("  Ana B "), "Client \u00b7 Ana B");
  EXPECT_EQ(display_author(""), "Client \u00b7 Guest");
  EXPECT_EQ(display_author(" \t "), "Client \u00b7 Guest");
  // An unknown kind such as "wave" falls back to the comment kind of the inbox, although applying
  // such a feedback does nothing.
  const std::vector<std::pair<const char*, const char*>> kinds = {
      {"pick", "guest_pick"},       {"reject", "guest_reject"}, {"approve", "guest_approve"},
      {"onset_toggle", "guest_onset"}, {"comment", "guest_comment"}, {"wave", "guest_comment"}};
  for (const auto& [kind, inbox] : kinds) EXPECT_EQ(inbox_kind(kind), inbox) << kind;
}

// The text is trimmed and compared without regard to case. Absent, blank or unrecognised text such
// as "yes" counts as done; a shot is un-checked only by one of a few set words.
TEST(GuestFeedbackRecord, OnsetToggleDone) {
  for (std::optional<std::string> done : std::vector<std::optional<std::string>>{
           std::nullopt, "", "  ", " DoNe ", "yes", "captured"})
    EXPECT_TRUE(onset_toggle_done(done)) << done.value_or("<absent>");
  for (const char* not_done : {"todo", "TODO", " 0 ", "clear", "False", "cleared", "undone"})
    EXPECT_FALSE(onset_toggle_done(std::string(not_done))) << not_done;
}

TEST(GuestFeedbackMentions, TextMentions) {
  struct Case {
    const char* text;
    const char* name;
    bool mentions;
  };
  // The full name or its first word counts after an "@", without regard to case, also beyond
  // ASCII. The "@" must not follow a letter or digit, and the name must not run on into a letter,
  // digit or underscore: "@lee2" fails for Lee, "@lee," passes. A failed match does not end the
  // search, so "@anabel @ana" still mentions Ana. A first word of one letter is not enough: "@a"
  // does not mention A B, but "@a b" does.
  const std::vector<Case> cases = {
      {"hi @ana lee, look", "Ana Lee", true},
      {"hi @ana, look", "Ana Lee", true},
      {"hi @analee", "Ana Lee", false},
      {"@ANA LEE", "ana lee", true},
      {"(@Ana)", "Ana Lee", true},
      {"done.@ana.", "Ana Lee", true},
      {"mail ana@ana lee", "Ana Lee", false},
      {"x1@ana lee", "Ana Lee", false},
      {"@lee_", "Lee", false},
      {"@lee2", "Lee", false},
      {"@leeé", "Lee", false},
      {"@lee, @lee.", "Lee", true},
      {"@analee_ and @ana_", "Ana Lee", false},
      {"@ana leé", "Ana Leé", true},
      {"@a", "A", false},
      {"@a b", "A B", true},
      {"@a", "A B", false},
      {"", "Ana", false},
      {"@ana lee@ana", "Ana Lee", true},
      {"@anabel @ana", "Ana", true},
      {"@ÉMILE!", "émile", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(text_mentions(c.text, c.name), c.mentions) << c.text << " / " << c.name;
  // The name is passed without its "@". In the second text the z carries the word on, so it is not
  // a whole mention.
  EXPECT_TRUE(contains_whole_mention("@x y", "x y"));
  EXPECT_FALSE(contains_whole_mention("@x yz", "x y"));
}

TEST(GuestFeedbackMentions, DetectMentionsSkipsStoredAndOwn) {
  auto comment = [](std::string id, std::string user, std::string text) {
    comments::Comment c;
    c.id = std::move(id);
    c.user_id = std::move(user);
    c.text = std::move(text);
    return c;
  };
  const std::vector<comments::Comment> before = {comment("old", "u2", "@me old")};
  // "old" is skipped because its id was there before, "own" because its author is the user in
  // question, and "n1" because it names nobody. The others come back in their stored order.
  const std::vector<comments::Comment> after = {
      comment("old", "u2", "@me old"), comment("own", "me-id", "@me note"),
      comment("n1", "u2", "no mention"), comment("n2", "u3", "thanks @me!"),
      comment("n3", "u2", "@me again")};
  std::vector<std::string> ids;
  for (const auto& c : detect_mentions(before, after, "me-id", "Me")) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"n2", "n3"}));
}

TEST_F(GuestFeedbackTest, LedgerRecordsOnceAndArchivesWhatItPushesOut) {
  EXPECT_FALSE(already_applied("p1", "f1"));
  // Asking whether a feedback was applied must not create the ledger.
  EXPECT_EQ(bytes_or_none(ledger()), "<none>");
  mark_applied("p1", "f1");
  EXPECT_EQ(test::slurp(ledger()), R"(["f1"])");
  // The added blanks act as a tracer: writing the ledger again would bring back the compact form,
  // so unchanged bytes prove that a known id causes no write.
  test::spit(ledger(), R"([ "f1" ])");
  mark_applied("p1", "f1");
  EXPECT_EQ(test::slurp(ledger()), R"([ "f1" ])");

  Json full = Json::array();
  // 2000 ids fill the ledger to its cap. Recording "new" makes 2001, so the oldest, "id0", is
  // pushed out and "id1" becomes the first.
  for (int i = 0; i < 2000; ++i) full.push_back("id" + std::to_string(i));
  test::spit(ledger(), full.dump());
  mark_applied("p1", "new");
  const std::vector<std::string> ids = load_ledger("p1");
  ASSERT_EQ(ids.size(), kLedgerCap);
  EXPECT_EQ(ids.front(), "id1");
  EXPECT_EQ(ids.back(), "new");
  // The archive holds one JSON string per line.
  EXPECT_EQ(test::slurp(dir() / std::string(kArchiveFile)), "\"id0\"\n");
  // An id counts as applied whether it is in the ledger or in the archive.
  EXPECT_TRUE(already_applied("p1", "id0"));
  // "id" is the beginning of many recorded ids but is not one itself, so the search has to compare
  // whole ids.
  EXPECT_FALSE(already_applied("p1", "id"));

  // A full pull delivers the pushed-out id again: it must not apply a second time.
  const std::string board_before = test::slurp(board::board_path(dir()));
  EXPECT_EQ(apply(feedback_json("id0", "pick", {{"item_ref", "p1:a"}})), std::nullopt);
  EXPECT_EQ(test::slurp(board::board_path(dir())), board_before);

  // Valid JSON, but not an array. Taking it for an empty ledger would let feedback that was
  // already applied be applied again, so the call has to fail.
  test::spit(ledger(), "{}");
  try {
    (void)apply(feedback_json("f9", "pick", {{"item_ref", "p1:a"}}));
    ADD_FAILURE() << "an unreadable ledger must fail the feedback";
  } catch (const AppError& e) {
    EXPECT_STREQ(e.kind(), "json");
  }
}

TEST_F(GuestFeedbackTest, BoardDecisions) {
  const fs::path board_file = board::board_path(dir());
  const std::string before = test::slurp(board_file);
  // Already denied: nothing written, but recorded so that it is not tried again.
  EXPECT_EQ(apply(feedback_json("f1", "reject", {{"item_ref", "d"}})), std::nullopt);
  EXPECT_EQ(test::slurp(board_file), before);
  EXPECT_TRUE(already_applied("p1", "f1"));
  // A qualified ref is taken without looking at the board: a missing item changes nothing.
  EXPECT_EQ(apply(feedback_json("f2", "pick", {{"item_ref", "p1:zz"}})), std::nullopt);
  EXPECT_TRUE(already_applied("p1", "f2"));

  const auto picked = apply(feedback_json("f3", "pick", {{"item_ref", "p1:a"}, {"text", "love it"}}));
  ASSERT_TRUE(picked.has_value());
  // Of the three closing flags the middle one is set for a change to the board; a shot list change
  // sets the last one instead, as the on-set test shows.
  EXPECT_EQ(*picked, (GuestApplied{"p1", "pick", "Client \u00b7 Ana", "Client \u00b7 Ana picked a.png",
                                   "a", "love it", false, true, false}));
  EXPECT_EQ(board::peek_board("p1").items[0].client_pick, true);
  // Without an item_ref the item is found through media_id, which matches the src of item "a".
  const auto approved = apply(feedback_json("f4", "approve", {{"media_id", "a.png"}}));
  ASSERT_TRUE(approved.has_value());
  EXPECT_EQ(approved->message, "Client \u00b7 Ana approved a.png");
  EXPECT_EQ(*board::peek_board("p1").items[0].status, "approved");
  // The same feedback again: nothing.
  EXPECT_EQ(apply(feedback_json("f4", "reject", {{"media_id", "a.png"}})), std::nullopt);
  // The second delivery even said reject. The id "f4" alone decides that it was applied, whatever
  // else the record holds.
  EXPECT_EQ(*board::peek_board("p1").items[0].status, "approved");
}

TEST_F(GuestFeedbackTest, TargetsStayInsideTheWorkspace) {
  types::Board other;
  // q1 has an item with the same id and source, so the reference "q1:a" would find its target if
  // the workspace were not checked.
  other.items = {item("a", "photo", "a.png")};
  (void)test::put_board("q1", other);
  struct Case {
    const char* name;
    Json payload;
  };
  const std::vector<Case> cases = {
      {"empty workspace", feedback_json("e1", "pick", {{"item_ref", "p1:a"}, {"workspace_id", ""}})},
      {"project of another workspace", feedback_json("e2", "pick", {{"item_ref", "q1:a"}})},
      {"unknown kind", feedback_json("e3", "wave", {{"item_ref", "p1:a"}})},
      {"comment without media or ref", feedback_json("e4", "comment", {{"text", "hi"}})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(apply(c.payload), std::nullopt) << c.name;
  }
  EXPECT_FALSE(board::peek_board("q1").items[0].client_pick.has_value());
  EXPECT_FALSE(board::peek_board("p1").items[0].client_pick.has_value());
  // Unlike a decision that changes nothing, these are not recorded, so a later delivery under the
  // same id is still looked at.
  EXPECT_EQ(bytes_or_none(ledger()), "<none>");
  EXPECT_EQ(bytes_or_none(ledger("q1")), "<none>");
  EXPECT_FALSE(fs::exists(dir() / std::string(comments::kCommentsFile)));
}

TEST_F(GuestFeedbackTest, CommentsOnAnAsset) {
  fs::create_directories(dir() / "images");
  // m.png is on no board item; the comment finds its target as a file in the project's images
  // folder.
  test::spit(dir() / "images" / "m.png", "png");
  // Longer than the 120 characters that the message quotes, so the cut is visible.
  const std::string text(150, 'w');
  const auto added = apply(feedback_json("c1", "comment",
                                         {{"media_id", "m.png"}, {"text", text}, {"at_x", 1},
                                          {"at_y", 0.5}, {"strokes", Json::array({{{"x", 1}}})},
                                          {"created_at", " 2026-01-02 "}}));
  ASSERT_TRUE(added.has_value());
  EXPECT_TRUE(added->comments_changed);
  EXPECT_EQ(added->target, "c1");
  EXPECT_EQ(added->message, "Client \u00b7 Ana commented on m.png: " + text.substr(0, 120));
  struct Variant {
    const char* id;
    Json strokes;
    const char* created_at;
  };
  // Empty strokes, as an array or as an object, must leave the comment without an annotation, and
  // a blank created_at must be replaced by a real time.
  for (const Variant& v : std::vector<Variant>{{"c2", Json::array(), ""}, {"c3", Json::object(), " "}})
    ASSERT_TRUE(apply(feedback_json(v.id, "comment", {{"media_id", "m.png"}, {"strokes", v.strokes},
                                                       {"created_at", v.created_at}})));
  EXPECT_EQ(apply(feedback_json("c1", "comment", {{"media_id", "m.png"}})), std::nullopt);

  const comments::CommentData data = comments::load("p1");
  // Three comments from four deliveries: the second "c1" added none.
  ASSERT_EQ(data.comments.size(), 3u);
  const comments::Comment& c = data.comments[0];
  // The guest has no user id, so the comment is filed under one made from the share id "s1".
  EXPECT_EQ(c.user_id, "guest:s1");
  EXPECT_EQ(c.guest_actor_id, "guest:s1");
  EXPECT_EQ(c.user_name, "Client \u00b7 Ana");
  EXPECT_EQ(c.target_type, "asset");
  EXPECT_EQ(c.target_id, "m.png");
  EXPECT_EQ(c.pin_x, 1.0f);
  EXPECT_EQ(c.pin_y, 0.5f);
  EXPECT_EQ(c.annotation, R"([{"x":1}])");
  // A time that is not blank is kept exactly as sent, blanks included; the record's time is not
  // normalised.
  EXPECT_EQ(c.timestamp, " 2026-01-02 ");
  EXPECT_FALSE(c.resolved);
  EXPECT_EQ(data.comments[1].annotation, std::nullopt);
  EXPECT_EQ(data.comments[2].annotation, std::nullopt);
  EXPECT_TRUE(timefmt::parse_rfc3339(data.comments[1].timestamp).has_value());
  EXPECT_TRUE(timefmt::parse_rfc3339(data.comments[2].timestamp).has_value());
}

TEST_F(GuestFeedbackTest, OnsetToggles) {
  put_shots({{"s1", "todo"}, {"s2", "skipped"}});
  // The reference may name the project, as in "p1/s1", or just the shot; further down " s1 " is
  // trimmed first. No text is given here, which means done.
  const auto checked = apply(feedback_json("t1", "onset_toggle", {{"item_ref", "p1/s1"}}));
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(*checked, (GuestApplied{"p1", "onset_toggle", "Client \u00b7 Ana",
                                    "Client \u00b7 Ana checked off Wide s1", "s1", std::nullopt,
                                    false, false, true}));
  EXPECT_EQ(shot_status("s1"), "captured");
  const auto unchecked = apply(feedback_json("t2", "onset_toggle", {{"item_ref", " s1 "}, {"text", "todo"}}));
  ASSERT_TRUE(unchecked.has_value());
  EXPECT_EQ(unchecked->message, "Client \u00b7 Ana un-checked Wide s1");
  EXPECT_EQ(shot_status("s1"), "todo");
  // Skipped shots never change, but the feedback is still recorded.
  EXPECT_EQ(apply(feedback_json("t3", "onset_toggle", {{"item_ref", "s2"}})), std::nullopt);
  EXPECT_EQ(shot_status("s2"), "skipped");
  EXPECT_TRUE(already_applied("p1", "t3"));
  // An unknown shot: nothing recorded.
  EXPECT_EQ(apply(feedback_json("t4", "onset_toggle", {{"item_ref", "s9"}})), std::nullopt);
  // Not recording it leaves room for a later delivery, when the shot may exist. A skipped shot is
  // different: it was found, and the decision about it is final.
  EXPECT_FALSE(already_applied("p1", "t4"));
}

TEST_F(GuestFeedbackTest, ShotListSavedMeanwhileIsNotOverwritten) {
  put_shots({{"s1", "todo"}});
  // A save that lands after the apply read the lists (here, right before its revision check).
  const Guard save_meanwhile = [](std::string_view, std::string_view) {
    std::vector<types::Shotlist> lists = shotlist::load("p1");
    lists[0].title = "Renamed";
    shotlist::write_lists(shotlist::path("p1"), lists);
  };
  try {
    (void)apply(feedback_json("t1", "onset_toggle", {{"item_ref", "s1"}}), save_meanwhile);
    ADD_FAILURE() << "expected the stale save";
  } catch (const AppError& e) {
    EXPECT_NE(e.message().find(shotlist::kStaleSave), std::string::npos) << e.message();
  }
  EXPECT_EQ(shot_status("s1"), "todo");
  // The competing save survives whole. Had the apply written back the lists it read earlier, the
  // title would be "Day 1" again.
  EXPECT_EQ(shotlist::load("p1")[0].title, "Renamed");
  // A failed apply must not be recorded, or the guest's toggle would be lost when it is delivered
  // again.
  EXPECT_FALSE(already_applied("p1", "t1"));
}

TEST_F(GuestFeedbackTest, GuardRefusalWritesNothing) {
  put_shots({{"s1", "todo"}});
  fs::create_directories(dir() / "images");
  test::spit(dir() / "images" / "m.png", "png");
  std::vector<std::string> asked;
  // Notes each question before refusing, so the test can also check which document kind and
  // project the guard was asked about.
  const Guard refuse = [&](std::string_view kind, std::string_view project) {
    asked.push_back(std::string(kind) + ":" + std::string(project));
    throw AppError::config("Guest replay is waiting for pending local document edits");
  };
  const std::string board_before = test::slurp(board::board_path(dir()));
  const std::string shots_before = test::slurp(shotlist::path("p1"));
  for (const Json& payload : {feedback_json("g1", "pick", {{"item_ref", "a"}}),
                              feedback_json("g2", "comment", {{"media_id", "m.png"}}),
                              feedback_json("g3", "onset_toggle", {{"item_ref", "s1"}})}) {
    EXPECT_THROW((void)apply(payload, refuse), AppError) << payload.dump();
  }
  // One question for each feedback, named after the document it would change.
  EXPECT_EQ(asked, (std::vector<std::string>{"board:p1", "comments:p1", "shotlists:p1"}));
  EXPECT_EQ(test::slurp(board::board_path(dir())), board_before);
  EXPECT_EQ(test::slurp(shotlist::path("p1")), shots_before);
  EXPECT_FALSE(fs::exists(dir() / std::string(comments::kCommentsFile)));
  // A refusal leaves no trace in the ledger either, which is what allows the later delivery below
  // to succeed.
  EXPECT_EQ(bytes_or_none(ledger()), "<none>");
  // A later delivery is applied in full.
  EXPECT_TRUE(apply(feedback_json("g1", "pick", {{"item_ref", "a"}})).has_value());
}

TEST_F(GuestFeedbackTest, CrashDuringACommentNeverAddsItTwice) {
  // The ledger starts full, so recording "c1" also has to move "id0" to the archive. One apply
  // then touches the comments, the archive and the ledger, and a crash can fall between them.
  Json full = Json::array();
  for (int i = 0; i < 2000; ++i) full.push_back("id" + std::to_string(i));
  fs::create_directories(dir() / "images");
  test::spit(dir() / "images" / "m.png", "png");
  const Json payload = feedback_json("c1", "comment", {{"media_id", "m.png"}, {"text", "hi"}});
  test::CrashSweep sweep;
  // Restores the state from before the apply. With "c1" still in the ledger or among the comments,
  // the operation would have nothing left to do.
  sweep.setup = [&] {
    fs::remove(dir() / std::string(comments::kCommentsFile));
    fs::remove(dir() / std::string(kArchiveFile));
    test::spit(ledger(), full.dump());
  };
  sweep.operation = [&] { (void)apply(payload); };
  // Applies the same feedback again, as a new delivery after a restart would. Whatever the crash
  // left on disk, the result must be one comment and a recorded id.
  sweep.check = [&](const test::CrashPoint& at) {
    (void)apply(payload);
    const comments::CommentData data = comments::load("p1");
    EXPECT_EQ(data.comments.size(), 1u) << "step " << at.step;
    EXPECT_TRUE(already_applied("p1", "c1")) << "step " << at.step;
    // The id pushed out must be found at every crash point, in the ledger or in the archive. If it
    // were dropped from the first before reaching the second, its feedback could be applied again.
    EXPECT_TRUE(already_applied("p1", "id0")) << "step " << at.step;
  };
  // Guards against an empty sweep: with no steps to interrupt, the checks above would never run
  // and the test would pass without proving anything.
  EXPECT_GT(test::run_crash_sweep(sweep), 3u);
}

}  // namespace
}  // namespace zorv::sync::guest_feedback
