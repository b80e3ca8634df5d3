/*
 * Carries out the tool calls of one model reply for one agent and turns their outcomes into
 * conversation messages and action events. run_tool_round appends the assistant message, then
 * gate_round decides about the whole batch; stopped_round answers a batch that may not run.
 * Otherwise the calls run one after another, each passing the claim and region checks before
 * execute_watched runs it on another thread. RoundState carries messages, breakers and counters
 * from round to round, while RoundRun supplies the inputs, claims and hooks. An empty result lets
 * the agent go on; a RoundEnding ends its run as cancelled or with an error.
 */
#include "subagents/tool_round.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <fmt/format.h>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/turn_tools.hpp"
#include "board/board.hpp"
#include "chat/retry.hpp"
#include "chat_sync/team_receipts.hpp"
#include "core/log.hpp"
#include "first_party_mcp/tables.hpp"
#include "json/json.hpp"
#include "llm/sse.hpp"
#include "platform/runtime.hpp"
#include "subagents/board_events.hpp"
#include "subagents/classify.hpp"
#include "subagents/agent_writes.hpp"
#include "subagents/geometry.hpp"
#include "subagents/session_events.hpp"
#include "subagents/tool_text.hpp"

namespace zorv::subagents {
namespace {

using Json = nlohmann::json;

// How often a running call looks at the session's cancel flag; well inside the 250 ms in which
// a cancellation must be noticed.
constexpr auto kCancelSlice = std::chrono::milliseconds(50);
// Limits the summary field of events only; the tool message for the model and the event's receipt
// are given the full text.
constexpr std::size_t kEventSummaryChars = 300;

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) {
    if (!out.empty()) out += ", ";
    out += id;
  }
  return out;
}

// The count is the report's running call number, which goes on across rounds, so ids don't repeat
// within a run. The started and done events of a call share one id: run "r7", call 3 gives "r7-3".
std::string action_id(const RoundRun& run, std::uint32_t count) {
  return fmt::format("{}-{}", run.run_id, count);
}

// Rounds to the nearest integer, halves away from zero (10.5 gives 11). NaN and infinity become 0
// because llround has no defined result for them.
long long whole(float v) { return std::isfinite(v) ? std::llround(v) : 0; }

// Events are dropped silently when there are no hooks or the emit hook is empty, so callers
// needn't test for a listener.
void emit(const RoundRun& run, Json event) {
  if (run.hooks != nullptr && run.hooks->emit) run.hooks->emit(std::move(event));
}

// An action event of a call that was answered without running.
void refuse(const RoundRun& run, RoundState& state, const llm::ToolCall& call,
            std::string_view server, std::string_view tool, std::uint32_t count,
            std::string_view message, std::string_view summary, bool write,
            const std::vector<std::string>& node_ids) {
  // report.rounds grows only once a round is over, so adding 1 gives the 1-based number of the
  // current round: 0 finished rounds means round 1.
  Json event = ev_action(run.agent, server, tool, "error", state.report.rounds + 1, summary, write,
                         node_ids, std::nullopt, call.arguments.value(), std::nullopt);
  emit(run, chat_sync::with_team_call_receipt(std::move(event), action_id(run, count),
                                              std::string(message)));
  // A refused call still needs its tool message, since the chat format expects an answer for each
  // tool_call_id of the preceding assistant message.
  state.messages.push_back(Json{{"role", "tool"},
                                {"tool_call_id", call.id},
                                {"content", std::string(message)},
                                {"is_error", true}});
}

// Selects the calls whose created ids go through settle_send_to_board_pins after a success,
// instead of being added straight to the agent's claims.
bool placement_tool(std::string_view server, std::string_view tool) {
  if (server == "zorv-canvas")
    return tool == "add_note" || tool == "organize_board" || tool == "create_board_node";
  if (server == "zorv-design") return tool == "create_page" || tool == "create_artboard";
  if (server == "zorv-media")
    return tool == "inspo_send_to_board" || tool == "explore_send_to_board";
  return false;
}

// Only these tools are tested against the region before they run. The match is on the tool name
// alone, whatever the server.
bool region_checked_tool(std::string_view tool) {
  return tool == "move_nodes" || tool == "duplicate_nodes" || tool == "update_styles";
}

