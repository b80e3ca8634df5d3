// The ops a sandbox script returns, applied to a project's board: the field rules and reasons of
// every kind, the order of the checks, one load and at most one save per call, and the load and
// save failures that replace the whole answer.
#include "exec_sandbox/staged_ops.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "support/crash_harness.hpp"
#include "support/temp_root.hpp"

namespace zorv::exec_sandbox {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Runs apply_ops against a small stored board and compares both its answer and the file it leaves.
// SetUp saves two items that the tests rely on by position: n1, a note with text, status and
// colour already set, comes first, and node1, a workflow node with empty data, second. peek_board
// shows the values and the version, while stored() gives the raw file, so that a refused call can
// be shown to have changed no byte. The later tests make the load or the save fail, by a hook
// between the two, by an unreadable file, or by sweeps over crashes and faults.
class StagedOpsTest : public zorv::test::TempRootTest {
 protected:
  void SetUp() override {
    zorv::test::TempRootTest::SetUp();
    types::Board b = board::peek_board("p1");
    b.items = {
        {.id = "n1", .kind = "note", .text = "old", .x = 5, .y = 6, .w = 100, .h = 100,
         .status = std::string("pick"), .color = std::string("red")},
        {.id = "node1", .kind = "node", .w = 200, .h = 120, .node = types::BoardNodeData{}},
    };
    board::save_board("p1", b);
  }
  std::string stored() const {
    std::ifstream in(board::board_path(root() / "projects" / "p1"), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // index and node_id are JSON values so that null can be passed. The tests compare whole objects,
  // so a missing or an extra key fails as well as a wrong text.
  static json rejection(json index, json node_id, std::string op, std::string reason) {
    return json{{"index", index}, {"nodeId", node_id}, {"op", op}, {"reason", reason}};
  }
};

TEST_F(StagedOpsTest, EachKindWithinItsBoundsIsApplied) {
  const std::string big(10000, 'x');
  // 10,000 characters in 20,000 bytes: at the op's cap, which counts characters, and exactly at
  // the board's cap, which counts bytes. A count of bytes in the op would refuse it.
  std::string two_bytes;
  for (int i = 0; i < 10000; ++i) two_bytes += "\xC3\xA9";  // é
  // The ops are applied in order, each on the result of the one before. The bounds are inclusive:
  // 50000, -50000, 10 and 10000 all pass. The id \" n1 \" is trimmed and the unknown key `extra`
  // is ignored. For status and colour, null or a missing key clears the field, while an empty
  // colour is a value and is stored as such.
  const std::vector<json> ops = {
      {{"op", "move"}, {"nodeId", " n1 "}, {"x", 50000}, {"y", -50000}},
      {{"op", "move"}, {"nodeId", "n1"}, {"x", 12.5}, {"y", nullptr}},
      {{"op", "resize"}, {"nodeId", "n1"}, {"w", 10}, {"h", 10000}},
      {{"op", "set_text"}, {"nodeId", "n1"}, {"text", two_bytes}},
      {{"op", "set_status"}, {"nodeId", "n1"}, {"status", "maybe"}},
      {{"op", "set_color"}, {"nodeId", "n1"}, {"color", ""}},
      {{"op", "set_label"}, {"nodeId", "node1"}, {"label", std::string(200, 'l')}},
      {{"op", "annotate"}, {"nodeId", "n1"}, {"text", "first"}},
      {{"op", "annotate"}, {"nodeId", "n1"}, {"text", "second"}, {"extra", 1}},
      {{"op", "set_status"}, {"nodeId", "node1"}, {"status", nullptr}},
      {{"op", "set_color"}, {"nodeId", "node1"}},
  };
  const std::uint64_t before = board::peek_board("p1").version;
  const OpsResult r = apply_ops("p1", ops);
  EXPECT_EQ(r.rejected, std::vector<json>{});
  // One line for each op, in the order given. The line for the empty colour ends after the arrow,
  // whereas clearing says so in a word.
  EXPECT_EQ(r.applied, (std::vector<std::string>{
                           "move n1", "move n1", "resize n1", "set_text n1", "set_status n1 → maybe",
                           "set_color n1 → ", "set_label node1", "annotate n1", "annotate n1",
                           "set_status node1 → cleared", "set_color node1 → cleared"}));
  const types::Board b = board::peek_board("p1");
  EXPECT_EQ(b.version, before + 1) << "saved once";
  const types::BoardItem& n1 = b.items[0];
  EXPECT_EQ(float(n1.x), 12.5f) << "the second move wins";
  EXPECT_EQ(float(n1.y), -50000.0f) << "a y of null leaves it";
  EXPECT_EQ(float(n1.w), 10.0f);
  EXPECT_EQ(float(n1.h), 10000.0f);
  EXPECT_EQ(n1.text, two_bytes);
  EXPECT_EQ(*n1.status, "maybe");
  EXPECT_EQ(*n1.color, "");
  // annotate adds a note each time and does not replace the last one. The notes carry the user
  // name \"execute\" and no user id.
  ASSERT_EQ(n1.notes.size(), 2u);
  EXPECT_EQ(n1.notes[0].text, "first");
  EXPECT_EQ(n1.notes[1].text, "second");
  EXPECT_NE(n1.notes[0].id, n1.notes[1].id);
  EXPECT_EQ(n1.notes[0].id.size(), 8u);
  EXPECT_EQ(n1.notes[0].user_name, "execute");
  EXPECT_FALSE(n1.notes[0].user_id);
  EXPECT_FALSE(n1.notes[0].created_at.empty());
  EXPECT_EQ(b.items[1].node->label, std::string(200, 'l'));
  EXPECT_FALSE(b.items[1].status);
  EXPECT_FALSE(b.items[1].color);
}

TEST_F(StagedOpsTest, EveryReasonInItsOrder) {
  const std::string dash = "\xE2\x80\x94";
  struct Case {
    json op;
    json node_id;
    std::string name;
    std::string reason;
  };
  // The order of the rows follows the order of the checks. The node id comes first, then whether
  // the node exists, then the op's name: an op of 3 on \"zz\" reports the missing node, not the
  // unknown op. Within an op the first bad field is named, so w 9.5 hides h 100000. set_label on
  // the note n1 complains about a missing or long label before it says that n1 is no workflow
  // node.
  for (const Case& c : std::vector<Case>{
           {"text", nullptr, "", "missing nodeId"},
           {7, nullptr, "", "missing nodeId"},
           {{{"op", "move"}}, nullptr, "move", "missing nodeId"},
           {{{"op", "move"}, {"nodeId", "  "}}, nullptr, "move", "missing nodeId"},
           {{{"op", "move"}, {"nodeId", 5}}, nullptr, "move", "missing nodeId"},
           {{{"op", 3}, {"nodeId", " zz "}}, "zz", "", "node \"zz\" not found on this board"},
           {{{"op", "Move"}, {"nodeId", "n1"}}, "n1", "Move",
            "unknown op \"Move\" " + dash + " the whitelist is set_text, move, resize, set_status, set_color, set_label, annotate"},
           {{{"nodeId", "n1"}}, "n1", "",
            "unknown op \"\" " + dash + " the whitelist is set_text, move, resize, set_status, set_color, set_label, annotate"},
           {{{"op", "move"}, {"nodeId", "n1"}, {"x", "1"}, {"y", "2"}}, "n1", "move", "\"x\" must be a number"},
           {{{"op", "move"}, {"nodeId", "n1"}, {"x", 1}, {"y", true}}, "n1", "move", "\"y\" must be a number"},
           {{{"op", "move"}, {"nodeId", "n1"}, {"x", nullptr}, {"y", nullptr}}, "n1", "move", "move requires \"x\" and/or \"y\""},
           {{{"op", "move"}, {"nodeId", "n1"}, {"x", 50000.5}, {"y", 1}}, "n1", "move", "x 50000.5 is outside the ±50000 board bound"},
           {{{"op", "move"}, {"nodeId", "n1"}, {"y", -60000}}, "n1", "move", "y -60000 is outside the ±50000 board bound"},
           {{{"op", "resize"}, {"nodeId", "n1"}}, "n1", "resize", "resize requires \"w\" and/or \"h\""},
           {{{"op", "resize"}, {"nodeId", "n1"}, {"w", 9.5}, {"h", 100000}}, "n1", "resize", "w 9.5 is outside the 10–10000 board bound"},
           {{{"op", "resize"}, {"nodeId", "n1"}, {"h", 10000.25}}, "n1", "resize", "h 10000.25 is outside the 10–10000 board bound"},
           {{{"op", "set_text"}, {"nodeId", "n1"}}, "n1", "set_text", "set_text requires \"text\""},
           {{{"op", "set_text"}, {"nodeId", "n1"}, {"text", 1}}, "n1", "set_text", "\"text\" must be a string"},
           {{{"op", "set_text"}, {"nodeId", "n1"}, {"text", std::string(10001, 'a')}}, "n1", "set_text", "\"text\" exceeds the 10000-char cap"},
           {{{"op", "annotate"}, {"nodeId", "n1"}, {"text", nullptr}}, "n1", "annotate", "annotate requires \"text\""},
           {{{"op", "annotate"}, {"nodeId", "n1"}, {"text", std::string(2001, 'a')}}, "n1", "annotate", "\"text\" exceeds the 2000-char cap"},
           {{{"op", "set_color"}, {"nodeId", "n1"}, {"color", std::string(65, 'c')}}, "n1", "set_color", "\"color\" exceeds the 64-char cap"},
           {{{"op", "set_color"}, {"nodeId", "n1"}, {"color", 0}}, "n1", "set_color", "\"color\" must be a string"},
           {{{"op", "set_label"}, {"nodeId", "n1"}}, "n1", "set_label", "set_label requires \"label\""},
           {{{"op", "set_label"}, {"nodeId", "n1"}, {"label", std::string(201, 'l')}}, "n1", "set_label", "\"label\" exceeds the 200-char cap"},
           {{{"op", "set_label"}, {"nodeId", "n1"}, {"label", "ok"}}, "n1", "set_label", "node \"n1\" is not a workflow node (only nodes carry labels)"},
           {{{"op", "set_status"}, {"nodeId", "n1"}, {"status", "Approved"}}, "n1", "set_status", "status \"Approved\" is not one of approved, denied, review, maybe (or null to clear)"},
           {{{"op", "set_status"}, {"nodeId", "n1"}, {"status", 1}}, "n1", "set_status", "\"status\" must be a string or null"},
       }) {
    // Taken anew for each row. Even a row whose x is valid and whose y is not must leave the file
    // as it was, so an op is checked whole before it changes anything.
    const std::string before = stored();
    const OpsResult r = apply_ops("p1", {c.op});
    EXPECT_TRUE(r.applied.empty()) << c.reason;
    EXPECT_EQ(r.rejected, std::vector<json>{rejection(0, c.node_id, c.name, c.reason)}) << c.op;
    EXPECT_EQ(stored(), before) << "nothing saved: " << c.reason;
  }
}

TEST_F(StagedOpsTest, AValidOpThenAnUnknownOneAndAnEmptyList) {
  // The ops of a call do not stand or fall together: a refused op takes nothing from the valid one
  // before it. The index counts places in the list given, so the second op is 1.
  const OpsResult r = apply_ops("p1", {json{{"op", "set_text"}, {"nodeId", "n1"}, {"text", "new"}},
                                       json{{"op", "delete"}, {"nodeId", "n1"}}});
  EXPECT_EQ(r.applied, std::vector<std::string>{"set_text n1"});
  ASSERT_EQ(r.rejected.size(), 1u);
  EXPECT_EQ(r.rejected[0]["index"], 1);
  EXPECT_EQ(board::peek_board("p1").items[0].text, "new");

  const std::string before = stored();
  // With no ops there is nothing to store, and the file stays the same byte for byte.
  const OpsResult none = apply_ops("p1", {});
  EXPECT_TRUE(none.applied.empty());
  EXPECT_TRUE(none.rejected.empty());
  EXPECT_EQ(stored(), before);
}

TEST_F(StagedOpsTest, LoadAndSaveFailuresAreTheWholeAnswer) {
  // Characters of four bytes: within the 10,000-character cap of the op, over the board's
  // 20,000-byte text cap, so the save refuses the call and nothing is stored.
  std::string wide;
  // 10,000 characters of four bytes are 40,000 bytes, twice what the board allows for a text.
  for (int i = 0; i < 10000; ++i) wide += "\xF0\x9F\x98\x80";
  const std::string before = stored();
  // The first op is faulty by itself, as a move without x or y is refused. Its rejection at index
  // 0 does not appear in the answer: a failed save leaves one entry, with a null index and neither
  // nodeId nor op, since it concerns the call and not one op.
  const OpsResult r = apply_ops("p1", {json{{"op", "move"}, {"nodeId", "n1"}}, json{{"op", "set_text"}, {"nodeId", "n1"}, {"text", wide}}});
  EXPECT_TRUE(r.applied.empty());
  const json save_failed = {
      {"index", nullptr},
      {"reason", "board save failed: request rejected (400): text exceeds the 20000-byte cap."}};
  EXPECT_EQ(r.rejected, std::vector<json>{save_failed});
  EXPECT_EQ(stored(), before);

  // The stored board moved on between the load and the save: the save's staleness guard refuses
  // the call, and the other writer's board stays.
  std::string theirs;
  // The third argument is called after the load and before the save. It loads the board, changes
  // it and saves it as another writer would, which raises the stored version under the call.
  // `theirs` keeps the file as that writer left it, to show that the refused call did not touch
  // it.
  const OpsResult stale = apply_ops(
      "p1", {json{{"op", "set_text"}, {"nodeId", "n1"}, {"text", "mine"}}}, [&] {
        types::Board other = board::load_board("p1");
        other.items[0].text = "theirs";
        board::save_board("p1", other);
        theirs = stored();
      });
  EXPECT_TRUE(stale.applied.empty());
  ASSERT_EQ(stale.rejected.size(), 1u);
  EXPECT_EQ(stale.rejected[0], (json{{"index", nullptr},
                                     {"reason", "board save failed: request rejected (409): " +
                                                    std::string(board::kStaleSave)}}));
  EXPECT_EQ(stored(), theirs);
  EXPECT_EQ(board::peek_board("p1").items[0].text, "theirs");

  // A board file that cannot be read as a file.
  fs::create_directories(root() / "projects" / "p2" / "board.json");
  // board.json was made as a folder, so opening it as a file fails. The answer has the same form
  // as for a failed save, with the other prefix.
  const OpsResult load = apply_ops("p2", {json{{"op", "move"}, {"nodeId", "n1"}, {"x", 1}}});
  EXPECT_TRUE(load.applied.empty());
  ASSERT_EQ(load.rejected.size(), 1u) << json(load.rejected).dump();
  EXPECT_TRUE(load.rejected[0]["index"].is_null());
  EXPECT_EQ(load.rejected[0]["reason"].get<std::string>().rfind("board load failed: ", 0), 0u)
      << load.rejected[0];
  EXPECT_EQ(load.rejected[0].size(), 2u);
}

// Three edits of one call reach the stored board together or not at all, whatever step of the
// save a crash or a disk error stops.
TEST_F(StagedOpsTest, ACrashOrADiskErrorLeavesAllThreeEditsOrNone) {
  // The three edits touch three fields on two items, and each new value differs from the stored
  // one: x 5 to 300, \"old\" to \"new\", no status to \"review\". A board that holds some of them
  // is therefore neither all nor none.
  const std::vector<json> ops = {json{{"op", "move"}, {"nodeId", "n1"}, {"x", 300}},
                                 json{{"op", "set_text"}, {"nodeId", "n1"}, {"text", "new"}},
                                 json{{"op", "set_status"}, {"nodeId", "node1"}, {"status", "review"}}};
  const types::Board old = board::peek_board("p1");
  const std::string old_text = stored();
  const fs::path file = board::board_path(root() / "projects" / "p1");
  // Reads the board back and tells which of the two allowed states it is in; a mixture makes both
  // flags false and fails. The version may have risen by one at most, as the call saves once. The
  // result says whether the edits are there.
  const auto state = [&] {
    const types::Board now = board::peek_board("p1");
    const bool all = float(now.items[0].x) == 300.0f && now.items[0].text == "new" &&
                     now.items[1].status && *now.items[1].status == "review";
    const bool none = float(now.items[0].x) == float(old.items[0].x) &&
                      now.items[0].text == old.items[0].text && !now.items[1].status;
    EXPECT_TRUE(all || none);
    EXPECT_LE(now.version, old.version + 1);
    EXPECT_GE(now.version, old.version);
    return all;
  };

  zorv::test::CrashSweep sweep;
  // Writes the original text back before a run, so that each one starts from the same board and
  // version and not from what the last one left.
  sweep.setup = [&] { std::ofstream(file, std::ios::binary | std::ios::trunc) << old_text; };
  sweep.operation = [&] {
    const OpsResult r = apply_ops("p1", ops);
    // apply_ops reports failures in its answer, so the throw is what tells the sweep that the
    // operation did not succeed. The rejections become its text.
    if (r.applied.size() != 3) throw std::runtime_error(json(r.rejected).dump());
  };
  // A plain load is all the recovery there is; the check then expects a whole board without
  // further repair.
  sweep.recover = [](const zorv::test::CrashPoint&) { (void)board::load_board("p1"); };
  sweep.check = [&](const zorv::test::CrashPoint& at) {
    SCOPED_TRACE("kill at " + std::to_string(at.step));
    const bool all = state();
    // Before the operation has completed both states are allowed. After it, the edits have to be
    // there.
    if (at.completed) EXPECT_TRUE(all);
  };
  // Guards against a sweep that ends almost at once and so checks next to nothing.
  EXPECT_GT(zorv::test::run_crash_sweep(sweep), 2u);

  zorv::test::FaultSweep faults;
  // Lives outside the lambdas because the operation fills it and the check reads it. Here a
  // failure is not turned into an exception, as the answer itself is under test.
  OpsResult last;
  faults.setup = sweep.setup;
  faults.operation = [&] { last = apply_ops("p1", ops); };
  faults.check = [&](const zorv::test::FaultPoint& at, const std::optional<AppError>& failure) {
    SCOPED_TRACE("fault at " + std::to_string(at.step));
    EXPECT_FALSE(failure) << "apply_ops never throws";
    const bool all = state();
    // An answer of three applied ops is a promise that they are stored. The reverse does not hold,
    // as the branch below explains.
    if (last.applied.size() == 3) {
      EXPECT_TRUE(all);
      EXPECT_TRUE(last.rejected.empty());
    } else {
      // A failed save is the whole answer. The board store can report a failure of a step after
      // the new board is in place (its folder flush, the sync intent): then the edits are stored
      // although the answer says the save failed; either way they are stored whole or not at all.
      ASSERT_EQ(last.rejected.size(), 1u);
      EXPECT_TRUE(last.applied.empty());
      EXPECT_EQ(last.rejected[0]["reason"].get<std::string>().rfind("board save failed: ", 0), 0u);
    }
  };
  EXPECT_GT(zorv::test::run_fault_sweep(faults), 2u);
}

// This is the number form that the out-of-bounds reasons above show, such as 50000.5 and -60000.
// Whole numbers have no decimal point, and very large or small ones are written out: 1.5e-7
// becomes 0.00000015, with six zeros after the point.
TEST(PlainDecimalTest, NoExponentNoTrailingZero) {
  EXPECT_EQ(plain_decimal(60000), "60000");
  EXPECT_EQ(plain_decimal(9.5), "9.5");
  EXPECT_EQ(plain_decimal(-50000.5), "-50000.5");
  EXPECT_EQ(plain_decimal(1e21), "1000000000000000000000");
  EXPECT_EQ(plain_decimal(1.5e-7), "0.00000015");
}

}  // namespace
}  // namespace zorv::exec_sandbox
