// The canvas tools of the built-in servers through mcp_call_tool_cmd: organize_board's grid mode
// (default label, the item id list, every photo when the list names none) and its template mode
// (the layout found with or without its prefix, the refusals before the board is touched, the
// worker region state of the calling thread reaching the apply).

#include "canvas_tools/canvas_handlers.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/mcp_tool_commands.hpp"
#include "app/org_fixture.hpp"
#include "board/board.hpp"
#include "moodboard_templates/region.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "support/board_files.hpp"
#include "support/command_harness.hpp"
#include "tools/dispatch.hpp"
#include "tools/registry.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Each test starts with project p1 holding two photos and a note, and calls the tool through the
// same command a client would use. Tests that expect no change compare the raw board file before
// and after.
class CanvasHandlersTest : public test::OrgFixture {
 protected:
  CanvasHandlersTest() {
    arrange("o1");
    register_mcp_tool_commands(harness_.dispatcher());
    canvas_tools::install_design_canvas_handlers();
    const fs::path images = registry::project_dir_path("p1") / "images";
    fs::create_directories(images);
    // One byte is enough content here; the board items below refer to these files by name.
    for (const char* n : {"a.gif", "b.gif"}) std::ofstream(images / n) << "x";
    board::Board b;
    // The order matters to the tests, which later read items by index: f1 is item 0 until grid
    // mode places the photos again.
    b.items = {{.id = "f1", .kind = "photo", .src = "a.gif", .x = 500, .w = 100, .h = 100},
               {.id = "f2", .kind = "photo", .src = "b.gif", .x = 700, .w = 100, .h = 100},
               {.id = "n1", .kind = "note", .w = 100, .h = 100}};
    test::put_board("p1", b);
  }
  // The handlers installed by the constructor are not owned by the fixture, so they have to be
  // reset before another test starts.
  ~CanvasHandlersTest() override { first_party_mcp::reset_handler_families(); }

