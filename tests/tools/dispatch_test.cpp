#include "tools/dispatch.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <new>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "first_party_mcp/tables.hpp"
#include "platform/runtime.hpp"
#include "store/account_boundary.hpp"
#include "support/temp_root.hpp"
#include "tools/registry.hpp"
#include "tools/results.hpp"
#include "usage/tool_counters.hpp"

namespace zorv::first_party_mcp {
namespace {

using Json = nlohmann::json;

constexpr const char* kDispatchFixture = R"({"artifacts":[
  {"id":"d1","kind":"mcp-tool","title":"list_files","server":"zorv-design"},
  {"id":"d2","kind":"mcp-tool","title":"delete_nodes","server":"zorv-design"},
  {"id":"d3","kind":"mcp-tool","title":"create_look","server":"zorv-design"},
  {"id":"d4","kind":"mcp-tool","title":"ghost_tool","server":"zorv-design"},
  {"id":"d5","kind":"mcp-tool","title":"record_agent_write","server":"zorv-design"},
  {"id":"c1","kind":"mcp-tool","title":"cron_list","server":"zorv-cron"},
  {"id":"v1","kind":"mcp-tool","title":"spawn_agents","server":"zorv-canvas"},
  {"id":"m1","kind":"mcp-tool","title":"untag_assets","server":"zorv-media"},
  {"id":"t1","kind":"tool","title":"get_look","server":"zorv-design"}]})";

struct Recorded {
  std::string server, tool;
  bool had_arguments = false;
  Json arguments;
  std::optional<std::uint64_t> generation;
  bool had_design = false;
  std::optional<bool> flag;
  std::size_t writes_during = 0;
  CancelReason cancel = CancelReason::None;
};

class DispatchTest : public test::TempRootTest {
 protected:
  DispatchTest() {
    replace_snapshot_for_testing(std::string(kDispatchFixture));
    for (std::size_t f = 0; f < kHandlerFamilies; ++f) install_recording(static_cast<HandlerFamily>(f));
  }
  ~DispatchTest() override {
    reset_handler_families();
    replace_snapshot_for_testing(std::nullopt);
  }

  // Every handler named in the route table for `family` records its call and answers `answer`.
  void install_recording(HandlerFamily family) {
    HandlerFamilyTable table;
    for (const ToolScopeRow& row : TOOL_SCOPES) {
      const HandlerRoute* route = handler_route(row.server, row.tool);
      if (!route || route->family != family) continue;
      table[std::string(route->handler)] = [this](const HandlerInput& in) -> std::expected<Json, AppError> {
        Recorded r{std::string(in.server), std::string(in.tool)};
        r.had_arguments = in.arguments != nullptr;
        if (in.arguments) r.arguments = *in.arguments;
        r.generation = in.expected_generation;
        r.had_design = in.design_context != nullptr && in.design_context->has_value();
        r.flag = in.flag;
        r.writes_during = account_boundary::active_writes_for_testing();
        r.cancel = in.cancel.reason();
        calls_.push_back(r);
        if (behaviour_) return behaviour_(in);
        return Json{{"ok", true}};
      };
    }
    install_handler_family(family, std::move(table));
  }

  std::expected<Json, AppError> call(std::string_view server, std::string_view tool, Json args = Json::object(),
                                     std::optional<std::uint64_t> generation = std::nullopt,
                                     std::optional<orchestrator::DesignModelContext> design = std::nullopt) {
    return call_tool_at_with_design_context(server, tool, std::move(args),
                                            generation.value_or(account_boundary::generation()),
                                            std::move(design));
  }

  static std::pair<std::string, std::string> error_of(const Json& result) {
    EXPECT_EQ(result.value("isError", false), true) << result;
    const Json payload = Json::parse(result["content"][0]["text"].get<std::string>());
    return {payload.value("error", ""), payload.value("message", "")};
  }

  static std::uint64_t count_of(const std::string& key) {
    auto counts = usage::mcp_call_counts();
    EXPECT_TRUE(counts);
    const auto it = counts->find(key);
    return it == counts->end() ? 0 : it->second;
  }

  std::vector<Recorded> calls_;
  std::function<std::expected<Json, AppError>(const HandlerInput&)> behaviour_;
};

