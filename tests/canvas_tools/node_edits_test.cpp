// The node edits: the refusals of empty lists and malformed entries before the board is read (the
// board file untouched, also when a valid entry comes first), unknown ids under `missing`, saves
// only when a value changed, photo renames that keep earlier ones when a later one fails, copies
// with their connections, moodboard groups and stacking order, fresh ids that never repeat one on
// the board, and a board saved elsewhere between the read and the save.
#include "canvas_tools/node_edits.hpp"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "canvas_fixture.hpp"
#include "core/clock.hpp"
#include "registry/assets_rename.hpp"
#include "support/crash_harness.hpp"
#include "support/board_files.hpp"
#include "workspace/paths.hpp"

namespace zorv::canvas_tools {
namespace {

namespace fs = std::filesystem;
using test::Json;
using test::refusal;
using test::Refusal;

// Builds an item with a size of 100 by 50, which lies within the range of 10 to 10000 stated in
// the guides. Text, source, group and presentation are left for the caller to fill in.
types::BoardItem item(const char* id, const char* kind, float x = 0, float y = 0) {
  types::BoardItem i;
  i.id = id;
  i.kind = kind;
  i.x = x;
  i.y = y;
  i.w = 100;
  i.h = 50;
  return i;
}

// Gives each test the same starting board in p1: five items, one group, two edges and two image
// files. Tests read and change items by position, so the order n1, n2, " n1", ph, m1 must be kept.
class NodeEditsTest : public test::CanvasToolsTest {
 protected:
  NodeEditsTest() {
    board::Board b;
    // The id " n1" differs from "n1" only by its leading blank. It shows up any handler that trims
    // ids before looking them up.
    b.items = {item("n1", "note", 10, 20), item("n2", "note", 30, 40), item(" n1", "note"),
               item("ph", "photo"), item("m1", "note")};
    b.items[0].text = "One";
    b.items[1].text = "Two";
    b.items[1].group_id = "g1";
    b.items[3].src = "a.png";
    b.items[4].group_id = "g1";
    // The connector ends are held in the item itself and are separate from the board's edges.
    // Deleting and duplicating treat the two differently.
    b.items[4].presentation = types::BoardPresentation{.connectorFrom = "n1", .connectorTo = "n2"};
    b.groups["g1"] = "red";
    // n2 is an end of both edges. Deleting it removes both, while copying n1 and n2 together
    // clones only e1, since m1 is not among the copies.
    b.edges = {{"e1", "n1", "out:text", "n2", "in:text"}, {"e2", "n2", "out:image", "m1", "in:image"}};
    const fs::path images = workspace::project_dir_path("p1") / "images";
    fs::create_directories(images);
    std::ofstream(images / "a.png") << "png";
    // No item names b.png at first; the test of the failing photo rename gives it to a second
    // photo.
    std::ofstream(images / "b.png") << "png";
    zorv::test::put_board("p1", b);
  }
  // The hook is set through a free function and would outlive the test. Clearing it in the
  // destructor also covers a test that stops early at a failed ASSERT.
  ~NodeEditsTest() override { set_node_edit_before_save_hook_for_testing({}); }

