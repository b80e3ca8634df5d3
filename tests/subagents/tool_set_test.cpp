// Gathering a design session's tools: which servers are asked, which tools are never offered,
// the offered names and routes, failures that leave a server out, and real servers listed over
// HTTP and stdio.
#include "subagents/tool_set.hpp"

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/fake_mcp_client.hpp"
#include "agent/tool_surface.hpp"
#include "mcp_custom/client.hpp"
#include "mcp_custom/epoch.hpp"
#include "support/fake_mcp.hpp"
#include "research/connectors.hpp"
#include "support/fake_stdio.hpp"
#include "support/log_capture.hpp"
#include "support/mcp_peer.hpp"
#include "types/mcp_config.hpp"

namespace zorv::subagents {
namespace {

using mcp_client::McpTool;
using test::fake_mcp_tool;
using test::FakeMcpClient;
using Names = std::vector<std::string>;

std::vector<McpTool> tools_named(const Names& names) {
  std::vector<McpTool> out;
  for (const auto& n : names) out.push_back(fake_mcp_tool(n));
  return out;
}

// Fixed lists for the two connectors; the shop server's key goes into its address.
class FixedResearch final : public research::ResearchConnectors {
 public:
  // Looked up by the exact id, upper and lower case included: the test below must store the key
  // under "SHOP", as its server entry spells it.
  std::map<std::string, std::string> tokens;
  // Mutable because the listing method that counts here is const in the interface.
  mutable int shop_lists = 0;
  // Contains "execute" so that the connector's list also holds a tool that must never be offered.
  std::expected<std::vector<McpTool>, AppError> list_social_tools() const override {
    return tools_named({"social_a", "execute"});
  }
  // One ordinary tool, one that is withheld in every case, and one extra that shows only when the
  // disabled list has an entry for this server.
  std::expected<std::vector<McpTool>, AppError> list_shop_tools() const override {
    ++shop_lists;
    return tools_named({"product_search", "video_detail_analysis", "music_search"});
  }
  std::optional<std::string> token_for_active(std::string_view server_id) const override {
    const auto it = tokens.find(std::string(server_id));
    if (it == tokens.end()) return std::nullopt;
    return it->second;
  }
  research::CallAuth auth_for_call(std::string_view server_id, std::string_view url,
                                   std::optional<std::string> token) const override {
    if (research::is_fastmoss_id(server_id) && token)
      return {std::string(url) + "?key=" + *token, std::nullopt};
    return {std::string(url), std::move(token)};
  }
};

types::McpServerConfig server(std::string id, std::string url, bool enabled = true,
                              std::optional<types::McpTransport> transport = {}) {
  types::McpServerConfig s;
  // Must come before the id is moved from on the next line, or the name would be built from an
  // emptied string.
  s.name = id + " server";
  s.id = std::move(id);
  s.url = std::move(url);
  s.enabled = enabled;
  s.transport = std::move(transport);
  return s;
}

// Besides returning the offered names in order, it checks that each has a route and that the list
// and the route map are equally long. Each test that uses it thus also checks that definitions and
// routes belong together.
Names gathered_names(const SharedTools& tools) {
  Names out;
  for (const auto& def : tools.tools) {
    out.push_back(def.name);
    EXPECT_TRUE(tools.targets.contains(def.name)) << def.name;
  }
  EXPECT_EQ(tools.tools.size(), tools.targets.size());
  return out;
}

class ToolSet : public ::testing::Test {
 protected:
  agent::ToolSurfaceServices services() {
    agent::ToolSurfaceServices s;
    s.mcp = mcp_;
    s.research = research_;
    s.disabled_tools = [this] { return disabled_; };
    // Only "zorv-canvas" has a catalog. Another built-in id gets an error, which is how the tests
    // make a built-in server fail.
    s.builtin_tools = [](std::string_view id) -> std::expected<std::vector<McpTool>, AppError> {
      if (id == "zorv-canvas") return tools_named({"batch_get", "spawn_agents", "add_note"});
      return std::unexpected(AppError::config("catalog unreadable"));
    };
    return s;
  }
  SharedTools gather(const std::vector<types::McpServerConfig>& servers) {
    return gather_agent_tools(servers, services());
  }