TEST(DispatchRoutes, EveryTableRowHasARouteWithTheNamedExceptions) {
  for (const ToolScopeRow& row : TOOL_SCOPES) {
    const HandlerRoute* route = handler_route(row.server, row.tool);
    ASSERT_NE(route, nullptr) << row.server << " " << row.tool;
    EXPECT_EQ(route->inputs == HandlerInputs::ArgsGeneration ||
                  route->inputs == HandlerInputs::ArgsGenerationDesign,
              row.scope == ToolScope::LongRunning || row.tool == "spawn_agents" || row.tool == "batch_design" ||
                  row.tool == "render_cut")
        << row.tool;
    EXPECT_EQ(route->finished_result, row.server == "zorv-fs");
  }
  struct Case {
    std::string_view server, tool, handler;
    HandlerFamily family;
    std::optional<bool> flag;
  };
  const Case cases[] = {
      {"zorv-design", "list_files", "h_list_files", HandlerFamily::DesignCanvas, std::nullopt},
      {"zorv-design", "list_carousel_templates", "catalog", HandlerFamily::TemplatePacks, std::nullopt},
      {"zorv-design", "record_agent_read", "h_record_agent_activity", HandlerFamily::MediaCatalogBrainCron, false},
      {"zorv-design", "record_agent_write", "h_record_agent_activity", HandlerFamily::MediaCatalogBrainCron, true},
      {"zorv-design", "mcp__write_html", "h_write_html", HandlerFamily::Exports, std::nullopt},
      {"zorv-media", "tag_assets", "h_tag_assets", HandlerFamily::MediaCatalogBrainCron, true},
      {"zorv-media", "untag_assets", "h_tag_assets", HandlerFamily::MediaCatalogBrainCron, false},
      {"zorv-canvas", "get_screenshot", "h_canvas_get_screenshot", HandlerFamily::DesignCanvas, std::nullopt},
      {"zorv-design", "get_screenshot", "h_get_screenshot", HandlerFamily::DesignCanvas, std::nullopt},
      {"zorv-canvas", "execute", "h_canvas_execute", HandlerFamily::NodeGraphStores, std::nullopt},
      {"zorv-media", "execute", "h_execute", HandlerFamily::AgentSurface, std::nullopt},
      {"zorv-canvas", "dispatch_coding_agent", "h_dispatch_coding_agent", HandlerFamily::AgentSurface, std::nullopt},
      {"zorv-canvas", "run_local_shell", "h_run_local_shell", HandlerFamily::LocalMachine, std::nullopt},
      {"zorv-apps", "apps_list", "apps_list", HandlerFamily::LocalMachine, std::nullopt},
      {"zorv-apps", "apps_run_shortcut", "h_apps_run_shortcut", HandlerFamily::LocalMachine, std::nullopt},
      {"zorv-fs", "fs_write", "h_fs_write", HandlerFamily::LocalMachine, std::nullopt},
      {"zorv-media", "search_registry", "h_search_registry", HandlerFamily::AgentSurface, std::nullopt},
      {"zorv-media", "run_technique", "h_run_technique", HandlerFamily::NodeGraphStores, std::nullopt},
      {"zorv-cron", "watch_list", "h_watch_list", HandlerFamily::MediaCatalogBrainCron, std::nullopt},
      {"zorv-media", "export_analytics", "h_export_analytics", HandlerFamily::Exports, std::nullopt},
      {"zorv-design", "pending_approvals", "h_pending_approvals", HandlerFamily::LooksPlannerCarousels, std::nullopt},
  };
  for (const Case& c : cases) {
    const HandlerRoute* route = handler_route(c.server, c.tool);
    ASSERT_NE(route, nullptr) << c.tool;
    EXPECT_EQ(route->handler, c.handler) << c.tool;
    EXPECT_EQ(route->family, c.family) << c.tool;
    EXPECT_EQ(route->flag, c.flag) << c.tool;
  }
  for (std::string_view tool : {"list_workspaces", "get_guidelines", "cron_list", "watch_list",
                                "list_carousel_templates"}) {
    int no_args = 0;
    for (const ToolScopeRow& row : TOOL_SCOPES)
      if (row.tool == tool) no_args += handler_route(row.server, row.tool)->inputs == HandlerInputs::None;
    EXPECT_EQ(no_args, 1) << tool;
  }
}

