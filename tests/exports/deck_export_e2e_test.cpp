// export_deck through `zorv invoke mcp_call_tool_cmd` against a running instance: two photos
// added with add_board_photo_cmd and grouped on a saved board give a three-page deck, as pdfinfo
// reads it.

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/executable_fixture.hpp"
#include "board/board.hpp"
#include "board_render/raster.hpp"
#include "json/json.hpp"
#include "platform/process.hpp"

namespace zorv::app::deck_export_e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The cast matters where char is signed: the first byte of a PNG, 0x89, would otherwise go out as
// -119 rather than 137.
Json bytes_of(const std::string& bytes) {
  Json out = Json::array();
  for (const char c : bytes) out.push_back(static_cast<unsigned char>(c));
  return out;
}

// assign puts the grey into all four channels, so the loop over indices 3, 7, 11 and so on then
// raises alpha to 255. Without it the picture would be partly transparent.
std::string flat_png(std::uint32_t w, std::uint32_t h, std::uint8_t grey) {
  board_render::Raster r;
  r.width = w;
  r.height = h;
  r.pixels.assign(static_cast<std::size_t>(w) * h * 4, grey);
  for (std::size_t i = 3; i < r.pixels.size(); i += 4) r.pixels[i] = 255;
  return r.to_png();
}

class DeckExportEndToEnd : public test::ExecutableTest {
 protected:
  void SetUp() override {
    ExecutableTest::SetUp();
    // A skip raised in the base SetUp only returns from that function, so it is checked here
    // before an instance is started.
    if (IsSkipped()) return;
    start_instance();
  }

};

TEST_F(DeckExportEndToEnd, TwoGroupedPhotosMakeAThreePageDeck) {
  const Json card = invoke_ok("create_project", {{"title", "Autumn pitch"}});
  const std::string project = card.value("id", "");
  ASSERT_FALSE(project.empty()) << card;
  for (const auto& [name, grey] : {std::pair{"dunes.png", 200}, std::pair{"forest.png", 90}}) {
    const Json photo = invoke_ok("add_board_photo_cmd",
                              {{"projectId", project}, {"fileName", name}, {"data", bytes_of(flat_png(160, 90, grey))}});
    ASSERT_EQ(photo.value("src", ""), name) << photo;
  }
  // dunes is uploaded and listed first but lies to the right of forest on the same row. Slides in
  // canvas order must therefore come out as forest, dunes, which neither upload nor list order
  // would give.
  const board::Board board{{
      {.id = "dunes", .kind = "photo", .src = "dunes.png", .x = 400, .y = 0, .w = 160, .h = 90, .group_id = "refs"},
      {.id = "forest", .kind = "photo", .src = "forest.png", .x = 0, .y = 0, .w = 160, .h = 90, .group_id = "refs"},
  }};
  invoke_ok("save_board_cmd", {{"projectId", project}, {"boardData", json::to_value(board)}});

  // The inner account_generation_cmd runs first, while the arguments are built, so the call
  // carries the generation current at that moment.
  const Json answer = invoke_ok("mcp_call_tool_cmd",
                             {{"serverId", "zorv-design"},
                              {"name", "export_deck"},
                              {"arguments",
                               {{"fileId", project}, {"groupId", "refs"}, {"title", "Autumn references"},
                                {"date", "September 2026"}}},
                              {"expectedAccountGeneration", invoke_ok("account_generation_cmd")}});
  ASSERT_TRUE(answer.contains("content") && !answer.value("isError", false)) << answer;
  // The tool's result travels as JSON text inside the answer's first content entry, so it needs a
  // second parse.
  const Json result = Json::parse(answer["content"][0]["text"].get<std::string>());
  EXPECT_EQ(result["pages"], 3);
  EXPECT_EQ(result["slides"][0]["asset"], "forest.png");
  EXPECT_EQ(result["slides"][1]["asset"], "dunes.png");
  const fs::path path = result["path"].get<std::string>();
  EXPECT_EQ(path.filename(), "Autumn_references.pdf");

  process::Options opts;
  opts.args = {path.string()};
  const auto info = process::run("pdfinfo", opts);
  // Two failures are told apart: pdfinfo ran and complained (its stderr), or it could not be run
  // (the error's message).
  ASSERT_TRUE(info && info->ok()) << (info ? info->err : info.error().message());
  EXPECT_NE(info->out.find("Pages:           3"), std::string::npos) << info->out;
  EXPECT_NE(info->out.find("Page size:       960 x 540 pts"), std::string::npos) << info->out;
}

}  // namespace
}  // namespace zorv::app::deck_export_e2e
