#pragma once
// The store-backed design tools through mcp_call_tool_cmd on project p1 of organisation o1: the
// structured result, or {"error": message} for a tool failure.

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/mcp_tool_commands.hpp"
#include "app/org_fixture.hpp"
#include "app/services.hpp"
#include "node_graph/node_tools.hpp"
#include "support/command_harness.hpp"
#include "tools/dispatch.hpp"

namespace zorv::test {

class DesignToolsFixture : public OrgFixture {
 protected:
  DesignToolsFixture() {
    app::install_services();
    app::register_mcp_tool_commands(harness_.dispatcher());
    arrange("o1");
    node_graph::install_node_graph_handlers();
  }
  ~DesignToolsFixture() override { first_party_mcp::reset_handler_families(); }

  nlohmann::json call(const std::string& server, const std::string& name, nlohmann::json args,
                      bool with_file = true) {
    if (with_file && !args.contains("fileId")) args["fileId"] = "p1";
    const auto a = harness_.call("mcp_call_tool_cmd", {{"serverId", server},
                                                       {"name", name},
                                                       {"arguments", std::move(args)},
                                                       {"expectedAccountGeneration", kGeneration}});
    EXPECT_TRUE(a.ok) << a.text;
    if (a.value.value("isError", false))
      return {{"error", nlohmann::json::parse(a.value["content"][0]["text"].get<std::string>()).value("message", "")}};
    return a.value["structuredContent"];
  }
  nlohmann::json design(const std::string& name, nlohmann::json args) { return call("zorv-design", name, std::move(args)); }
  nlohmann::json canvas(const std::string& name, nlohmann::json args) { return call("zorv-canvas", name, std::move(args)); }

  static std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  CommandHarness harness_;
};

}  // namespace zorv::test