// The region refusal, or none when the call stays inside (or cannot be checked).
std::optional<std::string> region_refusal(const RoundRun& run, std::string_view tool,
                                          const Json& args) {
  // An agent without a region has no bounds to violate, so its call passes and the board isn't
  // loaded.
  const std::optional<Region> region = run.claims->region_of(run.agent.id);
  if (!region) return std::nullopt;
  std::optional<board::Board> board;
  try {
    board = board::load_board(run.project_id);
  } catch (const std::exception&) {
    return std::nullopt;  // an unreadable board skips the check
  }
  // The call hasn't run yet: its result is worked out from the current rectangles and the
  // arguments, so a refusal leaves the board as it was.
  const std::vector<std::string> outside =
      rects_outside(resulting_rects(current_rects(*board), tool, args), *region);
  if (outside.empty()) return std::nullopt;
  return fmt::format(
      "Error: nodes [{}] would land outside your canvas region (x {}, y {}, {} x {}): keep every "
      "node fully inside your own region: move it back or work smaller.",
      joined(outside), whole(region->x), whole(region->y), whole(region->w), whole(region->h));
}

// Runs the call on a thread that owns copies of its inputs and waits for it while watching the
// cancel flag. None when the flag was set before or during the call; the call's token is
// cancelled then and its result, whenever it comes, goes nowhere.
std::optional<ScopedToolResult> execute_watched(const RoundRun& run, const llm::ToolCall& call,
                                                const AgentToolTarget& target,
                                                const RegionContext& region) {
  // Checked before anything starts, so a session that is already cancelled launches no job.
  if (run.cancel->load()) return std::nullopt;
  // The job shares ownership of the promise because it may finish long after this function
  // returned on a cancel. The shared pointer also makes the lambda copyable, which a promise held
  // by value would not allow.
  auto source = std::make_shared<CancelSource>();
  auto promise = std::make_shared<std::promise<ScopedToolResult>>();
  std::future<ScopedToolResult> result = promise->get_future();
  // Captures the needed members one by one rather than the run reference, which may be gone by the
  // time a job left behind by a cancel finishes.
  auto job = [promise, token = source->token(), call, target, project = run.project_id,
              generation = run.generation, region, execute = run.execute] {
    try {
      promise->set_value(execute(call, target, project, generation, region, token));
    } catch (...) {
      // An exception travels through the future and is rethrown by result.get() on the waiting
      // thread. Escaping from the plain std::thread instead, it would terminate the process.
      promise->set_exception(std::current_exception());
    }
  };
  // Without a pool, or when the pool declines the job, a thread of its own takes over. It is
  // detached because destroying a joinable std::thread terminates the process, and the wait below
  // may be left early.
  if (run.pool == nullptr || !run.pool->spawn(job, runtime::TaskKind::Long)) std::thread(job).detach();
  while (result.wait_for(kCancelSlice) != std::future_status::ready) {
    if (run.cancel->load()) {
      source->cancel();
      return std::nullopt;
    }
  }
  // The flag can be set while the result arrives within the last slice. Cancellation then wins and
  // the finished result is discarded.
  if (run.cancel->load()) {
    source->cancel();
    return std::nullopt;
  }
  return result.get();
}

void warn(std::string_view what, std::string_view agent, const AppError& error) {
  log::logger("zorv_lib::subagents")->warn("{} failed for {}: {}", what, agent, error.message());
}

void add_all(std::set<std::string>& set, const std::vector<std::string>& ids) {
  set.insert(ids.begin(), ids.end());
}

// Without a lease hook the lease counts as held. Losing it also sets the run's cancel flag, so
// whatever else watches that flag stops too.
bool lease_held(const RoundRun& run) {
  if (run.hooks == nullptr || !run.hooks->origin_lease) return true;
  if (run.hooks->origin_lease(run.session_id, run.project_id, run.generation)) return true;
  run.cancel->store(true);
  return false;
}

