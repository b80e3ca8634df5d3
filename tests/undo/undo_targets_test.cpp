// Whether an undo's target is gone, action by action against the stores it reads, and the
// all-or-nothing restore of board item statuses.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "planner/planner.hpp"
#include "registry/tags.hpp"
#include "shotlist/store.hpp"
#include "support/board_files.hpp"
#include "undo/chat_undo_support.hpp"
#include "undo/undo_targets.hpp"
#include "workspace/paths.hpp"

namespace zorv::undo::chat_undo::test {
namespace {

using Json = nlohmann::json;


// Runs target_gone and restore_board_status_cas for project p1 against real files and compares the
// text that answer_of makes of their result: true, false or a message starting with error. The
// fixture fills the tag, shot list, look, board and planner stores, and can then swap their files
// and folders round so that reading them fails. One table checks what counts as gone, a second
// which actions touch a store at all. The last table writes a fresh board per row, restores
// statuses on it, then checks the answer, the reloaded statuses and whether the board file was
// written.
types::Shotlist shot_list(std::string id, std::vector<std::string> shots) {
  types::Shotlist l;
  l.id = std::move(id);
  l.title = "List " + l.id;
  for (std::string& s : shots) {
    types::Shot shot;
    shot.id = std::move(s);
    shot.title = "Shot " + shot.id;
    l.shots.push_back(std::move(shot));
  }
  return l;
}

class UndoTargetsTest : public ChatUndoTest {
 protected:
  void SetUp() override {
    ChatUndoTest::SetUp();
    dir_ = workspace::project_dir_path("p1");
    fs::create_directories(dir_);
  }

  // Every store p1's undo actions read, filled.
  void fill_stores() {
    registry::user_tags::TagData tags;
    // a.png holds t1 and t2 and no other file has tags, so t3 and t9 serve as unassigned tags and
    // b.png as a file without an assignment.
    tags.assignments["a.png"] = {"t1", "t2"};
    registry::user_tags::save("p1", tags);
    (void)shotlist::save_inner("p1", {shot_list("L1", {"s1", "s2"}), shot_list("L2", {"s3"})},
                               std::nullopt);
    // The file is called look1 but the id inside is d1. The cases ask for both, so a lookup by
    // file name instead of by id would fail them.
    write_look("look1.json", R"({"id":"d1","name":"Noir","created_at":"2026-01-01T00:00:00+00:00",)"
                             R"("base_prompt":"b","direction":{},"compiled_prompt":"c"})");
    board::Board b;
    b.items = {note("i1", "review"), note("i2")};
    (void)zorv::test::put_board("p1", b);
    (void)planner::upsert("o1", planner::PlannedPost{{"id", "post-in-p1"}, {"date", "2026-05-01"}, {"project_id", "p1"}, {"platform", "ig_post"}});
    (void)planner::upsert("o1", planner::PlannedPost{{"id", "post-unassigned"}, {"date", "2026-05-01"}, {"project_id", ""}, {"platform", "ig_post"}});
  }
  void write_look(const std::string& name, const std::string& text) {
    fs::create_directories(dir_ / "directions");
    std::ofstream(dir_ / "directions" / name, std::ios::trunc) << text;
  }
  // Every store p1's undo actions read, made unreadable (a folder where a file belongs, or the
  // other way round).
  void break_stores() {
    for (const fs::path& p : {dir_ / ".tags" / "user-tags.json", dir_ / "shotlists.json",
                              dir_ / "board.json", fsutil::data_root() / "planner" / "o1.json"}) {
      // The file has to go first, since create_directories does not turn an existing file into a
      // folder.
      fs::remove_all(p);
      fs::create_directories(p);
    }
    // Here the roles are swapped: looks live in a folder, so a plain file takes its name. Without
    // the removal the stream could not open a directory, and that failure would pass unnoticed.
    fs::remove_all(dir_ / "directions");
    std::ofstream(dir_ / "directions") << "not a folder";
  }