TEST_F(DispatchTest, CatalogAndServerChecks) {
  auto unknown_server = call("zorv-shop", "list_files");
  ASSERT_FALSE(unknown_server);
  EXPECT_EQ(unknown_server.error().message(), "\"zorv-shop\" is not a built-in MCP server");

  struct Case {
    std::string_view server, tool;
  };
  for (const Case c : {Case{"zorv-media", "cron_list"}, Case{"zorv-design", "get_look"},
                       Case{"zorv-fs", "fs_delete"}, Case{"zorv-apps", "apps_quit"}}) {
    auto r = call(c.server, c.tool);
    ASSERT_TRUE(r);
    EXPECT_EQ(error_of(*r), std::make_pair(std::string("unknown_tool"),
                                           "The " + std::string(c.server) + " server has no tool \"" +
                                               std::string(c.tool) +
                                               "\". Call tools/list (or the server's tool browser) for its surface."));
    EXPECT_EQ(count_of(std::string(c.server) + "." + std::string(c.tool)), 0u);
  }
  EXPECT_TRUE(calls_.empty());

  // The shell tool passes without a registry artifact and reaches its handler.
  auto shell = call("zorv-canvas", "run_local_shell", {{"command", "ls"}});
  ASSERT_TRUE(shell);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].writes_during, 0u);  // long-running: the write was released first
}

TEST_F(DispatchTest, StaleGenerationAnswersAccountChangedAndRunsNothing) {
  const std::uint64_t stale = account_boundary::generation() + 7;
  auto r = call("zorv-design", "list_files", Json::object(), stale);
  ASSERT_TRUE(r);
  EXPECT_EQ(error_of(*r),
            std::make_pair(std::string("account_changed"),
                           std::string("\"list_files\" (zorv-design) writes into the signed-in account's files, and "
                                       "the account changed while this turn was in flight. Nothing was written, "
                                       "queued or synced. Start the request again under the current account.")));
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(count_of("zorv-design.list_files"), 0u);
  EXPECT_EQ(account_boundary::active_writes_for_testing(), 0u);
}

TEST_F(DispatchTest, WhatHandlersReceive) {
  ASSERT_TRUE(call("zorv-design", "list_files", nullptr));
  ASSERT_TRUE(call("zorv-design", "delete_nodes", Json::array({1, 2})));
  ASSERT_TRUE(call("zorv-design", "create_look", {{"name", "n"}}));
  ASSERT_TRUE(call("zorv-cron", "cron_list", {{"ignored", 1}}));
  ASSERT_TRUE(call("zorv-canvas", "spawn_agents", Json::object(), std::nullopt,
                   orchestrator::DesignModelContext{"m"}));
  ASSERT_TRUE(call("zorv-design", "record_agent_write"));
  ASSERT_TRUE(call("zorv-media", "untag_assets"));
  ASSERT_EQ(calls_.size(), 7u);
  const std::uint64_t g = account_boundary::generation();

  EXPECT_EQ(calls_[0].arguments, Json::object());  // null became an empty object
  EXPECT_EQ(calls_[0].generation, std::nullopt);
  EXPECT_EQ(calls_[0].writes_during, 1u);           // read-only: write held
  EXPECT_EQ(calls_[1].arguments, Json::array({1, 2}));
  EXPECT_EQ(calls_[1].writes_during, 1u);           // mutating: write held
  EXPECT_EQ(calls_[2].generation, g);
  EXPECT_EQ(calls_[2].writes_during, 0u);           // long-running: released
  EXPECT_FALSE(calls_[3].had_arguments);
  EXPECT_TRUE(calls_[4].had_design);
  EXPECT_EQ(calls_[4].generation, g);
  EXPECT_EQ(calls_[5].flag, true);
  EXPECT_EQ(calls_[6].flag, false);
  EXPECT_EQ(calls_[0].cancel, CancelReason::None);
  EXPECT_EQ(account_boundary::active_writes_for_testing(), 0u);

  // Every handler gets the caller's token, whatever its inputs.
  CancelSource caller;
  caller.cancel(CancelReason::TimedOut);
  for (auto [server, tool] : {std::pair{"zorv-design", "list_files"}, {"zorv-cron", "cron_list"}}) {
    ASSERT_TRUE(call_tool_at_with_design_context(server, tool, Json::object(),
                                                 account_boundary::generation(), std::nullopt,
                                                 caller.token()));
    EXPECT_EQ(calls_.back().cancel, CancelReason::TimedOut) << tool;
  }
}