  // Comparing the raw bytes of the file shows any change to what is stored, including a version
  // that went up while the items stayed the same.
  static std::string board_bytes() {
    std::ifstream in(board::board_path(workspace::project_dir_path("p1")), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  static board::Board stored() { return board::load_board("p1"); }
  // The result points into the board that was passed in, or is null when no item has the id. The
  // board has to stay alive and its items unchanged while the pointer is used.
  static const types::BoardItem* find(const board::Board& b, std::string_view id) {
    for (const auto& i : b.items)
      if (i.id == id) return &i;
    return nullptr;
  }
};

using Handler = Json (*)(const Json&);

TEST_F(NodeEditsTest, EmptyListsAndMalformedEntriesAreRefusedBeforeTheBoardIsRead) {
  struct Case {
    Handler handler;
    const char* key;
    const char* empty;
    const char* good;  // a valid entry, followed by each bad one
    std::vector<const char*> bad;
    const char* bad_text;
  };
  // delete_nodes has no bad entries, because elements that are not strings are skipped rather than
  // refused; its null pointers are never read, since the loop over an empty list does not run. In
  // the other rows a preferred key of the wrong type is not replaced by its alternative: an id of
  // 5 beside a valid nodeId is refused, and so is a textContent of 5 beside a valid text.
  const Case cases[] = {
      {&h_delete_nodes, "nodeIds", "delete_nodes requires a non-empty nodeIds array.", nullptr, {}, nullptr},
      {&h_rename_nodes, "updates", "rename_nodes requires a non-empty updates array.",
       R"({"nodeId":"n1","name":"New"})",
       {R"({"nodeId":"  ","name":"x"})", R"({"name":"x"})", R"({"nodeId":"n1"})", R"({"nodeId":"n1","name":5})", R"(7)"},
       "Each rename needs a nodeId and name string. Nothing was changed."},
      {&h_move_nodes, "moves", "move_nodes requires a non-empty moves array.", R"({"nodeId":"n1","x":500})",
       {R"({"nodeId":"n1"})", R"({"nodeId":" ","x":1})", R"({"x":1})", R"({"nodeId":"n1","x":null})",
        R"({"nodeId":"n1","x":50000.5})", R"({"nodeId":"n1","y":-50001})", R"({"nodeId":"n1","x":"5"})",
        R"({"nodeId":"n1","x":1,"before":"n2"})", R"({"nodeId":"n1","x":1,"after":"n2"})",
        R"({"nodeId":"n1","x":1,"parentId":"g1"})", R"({"nodeId":"n1","y":1,"index":0})", R"([])"},
       "Each move needs a nodeId and a numeric x or y board position. Use organize_board to group "
       "references. Nothing was changed."},
      {&h_duplicate_nodes, "nodes", "duplicate_nodes requires a non-empty nodes array.", R"({"id":"n1"})",
       {R"({"id":5,"nodeId":"n1"})", R"({"id":" "})", R"({})", R"({"id":"n1","parentId":"g1"})",
        R"({"nodeId":"n1","offsetX":"4"})", R"({"id":"n1","offsetY":null})"},
       "Each duplicate needs an id and optional numeric offsetX or offsetY. Use organize_board to group "
       "references. Nothing was changed."},
      {&h_set_text_content, "updates", "set_text_content requires a non-empty updates array.",
       R"({"nodeId":"n1","text":"New"})",
       {R"({"nodeId":"n1","textContent":5,"text":"x"})", R"({"nodeId":"n1"})", R"({"nodeId":"","text":"x"})"},
       "Each text update needs a nodeId and textContent string. Nothing was changed."},
  };
  const std::string before = board_bytes();
  for (const Case& c : cases) {
    for (const char* list : {"null", "[]", "{}", "\"n1\""}) {
      Json args = Json::parse(std::string("{\"fileId\":\"p1\",\"") + c.key + "\":" + list + "}");
      // The "null" row stands for a missing key: the key is removed, so the handler never receives
      // a null value.
      if (std::string_view(list) == "null") args.erase(c.key);
      EXPECT_EQ(refusal([&] { return c.handler(args); }), (Refusal{400, c.empty})) << c.key << " " << list;
    }
    for (const char* bad : c.bad) {
      // The valid entry comes first on purpose. A handler that applied entries one by one would
      // have changed the board before reaching the bad one, and the byte comparison below would
      // show it.
      const Json args = {{"fileId", "p1"}, {c.key, {Json::parse(c.good), Json::parse(bad)}}};
      EXPECT_EQ(refusal([&] { return c.handler(args); }), (Refusal{400, c.bad_text})) << bad;
    }
  }
  // Only numbers among the ids of delete_nodes: no text element.
  EXPECT_EQ(refusal([] { return h_delete_nodes({{"fileId", "p1"}, {"nodeIds", {1, 2}}}); }).text,
            "delete_nodes requires a non-empty nodeIds array.");
  EXPECT_EQ(board_bytes(), before);
  // The project comes first.
  EXPECT_EQ(refusal([] { return h_move_nodes({{"fileId", "p2"}}); }).status, 403);
}

TEST_F(NodeEditsTest, MoveNodes) {
  const std::string before = board_bytes();
  const std::uint64_t version = stored().version;
  // n1 already lies at 10, 20, so neither entry changes anything. The integer 20 and the
  // floating-point 20.0 count as the same position.
  Json out = h_move_nodes({{"fileId", "p1"}, {"moves", {{{"nodeId", "n1"}, {"x", 10}, {"y", 20}}, {{"nodeId", "n1"}, {"y", 20.0}}}}});
  EXPECT_EQ(out, Json::parse(R"({"missing":[],"moved":0})"));
  EXPECT_EQ(board_bytes(), before) << "a move to the current position writes nothing";
  EXPECT_EQ(stored().version, version);

  out = h_move_nodes(Json::parse(R"({"fileId":"p1","moves":[{"nodeId":"n1","x":50000},{"nodeId":"zz","x":1},
      {"nodeId":"n1","x":-50000,"y":7.25},{"nodeId":"zz","y":2},{"nodeId":" n1","y":3}]})"));
  // The numbers count entries, not distinct items: n1 moves twice and " n1" once, which makes 3,
  // and zz is listed once for each entry that names it. Both limits, 50000 and -50000, are
  // accepted.
  EXPECT_EQ(out, Json::parse(R"({"missing":["zz","zz"],"moved":3})"));
  const board::Board b = stored();
  // Entries are applied in order, so the later x of -50000 replaces the 50000 set before it.
  EXPECT_EQ(float(find(b, "n1")->x), -50000.0f);
  EXPECT_EQ(float(find(b, "n1")->y), 7.25f);
  EXPECT_EQ(float(find(b, " n1")->y), 3.0f);
  EXPECT_EQ(find(b, "n1")->w, 100.0f);
  // Three moves raise the version by one, because the whole call is stored in a single save.
  EXPECT_EQ(b.version, version + 1);
}

TEST_F(NodeEditsTest, DeleteNodes) {
  Json out = h_delete_nodes({{"fileId", "p1"}, {"nodeIds", {"n2", 5, "n2"}}});
  // The number 5 is skipped, and the repeated n2 still counts as requested. Only one item was
  // there to remove, hence 2 requested and 1 deleted.
  EXPECT_EQ(out, Json::parse(R"({"deleted":1,"requested":2})"));
  board::Board b = stored();
  EXPECT_EQ(find(b, "n2"), nullptr);
  EXPECT_TRUE(b.edges.empty()) << "the edges into and out of n2 are gone";
  ASSERT_NE(find(b, "m1"), nullptr) << "a member of its group and an item whose connector named it stay";
  // Deleting an item clears its edges but not the connector ends that other items hold, so m1 goes
  // on naming n2.
  EXPECT_EQ(find(b, "m1")->presentation->connectorTo, "n2");
  EXPECT_EQ(b.groups.count("g1"), 1u);

  const std::uint64_t version = b.version;
  // The id "n1 " with a trailing blank does not match n1, since ids are compared exactly.
  out = h_delete_nodes({{"fileId", "p1"}, {"nodeIds", {"nowhere", "n1 "}}});
  EXPECT_EQ(out, Json::parse(R"({"deleted":0,"requested":2})"));
  // This differs from move_nodes and rename_nodes, which leave the board file alone when no value
  // changed. A caller that holds the old version is out of date even after a delete that removed
  // nothing.
  EXPECT_EQ(stored().version, version + 1) << "saved also when nothing matched";
}

TEST_F(NodeEditsTest, RenameNodes) {
  const std::string before = board_bytes();
  // For a note the name is its text, and n1 already reads "One".
  Json out = h_rename_nodes({{"fileId", "p1"}, {"updates", {{{"nodeId", "n1"}, {"name", "One"}}}}});
  EXPECT_EQ(out, Json::parse(R"({"missing":[],"renamed":0})"));
  EXPECT_EQ(board_bytes(), before) << "an equal text is no change";

  out = h_rename_nodes(Json::parse(R"({"fileId":"p1","updates":[
      {"nodeId":"ph","name":"Cover"},{"nodeId":" n1","name":"Blank-led"},{"nodeId":"n1","name":""},
      {"nodeId":"zz","name":"x"}]})"));
  // The three renames are the photo and two notes. An empty name is valid and clears the note's
  // text, unlike a missing name, which is refused.
  EXPECT_EQ(out, Json::parse(R"({"missing":["zz"],"renamed":3})"));
  const board::Board b = stored();
  // The new name is given without an extension; the photo keeps the .png of its old file, and the
  // file on disk is renamed with it.
  EXPECT_EQ(find(b, "ph")->src, "Cover.png");
  EXPECT_TRUE(fs::exists(workspace::project_dir_path("p1") / "images" / "Cover.png"));
  EXPECT_EQ(find(b, "n1")->text, "");
  EXPECT_EQ(find(b, " n1")->text, "Blank-led");

