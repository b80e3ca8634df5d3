// export and reveal_export through `zorv invoke mcp_call_tool_cmd` against a running instance
// whose PATH starts with a folder holding a fake xdg-open that records its argument: the exported
// file is in the project's folder, and the file browser was asked for the folder that holds it.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/executable_fixture.hpp"
#include "board/board.hpp"
#include "json/json.hpp"
#include "support/file_bytes.hpp"

namespace zorv::app::export_reveal_e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class ExportRevealEndToEnd : public test::ExecutableTest {
 protected:
  void SetUp() override {
    ExecutableTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so it has to be checked again
    // here before anything is started.
    if (IsSkipped()) return;
    const fs::path bin = tmp_.path() / "bin";
    fs::create_directories(bin);
    record_ = tmp_.path() / "xdg-open.txt";
    const fs::path script = bin / "xdg-open";
    // The argument goes to a .part file that is then renamed, so record_ appears complete. The
    // test reads it as soon as it exists and could otherwise see an empty file.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << record_.string() << ".part'\nmv '"
                          << record_.string() << ".part' '" << record_.string() << "'\n";
    ::chmod(script.c_str(), 0755);
    const char* path = std::getenv("PATH");
    save("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
    start_instance();
  }


  // The tool's answer, parsed.
  Json tool(const std::string& name, const Json& arguments) {
    const Json answer = invoke_ok("mcp_call_tool_cmd", {{"serverId", "zorv-design"},
                                                     {"name", name},
                                                     {"arguments", arguments},
                                                     {"expectedAccountGeneration", generation()}});
    EXPECT_FALSE(answer.value("isError", false)) << answer;
    // The tool's result is JSON held as text inside the answer, so it takes a second parse.
    return Json::parse(answer["content"][0]["text"].get<std::string>());
  }

  std::uint64_t generation() { return invoke_ok("account_generation_cmd").get<std::uint64_t>(); }

  fs::path record_;
};

TEST_F(ExportRevealEndToEnd, TheExportedFileIsShownInItsFolder) {
  const Json card = invoke_ok("create_project", {{"title", "Poster"}});
  const std::string project = card.value("id", "");
  ASSERT_FALSE(project.empty()) << card;
  const board::Board board{{{.id = "hero", .kind = "note", .text = "hello", .x = 0, .y = 0, .w = 200, .h = 100}}};
  invoke_ok("save_board_cmd", {{"projectId", project}, {"boardData", json::to_value(board)}});

  // One node at two scales gives two files, and the second gets "-2" so that it does not overwrite
  // the first.
  const Json exported = tool("export", {{"fileId", project},
                                        {"nodes", {{"hero", {{{"scale", "1x"}}, {{"scale", "512w"}}}}}},
                                        {"format", "png"}});
  ASSERT_TRUE(exported.contains("exported")) << exported;
  ASSERT_EQ(exported["exported"].size(), 2u) << exported;
  const fs::path first = exported["exported"][0]["path"].get<std::string>();
  const fs::path second = exported["exported"][1]["path"].get<std::string>();
  EXPECT_EQ(first.filename(), "hero.png");
  EXPECT_EQ(second.filename(), "hero-2.png");
  EXPECT_TRUE(test::slurp(first).starts_with("\x89PNG"));
  EXPECT_TRUE(test::slurp(second).starts_with("\x89PNG"));
  // The scale 512 / 200 = 2.56 also applies to the extra 96, so 296 * 2.56 = 757.76 rounds up to
  // 758.
  EXPECT_EQ(exported["exported"][1]["width"], 758);  // ceil((200 + 96) * 512 / 200)

  const Json revealed = tool("reveal_export", {{"fileId", project}, {"path", "exports/hero.png"}});
  EXPECT_EQ(revealed["revealed"], true);
  EXPECT_EQ(fs::path(revealed["path"].get<std::string>()), first);
  // The tool can answer before the script has run, hence the wait of up to 20 s.
  ASSERT_TRUE(testutil::eventually([&] { return fs::exists(record_); }, std::chrono::seconds(20)));
  // The script prints without a newline, so its whole output can be compared as a path.
  EXPECT_EQ(fs::path(test::slurp(record_)), first.parent_path());
}

}  // namespace
}  // namespace zorv::app::export_reveal_e2e
