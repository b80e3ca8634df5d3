/*
 * Builds the JSON events of a design session and sends them out. The ev_ functions only shape
 * data; emit_event stamps an event with its account and org, records it in the session log unless
 * it is live-only, and passes it to the window in an envelope. A process-wide set of marks
 * remembers sessions with a failed recording, so that their later "session-done" is sent as
 * failed. "session-started" and "session-done" clear the mark and should therefore come first and
 * last.
 */
#include "subagents/session_events.hpp"

#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "chat_sync/team_receipts.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "design/design_session_log.hpp"
#include "design/design_session_registry.hpp"
#include "orchestrator/dropped_summaries.hpp"
#include "platform/shell.hpp"
#include "store/account_boundary.hpp"
#include "subagents/classify.hpp"

namespace zorv::subagents {

namespace {

using Json = nlohmann::json;

constexpr std::size_t kBriefCut = 600;
constexpr std::size_t kPromptCut = 300;
constexpr std::size_t kTaskBriefCut = 140;
constexpr std::size_t kTaskOutcomeCut = 160;
// Applied while the event is built; emit_event can append its unverified-run message afterwards,
// so a sent summary may exceed this.
constexpr std::size_t kMessageCut = 1500;

const std::shared_ptr<spdlog::logger>& events_log() {
  static const auto l = log::logger("zorv_lib::subagents");
  return l;
}

// (generation, project id, session id) of the sessions one of whose events failed to record.
using PersistMark = std::tuple<std::uint64_t, std::string, std::string>;

// Shared by all sessions of the process, so access goes through the locked helpers below. It ties
// a failed append to a "session-done" that arrives in a later call.
struct PersistFailures {
  std::mutex mutex;
  std::set<PersistMark, std::less<>> marks;
};

PersistFailures& persist_failures() {
  static PersistFailures failures;
  return failures;
}

void add_mark(const PersistMark& mark) {
  auto& f = persist_failures();
  const std::lock_guard lock(f.mutex);
  f.marks.insert(mark);
}

void remove_mark(const PersistMark& mark) {
  auto& f = persist_failures();
  const std::lock_guard lock(f.mutex);
  f.marks.erase(mark);
}

bool has_mark(const PersistMark& mark) {
  auto& f = persist_failures();
  const std::lock_guard lock(f.mutex);
  return f.marks.contains(mark);
}

// The view points into the event, which must outlive it unchanged. A non-object, or a kind that is
// absent or not a string, gives an empty view.
std::string_view kind_of(const Json& event) {
  if (!event.is_object()) return {};
  const auto it = event.find("kind");
  if (it == event.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// JSON has no number for NaN or infinity, so those become null.
Json coordinate(float v) { return std::isfinite(v) ? Json(static_cast<double>(v)) : Json(nullptr); }

std::string_view role_verb(std::string_view role) {
  const std::string r = text::to_ascii_lowercase(text::trim(role));
  if (r == "board" || r == "design" || r == "layout") return "build the mood board";
  if (r == "looks") return "compile a Look";
  if (r == "assets") return "collect assets";
  if (r == "explore") return "find and pin Explore references";
  if (r == "planner") return "schedule posts";
  if (r == "shotlist") return "draft the shot list";
  return "do the surface work";
}

std::atomic<void (*)()> after_lease_hook{nullptr};

}  // namespace

void set_after_lease_hook_for_testing(void (*hook)()) { after_lease_hook.store(hook); }

// Tells which events reach the window but not the session log. An "action" is among them when its
// status is "walk"; with the status missing or not a string it is recorded.
bool is_live_only_event(const Json& event) {
  const std::string_view kind = kind_of(event);
  if (kind == "phase" || kind == "narration") return true;
  if (kind != "action") return false;
  const auto status = event.find("status");
  return status != event.end() && status->is_string() && *status == "walk";
}

// Changes nothing but a "session-done" after a failed recording. "Built 2 boards" becomes that
// text, a blank line and the warning, with status "failed"; a blank summary becomes the warning
// alone.
Json event_after_persist(Json event, bool persist_failed) {
  if (!persist_failed || kind_of(event) != "session-done") return event;
  std::string summary(kUnverifiedRunMessage);
  if (const auto it = event.find("summary"); it != event.end() && it->is_string()) {
    const std::string_view old = text::trim(it->get_ref<const std::string&>());
    if (!old.empty()) summary = fmt::format("{}\n\n{}", old, kUnverifiedRunMessage);
  }
  event["status"] = "failed";
  event["summary"] = std::move(summary);
  return event;
}

// White space is collapsed first, so runs of blanks do not use up the limit.
std::string one_line(std::string_view text, std::size_t limit) {
  return summarize_text(orchestrator::collapse_white_space(text), limit);
}

void emit_event(const shell::AppHandle& app, std::string_view project_id,
                std::string_view session_id, Json event, std::uint64_t generation) {
  Json org = nullptr;
  {
    // The org id is copied out and the lease ends with the block, so it is not held when the write
    // begins. Without a lease the event is dropped silently.
    auto lease = design::session_origin_lease(session_id, project_id, generation);
    if (!lease) return;
    if (lease->org_id) org = *lease->org_id;
  }
  // Runs in the gap between lease and write, the moment at which a test can change the account.
  if (auto* hook = after_lease_hook.load()) hook();
  if (event.is_object()) {
    event["accountGeneration"] = generation;
    event["orgId"] = org;
  }
  // The account can change once the lease has ended, so the generation is checked again. The write
  // is held to the end of the function, covering the log, the receipts and the window.
  auto write = account_boundary::begin_write(generation);
  if (!write) {
    events_log()->warn(
        "design session: dropping an event: the account changed while the session was in flight");
    return;
  }
  const PersistMark mark{generation, std::string(project_id), std::string(session_id)};
  const std::string_view kind = kind_of(event);
  const bool done = kind == "session-done";
  if (kind == "session-started") remove_mark(mark);
  const bool marked = has_mark(mark);

  // Works on a copy, so event and the kind view into it stay usable below.
  Json out = event_after_persist(event, marked);
  if (done) out = chat_sync::enrich_team_terminal(project_id, session_id, std::move(out), marked);
  const bool live_only = is_live_only_event(event);
  if (!live_only) {
    if (auto recorded = design::append_event_admitted(project_id, session_id, out); !recorded) {
      events_log()->warn("design session: event log append failed");
      // A "spawn" that fails to record thus makes the later "session-done" read "failed". When the
      // "session-done" itself fails, out is changed right here; testing marked keeps the warning
      // from being added twice.
      add_mark(mark);
      if (done && !marked) out = event_after_persist(std::move(out), true);
    }
  }
  // The mark has served its purpose; dropping it keeps finished sessions from piling up in the
  // set.
  if (done) remove_mark(mark);
  // Once the log is at its cap the session is cancelled. "session-done" is exempt because the run
  // is already over, and live-only events do not touch the log.
  if (!live_only && !done && design::event_log_is_capped(project_id, session_id)) {
    (void)design::cancel_session(session_id);
  }
  // Needs an org id and the open write. A standard exception is logged and the event still goes
  // out.
  if (done && org.is_string()) {
    try {
      (void)chat_sync::reconcile_team_activity_receipts(project_id, org.get_ref<const std::string&>(),
                                                        *write);
    } catch (const std::exception&) {
      events_log()->warn("design session: bounded activity receipt remains pending");
    }
  }
  Json envelope = Json::object();
  envelope["accountGeneration"] = generation;
  envelope["event"] = std::move(out);
  envelope["orgId"] = org;
  envelope["sessionId"] = session_id;
  const std::optional<std::string> thread = design::session_thread(session_id);
  envelope["threadId"] = thread ? Json(*thread) : Json(nullptr);
  envelope["workspaceId"] = project_id;
  try {
    app.emit(chat_sync::kSubagentEvent, envelope);
  } catch (const std::exception&) {
    // A window that cannot take the event changes nothing for the session.
  }
}

Json ev_session_started(std::string_view brief, std::uint64_t agent_count) {
  Json e = Json::object();
  e["agentCount"] = agent_count;
  e["brief"] = summarize_text(brief, kBriefCut);
  e["kind"] = "session-started";
  return e;
}

Json ev_spawn(const AgentSpec& agent) {
  Json e = Json::object();
  e["agent"] = agent_json(agent);
  e["kind"] = "spawn";
  e["prompt"] = summarize_text(agent.prompt, kPromptCut);
  return e;
}

Json ev_claim(const AgentSpec& agent, const std::vector<std::string>& item_ids,
              const Region& region) {
  Json claim = Json::object();
  claim["h"] = coordinate(region.h);
  claim["nodeIds"] = item_ids;
  claim["w"] = coordinate(region.w);
  claim["x"] = coordinate(region.x);
  claim["y"] = coordinate(region.y);
  Json e = Json::object();
  e["agent"] = agent_json(agent);
  e["claim"] = std::move(claim);
  e["kind"] = "claim";
  return e;
}

// Below 1 is "skeleton", 1 is "content" and anything above is "refine", so 2 and 5 read alike.
Json ev_stage(std::string_view session_id, int stage) {
  Json e = Json::object();
  e["kind"] = "stage";
  e["sessionId"] = session_id;
  e["stage"] = stage <= 0 ? "skeleton" : stage == 1 ? "content" : "refine";
  return e;
}

Json ev_phase(std::string_view session_id, std::string_view agent_id, std::string_view phase) {
  Json e = Json::object();
  e["agentId"] = agent_id;
  e["kind"] = "phase";
  e["phase"] = phase;
  e["sessionId"] = session_id;
  return e;
}

// The delta goes out uncut; being live-only, it takes no room in the session log.
Json ev_narration(std::string_view session_id, std::string_view agent_id, std::string_view delta) {
  Json e = Json::object();
  e["agentId"] = agent_id;
  e["delta"] = delta;
  e["kind"] = "narration";
  e["sessionId"] = session_id;
  return e;
}

// Optional values are left out rather than sent as null. An item id is sent just for a tool with a
// surface, and the caller's item_id wins over one found in args.
Json ev_action(const AgentSpec& agent, std::string_view server, std::string_view tool,
               std::string_view status, std::uint32_t round, std::string_view summary, bool write,
               const std::vector<std::string>& node_ids, std::optional<std::uint64_t> duration_ms,
               const Json& args, const std::optional<std::string>& item_id) {
  Json e = Json::object();
  e["agent"] = agent_json(agent);
  if (duration_ms) e["durationMs"] = *duration_ms;
  e["kind"] = "action";
  e["nodeIds"] = node_ids;
  e["round"] = round;
  e["server"] = server;
  e["status"] = status;
  e["summary"] = summary;
  e["tool"] = tool;
  e["write"] = write;
  if (const std::optional<std::string> surface = tool_surface(server, tool)) {
    e["surface"] = *surface;
    if (item_id) {
      e["itemId"] = *item_id;
    } else if (auto from_args = surface_item_id(server, tool, args)) {
      e["itemId"] = std::move(*from_args);
    }
  }
  return e;
}

// Unset fields and a blank outcome are left out, but progress without a known plan sends "planned"
// as null. An agent "Scout" with role "explore" gets the brief "Scout: find and pin Explore
// references".
Json ev_task(const AgentSpec& agent, std::string_view status, const TaskFields& fields) {
  Json task = Json::object();
  task["agent"] = agent_json(agent);
  task["brief"] = one_line(fmt::format("{}: {}", agent.name, role_verb(agent.role)), kTaskBriefCut);
  if (fields.finished_at) task["finishedAt"] = *fields.finished_at;
  task["id"] = agent.id;
  if (fields.outcome && !text::trim(*fields.outcome).empty()) {
    task["outcome"] = one_line(*fields.outcome, kTaskOutcomeCut);
  }
  if (fields.progress) {
    Json progress = Json::object();
    progress["done"] = fields.progress->done;
    progress["planned"] = fields.progress->planned ? Json(*fields.progress->planned) : Json(nullptr);
    task["progress"] = std::move(progress);
  }
  if (fields.started_at) task["startedAt"] = *fields.started_at;
  task["status"] = status;
  if (fields.tool_calls) task["toolCalls"] = *fields.tool_calls;
  Json e = Json::object();
  e["kind"] = "task";
  e["task"] = std::move(task);
  return e;
}

Json ev_review(std::string_view text) {
  Json e = Json::object();
  e["kind"] = "review";
  e["message"] = summarize_text(text, kMessageCut);
  return e;
}

Json ev_session_done(const SessionOutcome& outcome, std::uint64_t duration_ms) {
  Json e = Json::object();
  e["durationMs"] = duration_ms;
  e["evidence"] = evidence_json(outcome.evidence);
  e["kind"] = "session-done";
  e["status"] = outcome.status;
  e["summary"] = summarize_text(outcome.summary, kMessageCut);
  return e;
}

}  // namespace zorv::subagents