// Answers each call of a stopped batch with the gate's message without running it, then either
// grants one more round with a reminder or ends the run.
std::optional<RoundEnding> stopped_round(const RoundRun& run, RoundState& state,
                                         const std::vector<llm::ToolCall>& calls,
                                         const RoundGate& gate) {
  const std::string_view message = gate.decision == RoundGate::Decision::stop_repeated
                                       ? kRepeatedRoundMessage
                                       : kNoProgressMessage;
  // The old total is kept so calls get consecutive numbers although the counter is raised at once:
  // with 5 earlier calls and 3 new ones, the total becomes 8 and the calls are numbered 6, 7 and
  // 8.
  const std::uint32_t first = state.report.tool_calls;
  state.report.tool_calls += static_cast<std::uint32_t>(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const llm::ToolCall& call = calls[i];
    const AgentToolTarget* target = resolve_agent_tool(run.tools->targets, call.name);
    const std::string_view server = target != nullptr ? std::string_view(target->server) : "mcp";
    const std::string_view tool = target != nullptr ? std::string_view(target->tool) : call.name;
    const bool write = target != nullptr && is_node_write(target->server, target->tool);
    refuse(run, state, call, server, tool, first + static_cast<std::uint32_t>(i) + 1, message,
           message, write, {});
  }
  // Must follow the refusals, which report rounds + 1, and precede the limit test below. With a
  // limit of 10, the reminder is possible when this makes 9, but not when it makes 10.
  state.report.rounds += 1;
  if (gate.read_streak_only && run.note && !state.nudged && !run.tools->tools.empty() &&
      state.report.rounds < run.round_limit) {
    // Without a hook to ask, the note counts as missing, so the reminder is sent.
    const bool satisfied = run.hooks != nullptr && run.hooks->note_satisfied
                               ? run.hooks->note_satisfied(*run.note, state.report.created)
                               : false;
    if (!satisfied) {
      // Allows a single reminder: with the flag set, the next stop ends the run.
      state.nudged = true;
      state.messages.push_back(
          Json{{"role", "user"}, {"content", std::string(kDirectionNoteReminder)}});
      return std::nullopt;
    }
  }
  state.report.loop_stopped = true;
  return RoundEnding{RoundEnding::Kind::error, std::string(message)};
}

}  // namespace

// The lambda captures nothing, so copies of it can run on different threads without sharing state
// through the executor itself.
ToolExecutor scoped_tool_executor() {
  return [](const llm::ToolCall& call, const AgentToolTarget& target, std::string_view project_id,
            std::uint64_t generation, const RegionContext& region, const CancelToken& cancel) {
    return execute_agent_tool_scoped(call, target, project_id, generation, region, cancel);
  };
}

// Arguments are sent as a JSON string, not as a nested object, as the function-call format
// requires. A call whose arguments were dropped gets a text built from the omitted byte count in
// their place.
Json assistant_tool_message(std::string_view text, const std::vector<llm::ToolCall>& calls) {
  Json tool_calls = Json::array();
  for (const llm::ToolCall& call : calls) {
    tool_calls.push_back(Json{
        {"id", call.id},
        {"type", "function"},
        {"function",
         Json{{"name", call.name},
              {"arguments", call.omitted_bytes
                                ? llm::omitted_arguments_text(*call.omitted_bytes)
                                : json::dump_compact(call.arguments.value())}}}});
  }
  Json message = Json::object();
  message["role"] = "assistant";
  // A reply made only of tool calls carries null content rather than an empty string.
  message["content"] = text.empty() ? Json(nullptr) : Json(std::string(text));
  message["tool_calls"] = std::move(tool_calls);
  return message;
}

// Returns JSON null when there are no images, which the caller tests before appending. Above the
// cap the first images are kept and the rest are replaced by a text note.
Json capped_images_message(const std::vector<std::string>& images) {
  if (images.empty()) return Json(nullptr);
  if (images.size() <= kRoundImageCap) return tool_result_images_message(images);
  const std::vector<std::string> kept(images.begin(),
                                      images.begin() + static_cast<std::ptrdiff_t>(kRoundImageCap));
  Json message = tool_result_images_message(kept);
  Json& content = message["content"];
  // The note goes in behind the first content element, so the content must be a non-empty array
  // here. Three images above the cap give "[3 more image(s) dropped: ...".
  content.insert(content.begin() + 1,
                 Json{{"type", "text"},
                      {"text", fmt::format("[{} more image(s) dropped: cap is {} per round]",
                                           images.size() - kRoundImageCap, kRoundImageCap)}});
  return message;
}

