#include "agent/mcp_custom_call.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/fake_mcp_client.hpp"
#include "agent/tool_surface.hpp"
#include "chat/retry.hpp"
#include "core/clock.hpp"
#include "llm/sse.hpp"
#include "orchestrator/tool_result.hpp"
#include "store/account_boundary.hpp"
#include "support/log_capture.hpp"
#include "support/temp_root.hpp"
#include "usage/tool_counters.hpp"

namespace zorv::agent {
namespace {

using Json = nlohmann::json;
using mcp_client::McpTool;
using test::fake_mcp_tool;
using test::FakeMcpClient;

AppError custom_unreachable(std::string detail) {
  return AppError(app_error::McpUnreachable{std::move(detail)});
}

Json custom_text_result(std::string text) {
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", std::move(text)}}})}};
}

class CustomCall : public test::TempRootTest {
 protected:
  CustomCall() {
    account_boundary::set_generation_for_testing(5);
    previous_clock_ = set_clock(clock_);
    target_.server = "alpha";
    target_.url = "https://alpha.example/mcp";
    target_.tool = "t";
    target_.transport = mcp_client::ResolvedTransport{
        mcp_client::ResolvedTransport::Http{target_.url, {}}, "Alpha"};
    target_.epoch = 7;
    // The refresh lists the server's tools again: the tool is still there.
    mcp_->listings["alpha"] = {std::vector<McpTool>{fake_mcp_tool("t")}};
  }
  ~CustomCall() override { set_clock(previous_clock_); }