TEST_F(DispatchTest, WrappingByOutcome) {
  struct Case {
    std::function<std::expected<Json, AppError>(const HandlerInput&)> behaviour;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {[](const HandlerInput&) -> std::expected<Json, AppError> { return std::unexpected(AppError::config("x")); },
       "tool_error", "x"},
      {[](const HandlerInput&) -> std::expected<Json, AppError> { return std::unexpected(AppError::client(400, "missing_query: give a query")); },
       "tool_error", "missing_query: give a query"},
      {[](const HandlerInput&) -> std::expected<Json, AppError> { throw AppError::network("down"); },
       "tool_error", "network: down"},
      {[](const HandlerInput&) -> std::expected<Json, AppError> { return Json::parse("[]").at(3); },
       "tool_error", "\"delete_nodes\" (zorv-design) failed with an internal error before it could report a "
                     "result. What it had already changed was not undone; check before trying again."},
      {[](const HandlerInput&) -> std::expected<Json, AppError> { throw std::bad_alloc(); },
       "tool_error", "\"delete_nodes\" (zorv-design) failed with an internal error before it could report a "
                     "result. What it had already changed was not undone; check before trying again."},
      // A handler ended by its token's check() stopped on request; it did not fail.
      {[](const HandlerInput&) -> std::expected<Json, AppError> { throw Cancelled(CancelReason::TimedOut); },
       "tool_error", "\"delete_nodes\" (zorv-design) stopped before it finished (timed out)."},
  };
  for (const Case& c : cases) {
    behaviour_ = c.behaviour;
    auto r = call("zorv-design", "delete_nodes");
    ASSERT_TRUE(r);
    EXPECT_EQ(error_of(*r), std::make_pair(c.code, c.message));
    EXPECT_EQ(account_boundary::active_writes_for_testing(), 0u);
  }
  // One count per call, failing handlers included.
  EXPECT_EQ(count_of("zorv-design.delete_nodes"), std::size(cases));

  behaviour_ = [](const HandlerInput&) -> std::expected<Json, AppError> { return Json{{"b", 1}, {"a", 2}}; };
  auto ok = call("zorv-design", "delete_nodes");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, ok_result(Json{{"a", 2}, {"b", 1}}));
}

TEST_F(DispatchTest, FolderToolsPassTheirResultUnchanged) {
  const Json finished = {{"content", {{{"type", "text"}, {"text", "t"}}}}};
  behaviour_ = [&](const HandlerInput&) -> std::expected<Json, AppError> { return finished; };
  auto r = call("zorv-fs", "fs_read", {{"path", "/x"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, finished);
  behaviour_ = [](const HandlerInput&) -> std::expected<Json, AppError> { throw std::runtime_error("boom"); };
  r = call("zorv-fs", "fs_read");
  ASSERT_TRUE(r);
  EXPECT_EQ(error_of(*r).first, "tool_error");
}

TEST_F(DispatchTest, EmptySlotsAndTheNotWiredForm) {
  reset_handler_families();
  auto r = call("zorv-design", "list_files");
  ASSERT_TRUE(r);
  EXPECT_EQ(error_of(*r), std::make_pair(std::string("tool_error"),
                                         std::string("\"list_files\" (zorv-design): the tool's handler is "
                                                     "not installed in this process. Nothing was "
                                                     "executed or changed.")));
  r = call("zorv-fs", "fs_list");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, err_result("tool_error", handler_not_installed_text("zorv-fs", "fs_list")));
  EXPECT_EQ(count_of("zorv-design.list_files"), 1u);

  r = call("zorv-design", "ghost_tool");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, not_wired_result("zorv-design", "ghost_tool"));
  EXPECT_EQ(account_boundary::active_writes_for_testing(), 0u);
}

TEST_F(DispatchTest, TransitionsWaitForReadOnlyToolsButNotForLongRunningOnes) {
  std::atomic<bool> transition_done{false};
  std::thread transition;
  behaviour_ = [&](const HandlerInput& in) -> std::expected<Json, AppError> {
    transition = std::thread([&] {
      auto t = account_boundary::begin_transition();
      transition_done = true;
    });
    if (in.tool == "create_look") {
      transition.join();
      return Json{{"done_inside", transition_done.load()}};
    }
    // Read-only: the transition starts and then waits for this call's write.
    while (!account_boundary::transitioning_for_testing()) std::this_thread::yield();
    return Json{{"done_inside", transition_done.load()}};
  };
  auto r = call("zorv-design", "list_files");
  ASSERT_TRUE(r);
  transition.join();
  EXPECT_EQ((*r)["structuredContent"]["done_inside"], false);
  EXPECT_TRUE(transition_done);
  transition_done = false;

  r = call("zorv-design", "create_look");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["structuredContent"]["done_inside"], true);
}

TEST(DispatchDeathTest, NeverRunsOnTheEventLoop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        runtime::EventLoop loop;
        loop.post([&] {
          (void)call_tool_at_with_design_context("zorv-cron", "cron_list", nullptr, 0, std::nullopt);
          loop.quit(0);
        });
        loop.run();
      },
      "dispatched on the event loop");
}

}  // namespace
}  // namespace zorv::first_party_mcp