  std::shared_ptr<FakeMcpClient> mcp_ = std::make_shared<FakeMcpClient>();
  std::shared_ptr<FixedResearch> research_ = std::make_shared<FixedResearch>();
  types::TextMap<std::vector<std::string>> disabled_;
};

TEST_F(ToolSet, GathersEnabledServersWithoutWithheldOrDisabledTools) {
  // One server for each way through the gathering: built-in, disabled, HTTP by address alone,
  // stdio, the two connectors, and a built-in one that fails. The odd spellings are deliberate,
  // since ids go into the offered names and decide which connector is meant.
  const std::vector<types::McpServerConfig> servers = {
      server("zorv-canvas", "builtin://zorv-canvas"),
      server("off", "https://off.example", false),
      server("my server", "https://my.example/mcp"),
      server("Draw-Pad", "", true,
             types::McpTransport{types::McpTransport::Stdio{"pad", {"--x"}, {}}}),
      server("social", ""),
      server("SHOP", "https://shop.example"),
      server("zorv-design", "builtin://zorv-design"),  // its catalog fails
  };
  // The dot in "do.thing" and the space in the server id are not kept in offered names, while the
  // hyphen and the capitals of "Draw-Pad" are. "execute" and "run_local_shell" are in no disabled
  // list and must still be missing.
  mcp_->listings["my server"] = {tools_named({"do.thing", "execute", "quiet"})};
  mcp_->listings["Draw-Pad"] = {tools_named({"fill", "run_local_shell"})};
  // The shop entry makes its extras visible, but never video_detail_analysis.
  disabled_ = {{"my server", {"quiet"}}, {"SHOP", {}}, {"zorv-canvas", {"add_note"}}};
  research_->tokens["SHOP"] = "k1";
  research_->tokens["my server"] = "tok";

  // Has to exist before the gathering, since the warning looked for at the end is logged while it
  // runs.
  test::LogCapture log("zorv_lib::subagents", spdlog::level::warn);
  const SharedTools tools = gather(servers);

  // Servers appear in the order of the configuration and tools in the order of their listing.
  // "spawn_agents" is missing without being disabled, "add_note" because its server's entry names
  // it.
  EXPECT_EQ(gathered_names(tools),
            (Names{"mcp__zorv-canvas__batch_get", "mcp__my_server__do_thing",
                   "mcp__Draw-Pad__fill", "mcp__social__social_a", "mcp__SHOP__product_search",
                   "mcp__SHOP__music_search"}));
  EXPECT_FALSE(tools.explore_board_split);
  EXPECT_EQ(mcp_->listed_count("off"), 0) << "a disabled server is not contacted";
  EXPECT_EQ(mcp_->epoch_reads, 2) << "the epoch is read for user-configured servers only";
  EXPECT_EQ(research_->shop_lists, 1) << "\"SHOP\" is the shop-research server";

  // The route keeps the server's and the tool's own spelling. The rewritten name could not be
  // turned back, as "do_thing" might stand for "do.thing" or for itself.
  const auto& mine = tools.targets.at("mcp__my_server__do_thing");
  EXPECT_EQ(mine.server, "my server");
  EXPECT_EQ(mine.tool, "do.thing");
  EXPECT_EQ(mine.token, "tok");
  ASSERT_TRUE(mine.pooled);
  EXPECT_EQ(mine.pooled->epoch, 7U);
  // An entry with nothing but an address is routed as an HTTP server at that address.
  ASSERT_TRUE(mine.pooled->transport.http());
  EXPECT_EQ(mine.pooled->transport.http()->url, "https://my.example/mcp");
  ASSERT_TRUE(tools.targets.at("mcp__Draw-Pad__fill").pooled);
  EXPECT_TRUE(tools.targets.at("mcp__Draw-Pad__fill").pooled->transport.stdio());
  const auto& shop = tools.targets.at("mcp__SHOP__product_search");
  // The key is already part of the route's address, so the route has no token beside it. It has no
  // pooled connection either, unlike the user-configured servers above.
  EXPECT_EQ(shop.url, "https://shop.example?key=k1");
  EXPECT_FALSE(shop.token);
  EXPECT_FALSE(shop.pooled);
  EXPECT_FALSE(tools.targets.at("mcp__zorv-canvas__batch_get").pooled);

  // The failing catalog costs only its own server, which is absent from the names above, and
  // leaves a warning with the reason.
  EXPECT_NE(log.text().find("design session: MCP server \"zorv-design\" tools/list failed: "
                            "catalog unreadable"),
            std::string::npos)
      << log.text();
}

TEST_F(ToolSet, TheShopServersExtrasStayHiddenWithoutItsEntry) {
  // There is an entry, but for another server. In the test above even the empty list stored for
  // "SHOP" was enough to bring out music_search, so having an entry matters, not what it holds.
  disabled_ = {{"other", {"x"}}};
  EXPECT_EQ(gathered_names(gather({server("zorv-shop", "https://shop.example")})),
            (Names{"mcp__zorv-shop__product_search"}));
  // Three conditions in turn: an extra of the shop server is hidden without its entry, an ordinary
  // tool of that server is not, and a tool with an extra's name on another server is not.
  EXPECT_TRUE(research::hide_unseeded_extra("shop", "hashtag_search", disabled_));
  EXPECT_FALSE(research::hide_unseeded_extra("shop", "product_search", disabled_));
  EXPECT_FALSE(research::hide_unseeded_extra("mine", "music_search", disabled_));
}

TEST_F(ToolSet, ALaterToolWithTheSameOfferedNameReplacesTheEarlierInPlace) {
  // "x.y" and "x_y" both become "mcp__a__x_y". "z" is listed between them so that the result shows
  // the position: the replacement takes slot 0 and does not go to the end.
  mcp_->listings["a"] = {
      std::vector<McpTool>{fake_mcp_tool("x.y", "first"), fake_mcp_tool("z"),
                           fake_mcp_tool("x_y", "second")}};
  test::LogCapture log("zorv_lib::subagents", spdlog::level::warn);
  const SharedTools tools = gather({server("a", "https://a.example")});
  EXPECT_EQ(gathered_names(tools), (Names{"mcp__a__x_y", "mcp__a__z"}));
  EXPECT_EQ(tools.tools[0].description, "second");
  // The route has to follow the definition. Otherwise the model would read the second tool's
  // description and call the first tool.
  EXPECT_EQ(tools.targets.at("mcp__a__x_y").tool, "x_y");
  EXPECT_NE(log.text().find("offered twice"), std::string::npos) << log.text();
}

TEST_F(ToolSet, AFailedListingLeavesOnlyThatServerOut) {
  // The failing server is configured before the good one, so the test also shows that the
  // gathering goes on after a failure.
  mcp_->listings["stale"] = {std::unexpected(
      AppError::config("account changed while a pooled MCP request was in flight"))};
  mcp_->listings["good"] = {tools_named({"ok"})};
  test::LogCapture log("zorv_lib::subagents", spdlog::level::warn);
  const SharedTools tools =
      gather({server("stale", "https://stale.example"), server("good", "https://g.example")});
  EXPECT_EQ(gathered_names(tools), (Names{"mcp__good__ok"}));
  const auto text = log.text();
  const std::string line =
      "design session: MCP server \"stale\" tools/list failed: account changed while a pooled "
      "MCP request was in flight";
  ASSERT_NE(text.find(line), std::string::npos) << text;
  // Searches again from one character past the first hit, so a second copy of the same warning
  // would be found.
  EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos) << "one warning";
}

TEST(ToolSetFilter, DefinitionsFollowTheSubsetInListOrder) {
  const std::vector<llm::ToolDef> defs = {{"a", "", {}}, {"b", "", {}}, {"c", "", {}}};
  // The subset is filled with c before a, and the result still comes out as a, c: the order is
  // taken from the definitions.
  AgentToolTargets subset;
  subset["c"] = {};
  subset["a"] = {};
  const auto kept = definitions_in(defs, subset);
  ASSERT_EQ(kept.size(), 2U);
  EXPECT_EQ(kept[0].name, "a");
  EXPECT_EQ(kept[1].name, "c");
  // An empty subset means no tools, not all of them.
  EXPECT_TRUE(definitions_in(defs, {}).empty());
}

// Real servers through the product's MCP client: two HTTP peers and the stdio fake.
TEST(ToolSetPeers, RealServersAreListedOverHttpAndStdio) {
  const test::McpPeer everything(test::McpPeerKind::Everything);
  // The peer says here why it could not start. Checking it first keeps a peer that never came up
  // from looking like a listing fault.
  ASSERT_EQ(everything.failure(), "");
  const test::McpPeer sdk(test::McpPeerKind::SdkJson);
  ASSERT_EQ(sdk.failure(), "");
  // No client is set, which makes the gathering use the real one. No catalog function is needed,
  // as no built-in server is configured.
  agent::ToolSurfaceServices services;
  services.research = std::make_shared<FixedResearch>();
  // Both peers are expected to have a "get-sum", but it is disabled for "sdk" alone. Its presence
  // under "everything" shows that the disabled list works per server.
  services.disabled_tools = [] {
    return types::TextMap<std::vector<std::string>>{{"sdk", {"get-sum"}}};
  };
  // Covers both ways to configure HTTP, with an explicit transport and by address alone, and a
  // stdio server whose id has a space that turns into an underscore.
  const std::vector<types::McpServerConfig> servers = {
      server("everything", everything.url(), true,
             types::McpTransport{types::McpTransport::Http{everything.url(), {}}}),
      server("sdk", sdk.url()),
      server("stdio fake", "", true,
             types::McpTransport{types::McpTransport::Stdio{test::fake_stdio_server(), {}, {}}}),
  };
  const SharedTools tools = gather_agent_tools(servers, services);
  const auto names = gathered_names(tools);
  for (const char* name : {"mcp__everything__echo", "mcp__everything__get-sum", "mcp__sdk__echo",
                           "mcp__stdio_fake__echo"}) {
    EXPECT_NE(std::ranges::find(names, name), names.end()) << name;
  }
  EXPECT_EQ(std::ranges::find(names, "mcp__sdk__get-sum"), names.end()) << "disabled";
  EXPECT_TRUE(tools.targets.at("mcp__stdio_fake__echo").pooled->transport.stdio());
}

// The account changes while a real HTTP server is answering tools/list: that server offers
// nothing and one warning says why; the next server is listed at the new epoch.
TEST(ToolSetPeers, AnAccountChangeDuringAnHttpListingDropsThatServer) {
  std::atomic<int> bumps{0};
  test::FakeMcpServer slow;
  // The scripted answer is a valid list with one tool, so the empty result below can't come from a
  // malformed reply.
  slow.script("tools/list",
              test::FakeMcpServer::json(test::FakeMcpServer::result(
                  nlohmann::json{{"tools", nlohmann::json::array({nlohmann::json{
                                               {"name", "late"}, {"inputSchema", {{"type", "object"}}}}})}})));
  slow.on_request([&](const test::RecordedRequest& r) {
    // Advances the epoch while the listing request is being handled, and only for the first such
    // request. Other requests fail the first condition and leave the counter alone.
    if (r.body.find("\"tools/list\"") != std::string::npos && bumps++ == 0) {
      mcp_custom::epoch_signal().advance();
    }
  });
  agent::ToolSurfaceServices services;
  services.research = std::make_shared<FixedResearch>();
  services.disabled_tools = [] { return types::TextMap<std::vector<std::string>>{}; };
  test::LogCapture log("zorv_lib::subagents", spdlog::level::warn);
  const SharedTools tools = gather_agent_tools(
      std::vector<types::McpServerConfig>{server("slow", slow.url())}, services);
  EXPECT_TRUE(tools.tools.empty());
  const std::string text = log.text();
  const std::string line =
      "design session: MCP server \"slow\" tools/list failed: account changed while a pooled MCP "
      "request was in flight";
  ASSERT_NE(text.find(line), std::string::npos) << text;
  // Starts after the first warning and looks for the shorter phrase, so a further listing failure
  // would be found whatever reason it gave.
  EXPECT_EQ(text.find("tools/list failed", text.find(line) + line.size()), std::string::npos)
      << "one warning: " << text;
}

}  // namespace
}  // namespace zorv::subagents