  // A photo renamed to its current name still counts.
  out = h_rename_nodes({{"fileId", "p1"}, {"updates", {{{"nodeId", "ph"}, {"name", "Cover"}}}}});
  EXPECT_EQ(out["renamed"], 1);
}

TEST_F(NodeEditsTest, AFailingPhotoRenameKeepsTheEarlierOnesAndAppliesNoText) {
  board::Board b = stored();
  b.items.push_back(item("ph2", "photo"));
  // b.png exists on disk, so the rename of ph2 fails because of its name and not because of a
  // missing file.
  b.items.back().src = "b.png";
  zorv::test::put_board("p1", b);
  const Refusal failed = refusal([] {
    return h_rename_nodes(Json::parse(R"({"fileId":"p1","updates":[{"nodeId":"n1","name":"Changed"},
        {"nodeId":"ph","name":"First"},{"nodeId":"ph2","name":"../escape"}]})"));
  });
  EXPECT_NE(failed.text, "");
  b = stored();
  // Photo renames are stored one at a time, so the first one stands when the second fails. Undoing
  // it is not part of the call, and a caller that gets a refusal may find some photos already
  // renamed.
  EXPECT_EQ(find(b, "ph")->src, "First.png");
  EXPECT_TRUE(fs::exists(workspace::project_dir_path("p1") / "images" / "First.png"));
  EXPECT_EQ(find(b, "ph2")->src, "b.png");
  // The text change was listed first and is still not stored: texts are saved only after the photo
  // renames have gone through.
  EXPECT_EQ(find(b, "n1")->text, "One");
}

// A kill at any step of a photo rename followed by a text rename, then the start-up repair: the
// photo names a file that exists (old or new name, never both or none) and the note's text is
// the old or the new one.
TEST_F(NodeEditsTest, AKillDuringRenamesLeavesThePhotoNamingAnExistingFile) {
  const board::Board original = stored();
  const fs::path images = workspace::project_dir_path("p1") / "images";
  zorv::test::CrashSweep sweep;
  // A killed run can leave the images, the board and the rename's own files half changed. All
  // three are put back, so that each kill is judged from the same start.
  sweep.setup = [&] {
    fs::remove_all(images);
    fs::create_directories(images);
    std::ofstream(images / "a.png") << "png";
    for (const auto& e : fs::directory_iterator(workspace::project_dir_path("p1"))) {
      if (e.path().filename().string().starts_with(".board-photo-rename")) fs::remove(e.path());
    }
    zorv::test::put_board("p1", original);
  };
  sweep.operation = [] {
    (void)h_rename_nodes(Json::parse(
        R"({"fileId":"p1","updates":[{"nodeId":"ph","name":"Cover"},{"nodeId":"n1","name":"Renamed"}]})"));
  };
  // The repair runs before the check, because right after a kill the board and the image folder
  // may disagree. What has to hold is the state after start-up.
  sweep.recover = [](const zorv::test::CrashPoint&) { (void)registry::repair_board_photo_renames(); };
  sweep.check = [&](const zorv::test::CrashPoint& at) {
    // Adds the step to the message of a failed check, which would otherwise not tell which kill
    // caused it.
    SCOPED_TRACE("kill at " + std::to_string(at.step));
    const board::Board b = stored();
    const std::optional<std::string> src = find(b, "ph")->src;
    // The source is read through the optional below, so an empty one has to end the check here.
    ASSERT_TRUE(src);
    EXPECT_TRUE(*src == "a.png" || *src == "Cover.png") << *src;
    EXPECT_TRUE(fs::exists(images / *src)) << *src;
    // The two results add up as 0 or 1 each. A sum of 2 would mean the file was copied and the old
    // one kept; 0 would mean it was lost.
    EXPECT_EQ(fs::exists(images / "a.png") + fs::exists(images / "Cover.png"), 1);
    const std::optional<std::string> text = find(b, "n1")->text;
    EXPECT_TRUE(text == "One" || text == "Renamed") << text.value_or("(none)");
    // Either name is fine after a kill, but a run that reached its end has to show both new
    // values.
    if (at.completed) {
      EXPECT_EQ(src, "Cover.png");
      EXPECT_EQ(text, "Renamed");
    }
  };
  // Guards against a sweep that passes only because it found hardly any steps to stop at.
  EXPECT_GT(zorv::test::run_crash_sweep(sweep), 5u);
}

TEST_F(NodeEditsTest, SetTextContent) {
  Json out = h_set_text_content(Json::parse(R"({"fileId":"p1","updates":[
      {"nodeId":"n1","textContent":" spaced "},{"nodeId":"ph","text":"Photo text"},{"nodeId":"n2","text":"Two"},
      {"nodeId":"zz","text":"x"}]})"));
  // The text may come under textContent or text and is stored with its blanks. n2 already reads
  // "Two", so of the three items found only two count as updated.
  EXPECT_EQ(out, Json::parse(R"({"missing":["zz"],"updated":2})"));
  board::Board b = stored();
  EXPECT_EQ(find(b, "n1")->text, " spaced ");
  EXPECT_EQ(find(b, "ph")->text, "Photo text");