  // The tool's result: ok and the parsed JSON of its text, or the error text.
  std::pair<bool, Json> organize(Json arguments) {
    // The generation is read at each call, so the command's account check sees the current one.
    const auto a = harness_.call(
        "mcp_call_tool_cmd", {{"serverId", "zorv-canvas"}, {"name", "organize_board"},
                              {"arguments", std::move(arguments)},
                              {"expectedAccountGeneration", account_boundary::generation()}});
    // Failure has two levels. The command itself must succeed even when the tool refuses; the
    // refusal arrives inside the answer as `isError`.
    EXPECT_TRUE(a.ok) << a.text;
    const std::string text = a.value["content"][0]["text"].get<std::string>();
    // The error text is handed back as a JSON string without parsing, because it may be plain
    // text, as for a label that is too long, or JSON with a `message`, as in template mode. The
    // caller parses it where needed.
    if (a.value.value("isError", false)) return {false, Json(text)};
    return {true, Json::parse(text)};
  }
  static std::string board_text() {
    std::ifstream in(board::board_path(registry::project_dir_path("p1")), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  test::CommandHarness harness_;
};

TEST_F(CanvasHandlersTest, GridModeRegroupsThePhotos) {
  struct Case {
    const char* name;
    Json arguments;
    std::string label;
    std::size_t placed;
  };
  // An empty id list means every photo, here 2, while a list with entries is taken at its word:
  // the number and the null are dropped, "zz" matches no item, and 0 photos are placed. Labels are
  // trimmed, and a blank one becomes "References". Both cases run on the same board, in this
  // order.
  const std::vector<Case> cases = {
      {"blank label and an empty list: every photo into References",
       {{"projectId", "p1"}, {"label", "   "}, {"itemIds", Json::array()}}, "References", 2},
      {"only the string ids count",
       {{"projectId", "p1"}, {"label", " Moods "}, {"itemIds", {1, "zz", nullptr}}}, "Moods", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [ok, result] = organize(c.arguments);
    ASSERT_TRUE(ok) << result.dump();
    EXPECT_EQ(result["fileId"], "p1");
    EXPECT_EQ(result["label"], c.label);
    EXPECT_EQ(result["itemIds"].size(), c.placed);
    EXPECT_EQ(result["note"],
              "Photos were regrouped into a named frame. Call organize_board after a messy intake.");
  }
  const board::Board b = board::peek_board("p1");
  ASSERT_EQ(b.items.size(), 4u);  // the note, the frame and the two photos placed again
  // The frame still belongs to the first case: 3 items plus 1 frame make 4, so the second case,
  // which placed nothing, added no "Moods" frame.
  EXPECT_EQ(b.items[1].kind, "frame");
  EXPECT_EQ(b.items[1].text, "References");
}

TEST_F(CanvasHandlersTest, NoPhotosOrATemplateLeaveTheBoardAlone) {
  const std::string before = board_text();
  // n1 exists but is a note, so the list names no photo. That is a success with nothing placed,
  // and the file is not changed.
  const auto [ok, result] = organize({{"projectId", "p1"}, {"itemIds", {"n1"}}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(result["itemIds"], Json::array());
  // 241 bytes is one more than the cap allows.
  const auto [cap_ok, cap] = organize({{"projectId", "p1"}, {"label", std::string(241, 'x')}});
  EXPECT_FALSE(cap_ok);
  EXPECT_NE(cap.get<std::string>().find("label exceeds the 240-byte cap."), std::string::npos);
  EXPECT_EQ(board_text(), before);
}

TEST_F(CanvasHandlersTest, TemplateModeAppliesTheLayoutNamedWithOrWithoutItsPrefix) {
  const Json args = {{"projectId", "p1"}, {"templateId", "fashion-moodboard"}, {"itemIds", {"f1"}},
                     {"instanceId", "look"}};
  const auto [ok, result] = organize(args);
  ASSERT_TRUE(ok) << result.dump();
  EXPECT_EQ(result["fileId"], "p1");
  EXPECT_EQ(result["templateId"], "tpl-moodboard-fashion-moodboard");
  EXPECT_EQ(result["createdItemIds"].size(), 1u + 19 + 10);
  EXPECT_EQ(result["placeholderCount"], 12);
  const board::Board b = board::peek_board("p1");
  // The photo handed to the template keeps its place in the list and the x of 500 that the fixture
  // gave it.
  EXPECT_EQ(b.items[0].id, "f1");
  EXPECT_EQ(b.items[0].x, 500);

  const std::string saved = board_text();
  // The second call names the same layout by its full id and the project by `fileId` alone, with
  // the instance id unchanged. It has to find the moodboard made before: no item is created, the
  // same ids come back and the file keeps its bytes.
  Json prefixed = args;
  prefixed["templateId"] = "tpl-moodboard-fashion-moodboard";
  prefixed.erase("projectId");
  prefixed["fileId"] = "p1";
  const auto [again_ok, again] = organize(prefixed);
  ASSERT_TRUE(again_ok) << again.dump();
  EXPECT_EQ(again["createdItemIds"], Json::array());
  EXPECT_EQ(again["itemIds"], result["itemIds"]);
  EXPECT_EQ(board_text(), saved);
}

TEST_F(CanvasHandlersTest, TemplateModeRefusalsLeaveTheBoardAlone) {
  const std::string before = board_text();
  const std::string unknown =
      ". Discover built-in layouts with search_registry / get_registry_item.";
  struct Case {
    Json template_id;
    std::string message;
  };
  // A null templateId still selects template mode and is refused there, with the same message as a
  // blank or a number. An unknown name is trimmed in its message, " nope " becoming "nope",
  // whereas a known name with blanks around it gets a different refusal.
  const std::vector<Case> cases = {
      {nullptr, "templateId must be a native moodboard ID."},
      {"   ", "templateId must be a native moodboard ID."},
      {5, "templateId must be a native moodboard ID."},
      {" nope ", "Unknown native moodboard template: nope" + unknown},
      {"tpl-moodboard-", "Unknown native moodboard template: tpl-moodboard-" + unknown},
      {" fashion-moodboard ",
       "templateId must name a built-in native Board template with layoutVersion 1."},
  };
  for (const Case& c : cases) {
    const auto [ok, text] = organize(
        {{"projectId", "p1"}, {"templateId", c.template_id}, {"itemIds", Json::array()}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(Json::parse(text.get<std::string>())["message"], c.message) << c.template_id;
  }
  // Template mode refuses an argument it does not know, even when all the others are valid.
  const auto [limit_ok, limit] = organize(
      {{"projectId", "p1"}, {"templateId", "fashion-moodboard"}, {"itemIds", Json::array()}, {"limit", 3}});
  EXPECT_FALSE(limit_ok);
  EXPECT_EQ(Json::parse(limit.get<std::string>())["message"], "Unknown native moodboard argument: limit");

  // The first template entry with the id decides, even when a later one would serve.
  Json doc = Json::parse(first_party_mcp::embedded_snapshot_text());
  Json& list = doc["artifacts"];
  // Only the third entry is both a template and made for the board. It is refused all the same,
  // because an earlier entry carries the same id.
  const Json front = Json::array(
      {Json{{"id", "tpl-moodboard-x"}, {"kind", "workflow"}, {"title", "W"},
            {"template", {{"surface", "board"}}}},
       Json{{"id", "tpl-moodboard-x"}, {"kind", "template"}, {"title", "X"},
            {"template", {{"surface", "page"}}}},
       Json{{"id", "tpl-moodboard-x"}, {"kind", "template"}, {"title", "Y"},
            {"template", {{"surface", "board"}}}}});
  list.insert(list.begin(), front.begin(), front.end());
  first_party_mcp::replace_snapshot_for_testing(doc.dump());
  const auto [first_ok, first] = organize({{"projectId", "p1"}, {"templateId", "x"}, {"itemIds", Json::array()}});
  // The snapshot is put back before anything is checked, so the altered list does not reach later
  // calls whatever the result.
  first_party_mcp::replace_snapshot_for_testing(std::nullopt);
  EXPECT_FALSE(first_ok);
  EXPECT_EQ(Json::parse(first.get<std::string>())["message"], "Unknown native moodboard template: x" + unknown);
  EXPECT_EQ(board_text(), before);
}

TEST_F(CanvasHandlersTest, TheCallingThreadsWorkerRegionReachesTheApply) {
  namespace mt = moodboard_templates;
  const Json args = {{"projectId", "p1"}, {"templateId", "fashion-moodboard"}, {"itemIds", Json::array()}};
  const std::string before = board_text();
  // The region is not among the tool's arguments; it is set around the call, and the handler must
  // read it on the same thread. Here the state is a worker without a region, which is refused
  // before the board is touched.
  const auto [refused_ok, refused] =
      mt::with_worker_region(mt::WorkerRegion::without_region(), [&] { return organize(args); });
  EXPECT_FALSE(refused_ok);
  EXPECT_EQ(Json::parse(refused.get<std::string>())["message"],
            "Native moodboards require this worker's own Board region. Ask the Board agent to "
            "apply the template.");
  EXPECT_EQ(board_text(), before);

  // A region below the photos: the moodboard fills its inner area at full size.
  const auto [ok, result] = mt::with_worker_region(
      mt::WorkerRegion::region({0, 2000, 1640, 1092}), [&] { return organize(args); });
  ASSERT_TRUE(ok) << result.dump();
  // The inner area leaves 20 at the left, right and bottom and 52 at the top: x is 0 + 20, y is
  // 2000 + 52, the width 1640 - 40 = 1600 and the height 1092 - 52 - 20 = 1020.
  EXPECT_EQ(result["bounds"], (Json{{"x", 20.0}, {"y", 2052.0}, {"w", 1600.0}, {"h", 1020.0}}));
  // The state lasts only as long as the callback; afterwards the thread counts as no worker again.
  EXPECT_EQ(mt::current_worker_region(), mt::WorkerRegion::not_worker());
  // Without a region state the next call places beside the content again.
  const auto [plain_ok, plain] = organize(args);
  ASSERT_TRUE(plain_ok) << plain.dump();
  EXPECT_EQ(plain["bounds"]["y"], 80.0);
}

}  // namespace
}  // namespace zorv::app
