// The canvas tools of the built-in servers through mcp_call_tool_cmd: organize_board's grid mode
// (default label, the item id list, every photo when the list names none) and its template mode
// answering as not available.

#include "app/canvas_handlers.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/mcp_tool_commands.hpp"
#include "app/org_fixture.hpp"
#include "board/board.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "support/board_files.hpp"
#include "support/command_harness.hpp"
#include "tools/dispatch.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class CanvasHandlersTest : public test::OrgFixture {
 protected:
  CanvasHandlersTest() {
    arrange("o1");
    register_mcp_tool_commands(harness_.dispatcher());
    install_design_canvas_handlers();
    const fs::path images = registry::project_dir_path("p1") / "images";
    fs::create_directories(images);
    for (const char* n : {"a.gif", "b.gif"}) std::ofstream(images / n) << "x";
    board::Board b;
    b.items = {{.id = "f1", .kind = "photo", .src = "a.gif", .x = 500, .w = 100, .h = 100},
               {.id = "f2", .kind = "photo", .src = "b.gif", .x = 700, .w = 100, .h = 100},
               {.id = "n1", .kind = "note", .w = 100, .h = 100}};
    test::put_board("p1", b);
  }
  ~CanvasHandlersTest() override { first_party_mcp::reset_handler_families(); }

  // The tool's result: ok and the parsed JSON of its text, or the error text.
  std::pair<bool, Json> organize(Json arguments) {
    const auto a = harness_.call(
        "mcp_call_tool_cmd", {{"serverId", "zorv-canvas"}, {"name", "organize_board"},
                              {"arguments", std::move(arguments)},
                              {"expectedAccountGeneration", account_boundary::generation()}});
    EXPECT_TRUE(a.ok) << a.text;
    const std::string text = a.value["content"][0]["text"].get<std::string>();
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
  EXPECT_EQ(b.items[1].kind, "frame");
  EXPECT_EQ(b.items[1].text, "References");
}

TEST_F(CanvasHandlersTest, NoPhotosOrATemplateLeaveTheBoardAlone) {
  const std::string before = board_text();
  const auto [ok, result] = organize({{"projectId", "p1"}, {"itemIds", {"n1"}}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(result["itemIds"], Json::array());
  for (const Json& id : {Json(nullptr), Json("fashion-moodboard")}) {
    const auto [tpl_ok, text] = organize({{"projectId", "p1"}, {"templateId", id}});
    EXPECT_FALSE(tpl_ok);
    EXPECT_NE(text.get<std::string>().find("is not available yet"), std::string::npos) << text;
  }
  const auto [cap_ok, cap] = organize({{"projectId", "p1"}, {"label", std::string(241, 'x')}});
  EXPECT_FALSE(cap_ok);
  EXPECT_NE(cap.get<std::string>().find("label exceeds the 240-byte cap."), std::string::npos);
  EXPECT_EQ(board_text(), before);
}

}  // namespace
}  // namespace zorv::app