  // A text over the board's cap: the store's refusal, and nothing of the call is stored.
  const std::string before = board_bytes();
  // 20001 bytes is one over the cap. The valid update of n2 comes first, so an unchanged file
  // shows that the call is stored as a whole or not at all.
  const Json over = {{"fileId", "p1"},
                     {"updates", {{{"nodeId", "n2"}, {"text", "fine"}}, {{"nodeId", "n1"}, {"text", std::string(20001, 'a')}}}}};
  EXPECT_EQ(refusal([&] { return h_set_text_content(over); }), (Refusal{400, "text exceeds the 20000-byte cap."}));
  EXPECT_EQ(board_bytes(), before);
}

TEST_F(NodeEditsTest, AStaleBoardRefusesTheSaveAndStoresNothingOfTheCall) {
  // The hook runs after the handler has read the board and before it saves. The save made inside
  // it raises the stored version, so the handler's own save rests on an old one and is refused
  // with 409.
  set_node_edit_before_save_hook_for_testing([](std::string_view project) {
    board::Board other = board::load_board(project);
    other.items.push_back(item("other", "note"));
    (void)board::save_board(project, other);
  });
  EXPECT_EQ(refusal([] { return h_move_nodes({{"fileId", "p1"}, {"moves", {{{"nodeId", "n1"}, {"x", 999}}}}}); }),
            (Refusal{409, std::string(board::kStaleSave)}));
  const board::Board b = stored();
  // The other writer's item survives and n1 stays at 10: the handler neither overwrites the newer
  // board nor tries its change again on top of it.
  EXPECT_NE(find(b, "other"), nullptr);
  EXPECT_EQ(float(find(b, "n1")->x), 10.0f);
}

