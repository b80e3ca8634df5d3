// Rendered cuts against a running instance: a Looks canvas saved with looks_graph_save_cmd names
// two clips ffmpeg made and an SRT file; render_look_cut renders the Look by its name and the
// agent's render_cut renders the blocks by id as ProRes, both into the project's images folder.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/executable_fixture.hpp"
#include "platform/process.hpp"
#include "registry/projects.hpp"
#include "support/file_bytes.hpp"

namespace zorv::app::render_cut_e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Renders real video with ffmpeg through a running instance. The test writes its clips and
// captions straight into the project's images folder, saves a canvas that names them, and then
// takes two routes to a file: the command, which answers in snake_case, and the agent's tool,
// which answers in camelCase inside a text item.
class RenderCutEndToEnd : public test::ExecutableTest {};

TEST_F(RenderCutEndToEnd, TheCommandAndTheToolRenderIntoTheProject) {
  // Checked before the instance starts, so a machine without either program skips without that
  // cost.
  if (!process::find_program("ffmpeg") || !process::find_program("ffprobe"))
    GTEST_SKIP() << "ffmpeg is not installed (scripts/setup)";
  start_instance();
  const Json card = invoke_ok("create_project", {{"title", "Spring campaign"}});
  const std::string project = card.value("id", "");
  ASSERT_FALSE(project.empty()) << card;
  const fs::path images = registry::project_dir_path(project) / "images";
  fs::create_directories(images);
  // The clips differ in size and frame rate, so joining them takes more than appending one stream
  // to the other.
  for (const auto& [name, source] : {std::pair{"open.mp4", "testsrc=duration=2:size=160x90:rate=25"},
                                     std::pair{"close.mp4", "testsrc=duration=1:size=128x72:rate=30"}}) {
    process::Options o;
    o.args = {"-v", "error", "-y", "-f", "lavfi", "-i", source, (images / name).string()};
    // An empty result means the program could not be run; a result that is not ok means ffmpeg
    // itself failed, and its stderr explains why.
    auto r = process::run("ffmpeg", o);
    ASSERT_TRUE(r && r->ok()) << (r ? r->err : r.error().message());
  }
  test::spit(images / "lines.srt", "1\n00:00:00,000 --> 00:00:01,000\nHello\n");
  const Json graph = {
      {"nodes",
       {{{"id", "b1"}, {"kind", "video"}, {"data", {{"asset", "open.mp4"}, {"in_s", 0.5}}}},
        {{"id", "b2"}, {"kind", "video"}, {"data", {{"asset", "close.mp4"}}}},
        {{"id", "cc"}, {"kind", "text"}, {"data", {{"asset", "lines.srt"}}}}}},
      {"selections", {{{"id", "look-1"}, {"name", "Teaser cut"}, {"node_ids", {"b1", "b2", "cc"}}}}}};
  invoke_ok("looks_graph_save_cmd", {{"projectId", project}, {"graph", graph}});

  // The Look is found by name in spite of the different case, and the file takes the saved
  // spelling. " cut" is appended to the name, hence "Teaser cut cut.mp4".
  const Json look = invoke_ok("render_look_cut", {{"workspaceId", project}, {"lookId", "teaser CUT"}});
  EXPECT_EQ(look["file_name"], "Teaser cut cut.mp4") << look;
  EXPECT_EQ(fs::path(look["path"].get<std::string>()), images / "Teaser cut cut.mp4");
  // The frame is that of open.mp4, the first clip and the larger one, not the 128 of close.mp4.
  EXPECT_EQ(look["width"], 160);
  // The text block supplies captions and does not count as a clip.
  EXPECT_EQ(look["clip_count"], 2);
  EXPECT_EQ(look["caption_file"], "lines.srt");
  EXPECT_EQ(look["encode"], "h264");
  EXPECT_GT(fs::file_size(images / "Teaser cut cut.mp4"), 0u);

  const Json answer = invoke_ok("mcp_call_tool_cmd",
                                {{"serverId", "zorv-design"},
                                 {"name", "render_cut"},
                                 {"arguments", {{"fileId", project}, {"nodeIds", {"b2", "b1"}}, {"preset", "prores"}}},
                                 {"expectedAccountGeneration", invoke_ok("account_generation_cmd")}});
  ASSERT_TRUE(answer.contains("content") && !answer.value("isError", false)) << answer;
  const Json r = Json::parse(answer["content"][0]["text"].get<std::string>());
  // Blocks chosen by id have no Look name to borrow, so the file is called "sequence", and the
  // prores preset makes it a .mov.
  EXPECT_EQ(r["fileName"], "sequence cut.mov");
  EXPECT_EQ(fs::path(r["path"].get<std::string>()), images / "sequence cut.mov");
  EXPECT_EQ(r["encode"], "prores");
  EXPECT_EQ(r["captions"], "edl");
  // The SRT block was not among the ids, so it is not picked up from the canvas, unlike in the
  // Look above.
  EXPECT_EQ(r["captionFile"], nullptr);
  EXPECT_GT(fs::file_size(images / "sequence cut.mov"), 0u);
}

}  // namespace
}  // namespace zorv::app::render_cut_e2e
