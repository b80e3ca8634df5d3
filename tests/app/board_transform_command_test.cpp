// run_board_transform_cmd through the dispatcher: the "board-synced" event after a local run
// only, a front-end save between the transform's load and save, and the project guard that runs
// before the board is read.

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/board_commands.hpp"
#include "app/org_fixture.hpp"
#include "board/board.hpp"
#include "media/media_claim.hpp"
#include "platform/listening_window.hpp"
#include "registry/projects.hpp"
#include "support/command_harness.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class BoardTransformCommandTest : public test::OrgFixture {
 protected:
  BoardTransformCommandTest() {
    register_board_commands(harness_.dispatcher());
    arrange("o1");
  }
  static fs::path file(const std::string& p) { return board::board_path(registry::project_dir_path(p)); }
  // The raw bytes are returned so that tests can tell whether the file was rewritten at all. A
  // file that cannot be opened reads as an empty string.
  static std::string file_text(const std::string& p) {
    std::ifstream in(file(p), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // The photo goes in before the transform node, and the tests rely on that order: on the
  // otherwise empty board items.front() is "a" and items.back() is "t".
  static void put(const std::string& transform_id, std::optional<std::string> src = std::nullopt) {
    board::Board b = board::peek_board("p1");
    b.items.push_back({.id = "a", .kind = "photo", .src = std::move(src), .w = 100, .h = 100});
    b.items.push_back({.id = "t", .kind = "node", .w = 240, .h = 128,
                       .node = types::BoardNodeData{.nodeKind = "transform", .params = types::FreeJson(Json{{"text", "hi"}}),
                                                    .transformId = transform_id}});
    board::save_board("p1", b);
  }
  test::CommandAnswer call(Json args) { return harness_.call("run_board_transform_cmd", std::move(args)); }

  // The window has to be declared before the harness: members are built in declaration order, and
  // the harness takes its application handle from the window.
  testutil::ListeningWindow window_;
  test::CommandHarness harness_{Context{.app_handle = std::make_shared<shell::AppHandle>(window_.handle())}};
};

TEST_F(BoardTransformCommandTest, OnlyALocalRunSavesAndTellsTheWindows) {
  put("local.annotate");
  const auto local = call({{"projectId", "p1"}, {"nodeId", "t"}, {"upstreamIds", {"a"}}});
  ASSERT_TRUE(local.ok) << local.text;
  // The answer is compared as text, which fixes the order of its keys as well as their values.
  EXPECT_EQ(local.text,
            R"({"transformId":"local.annotate","path":"local","summary":"Annotated 1 item(s) with \"hi\".","affected":["a"]})");
  const std::string saved = file_text("p1");

  board::Board b = board::load_board("p1");
  // The same node is turned into a transform that is answered with a directive instead of being
  // run locally.
  b.items.back().node->transformId = "film.grain";
  board::save_board("p1", b);
  // Read after the test's own save and before the call, so any difference found later can only
  // come from the command.
  const std::string directive_board = file_text("p1");
  const auto directive = call({{"projectId", "p1"}, {"nodeId", "t"}});
  ASSERT_TRUE(directive.ok) << directive.text;
  EXPECT_EQ(Json::parse(directive.text)["path"], "directive");
  EXPECT_EQ(file_text("p1"), directive_board);

  const auto missing = call({{"projectId", "p1"}, {"nodeId", "zz"}});
  EXPECT_FALSE(missing.ok);
  // The text is the raw JSON answer, in which the quotes around the node id are still escaped.
  EXPECT_NE(missing.text.find("Transform node \\\"zz\\\" not found on this board."), std::string::npos) << missing.text;

  std::vector<std::pair<std::string, Json>> synced;
  for (auto& e : window_.events())
    if (e.first == "board-synced") synced.push_back(e);
  // Three calls were made, and the single event belongs to the local run: neither the directive
  // nor the failed lookup may announce a change.
  ASSERT_EQ(synced.size(), 1u);
  EXPECT_EQ(synced[0].second, (Json{{"projectId", "p1"}}));
  EXPECT_NE(saved, directive_board);
}

TEST_F(BoardTransformCommandTest, AFrontEndSaveBetweenLoadAndSaveWins) {
  // A photo outside the project's folders makes the transform's load report a media claim: the
  // front end saves right there, after the load and before the transform's save.
  put("local.annotate", "elsewhere/a.png");
  // The observer may be told of more than one claim. The flag limits the front end to one save and
  // proves afterwards that the save took place inside the call.
  bool saved_once = false;
  // The callback runs in the middle of the transform, between its load and its save, which gives
  // the race a fixed order without threads.
  const auto previous = media_claim::set_observer([&](std::string_view) {
    if (saved_once) return;
    saved_once = true;
    board::Board front = board::peek_board("p1");
    front.items.front().color = "blue";
    board::save_board("p1", front);
  });
  const auto a = call({{"projectId", "p1"}, {"nodeId", "t"}, {"upstreamIds", {"a"}}});
  // Restored before the first ASSERT, since an early return would leave the process with a
  // callback that refers to dead locals.
  media_claim::set_observer(previous);
  ASSERT_TRUE(saved_once);
  EXPECT_FALSE(a.ok);
  // The transform's save finds that the board has changed since its load and is refused as a
  // conflict instead of overwriting the newer board.
  EXPECT_NE(a.text.find("409"), std::string::npos) << a.text;
  const board::Board kept = board::peek_board("p1");
  EXPECT_EQ(kept.items.front().color, "blue");
  // Text in the notes would mean that the annotation had reached the file after all.
  EXPECT_TRUE(kept.items.front().notes.empty());
  for (auto& e : window_.events()) EXPECT_NE(e.first, "board-synced");
}

TEST_F(BoardTransformCommandTest, AnotherOrganisationsProjectIsRefusedBeforeTheBoardIsRead) {
  fs::create_directories(file("p2").parent_path());
  // The content cannot be parsed, so a command that read the board before checking the project
  // would report a parse failure and not the 403 expected below.
  std::ofstream(file("p2"), std::ios::binary) << "{not json";
  const auto a = call({{"projectId", "p2"}, {"nodeId", "t"}});
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.text.find("403"), std::string::npos) << a.text;
  EXPECT_EQ(file_text("p2"), "{not json");
}

}  // namespace
}  // namespace zorv::app