TEST_F(NodeEditsTest, FinishWorkingOnNodes) {
  EXPECT_EQ(h_finish_working_on_nodes({{"fileId", "p1"}}),
            Json::parse(R"({"fileId":"p1","note":"The in-process server holds no node locks, so this is an acknowledgement only.","released":"all"})"));
  // The number is dropped and " b" keeps its blank. The ids are only echoed, so they need not
  // exist on the board.
  EXPECT_EQ(h_finish_working_on_nodes({{"fileId", "p1"}, {"nodeIds", {"a", 1, " b"}}})["released"],
            Json::parse(R"(["a"," b"])"));
  // A nodeIds value that is not an array is treated like a missing one and answers "all" instead
  // of a refusal.
  EXPECT_EQ(h_finish_working_on_nodes({{"fileId", "p1"}, {"nodeIds", "a"}})["released"], "all");
  EXPECT_EQ(refusal([] { return h_finish_working_on_nodes({{"fileId", "nope"}}); }).status, 404);
}

// Random bytes from a script: each queued byte fills one whole draw, then a counter that never
// repeats.
class ScriptedRandom final : public Random {
 public:
  explicit ScriptedRandom(std::deque<std::uint8_t> script) : script_(std::move(script)) {}
  void fill(std::span<std::byte> out) override {
    std::uint8_t v = 0;
    // One queued byte serves one whole call of fill, whatever its length, so a queued 0xbb yields
    // the id "bbbbbbbb".
    if (!script_.empty()) {
      v = script_.front();
      script_.pop_front();
      for (std::byte& b : out) b = std::byte{v};
      return;
    }
    // The counter carries on from one draw to the next, giving the bytes 10, 11, 12 and so on in
    // hexadecimal, so successive ids differ once the script is used up.
    for (std::byte& b : out) b = std::byte(counter_++ & 0xff);
  }