// Needs tools, claims and cancel to be set, as they are dereferenced without a test. A cancelled
// return leaves at once: report.rounds isn't raised, and the current and later calls get no tool
// message.
std::optional<RoundEnding> run_tool_round(const RoundRun& run, RoundState& state,
                                          std::string_view text,
                                          const std::vector<llm::ToolCall>& calls) {
  // Comes before the gate because the tool messages of a stopped batch refer to this message as
  // well.
  state.messages.push_back(assistant_tool_message(text, calls));
  const AgentToolTargets& targets = run.tools->targets;
  const RoundGate gate = gate_round(state.breakers, calls, targets, run.project_id);
  if (gate.decision != RoundGate::Decision::run) return stopped_round(run, state, calls, gate);

  std::vector<std::string> images;
  for (const llm::ToolCall& call : calls) {
    state.report.tool_calls += 1;
    const std::uint32_t count = state.report.tool_calls;
    const Json& args = call.arguments.value();
    const AgentToolTarget* target = resolve_agent_tool(targets, call.name);
    // An unknown tool name fails only its own call; the model gets the message as an error result
    // and the remaining calls still run.
    if (target == nullptr) {
      const std::string message = unroutable_tool_message(call.name);
      refuse(run, state, call, "mcp", call.name, count, message, message, false, {});
      continue;
    }
    const std::string& server = target->server;
    const std::string& tool = target->tool;
    if (call.omitted_bytes) {
      // The reader dropped arguments past the cap: the call never runs.
      const std::string message = agent::arguments_too_large_text(call.name, *call.omitted_bytes);
      refuse(run, state, call, server, tool, count, message, message, false, {});
      continue;
    }
    const std::vector<std::string> node_ids = target_node_ids(server, tool, args);
    // Applying a template counts as a write whatever is_node_write says, so it passes the claim
    // check. It is also kept out of the placement handling below.
    const bool template_organise =
        server == "zorv-canvas" && tool == "organize_board" && args.is_object() &&
        args.contains("templateId");
    const bool write = is_node_write(server, tool) || template_organise;

    if (write) {
      std::optional<std::string> refusal;
      // One node outside the claim refuses the whole call. The region is looked at only when the
      // claim check found nothing, so the model gets one reason at a time.
      const std::vector<std::string> refused = run.claims->check(run.agent.id, node_ids);
      if (!refused.empty()) {
        refusal = fmt::format(
            "Error: nodes [{}] are outside your claim: you may only modify your own claimed "
            "nodes: [{}].",
            joined(refused), joined(run.claims->claimed_by(run.agent.id)));
      } else if (region_checked_tool(tool)) {
        refusal = region_refusal(run, tool, args);
      }
      if (refusal) {
        refuse(run, state, call, server, tool, count, *refusal,
               summarize_text(*refusal, kEventSummaryChars), true, node_ids);
        continue;
      }
    }

    Json started = ev_action(run.agent, server, tool, "started", state.report.rounds + 1,
                             summarize_text(json::dump_compact(args), kEventSummaryChars), write,
                             node_ids, std::nullopt, args, std::nullopt);
    started = chat_sync::with_team_call_receipt(std::move(started), action_id(run, count),
                                                std::nullopt);
    emit(run, with_node_positions(std::move(started), run.project_id, node_ids));
    emit(run, ev_phase(run.session_id, run.agent.id, "acting"));
    // Tested right before execution, so an agent that lost its lease can't start another call. The
    // started event is already out by then and no done event follows it.
    if (!lease_held(run)) return RoundEnding{RoundEnding::Kind::cancelled, {}};

    const auto started_at = std::chrono::steady_clock::now();
    const RegionContext region{run.claims->region_of(run.agent.id)};
    std::optional<ScopedToolResult> executed = execute_watched(run, call, *target, region);
    if (!executed) return RoundEnding{RoundEnding::Kind::cancelled, {}};
    ScopedToolResult& result = *executed;

    images.insert(images.end(), result.image_urls.begin(), result.image_urls.end());
    // A failed call to a built-in server whose arguments can't be bound to this project arms the
    // recovery breaker, part of the state that gate_round receives in the next round.
    if (result.is_error && first_party_mcp::is_builtin(server) &&
        !bind_worker_project(args, run.project_id)) {
      state.breakers.recovery.armed = true;
    }
    const bool placement = !template_organise && placement_tool(server, tool);
    if (!result.is_error && !result.created_ids.empty() && placement) {
      // A failed settle is only logged: the call keeps its successful result, and the board sync
      // below is still sent.
      if (auto settled = settle_send_to_board_pins(run.project_id, *run.claims, run.agent.id,
                                                   result.created_ids);
          !settled) {
        warn("board-drop settle", run.agent.id, settled.error());
      }
      if (run.app != nullptr) emit_board_synced(*run.app, run.project_id, run.generation);
    } else if (!result.created_ids.empty()) {
      // Claiming the new ids lets the agent change these nodes in later calls. This branch also
      // takes ids from a failed call, so whatever it reported as created before the error is
      // claimed as well.
      for (const std::string& id : result.created_ids) run.claims->add(run.agent.id, id);
      if (template_organise && run.app != nullptr)
        emit_board_synced(*run.app, run.project_id, run.generation);
    }

    bool event_write = write;
    std::vector<std::string> event_ids = node_ids;
    // Workflow ids replace the node ids in the done event and mark it as a write. The write
    // variable itself stays as it was, so this alone doesn't raise report.writes.
    if (!result.workflow_ids.empty()) {
      event_write = true;
      event_ids = result.workflow_ids;
    }
    if (!result.is_error) {
      // One id without the "ds-" prefix is enough: ["ds-1"] causes no refit, ["ds-1", "n2"] does.
      const bool refits =
          server == "zorv-design" && (tool == "update_styles" || tool == "move_nodes") &&
          std::ranges::any_of(node_ids, [](const std::string& id) { return !id.starts_with("ds-"); });
      if (refits && run.hooks != nullptr && run.hooks->fit_claim_frame) {
        if (const std::optional<Region> own = run.claims->region_of(run.agent.id)) {
          // The lock covers only the refit and is released before the events and the snapshot
          // below. A failed refit is logged and doesn't turn the call into an error.
          const std::lock_guard lock(board::board_write_lock());
          if (auto fitted = run.hooks->fit_claim_frame(run.project_id, *own,
                                                       run.claims->claimed_by(run.agent.id));
              !fitted) {
            warn("board layout fit", run.agent.id, fitted.error());
          }
        }
      }
      state.report.tools_ok += 1;
      add_all(state.report.created, result.workflow_ids);
      if (server == "zorv-media" &&
          (tool == "inspo_send_to_board" || tool == "explore_send_to_board")) {
        add_all(state.report.touched, result.created_ids);
      }
      if (write) {
        state.report.writes += 1;
        // Nodes the call targeted are recorded along with the new ones, so created also holds
        // nodes that were merely edited.
        add_all(state.report.created, node_ids);
        add_all(state.report.created, result.created_ids);
        // Starts from the targeted nodes and appends created ids not yet listed, so no created id
        // is added twice: [a, b] with created [b, c] gives [a, b, c].
        std::vector<std::string> upserts = node_ids;
        for (const std::string& id : result.created_ids) {
          if (std::ranges::find(upserts, id) == upserts.end()) upserts.push_back(id);
        }
        if (run.app != nullptr) {
          emit_board_synced(*run.app, run.project_id, run.generation);
          emit_board_item_upsert(*run.app, run.project_id, upserts, run.generation);
        }
        snapshot_agent_writes(run.project_id, upserts, run.agent.name);
      }
    }

    // Measured after the follow-up work, so the time includes claims, refit and snapshot as well
    // as the call itself.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started_at);
    Json done = ev_action(run.agent, server, tool, result.is_error ? "error" : "done",
                          state.report.rounds + 1, summarize_text(result.text, kEventSummaryChars),
                          event_write, event_ids, static_cast<std::uint64_t>(elapsed.count()),
                          args, result.reported_item_id);
    done = chat_sync::with_team_call_receipt(std::move(done), action_id(run, count), result.text);
    done = with_node_positions(std::move(done), run.project_id, event_ids);
    emit(run, with_walk_ids(std::move(done), result.payload_ids));
    // Several payload ids are replayed as one walk event each, after the done event and in their
    // order: three ids give three events, a single id gives none.
    if (!result.is_error && result.payload_ids.size() >= 2) {
      for (const std::string& walked : result.payload_ids) {
        emit(run, ev_action(run.agent, server, tool, "walk", state.report.rounds + 1, walked,
                            false, {}, std::nullopt, args, walked));
      }
    }
    // The model gets the full text, not the shortened event summary. Error texts pass through
    // recoverable_tool_error first.
    state.messages.push_back(
        Json{{"role", "tool"},
             {"tool_call_id", call.id},
             {"content", result.is_error ? retry::recoverable_tool_error(result.text) : result.text},
             {"is_error", result.is_error}});
  }
  // Images of all calls are gathered into one message behind the last tool message, because the
  // tool answers must directly follow the assistant message they belong to.
  Json images_message = capped_images_message(images);
  if (!images_message.is_null()) state.messages.push_back(std::move(images_message));
  // Raised last, so that every event of this round carried the same round number.
  state.report.rounds += 1;
  return std::nullopt;
}

}  // namespace zorv::subagents
