// The folder tools through `zorv invoke mcp_call_tool_cmd` against a running instance: a folder
// granted with fs_add_mount is listed, read, searched and written, and the write's diff applied
// with GNU patch to a copy of the old file gives the new file.

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/executable_fixture.hpp"
#include "support/file_bytes.hpp"

namespace zorv::app::fs_tools_e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Drives the `zorv-fs` tools from outside the process and compares what they answer with the bytes
// on disk. ok() runs one command and parses its output; tool() wraps it for tool calls and returns
// either the structured answer or the error payload, so a test reads both the same way.
// generation_ goes out with each tool call, so it has to be fetched after start_instance() and
// before the first tool(). The files are laid down first, then the folder is granted, and only
// then are the tools used on it.
class FsToolsEndToEnd : public test::ExecutableTest {
 protected:
  Json ok(const std::string& name, const Json& args = Json::object()) {
    auto r = zorv({"invoke", name, args.dump()});
    EXPECT_EQ(r.exit_code, 0) << name << ": " << r.out << r.err;
    return r.exit_code == 0 ? Json::parse(r.out) : Json();
  }
  // The tool's structured answer, or its error payload.
  Json tool(const std::string& name, const Json& arguments) {
    const Json result = ok("mcp_call_tool_cmd", {{"serverId", "zorv-fs"},
                                                 {"name", name},
                                                 {"arguments", arguments},
                                                 {"expectedAccountGeneration", generation_}});
    // A tool that fails still leaves the command with exit code 0; its error is JSON text inside
    // the first content item, so it is parsed a second time to reach fields such as "error".
    if (result.value("isError", false)) return Json::parse(result["content"][0]["text"].get<std::string>());
    return result.value("structuredContent", Json());
  }
  std::uint64_t generation_ = 0;
};

TEST_F(FsToolsEndToEnd, ListReadSearchAndWriteWithAReceiptPatchApplies) {
  if (::access("/usr/bin/patch", X_OK) != 0) GTEST_SKIP() << "GNU patch is not installed";
  const fs::path acme = fs::canonical(tmp_.path()) / "Projects" / "acme";
  const std::string old_text = "# Acme\n\nbrief: posters\nowner: sam\ndue: friday\n";
  test::spit(acme / "notes.md", old_text);
  test::spit(acme / ".env", "TOKEN=1\n");
  start_instance();
  generation_ = ok("account_generation_cmd").get<std::uint64_t>();
  const Json mount = ok("fs_add_mount", {{"path", acme.string()}});

  EXPECT_EQ(tool("fs_list", Json::object())["mounts"], Json::array({mount}));
  const Json listing = tool("fs_list", {{"path", acme.string()}});
  ASSERT_EQ(listing["count"], 2) << listing.dump();
  EXPECT_EQ(listing["entries"][0]["name"], ".env");
  // The secret file is still listed and counted, only marked as denied; reading it below is what
  // gets refused.
  EXPECT_EQ(listing["entries"][0]["denied"], true);
  EXPECT_EQ(tool("fs_read", {{"path", (acme / "notes.md").string()}})["text"], old_text);
  EXPECT_EQ(tool("fs_read", {{"path", (acme / ".env").string()}})["error"], "denied");
  const Json found = tool("fs_search", {{"query", "OWNER"}, {"mode", "content"}});
  ASSERT_EQ(found["count"], 1) << found.dump();
  EXPECT_EQ(found["results"][0]["matches"][0], Json({{"line", 4}, {"text", "owner: sam"}}));

  const std::string new_text = "# Acme\n\nbrief: posters and flyers\nowner: sam\ndue: monday\n";
  test::spit(fs::canonical(tmp_.path()) / "copy.md", old_text);
  const Json written = tool("fs_write", {{"path", (acme / "notes.md").string()}, {"content", new_text}});
  ASSERT_EQ(written["changed"], true) << written.dump();
  EXPECT_EQ(test::slurp(acme / "notes.md"), new_text);
  const fs::path diff = fs::canonical(tmp_.path()) / "receipt.diff";
  test::spit(diff, written["diff"]["text"].get<std::string>());
  process::Options o;
  // Naming the file to patch as an operand makes patch use it instead of a path from the diff's
  // headers, which is how a diff of notes.md lands on copy.md.
  o.args = {"-s", "-p0", "-i", diff.string(), (fs::canonical(tmp_.path()) / "copy.md").string()};
  auto patched = process::run("/usr/bin/patch", o);
  ASSERT_TRUE(patched.has_value());
  EXPECT_EQ(patched->exit_code, 0) << patched->out << patched->err;
  EXPECT_EQ(test::slurp(fs::canonical(tmp_.path()) / "copy.md"), new_text);

  // The application's own data stays out of reach.
  EXPECT_EQ(tool("fs_read", {{"path", (root_ / "settings.json").string()}})["error"], "denied");
}

}  // namespace
}  // namespace zorv::app::fs_tools_e2e