 private:
  std::deque<std::uint8_t> script_;
  std::uint64_t counter_ = 0x10;
};

class DuplicateNodesTest : public NodeEditsTest {
 protected:
  // The random source is set for more than one test, so it is dropped here even when a test ends
  // early. The base destructor then clears the hook.
  ~DuplicateNodesTest() override { set_random(nullptr); }
};

TEST_F(DuplicateNodesTest, CopiesWithOffsetsStackingAndEdges) {
  Json out = h_duplicate_nodes(Json::parse(R"({"fileId":"p1","nodes":[
      {"nodeId":"n1"},{"id":"n2","offsetX":-10.5,"offsetY":0},{"id":"zz"},{"id":"n1","nodeId":"ignored"}]})"));
  // Four entries give three copies, because zz is not on the board. In the last entry id wins over
  // nodeId, so n1 is copied a second time.
  ASSERT_EQ(out["duplicated"].size(), 3u);
  EXPECT_EQ(out["missing"], Json::parse(R"(["zz"])"));
  EXPECT_EQ(out["edgesCloned"], 1) << "n1 -> n2 is joined at both ends; n2 -> m1 is not";
  const std::string c1 = out["duplicated"][0]["to"], c2 = out["duplicated"][1]["to"], c3 = out["duplicated"][2]["to"];
  EXPECT_EQ(out["duplicated"][0]["from"], "n1");
  const board::Board b = stored();
  // The five original items keep their places, and the copies follow at positions 5 to 7 in the
  // order of the request.
  ASSERT_EQ(b.items.size(), 8u);
  EXPECT_EQ(b.items[5].id, c1);
  // Without offsets a copy is shifted by 24 in both directions: 10 + 24 = 34 and 20 + 24 = 44. For
  // n2 the given offsets apply instead: 30 - 10.5 = 19.5, and an explicit 0 leaves y at 40.
  EXPECT_EQ(float(b.items[5].x), 34.0f);
  EXPECT_EQ(float(b.items[5].y), 44.0f);
  EXPECT_EQ(b.items[5].text, "One");
  EXPECT_EQ(float(b.items[6].x), 19.5f);
  EXPECT_EQ(float(b.items[6].y), 40.0f);
  EXPECT_EQ(b.items[6].group_id, "g1") << "a copy outside a moodboard template keeps its group";
  // Each copy is stacked one step above the one before it, in the order of the request.
  EXPECT_EQ(b.items[5].z, 1);
  EXPECT_EQ(b.items[6].z, 2);
  EXPECT_EQ(b.items[7].z, 3);
  ASSERT_EQ(b.edges.size(), 3u);
  // The later copy of n1 is the one the cloned edge joins.
  EXPECT_EQ(b.edges[2].from, c3);
  EXPECT_EQ(b.edges[2].to, c2);
  EXPECT_EQ(b.edges[2].from_port, "out:text");
  EXPECT_EQ(b.edges[2].to_port, "in:text");
  // Items and edges share one form of id: eight lowercase hexadecimal digits.
  for (const std::string& id : {c1, c2, c3, b.edges[2].id}) {
    EXPECT_EQ(id.size(), 8u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
}

TEST_F(DuplicateNodesTest, ConnectorsFollowCopiesOrAreCleared) {
  Json out = h_duplicate_nodes(Json::parse(R"({"fileId":"p1","nodes":[{"id":"m1"},{"id":"n1"}]})"));
  const std::string m_copy = out["duplicated"][0]["to"], n_copy = out["duplicated"][1]["to"];
  const board::Board b = stored();
  const types::BoardItem* copy = find(b, m_copy);
  ASSERT_NE(copy, nullptr);
  // m1 is listed before n1, yet its copy points to the copy of n1. The connector ends can
  // therefore be settled only once all the copies have their ids. n2 was not copied, so that end
  // is cleared instead of pointing back to the original.
  EXPECT_EQ(copy->presentation->connectorFrom, n_copy);
  EXPECT_EQ(copy->presentation->connectorTo, std::nullopt);
  EXPECT_EQ(out["edgesCloned"], 0);
}

TEST_F(DuplicateNodesTest, MoodboardTemplateGroups) {
  board::Board b = stored();
  auto member = [](const char* id, const char* group, const char* kind) {
    types::BoardItem i = item(id, kind);
    if (group) i.group_id = group;
    i.presentation = types::BoardPresentation{.templateId = "tpl-moodboard-grid", .slotId = "instance-3"};
    return i;
  };
  // The first three share a group, d is in a group without a colour, and e has none. Copies with
  // the same old group have to end up together in one new group.
  b.items = {member("a", "mb", "photo"), member("b", "mb", "note"), member("c", "mb", "note"),
             member("d", "plain", "note"), member("e", nullptr, "note")};
  // These two cover the other fields tied to an instance: a version group, and a slot whose name
  // does not begin like "instance-3".
  b.items[0].version_group_id = "vg";
  b.items[1].presentation->slotId = "hero";
  b.groups = {{"mb", "teal"}};
  b.group_meta["mb"].title = "Board A";
  b.edges.clear();
  zorv::test::put_board("p1", b);

  const Json out = h_duplicate_nodes(Json::parse(R"({"fileId":"p1","nodes":[{"id":"a"},{"id":"b"},{"id":"c"},{"id":"d"},{"id":"e"}]})"));
  ASSERT_EQ(out["duplicated"].size(), 5u);
  b = stored();
  std::vector<const types::BoardItem*> copies;
  // The pointers refer to items in b, so b has to be reloaded before this loop and must not be
  // assigned again after it.
  for (const Json& d : out["duplicated"]) copies.push_back(find(b, d["to"].get<std::string>()));
  const std::string group = *copies[0]->group_id;
  EXPECT_TRUE(group.starts_with("moodboard-copy-")) << group;
  EXPECT_EQ(group.size(), std::string("moodboard-copy-").size() + 36);
  EXPECT_EQ(*copies[1]->group_id, group);
  EXPECT_EQ(*copies[2]->group_id, group);
  EXPECT_EQ(b.groups.at(group), "teal");
  EXPECT_EQ(b.group_meta.at(group).title, "Board A");
  // The other group key has no colour: gray, and no meta.
  const std::string other = *copies[3]->group_id;
  EXPECT_NE(other, group);
  EXPECT_EQ(b.groups.at(other), "gray");
  EXPECT_FALSE(b.group_meta.contains(other));
  // No group: the copy's own id is the key.
  const std::string own = *copies[4]->group_id;
  EXPECT_TRUE(own.starts_with("moodboard-copy-"));
  EXPECT_NE(own, other);
  EXPECT_EQ(copies[0]->presentation->slotId, std::nullopt) << "instance slots are cleared";
  EXPECT_EQ(copies[1]->presentation->slotId, "hero");
  // The copy starts a version group named after its own id, and does not join "vg" along with its
  // source.
  EXPECT_EQ(copies[0]->version_group_id, copies[0]->id + "-versions");
  EXPECT_EQ(*find(b, "a")->group_id, "mb") << "the sources stay";
}

TEST_F(DuplicateNodesTest, EmptyBoardFarCopiesAndTheTopStackingValue) {
  // The starting board is kept in b before p1 is emptied, and the later steps build on it.
  board::Board b = stored();
  zorv::test::put_board("p1", {});
  const std::string empty_before = board_bytes();
  EXPECT_EQ(h_duplicate_nodes(Json::parse(R"({"fileId":"p1","nodes":[{"id":"n1"}]})")),
            Json::parse(R"({"duplicated":[],"edgesCloned":0,"missing":["n1"]})"));
  EXPECT_EQ(board_bytes(), empty_before) << "no copy, no save";

  // A copy pushed past the bound: the store refuses the save and nothing is stored.
  b.items[0].x = 49990;
  zorv::test::put_board("p1", b);
  const std::string before = board_bytes();
  const Refusal far = refusal([] { return h_duplicate_nodes(Json::parse(R"({"fileId":"p1","nodes":[{"id":"n2"},{"id":"n1"}]})")); });
  EXPECT_EQ(far.status, 400);
  // 49990 + 24 = 50014, which is past the limit of 50000. The copy of n2 in the same call was
  // valid and is dropped with it.
  EXPECT_TRUE(far.text.find("has out-of-bounds position: (50014") != std::string::npos) << far.text;
  EXPECT_EQ(board_bytes(), before);
  // An offset past the float range is held at its edge and refused the same way, not converted
  // into an undefined value.
  EXPECT_EQ(refusal([] { return h_duplicate_nodes(Json::parse(R"({"fileId":"p1","nodes":[{"id":"n2","offsetY":-1e300}]})")); }).status,
            400);
  EXPECT_EQ(board_bytes(), before);

  // Copies of an item at the largest stacking value stay there instead of wrapping round.
  b.items[0].x = 10;
  b.items[0].z = std::numeric_limits<std::int32_t>::max();
  zorv::test::put_board("p1", b);
  const Json out = h_duplicate_nodes(Json::parse(R"({"fileId":"p1","nodes":[{"id":"n1"},{"id":"n2"}]})"));
  const board::Board after = stored();
  for (const Json& d : out["duplicated"]) {
    // The n2 copy also gets the largest value, although n2 itself lies lower, because copies are
    // stacked from the top of the whole board and not from their source. One more step would
    // overflow the 32-bit integer.
    EXPECT_EQ(find(after, d["to"].get<std::string>())->z, std::numeric_limits<std::int32_t>::max());
  }
}

TEST_F(DuplicateNodesTest, NewIdsNeverRepeatOneOnTheBoardOrInTheCall) {
  board::Board b = stored();
  b.items.push_back(item("aaaaaaaa", "note"));
  zorv::test::put_board("p1", b);
  // The first draw names the item already there, the third repeats the second.
  set_random(std::make_shared<ScriptedRandom>(std::deque<std::uint8_t>{0xaa, 0xbb, 0xbb, 0xcc}));
  const Json out = h_duplicate_nodes(Json::parse(R"({"fileId":"p1","nodes":[{"id":"n1"},{"id":"n2"}]})"));
  set_random(nullptr);
  // The draw aa is taken by the item on the board, so the next draw, bb, goes to the copy of n1.
  // The copy of n2 draws bb again, which this call has already used, and moves on to cc. The
  // cloned edge gets its id from the counter.
  EXPECT_EQ(out["duplicated"][0]["to"], "bbbbbbbb");
  EXPECT_EQ(out["duplicated"][1]["to"], "cccccccc");
  std::set<std::string> ids;
  for (const auto& i : stored().items) EXPECT_TRUE(ids.insert(i.id).second) << i.id;
  std::set<std::string> edge_ids;
  // The edge ids go into the same set as the item ids, so an edge that shares an id with an item
  // fails as well.
  for (const auto& e : stored().edges) EXPECT_TRUE(ids.insert(e.id).second) << e.id;
}

}  // namespace
}  // namespace zorv::canvas_tools