  fs::path dir_;
};

TEST_F(UndoTargetsTest, EachActionAnswersFromItsStore) {
  fill_stores();
  const Json kNotObject = Json::array({"filename", "a.png"});
  // For untag_asset one assigned id is enough: with t9 and t2 the target is not gone because a.png
  // still has t2. The revision is judged by its kind and sign and not compared with the store, so
  // 7 passes while 2.0, -1 and a missing value count as gone. For remove_shots, created_list has
  // to be the boolean true to make the list itself a target; with the string "true" the unknown
  // shot x decides and the answer is gone.
  const struct {
    const char* action;
    Json payload;
    // True when nothing is left to undo, which includes payloads with missing or mistyped fields.
    // An action name that is not known gives false instead: Delete_board_item with its capital
    // letter asks for i3, which is not on the board, and is still not reported as gone.
    bool gone;
  } cases[] = {
      // Tags: a non-negative integer revision, the file name and at least one assigned tag id.
      {"untag_asset", {{"filename", "a.png"}, {"tag_ids", {"t9", "t2"}}, {"expected_assignment_revision", 0}}, false},
      {"untag_asset", {{"filename", "a.png"}, {"tag_ids", {"t1"}}, {"expected_assignment_revision", 7}}, false},
      {"untag_asset", {{"filename", "a.png"}, {"tag_ids", {"t1"}}, {"expected_assignment_revision", 2.0}}, true},
      {"untag_asset", {{"filename", "a.png"}, {"tag_ids", {"t1"}}, {"expected_assignment_revision", -1}}, true},
      {"untag_asset", {{"filename", "a.png"}, {"tag_ids", {"t1"}}}, true},
      {"untag_asset", {{"filename", "a.png"}, {"tag_ids", Json::array()}, {"expected_assignment_revision", 0}}, true},
      {"untag_asset", {{"filename", "a.png"}, {"tag_ids", {1, 2}}, {"expected_assignment_revision", 0}}, true},
      {"untag_asset", {{"filename", "a.png"}, {"tag_ids", "t1"}, {"expected_assignment_revision", 0}}, true},
      {"untag_asset", {{"filename", "b.png"}, {"tag_ids", {"t1"}}, {"expected_assignment_revision", 0}}, true},
      {"untag_asset", {{"filename", 3}, {"tag_ids", {"t1"}}, {"expected_assignment_revision", 0}}, true},
      {"untag_asset", {{"filename", "a.png"}, {"tag_ids", {"t3"}}, {"expected_assignment_revision", 0}}, true},
      // Shots removed from a list; a list the change created counts while it exists.
      {"remove_shots", {{"list_id", "L1"}, {"created_list", false}, {"shot_ids", {"x", "s2"}}}, false},
      {"remove_shots", {{"list_id", "L1"}, {"created_list", true}, {"shot_ids", {"x"}}}, false},
      {"remove_shots", {{"list_id", "L1"}, {"created_list", false}, {"shot_ids", {"x"}}}, true},
      {"remove_shots", {{"list_id", "L1"}, {"created_list", "true"}, {"shot_ids", {"x"}}}, true},
      {"remove_shots", {{"list_id", "L1"}, {"shot_ids", Json::array()}}, true},
      {"remove_shots", {{"list_id", "L1"}, {"shot_ids", {{"id", "s1"}}}}, true},
      {"remove_shots", {{"list_id", "L9"}, {"created_list", true}, {"shot_ids", {"s1"}}}, true},
      {"remove_shots", {{"list_id", 1}, {"created_list", true}}, true},
      // A shot to put back: still in that very list.
      {"restore_shot", {{"list_id", "L1"}, {"shot_id", "s1"}}, false},
      {"restore_shot", {{"list_id", "L1"}, {"shot_id", "s3"}}, true},
      {"restore_shot", {{"list_id", "L2"}, {"shot_id", "s3"}}, false},
      {"restore_shot", {{"list_id", "L1"}}, true},
      {"restore_shot", kNotObject, true},
      // Looks, board items, planned posts.
      {"delete_direction", {{"direction_id", "d1"}}, false},
      {"delete_direction", {{"direction_id", "look1"}}, true},
      {"delete_direction", {{"direction_id", 1}}, true},
      {"delete_board_item", {{"item_id", "i2"}}, false},
      {"delete_board_item", {{"item_id", "i3"}}, true},
      {"delete_board_item", {{"item_id", nullptr}}, true},
      {"delete_planned_post", {{"org_id", "o1"}, {"post_id", "post-in-p1"}}, false},
      {"delete_planned_post", {{"org_id", "o1"}, {"post_id", "post-unassigned"}}, false},
      {"delete_planned_post", {{"org_id", "o2"}, {"post_id", "post-in-p1"}}, true},
      {"delete_planned_post", {{"org_id", "o1"}, {"post_id", "nope"}}, true},
      {"delete_planned_post", {{"post_id", "post-in-p1"}}, true},
      // Statuses to restore: one key of prev still on the board is enough.
      {"restore_board_status", {{"prev", {{"gone", "approved"}, {"i2", 5}}}}, false},
      {"restore_board_status", {{"prev", {{"gone", "approved"}}}}, true},
      {"restore_board_status", {{"prev", Json::object()}}, true},
      {"restore_board_status", {{"prev", Json::array({"i1"})}}, true},
      {"detach_pending_images", {{"anything", 1}}, true},
      {"detach_pending_images", nullptr, true},
      {"Delete_board_item", {{"item_id", "i3"}}, false},
      {"unknown_action", nullptr, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer_of([&] { return target_gone("p1", c.action, c.payload); }), c.gone ? "true" : "false")
        << c.action << " " << c.payload.dump();
  }
}

TEST_F(UndoTargetsTest, AStoreThatCannotBeReadGivesItsErrorAndUnknownActionsReadNothing) {
  // Filled first and broken afterwards, so an answer taken from the earlier contents would come
  // out as true or false instead of the store's error.
  fill_stores();
  break_stores();
  // Several payloads here lack the fields their action needs, which with readable stores would
  // give gone. Expecting the error shows that the store is read before the payload is judged. A
  // planned post without org_id is settled earlier, as the org id names the planner file to read.
  const struct {
    const char* action;
    Json payload;
    bool reads;
  } cases[] = {
      {"untag_asset", {{"filename", "a.png"}}, true},
      {"remove_shots", {{"list_id", "L1"}}, true},
      {"restore_shot", Json::object(), true},
      {"delete_direction", Json::object(), true},
      {"delete_board_item", Json::object(), true},
      {"restore_board_status", Json::object(), true},
      {"delete_planned_post", {{"org_id", "o1"}, {"post_id", "x"}}, true},
      // Decided without a store.
      {"delete_planned_post", {{"post_id", "x"}}, false},
      {"detach_pending_images", Json::object(), false},
      {"UNTAG_ASSET", Json::object(), false},
      {"restore_board_status ", Json::object(), false},
  };
  for (const auto& c : cases) {
    const std::string a = answer_of([&] { return target_gone("p1", c.action, c.payload); });
    if (c.reads) {
      EXPECT_TRUE(a.starts_with("error: ")) << c.action << ": " << a;
    } else {
      // Either value will do here; the point is that no unreadable store was touched. UNTAG_ASSET
      // and the name with a trailing space show that names are matched exactly, without folding
      // case or trimming.
      EXPECT_TRUE(a == "true" || a == "false") << c.action << ": " << a;
    }
  }
  // The restore also passes the read error on, so a caller can tell an unreadable board from a
  // refused restore, which answers false.
  EXPECT_TRUE(answer_of([] { return restore_board_status_cas("p1", {{"prev", {{"i1", nullptr}}}, {"expected", Json::object()}}); })
                  .starts_with("error: "));
}

TEST_F(UndoTargetsTest, TheStatusRestoreIsAllOrNothing) {
  // For an item of prev that is on the board, a status already equal to prev is left alone, one
  // equal to expected is replaced, and anything else refuses the whole restore. With a at review
  // and b at denied but both expected at review, a could change, yet b does not match, so the
  // answer is false and both keep their status.
  const struct {
    const char* name;
    std::vector<types::BoardItem> board;
    // JSON null on either side means no status, matching an empty optional in the board. At least
    // one id of prev has to be on the board; zz with 5 is skipped beside a, but zz alone gives
    // false.
    Json payload;
    std::string answer;
    std::vector<std::optional<std::string>> after;  // the items' statuses, in board order
  } cases[] = {
      {"expected status restored", {note("a", "review")},
       {{"prev", {{"a", "approved"}}}, {"expected", {{"a", "review"}}}}, "true", {"approved"}},
      {"already restored", {note("a", "approved")},
       {{"prev", {{"a", "approved"}}}, {"expected", {{"a", "review"}}}}, "true", {"approved"}},
      {"a third status", {note("a", "maybe")},
       {{"prev", {{"a", "approved"}}}, {"expected", {{"a", "review"}}}}, "false", {"maybe"}},
      {"no status where one is expected", {note("a")},
       {{"prev", {{"a", "approved"}}}, {"expected", {{"a", "review"}}}}, "false", {std::nullopt}},
      {"null restores no status", {note("a", "review")},
       {{"prev", {{"a", nullptr}}}, {"expected", {{"a", "review"}}}}, "true", {std::nullopt}},
      {"null expected", {note("a")},
       {{"prev", {{"a", "pick"}}}, {"expected", {{"a", nullptr}}}}, "true", {"pick"}},
      {"the second member fails: nothing changes", {note("a", "review"), note("b", "denied")},
       {{"prev", {{"a", "approved"}, {"b", "approved"}}}, {"expected", {{"a", "review"}, {"b", "review"}}}},
       "false", {"review", "denied"}},
      {"two members restored", {note("a", "review"), note("b", "denied")},
       {{"prev", {{"a", "approved"}, {"b", nullptr}}}, {"expected", {{"a", "review"}, {"b", "denied"}}}},
       "true", {"approved", std::nullopt}},
      {"a number for an item not on the board is skipped", {note("a", "review")},
       {{"prev", {{"a", "approved"}, {"zz", 5}}}, {"expected", {{"a", "review"}}}}, "true", {"approved"}},
      {"a number for an item on the board", {note("a", "review")},
       {{"prev", {{"a", 5}}}, {"expected", {{"a", "review"}}}}, "false", {"review"}},
      {"missing expectation", {note("a", "review")},
       {{"prev", {{"a", "approved"}}}, {"expected", {{"b", "review"}}}}, "false", {"review"}},
      {"expectation of another kind", {note("a", "review")},
       {{"prev", {{"a", "approved"}}}, {"expected", {{"a", 1}}}}, "false", {"review"}},
      {"no listed item on the board", {note("a", "review")},
       {{"prev", {{"zz", "approved"}}}, {"expected", {{"zz", "review"}}}}, "false", {"review"}},
      {"empty prev", {note("a", "review")}, {{"prev", Json::object()}, {"expected", Json::object()}},
       "false", {"review"}},
      {"prev as an array", {note("a", "review")}, {{"prev", Json::array()}, {"expected", Json::object()}},
       "false", {"review"}},
      {"expected missing", {note("a", "review")}, {{"prev", {{"a", "approved"}}}}, "false", {"review"}},
      {"payload not an object", {note("a", "review")}, Json("prev"), "false", {"review"}},
      // Only statuses a board item can carry are written.
      {"an unknown status is never written", {note("a", "review")},
       {{"prev", {{"a", "<b>approved</b>"}}}, {"expected", {{"a", "review"}}}}, "false", {"review"}},
      {"case counts", {note("a", "review")},
       {{"prev", {{"a", "Approved"}}}, {"expected", {{"a", "review"}}}}, "false", {"review"}},
      {"an unknown status already held still matches", {note("a", "legacy")},
       {{"prev", {{"a", "legacy"}}}, {"expected", {{"a", "review"}}}}, "true", {"legacy"}},
  };
  for (const auto& c : cases) {
    board::Board b;
    b.items = c.board;
    const board::Board put = zorv::test::put_board("p1", b);
    // Taken after put_board and before the restore; taken earlier, the set-up's own write would
    // pass for a change made by the restore.
    const FileMark before = mark(board::board_path(dir_));
    EXPECT_EQ(answer_of([&] { return restore_board_status_cas("p1", c.payload); }), c.answer) << c.name;
    const board::Board now = board::load_board("p1");
    std::vector<std::optional<std::string>> statuses;
    for (const types::BoardItem& i : now.items) statuses.push_back(i.status);
    EXPECT_EQ(statuses, c.after) << c.name;
    // Derived from the statuses before and after, not from the answer: a row that is already
    // restored answers true, yet approved equals approved, so the file has to stay untouched.
    const bool changed = c.after != [&] {
      std::vector<std::optional<std::string>> was;
      for (const types::BoardItem& i : put.items) was.push_back(i.status);
      return was;
    }();
    EXPECT_EQ(mark(board::board_path(dir_)) != before, changed) << c.name << ": written only on a change";
  }
}

}  // namespace
}  // namespace zorv::undo::chat_undo::test
