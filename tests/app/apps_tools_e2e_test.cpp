// The zorv-apps tools through the running application: a reveal reaches the desktop's opener (a
// recording xdg-open first on PATH) with the folder that holds the file, and the tools that need
// macOS answer their launch errors as tool errors.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/executable_fixture.hpp"
#include "support/file_bytes.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Starts the whole application and calls zorv-apps tools through its generic tool command. Before
// each call the fixture reads the current account generation and sends it along as the expected
// one, so a call is always made against the account as it stands. The fake opener, the changed
// PATH and the sample file must all be in place before the instance starts, because a process
// takes its environment at launch.
class AppsToolsEndToEnd : public test::ExecutableTest {
 protected:
  Json call(const std::string& tool, const Json& args) {
    const std::uint64_t generation = invoke_ok("account_generation_cmd").get<std::uint64_t>();
    return invoke_ok("mcp_call_tool_cmd", {{"serverId", "zorv-apps"},
                                           {"name", tool},
                                           {"arguments", args},
                                           {"expectedAccountGeneration", generation}});
  }
  // The error's text is itself a JSON document, so it is parsed a second time. A successful result
  // yields a "not an error" text with the whole answer, which makes the caller's comparison fail
  // readably.
  static std::string message(const Json& result) {
    if (!result.value("isError", false)) return "not an error: " + result.dump();
    return Json::parse(result["content"][0]["text"].get<std::string>()).value("message", "");
  }
};

TEST_F(AppsToolsEndToEnd, RevealOpensTheFolderAndTheMacToolsSayWhyTheyCannotRun) {
  const fs::path bin = tmp_.path() / "bin";
  const fs::path log = tmp_.path() / "xdg-open.log";
  fs::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << log.string() << "'\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  save("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
  const fs::path files = tmp_.path() / "shoot";
  fs::create_directories(files);
  std::ofstream(files / "brief.txt") << "brief";
  ASSERT_NO_FATAL_FAILURE(start_instance());

  const std::string file = fs::canonical(files / "brief.txt").string();
  const Json revealed = call("apps_reveal_in_finder", {{"path", (files / "brief.txt").string()}});
  EXPECT_EQ(revealed["structuredContent"], Json({{"revealed", file}})) << revealed;
  // The answer may arrive before the opener script has run, so the log is waited for.
  ASSERT_TRUE(testutil::eventually([&] { return fs::exists(log); }));
  EXPECT_EQ(test::slurp(log), fs::canonical(files).string() + "\n");

  EXPECT_EQ(message(call("apps_list", Json::object())),
            "Could not launch osascript: not available on this platform");
  // rfind with position 0 gives 0u only if the message begins with this prefix; the system's
  // reason after it stays open.
  EXPECT_EQ(message(call("apps_run_shortcut", {{"name", "Resize Images"}})).rfind(
                "Failed to launch macOS Shortcuts at /usr/bin/shortcuts: ", 0),
            0u);
}

}  // namespace
}  // namespace zorv::app