  ToolRunOutput run(std::uint64_t generation = 5, const CancelToken& cancel = {}) {
    CustomCallServices services;
    services.mcp = mcp_;
    services.cache = &cache_;
    services.sleep = [this](std::chrono::milliseconds delay, const CancelToken& token) {
      delays_.push_back(delay);
      clock_->advance(delay);
      return token.reason();
    };
    const llm::ToolCall call{"c1", "mcp__alpha__t", types::FreeJson(Json{{"q", 1}})};
    return call_custom_mcp_tool(call, target_, generation, cancel, services);
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(SystemTime{});
  std::shared_ptr<Clock> previous_clock_;
  std::shared_ptr<FakeMcpClient> mcp_ = std::make_shared<FakeMcpClient>();
  McpToolsCache cache_{[] { return account_boundary::generation(); }};
  orchestrator::McpToolTarget target_;
  std::vector<std::chrono::milliseconds> delays_;
};

TEST_F(CustomCall, UnreachableServerIsRefreshedOnceThenRetriedForNinetySeconds) {
  mcp_->calls = {std::unexpected(custom_unreachable("connection refused"))};
  test::LogCapture log("zorv_lib::orchestrator", spdlog::level::warn);
  const ToolRunOutput out = run();

  EXPECT_EQ(mcp_->listed_count("alpha"), 1);
  ASSERT_GE(delays_.size(), 2U);
  EXPECT_GE(delays_[0].count(), 500);
  EXPECT_LE(delays_[0].count(), 625);
  std::chrono::milliseconds before_last{0};
  for (std::size_t i = 1; i < delays_.size(); ++i) {
    EXPECT_GE(delays_[i].count(), 2000) << i;
    EXPECT_LE(delays_[i].count(), 2500) << i;
    if (i + 1 < delays_.size()) before_last += delays_[i];
  }
  before_last += delays_[0];
  // The last retry starts before 90 s have passed; the loop ends once they have.
  EXPECT_LT(before_last, std::chrono::seconds(90));
  EXPECT_GE(before_last + delays_.back(), std::chrono::seconds(90));
  EXPECT_EQ(mcp_->called, static_cast<int>(delays_.size()) + 1);

  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.text, retry::recoverable_tool_error(fmt::format(
                          "Error: the \"alpha\" service can't be reached after {} reconnects: try "
                          "another tool or a smaller step. (connection refused)",
                          delays_.size())));
  EXPECT_NE(log.text().find(fmt::format(
                "MCP tool \"mcp__alpha__t\" failed transiently (MCP server unreachable: connection "
                "refused), retry 1/300 in {}ms",
                delays_[0].count())),
            std::string::npos)
      << log.text();
}

struct CustomFailCase {
  const char* name;
  std::optional<AppError> call_error;  // over the transport
  std::optional<Json> rpc_result;      // without a transport (HTTP)
  std::string url;
  int expect_listings;
  bool expect_retries;
  std::string expect_text;  // before the recovery paragraph
};

class CustomCallFailures : public CustomCall,
                           public ::testing::WithParamInterface<CustomFailCase> {};

TEST_P(CustomCallFailures, Texts) {
  const CustomFailCase& c = GetParam();
  if (c.call_error) {
    mcp_->calls = {std::unexpected(*c.call_error)};
  } else {
    target_.transport.reset();
    target_.url = c.url;
    mcp_->listings[c.url] = {std::vector<McpTool>{fake_mcp_tool("t")}};
    if (c.rpc_result) mcp_->rpcs = {types::FreeJson(*c.rpc_result)};
  }
  const ToolRunOutput out = run();
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.text, retry::recoverable_tool_error(c.expect_text));
  EXPECT_EQ(mcp_->listed_count("alpha") + mcp_->listed_count(c.url), c.expect_listings);
  EXPECT_EQ(!delays_.empty(), c.expect_retries);
  if (c.rpc_result) {
    EXPECT_EQ(mcp_->last_params,
              (Json{{"method", "tools/call"}, {"name", "t"}, {"arguments", {{"q", 1}}}}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CustomCallFailures,
    ::testing::Values(
        CustomFailCase{"FailedToStartIsNotRetried",
                       custom_unreachable("failed to start \"srv\": no such file"), {}, "", 1,
                       false,
                       "Error: the \"alpha\" service can't be reached after 0 reconnects: try "
                       "another tool or a smaller step. (failed to start \"srv\": no such file)"},
        CustomFailCase{"SignIn", AppError(app_error::McpAuthRequired{"token expired"}), {}, "", 0,
                       false,
                       "Error: the \"alpha\" service needs the user to sign in: tell them to "
                       "check Settings \u2192 Skills \u2192 MCP. (token expired)"},
        CustomFailCase{"OtherProtocolError", AppError(app_error::McpProtocol{"bad frame"}), {},
                       "", 1, false,
                       "Error calling \"mcp__alpha__t\": MCP protocol error: bad frame"},
        CustomFailCase{"IsErrorWithoutText", {}, Json{{"isError", true}, {"content", Json::array()}},
                       "https://alpha.example/mcp", 1, false,
                       "Error calling \"mcp__alpha__t\": MCP protocol error: tool call failed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CustomCall, BlankUrlIsUnreachableAfterTheRetries) {
  target_.transport.reset();
  target_.url = "  ";
  const ToolRunOutput out = run();
  EXPECT_EQ(mcp_->rpc_called, 0);
  EXPECT_EQ(out.text, retry::recoverable_tool_error(fmt::format(
                          "Error: the \"alpha\" service can't be reached after {} reconnects: try "
                          "another tool or a smaller step. (empty MCP server URL)",
                          delays_.size())));
  EXPECT_GT(delays_.size(), 30U);
}

TEST_F(CustomCall, ServerSideHttpFailureIsRetriedThenCounted) {
  target_.transport.reset();
  mcp_->rpcs = {std::unexpected(AppError(app_error::McpProtocol{
                    "HTTP 502 from https://alpha.example/mcp: Bearer abcdefghijklmnopqrstuvwx"})),
                types::FreeJson(custom_text_result("done"))};
  test::LogCapture log("zorv_lib::orchestrator", spdlog::level::warn);
  const ToolRunOutput out = run();
  EXPECT_FALSE(out.is_error);
  EXPECT_EQ(out.text, orchestrator::wrap_tool_result("alpha", "done"));
  EXPECT_EQ(delays_.size(), 1U);
  EXPECT_EQ(mcp_->rpc_called, 2);
  EXPECT_EQ(log.text().find("abcdefghijklmnopqrstuvwx"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("failed transiently"), std::string::npos);
  EXPECT_EQ(usage::mcp_call_counts()->at("alpha.t"), 1U);
}

TEST_F(CustomCall, RestartNotices) {
  const auto notice = [](std::vector<McpTool> tools) {
    return FakeMcpClient::Call(mcp_client::McpRestartNotice{std::move(tools)});
  };
  // Without the tool: its text, and no second call.
  mcp_->calls = {notice({fake_mcp_tool("other")})};
  mcp_->listings["alpha"] = {std::vector<McpTool>{fake_mcp_tool("other")}};
  ToolRunOutput out = run();
  EXPECT_EQ(mcp_->called, 1);
  EXPECT_EQ(out.text,
            "Error: the tool \"mcp__alpha__t\" is no longer available: the MCP server \"alpha\" "
            "restarted with a different tool set. Do not retry it; work with the tools the server "
            "advertises now.");
  EXPECT_TRUE(out.is_error);
  EXPECT_TRUE(out.images.empty());

  // With the tool: called again; a second notice fails the call.
  mcp_->called = 0;
  mcp_->calls = {notice({fake_mcp_tool("t")})};
  mcp_->listings["alpha"] = {std::vector<McpTool>{fake_mcp_tool("t")}};
  out = run();
  EXPECT_EQ(mcp_->called, 2);
  EXPECT_EQ(out.text, retry::recoverable_tool_error(
                          "Error calling \"mcp__alpha__t\": MCP protocol error: stdio session for "
                          "\"Alpha\" (https://alpha.example) respawned twice serving one call"));
  EXPECT_TRUE(delays_.empty());

  // With the tool, then a value.
  mcp_->called = 0;
  mcp_->calls = {notice({fake_mcp_tool("t")}), types::FreeJson(custom_text_result("ok"))};
  out = run();
  EXPECT_EQ(mcp_->called, 2);
  EXPECT_FALSE(out.is_error);
  EXPECT_EQ(out.text, orchestrator::wrap_tool_result("alpha", "ok"));
}

TEST_F(CustomCall, CountedOnlyWhileTheGenerationMatches) {
  mcp_->calls = {types::FreeJson(custom_text_result("ok"))};
  EXPECT_FALSE(run(5).is_error);
  EXPECT_FALSE(run(4).is_error);  // the result stands; the count is not kept
  EXPECT_EQ(*usage::mcp_call_counts(), (usage::CallCounts{{"alpha.t", 1}}));
  EXPECT_TRUE(record_mcp_call_guarded("alpha", "t", 5));
  EXPECT_FALSE(record_mcp_call_guarded("alpha", "t", 6));
  EXPECT_EQ(usage::mcp_call_counts()->at("alpha.t"), 2U);
}

TEST_F(CustomCall, CancelEndsTheWaitAndNoLockIsHeldDuringTheCall) {
  mcp_->calls = {std::unexpected(custom_unreachable("connection reset"))};
  mcp_->during_request = [this] {
    auto other = std::async(std::launch::async, [this] {
      cache_.remove("elsewhere");
      return cache_.offers("alpha", "t");
    });
    (void)other.get();
  };
  CancelSource source;
  source.cancel();
  CustomCallServices services;
  services.mcp = mcp_;
  services.cache = &cache_;  // the default sleep: waits on the token
  const llm::ToolCall call{"c1", "mcp__alpha__t", types::FreeJson(Json::object())};
  const ToolRunOutput out = call_custom_mcp_tool(call, target_, 5, source.token(), services);
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.text, "cancelled");
  EXPECT_EQ(mcp_->called, 1);
}

}  // namespace
}  // namespace zorv::agent
