// The agent's coding-agent tool as start-up wires it: the canvas server's seam runs the dispatch
// (a fake agent in a plain folder) once an admission consumer admits the call, and refuses with
// the admission text by default; then, through the running application, the tool call without
// an admission and the dispatch's cancel command.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/design_session_admission.hpp"
#include "app/executable_fixture.hpp"
#include "backends/child_env.hpp"
#include "dispatch_agent/dispatch_agent.hpp"
#include "store/account_boundary.hpp"
#include "support/scoped_var.hpp"
#include "support/temp_root.hpp"
#include "tools/agent_surface.hpp"

namespace zorv::app::dispatch_agent_e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::ScopedVar;

// Writes a shell script under the given name and marks it executable. The stream closes at the end
// of its statement, so the script is complete before it can be started.
void write_tool(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
}

std::size_t dispatch_folders(const fs::path& tmp) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(tmp))
    if (e.path().filename().native().starts_with("zorv-dispatch-")) ++n;
  return n;
}

// The dispatch seam and the admission consumer are process-wide, so TearDown clears both. The
// environment variables are restored later, when vars_ is destroyed with the fixture.
class CodingAgentDispatchSeam : public test::TempRootTest {
 protected:
  void SetUp() override {
    // Unset first, so the outcome does not depend on keys present on the machine that runs the
    // tests.
    for (const auto name : backends::agent_auth_env_names())
      vars_.push_back(std::make_unique<ScopedVar>(std::string(name), std::nullopt));
    for (const char* d : {"bin", "home/.codex", "tmp", "plain"}) fs::create_directories(root() / d);
    std::ofstream(root() / "home/.codex/auth.json") << "{}";
    // The fake leaves two traces: its working folder on standard output, and a file that shows
    // whether it ran at all.
    write_tool(root() / "bin/codex", R"SH(echo "ran in $(pwd)"; echo made > made.txt)SH");
    // The fake's folder comes first, so it is found ahead of an installed agent of that name. The
    // system folders stay for the shell.
    vars_.push_back(std::make_unique<ScopedVar>("PATH", (root() / "bin").native() + ":/usr/bin:/bin"));
    vars_.push_back(std::make_unique<ScopedVar>("HOME", (root() / "home").native()));
    vars_.push_back(std::make_unique<ScopedVar>("TMPDIR", (root() / "tmp").native()));
    install_coding_agent_dispatch();
  }
  void TearDown() override {
    dispatch_agent::set_admission_consumer(nullptr);
    first_party_mcp::reset_agent_surface_seams();
  }
  std::vector<std::unique_ptr<ScopedVar>> vars_;
};

TEST_F(CodingAgentDispatchSeam, StartUpsSeamRunsTheDispatchOnceTheCallIsAdmitted) {
  // The script prints its folder with pwd, so the path is resolved beforehand; a temporary folder
  // reached through a link could otherwise differ in spelling.
  const fs::path plain = fs::canonical(root() / "plain");
  const Json args = {{"brief", "make a file"}, {"agent", "codex"}, {"workdir", plain.native()}};
  const std::uint64_t generation = account_boundary::generation();

  // No consumer is set yet, so this is the default refusal. The missing file afterwards shows that
  // the agent was not started.
  const auto refused = first_party_mcp::dispatch_coding_agent_tool(args, generation);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "request rejected (403): " + std::string(dispatch_agent::kAdmissionRefusal));
  EXPECT_FALSE(fs::exists(plain / "made.txt"));

  Json seen;
  // Returning an empty value admits the call. The lambda refers to the local seen, so it may be
  // called only while this test body is running.
  dispatch_agent::set_admission_consumer(
      [&](const Json& a, std::uint64_t g, bool coding_agent) -> std::expected<void, AppError> {
        seen = {{"args", a}, {"generation", g}, {"coding_agent", coding_agent}};
        return {};
      });
  const auto receipt = first_party_mcp::dispatch_coding_agent_tool(args, generation);
  ASSERT_TRUE(receipt) << receipt.error().message();
  EXPECT_EQ(seen, (Json{{"args", args}, {"generation", generation}, {"coding_agent", true}}));
  EXPECT_EQ(receipt->at("agent"), "codex");
  EXPECT_EQ(receipt->at("exit_code"), 0);
  // The line break that echo adds is kept in the tail.
  EXPECT_EQ(receipt->at("stdout_tail"), "ran in " + plain.native() + "\n");
  EXPECT_EQ(receipt->at("workdir"), plain.native());
  EXPECT_TRUE(receipt->at("worktree_path").is_null());
  EXPECT_EQ(receipt->at("streamed"), true);
  EXPECT_TRUE(fs::exists(plain / "made.txt"));
  // The run's own folder under TMPDIR must be gone once the receipt is back.
  EXPECT_EQ(dispatch_folders(root() / "tmp"), 0u);
}

class DispatchAgentEndToEnd : public test::ExecutableTest {};

TEST_F(DispatchAgentEndToEnd, TheToolWithoutAnAdmissionAndTheCancelCommand) {
  const fs::path tmp = tmp_.path() / "tmp";
  const fs::path plain = tmp_.path() / "plain";
  fs::create_directories(tmp);
  fs::create_directories(plain);
  // Set before the start, so the instance puts its dispatch folders where this test counts them.
  save("TMPDIR", tmp.native());
  start_instance();
  // The generation is asked from the running instance, so the later refusal is about the admission
  // and not about an outdated account.
  const auto g = zorv({"invoke", "account_generation_cmd"});
  ASSERT_EQ(g.exit_code, 0) << g.err;
  const Json call = {{"serverId", "zorv-canvas"},
                     {"name", "dispatch_coding_agent"},
                     {"arguments", {{"brief", "fix"}, {"agent", "claude"}, {"workdir", plain.native()}}},
                     {"expectedAccountGeneration", Json::parse(g.out)}};
  const auto answer = zorv({"invoke", "mcp_call_tool_cmd", call.dump()});
  // A refused tool call is still an answered command: the exit code is 0, isError is set, and the
  // error is JSON inside a text block, hence the second parse.
  ASSERT_EQ(answer.exit_code, 0) << answer.out << answer.err;
  const Json result = Json::parse(answer.out);
  EXPECT_EQ(result["isError"], true);
  const Json text = Json::parse(result["content"][0]["text"].get<std::string>());
  EXPECT_EQ(text["message"], dispatch_agent::kAdmissionRefusal);
  EXPECT_EQ(dispatch_folders(tmp), 0u);

  // The run id has a space on either side, and no run was started under it; the command still
  // answers true.
  const auto cancel =
      zorv({"invoke", "dispatch_agent_cancel_cmd", R"({"runId":" 5b0e8a1c-3f2d-4c6b-9a7e-1d2c3b4a5f60 "})"});
  EXPECT_EQ(cancel.exit_code, 0) << cancel.err;
  EXPECT_EQ(cancel.out, "true\n");
}

}  // namespace
}  // namespace zorv::app::dispatch_agent_e2e
