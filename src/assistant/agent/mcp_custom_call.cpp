/*
 * Runs one tool call as a loop of attempts and turns whatever happens into a ToolRunOutput.
 * `call_target_tool` makes an attempt over a session transport or a URL, and its error value
 * drives the loop: the first unreachable or protocol error triggers a fresh tool listing,
 * transient errors lead to a wait and another attempt, and the rest become text for the model. The
 * attempts share one CustomCallContext of references, built once per call. A success is counted
 * before its value is split into text and images.
 */
#include "agent/mcp_custom_call.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "agent/tool_surface.hpp"
#include "chat/retry.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "llm/sse.hpp"
#include "mcp_client/mcp_custom.hpp"
#include "mcp_custom/client.hpp"
#include "orchestrator/redaction.hpp"
#include "orchestrator/tool_result.hpp"
#include "orchestrator/tool_rules.hpp"
#include "orchestrator/turn.hpp"
#include "store/account_boundary.hpp"
#include "usage/tool_counters.hpp"

namespace zorv::agent {
namespace {

using Json = nlohmann::json;
using orchestrator::McpToolTarget;

// Both limits must hold for another retry, so whichever is reached first ends the loop. The count
// covers retries, not the first attempt.
constexpr std::uint32_t kCustomMaxRetries = 300;
constexpr std::chrono::seconds kCustomRetryWindow{90};

// Holds references apart from `generation`, so it must not outlive the frame of
// `call_custom_mcp_tool`, where the client's shared_ptr is also kept.
struct CustomCallContext {
  const llm::ToolCall& call;
  const McpToolTarget& target;
  std::uint64_t generation;
  const CancelToken& cancel;
  const mcp_client::McpClient& mcp;
  McpToolsCache& cache;
};

// The wording of `detail` has an effect beyond display: `is_transient_mcp_error` retries a
// protocol error whose text starts with "HTTP 5".
AppError custom_protocol_error(std::string detail) {
  return AppError(app_error::McpProtocol{std::move(detail)});
}

// One attempt: the result value, or the error the attempt ended with.
std::expected<Json, AppError> call_target_tool(const CustomCallContext& ctx) {
  const McpToolTarget& target = ctx.target;
  const types::FreeJson& arguments = ctx.call.arguments;
  // A target with a transport is called on the session identified by its epoch; one without is
  // called through its URL further down.
  if (target.transport) {
    auto answer = ctx.mcp.call_tool_at_epoch(target.server, *target.transport, target.epoch,
                                             target.tool, arguments, target.token, ctx.cancel);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (const auto* value = std::get_if<types::FreeJson>(&*answer)) return value->value();
    // The other alternative means the session restarted and brings the new tool list with it, so
    // no separate listing is needed before calling again.
    auto& notice = std::get<mcp_client::McpRestartNotice>(*answer);
    const std::string model_name = orchestrator::namespace_tool_name(target.server, target.tool);
    // A returned text means the tool is no longer offered. It becomes the attempt's error, and the
    // second call is not made.
    if (auto gone = tool_set_after_refresh(ctx.cache, target.server, listing_route(target),
                                           ctx.generation, std::move(notice.tools), model_name,
                                           target.tool)) {
      return std::unexpected(custom_protocol_error(std::move(*gone)));
    }
    // Same epoch and arguments as before. A second restart notice is not followed but reported as
    // a protocol error, which bounds one attempt to two calls.
    auto again = ctx.mcp.call_tool_at_epoch(target.server, *target.transport, target.epoch,
                                            target.tool, arguments, target.token, ctx.cancel);
    if (!again) return std::unexpected(std::move(again.error()));
    if (const auto* value = std::get_if<types::FreeJson>(&*again)) return value->value();
    return std::unexpected(custom_protocol_error(
        fmt::format("stdio session for {} respawned twice serving one call",
                    mcp_client::shown_server(*target.transport))));
  }
  const std::string_view url = text::trim(target.url);
  if (url.empty()) {
    return std::unexpected(AppError(app_error::McpUnreachable{"empty MCP server URL"}));
  }
  // nlohmann::json builds an object from a brace list whose elements are all pairs starting with a
  // string, so this is {"name": ..., "arguments": ...}.
  Json params = {{"name", target.tool}, {"arguments", arguments.value()}};
  auto result = ctx.mcp.rpc(url, target.token, {}, "tools/call",
                            types::FreeJson(std::move(params)), ctx.cancel);
  if (!result) return std::unexpected(std::move(result.error()));
  const Json& value = result->value();
  // An RPC that went through can still report that the tool itself failed. `contains` has to come
  // first because operator[] on a const object requires the key to exist.
  if (value.is_object() && value.contains("isError") && value["isError"] == true) {
    const Json::json_pointer first_text("/content/0/text");
    // The pointer lookup is checked first since `at` throws on a missing path. A result with
    // isError true and an empty `content` array therefore yields "tool call failed".
    const Json* text = value.contains(first_text) ? &value.at(first_text) : nullptr;
    const std::string detail =
        text != nullptr && text->is_string() ? text->get<std::string>() : "tool call failed";
    return std::unexpected(custom_protocol_error(mcp_client::truncate(detail, 300)));
  }
  return value;
}

// Lists the server again after a failed attempt; the text for the model when the tool is gone.
std::optional<std::string> refresh_after_failure(const CustomCallContext& ctx) {
  const McpToolTarget& target = ctx.target;
  // Dropped before the listing, so a listing that fails does not leave the old entry in use.
  ctx.cache.remove(target.server);
  auto listed = target.transport
                    ? ctx.mcp.list_tools_at_epoch(target.server, *target.transport, target.token,
                                                  target.epoch, ctx.cancel)
                    : ctx.mcp.list_tools(target.url, target.token, ctx.cancel);
  // A failed listing says nothing about whether the tool still exists, so its error is discarded
  // and the caller goes on with the original one.
  if (!listed) return std::nullopt;
  return tool_set_after_refresh(ctx.cache, target.server, listing_route(target), ctx.generation,
                                std::move(*listed), ctx.call.name, target.tool);
}

// Decides by error kind and then by the start of its text, so rewording those messages where they
// are produced changes what is retried. "HTTP 503" is transient and "HTTP 404" is not; an
// unreachable server is, unless the text starts with "failed to start ". Other kinds, such as a
// required sign-in, are final.
bool is_transient_mcp_error(const AppError& error) {
  if (const auto* unreachable = error.get<app_error::McpUnreachable>())
    return !unreachable->text.starts_with("failed to start ");
  if (const auto* protocol = error.get<app_error::McpProtocol>())
    return protocol->text.starts_with("HTTP 5");
  return false;
}

// `reconnects` is the number of retries already made, which is 0 when the first failure was final.
std::string custom_failure_text(const CustomCallContext& ctx, const AppError& error,
                                std::uint32_t reconnects) {
  if (const auto* auth = error.get<app_error::McpAuthRequired>()) {
    return fmt::format(
        "Error: the \"{}\" service needs the user to sign in: tell them to check Settings \u2192 "
        "Skills \u2192 MCP. ({})",
        ctx.target.server, auth->text);
  }
  if (const auto* unreachable = error.get<app_error::McpUnreachable>()) {
    return fmt::format(
        "Error: the \"{}\" service can't be reached after {} reconnects: try another tool or a "
        "smaller step. ({})",
        ctx.target.server, reconnects, unreachable->text);
  }
  return fmt::format("Error calling \"{}\": {}", ctx.call.name, error.message());
}

// The counter's result is ignored on purpose: a call that succeeded stays a success even when it
// could not be counted.
ToolRunOutput custom_success(const CustomCallContext& ctx, const Json& value) {
  (void)record_mcp_call_guarded(ctx.target.server, ctx.target.tool, ctx.generation);
  auto [rest, images] = orchestrator::split_tool_result_images(value);
  return {orchestrator::wrap_tool_result(ctx.target.server, orchestrator::tool_result_text(rest)),
          false, std::move(images)};
}

}  // namespace

bool record_mcp_call_guarded(std::string_view server, std::string_view tool,
                             std::uint64_t generation) {
  // The named guard keeps the write open until the return expression has stored the count; a
  // temporary would close it too early.
  auto write = account_boundary::begin_write(generation);
  if (!write) return false;
  return usage::record_mcp_call(server, tool).has_value();
}

ToolRunOutput call_custom_mcp_tool(const llm::ToolCall& call, const McpToolTarget& target,
                                   std::uint64_t expected_generation, const CancelToken& cancel,
                                   const CustomCallServices& services) {
  // This local shared_ptr keeps the client alive for the whole loop, as the context holds just a
  // reference to it.
  const auto mcp = services.mcp ? services.mcp : mcp_custom::custom_mcp_client();
  const CustomCallContext ctx{call,
                              target,
                              expected_generation,
                              cancel,
                              *mcp,
                              services.cache != nullptr ? *services.cache : mcp_tools_cache()};
  std::uint32_t attempt = 0;
  // Monotonic time, so a change of the wall clock can't stretch or cut the retry window.
  const MonoTime started = clock().now_mono();
  bool refreshed = false;
  for (;;) {
    std::expected<Json, AppError> outcome = call_target_tool(ctx);
    if (outcome) return custom_success(ctx, *outcome);
    const AppError& error = outcome.error();

    if (!refreshed &&
        (error.is<app_error::McpUnreachable>() || error.is<app_error::McpProtocol>())) {
      // Set before the listing runs, so a listing that fails is not tried again on later attempts.
      refreshed = true;
      if (auto gone = refresh_after_failure(ctx)) return {std::move(*gone), true, {}};
    }

    // Includes the time spent on attempts, the listing and earlier waits. It is cut to whole
    // seconds: 89.9 s counts as 89 and still allows a retry, 90.0 s does not. The coming wait is
    // not included, so the last attempt may start after the window.
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(clock().now_mono() - started);
    if (is_transient_mcp_error(error) && attempt < kCustomMaxRetries &&
        elapsed < kCustomRetryWindow) {
      // Computed before the increment: the first retry waits by index 0 and is logged as 1/300.
      const std::uint64_t delay_ms = retry::wait_with_jitter_ms(attempt);
      ++attempt;
      log::logger(orchestrator::kTurnLogTarget)
          ->warn("MCP tool \"{}\" failed transiently ({}), retry {}/{} in {}ms", call.name,
                 orchestrator::redact_secrets(error.message()), attempt, kCustomMaxRetries,
                 delay_ms);
      const std::chrono::milliseconds delay(delay_ms);
      const CancelReason woke =
          services.sleep ? services.sleep(delay, cancel) : cancel.wait_for(delay);
      // Any reason other than None ends the call here with that reason as its text, without
      // another attempt.
      if (woke != CancelReason::None) return {cancel_reason_text(woke), true, {}};
      continue;
    }
    // Reached by errors that are not transient and by transient ones whose retries or time ran
    // out.
    return {retry::recoverable_tool_error(custom_failure_text(ctx, error, attempt)), true, {}};
  }
}

// The returned function owns its copy of `services`, which keeps an injected client alive. `cache`
// is a raw pointer, so a cache passed in must outlive that function.
CustomServerCall custom_server_call(CustomCallServices services) {
  return [services = std::move(services)](const llm::ToolCall& call, const McpToolTarget& target,
                                          std::uint64_t generation, const CancelToken& cancel) {
    return call_custom_mcp_tool(call, target, generation, cancel, services);
  };
}

}  // namespace zorv::agent
