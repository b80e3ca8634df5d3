/*
 * Runs one tool call requested by the model and turns what comes back into text, an error flag and
 * images. run_tool_call_bounded sets the time limit, run_tool_call checks the account generation
 * before and after, and run_tool_call_inner picks the route: web, shop or social research, a
 * built-in server or a custom MCP server. Built-in tools go through run_builtin, which hands a job
 * to the blocking pool and waits on a state shared with it. Cancellation travels down the same
 * path as a token, and each layer decides which reason for stopping it reports.
 */
#include "agent/tool_call.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/mcp_custom_call.hpp"
#include "chat/retry.hpp"
#include "core/clock_wait.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "first_party_mcp/tables.hpp"
#include "llm/sse.hpp"
#include "orchestrator/project_binding.hpp"
#include "orchestrator/tool_result.hpp"
#include "orchestrator/tool_rules.hpp"
#include "platform/runtime.hpp"
#include "research/connectors.hpp"
#include "research/fastmoss_persist.hpp"
#include "research/research_tasks.hpp"
#include "store/account_boundary.hpp"
#include "tools/dispatch.hpp"

namespace zorv::agent {
namespace {

using Json = nlohmann::json;
using orchestrator::McpToolTarget;

// The text goes out exactly as given; failure_output is the variant that first passes it through
// recoverable_tool_error.
ToolRunOutput error_output(std::string text) { return {std::move(text), true, {}}; }

// A successful result value of `server`: images split out, its text wrapped for the model.
ToolRunOutput result_output(const Json& value, std::string_view server, bool is_error) {
  auto [rest, images] = orchestrator::split_tool_result_images(value);
  std::string text = orchestrator::wrap_tool_result(server, orchestrator::tool_result_text(rest));
  if (is_error) text = retry::recoverable_tool_error(text);
  return {std::move(text), is_error, std::move(images)};
}

// With prefix "Error calling", name "x" and message "boom", the text handed to
// recoverable_tool_error is: Error calling "x": boom
ToolRunOutput failure_output(std::string_view prefix, std::string_view name, const AppError& error) {
  return error_output(retry::recoverable_tool_error(fmt::format("{} \"{}\": {}", prefix, name, error.message())));
}

// The dispatcher's answer, waited for under the call's token. `failure` when the task ended
// abnormally.
struct DispatchWait {
  // Guards all the fields below while the job may still write them.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool cancelled = false;
  // Holds the dispatcher's value or its error; stays empty when the task threw or was never
  // started, and then `failure` is set.
  std::optional<std::expected<Json, AppError>> answer;
  std::optional<std::string> failure;
};

enum class WaitEnd : std::uint8_t { Done, Cancelled };

// Waits until the job is done or the token has ended. `done` is tested first, so a finished job
// wins here even if the token has ended too; run_builtin then checks the token once more.
WaitEnd wait_for_dispatch(DispatchWait& wait, const CancelToken& token) {
  auto wake = token.on_cancel([&wait] {
    std::lock_guard lock(wait.mu);
    wait.cancelled = true;
    wait.cv.notify_all();
  });
  ClockWaitScope clock_scope(wait.mu, wait.cv);
  for (;;) {
    // Reading the token may run the callback above, which takes the mutex: never hold it here.
    const bool ended = token.is_cancelled();
    std::unique_lock lock(wait.mu);
    if (wait.done) return WaitEnd::Done;
    if (ended || wait.cancelled) return WaitEnd::Cancelled;
    // The wait is cut into slices, so the token is read again at least once per slice even if no
    // notification comes. A spurious wake-up only repeats the tests.
    wait.cv.wait_until(lock, std::chrono::steady_clock::now() + kClockWaitSlice);
  }
}

// Binds the default project, runs the dispatcher as a job and sorts the outcome into stopped,
// timed out, task failed, tool error or answer.
ToolRunOutput run_builtin(const llm::ToolCall& call, const McpToolTarget& target,
                          std::chrono::seconds timeout, std::uint64_t generation,
                          const CancelToken& cancel, const ToolCallEnv& env) {
  // Stays empty for a local process tool, so no default project is offered to bind_default_project
  // for it.
  std::optional<std::string> project;
  if (!orchestrator::is_local_process_tool(target.server, target.tool)) project = target.project_id;
  auto bound = orchestrator::bind_default_project(call.arguments.value(), project);
  if (!bound) return error_output(bound.error().message());

  // Shared ownership is needed because this function can return on a time-out while the job is
  // still running; the job's own copy keeps the mutex and fields alive for its last write.
  auto wait = std::make_shared<DispatchWait>();
  BuiltinDispatch dispatch = env.dispatch ? env.dispatch : BuiltinDispatch(
      [](std::string_view server, std::string_view tool, Json arguments, std::uint64_t gen,
         std::optional<orchestrator::DesignModelContext> design, const CancelToken& token) {
        return first_party_mcp::call_tool_at_with_design_context(server, tool, std::move(arguments),
                                                                 gen, std::move(design), token);
      });
  // The handler's token: it ends at the time-out, with the turn's stop, and when this call stops
  // waiting for any other reason (the source goes away), so no handler works on unasked.
  CancelSource inner = CancelSource::with_timeout(cancel, timeout);
  // Everything is captured by value, since the job may outlive this frame and the references
  // passed into it. The arguments and design context are moved out on the run, so the job can be
  // run only once.
  runtime::Job job = [wait, dispatch = std::move(dispatch), server = target.server,
                      tool = target.tool, arguments = std::move(*bound), generation,
                      design = target.design_context, token = inner.token()]() mutable {
    std::optional<std::expected<Json, AppError>> answer;
    std::optional<std::string> failure;
    // No exception may leave the job before `done` is set, or the waiter would sit there until its
    // token ended.
    try {
      answer = dispatch(server, tool, std::move(arguments), generation, std::move(design), token);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    // The lock is taken only after the tool has finished, so the waiter can test its flags while
    // the tool runs.
    std::lock_guard lock(wait->mu);
    wait->answer = std::move(answer);
    wait->failure = std::move(failure);
    wait->done = true;
    wait->cv.notify_all();
  };
  // Without a pool the job runs on this thread, and the wait below finds `done` already set. The
  // time-out then cannot cut the wait short; it acts only through the token the dispatcher was
  // given.
  if (env.blocking == nullptr) {
    job();
  } else if (!env.blocking->post(std::move(job))) {
    // A refused job will never set `done`, so it is set here. No notification is needed, as the
    // only waiter is this thread, which has not begun to wait.
    std::lock_guard lock(wait->mu);
    wait->failure = "the blocking pool has stopped";
    wait->done = true;
  }

  // The answer and failure are read below without the lock. That holds only after WaitEnd::Done,
  // when the job has made its last write; the cancelled branch must not touch them.
  std::optional<AppError> error;
  // An answer that came after the token ended may be cut short by it: it is not the tool's.
  if (wait_for_dispatch(*wait, inner.token()) == WaitEnd::Cancelled ||
      inner.token().is_cancelled()) {
    // The outer limit or the turn's stop: the caller answers for the call.
    if (cancel.is_cancelled()) return error_output(cancel_reason_text(cancel.reason()));
    // Reached when the inner limit ended but the caller's token did not. With a timeout of 30 and
    // a tool "x", the message says that the builtin tool "x" timed out after 30s.
    cancel_prepared_tool_call(call, env);
    error = app_error::Stream{fmt::format("the builtin tool \"{}\" timed out after {}s", call.name,
                                          timeout.count())};
  } else if (wait->failure) {
    error = app_error::Stream{fmt::format("builtin tool task failed: {}", *wait->failure)};
  } else if (!*wait->answer) {
    error = std::move(wait->answer->error());
  }
  if (error) return failure_output("Error calling", call.name, *error);

  const Json& value = **wait->answer;
  // A dispatcher can succeed and still carry a tool's own failure. Only the boolean true counts,
  // not the string "true". The contains test must come before the subscript, because reading a
  // missing key of a const JSON object is undefined.
  const bool is_error = value.is_object() && value.contains("isError") && value["isError"] == true;
  return result_output(value, target.server, is_error);
}

// Every finished shop call of a turn leaves a capture for the research service, posted on the
// research task set for the turn's account generation (dropped once that has moved). Nothing of
// it reaches the tool's output.
void capture_shop_call(const McpToolTarget& target, const Json& arguments,
                       const std::expected<Json, AppError>& value, std::uint64_t generation) {
  // A failed call is captured as an object with its message under "error", and the last argument,
  // false, tells it apart from a real answer.
  auto capture = research::fastmoss_persist::capture_from_call(
      target.server, target.tool, arguments,
      value ? *value : Json{{"error", value.error().message()}}, value.has_value());
  if (!capture) return;
  research::spawn_research_task(
      [capture = std::move(*capture), generation](const CancelToken& token) {
        research::fastmoss_persist::emit(capture, generation, token);
      });
}

}  // namespace

// Asks the backend to stop the run that was prepared for this call; both time-out paths use it. It
// does nothing unless the arguments are an object whose run id is a string that, once trimmed,
// parses as a UUID. The id passed on is a view into the call's arguments.
void cancel_prepared_tool_call(const llm::ToolCall& call, const ToolCallEnv& env) {
  const Json& arguments = call.arguments.value();
  if (!arguments.is_object() || !env.cancel_backend_run) return;
  auto it = arguments.find(kPreparedRunIdKey);
  if (it == arguments.end() || !it->is_string()) return;
  std::string_view run_id = text::trim(it->get_ref<const std::string&>());
  if (ids::parses_as_uuid(run_id)) env.cancel_backend_run(run_id);
}

// Picks the route by a fixed order of tests, in which the first match wins. The web tools come
// before the check for a missing target, so "read_page" and "web_search" work even when no server
// provides them.
ToolRunOutput run_tool_call_inner(const llm::ToolCall& call, const orchestrator::ToolTargets& targets,
                                  std::chrono::seconds timeout,
                                  const std::optional<std::string>& openrouter_key,
                                  std::uint64_t generation, const CancelToken& cancel,
                                  const ToolCallEnv& env) {
  const Json& arguments = call.arguments.value();
  if (arguments.is_null()) {
    return error_output(fmt::format(
        "Error: the arguments for \"{}\" were not valid JSON: re-emit the call with a valid JSON "
        "object matching the tool's input schema.",
        call.name));
  }
  auto found = targets.find(call.name);
  const McpToolTarget* target = found == targets.end() ? nullptr : &found->second;
  const bool web_target = target != nullptr && target->server == "zorv-web";
  // Must precede the search test, which takes every remaining tool of "zorv-web"; otherwise a page
  // read through that server would run as a search.
  if (call.name == "read_page" || (web_target && target->tool == "read_page")) {
    auto answer = run_read_page(arguments, env.web, cancel);
    return {std::move(answer.text), answer.is_error, {}};
  }
  if (call.name == "web_search" || web_target) {
    auto answer = run_web_search(arguments, openrouter_key, env.web, cancel);
    return {std::move(answer.text), answer.is_error, {}};
  }
  if (target == nullptr) {
    return error_output(fmt::format(
        "Error: no enabled MCP server provides the tool \"{}\" (it may have been removed or "
        "disabled in Settings \u2192 Skills \u2192 MCP).",
        call.name));
  }

  // Validation sees a copy without the three internal keys, so they are not held against the
  // tool's schema. The original call, keys included, is what the routes below receive:
  // cancel_prepared_tool_call still needs the run id.
  llm::ToolCall checked = call;
  if (arguments.is_object()) {
    Json copy = arguments;
    for (std::string_view key : {kDetachedLookOriginKey, kPreparedRunIdKey, kShellAdmissionKey}) {
      copy.erase(std::string(key));
    }
    checked.arguments = types::FreeJson(std::move(copy));
  }
  if (auto invalid = orchestrator::validate_tool_args(checked, *target)) return error_output(*invalid);

  const auto& connectors = env.research ? *env.research : *research::builtin_connectors();
  if (research::is_fastmoss_id(target->server)) {
    auto value = connectors.call_shop_tool(target->tool, arguments, generation, cancel);
    // Runs before the error check so that failed calls are captured too.
    capture_shop_call(*target, arguments, value, generation);
    if (!value) return failure_output("Error calling shop research", target->tool, value.error());
    return result_output(*value, "zorv-shop", false);
  }
  if (research::is_monid_id(target->server)) {
    auto value = connectors.call_social_tool(target->tool, arguments, generation, cancel);
    if (!value) return failure_output("Error calling social research", target->tool, value.error());
    return result_output(*value, "zorv-social", false);
  }
  // Tested after the research ids, so an id that both tests accept goes to the connectors and not
  // to the dispatcher.
  if (first_party_mcp::is_builtin(target->server)) {
    return run_builtin(call, *target, timeout, generation, cancel, env);
  }
  if (env.call_custom_server) return env.call_custom_server(call, *target, generation, cancel);
  return call_custom_mcp_tool(call, *target, generation, cancel);
}

// Keeps a turn of an earlier account generation from starting a tool or delivering its result.
ToolRunOutput run_tool_call(const llm::ToolCall& call, const orchestrator::ToolTargets& targets,
                            std::chrono::seconds timeout,
                            const std::optional<std::string>& openrouter_key,
                            std::uint64_t generation, const CancelToken& cancel,
                            const ToolCallEnv& env) {
  // The result of begin_write is not kept, so this check holds nothing while the tool runs. That
  // is why the generation has to be checked again afterwards.
  if (!account_boundary::begin_write(generation)) {
    return error_output(
        "Error: the account or workspace changed before this tool could run. The stale turn was "
        "stopped without reading or changing the replacement account.");
  }
  ToolRunOutput output =
      run_tool_call_inner(call, targets, timeout, openrouter_key, generation, cancel, env);
  // Only the output is dropped here; whatever the tool has already done stays done.
  if (!account_boundary::begin_write(generation)) {
    return error_output(
        "Error: the account or workspace changed while this tool was running. Its result was "
        "discarded.");
  }
  return output;
}

// Returns only once run_tool_call does, so the limit shortens a call only as far as its route
// heeds the token.
ToolRunOutput run_tool_call_bounded(const llm::ToolCall& call,
                                    const orchestrator::ToolTargets& targets,
                                    std::chrono::seconds timeout,
                                    const std::optional<std::string>& openrouter_key,
                                    std::uint64_t generation, const CancelToken& cancel,
                                    const ToolCallEnv& env) {
  CancelSource limit = CancelSource::with_timeout(cancel, timeout);
  ToolRunOutput output =
      run_tool_call(call, targets, timeout, openrouter_key, generation, limit.token(), env);
  // A passed limit replaces even a complete output: with a timeout of 30, a tool that returns
  // after 31 seconds is reported as timed out. If the turn itself was stopped, the output from
  // below is kept, so the stop is not reported as a time-out.
  if (limit.token().reason() == CancelReason::TimedOut && !cancel.is_cancelled()) {
    cancel_prepared_tool_call(call, env);
    return error_output(
        fmt::format("Error: the tool \"{}\" timed out after {}s.", call.name, timeout.count()));
  }
  return output;
}

}  // namespace zorv::agent
