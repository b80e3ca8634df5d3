/*
 * Turns the tool calls logged for a design session into a counted outcome and posts it as a chat
 * message. Action events first get a call id and an outcome, the session-done event then gets a
 * summary counted from those stamps in the log, and reconciliation later reads that summary back
 * from the log and posts it. Each step relies on the keys the one before it wrote, so a
 * session-done event logged without toolOutcomes leads to no receipt. The code keeps no state
 * between calls; the session log carries it.
 */
#include "chat_sync/team_receipts.hpp"

#include <spdlog/spdlog.h>

#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "chat/tool_call_event.hpp"
#include "chat_sync/deferred.hpp"
#include "chat_sync/posting.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace zorv::chat_sync {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kExternalResultOpen = "<external_tool_result";
constexpr std::string_view kExternalResultClose = "</external_tool_result>";
// A longer call id counts as malformed and voids the whole summary of its session.
constexpr std::size_t kMaxTeamCallIdBytes = 256;
constexpr std::size_t kTeamEventCap = 500;

std::shared_ptr<spdlog::logger> receipts_log() {
  return log::logger("zorv_lib::chat_tool_outcomes");
}

// Answers a pointer into `value`, so it holds only while that JSON lives unchanged. Null stands
// for a non-object, a missing key and a value that is not a string alike.
const std::string* receipt_string_at(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool is_kind(const Json& event, std::string_view kind) {
  const std::string* k = receipt_string_at(event, "kind");
  return k && *k == kind;
}

// Text without the opening tag comes back untouched, not even trimmed. Otherwise the first line is
// dropped with the tag and its attributes: "<external_tool_result>\nok\n</external_tool_result>"
// becomes "ok".
std::string unwrap_team_result(std::string_view text) {
  if (text.size() < kExternalResultOpen.size() || !text.starts_with(kExternalResultOpen)) {
    return std::string(text);
  }
  std::string_view rest = text;
  if (const std::size_t nl = text.find('\n'); nl != std::string_view::npos) {
    rest = text.substr(nl + 1);
  }
  while (rest.ends_with(kExternalResultClose)) rest.remove_suffix(kExternalResultClose.size());
  return std::string(text::trim(rest));
}

// A missing status reads like any unknown one: the task could not be finished.
std::string receipt_content(const std::string* status) {
  if (status && *status == "done") return "The team's activity is complete.";
  if (status && *status == "cancelled") return "The team stopped before finishing.";
  return "The team could not finish the requested task.";
}

}  // namespace

Json with_team_call_receipt(Json event, std::string_view call_id,
                            const std::optional<std::string>& result_text) {
  if (!event.is_object()) return event;
  // The call exists only to feed chat::outcome_status, which judges the effective outcome from the
  // status and the unwrapped result; it is not stored.
  chat::ToolCallEvent call;
  call.id = std::string(call_id);
  if (const std::string* tool = receipt_string_at(event, "tool")) call.tool = *tool;
  if (const std::string* status = receipt_string_at(event, "status")) call.status = *status;
  call.round = 1;
  if (result_text) call.result_summary = unwrap_team_result(*result_text);
  event["callId"] = std::string(call_id);
  event["outcomeStatus"] = chat::outcome_status(call);
  return event;
}

std::optional<chat::ToolOutcomeSummary> from_team_events(
    const std::vector<design::DesignSessionEventRecord>& events) {
  struct Stored {
    std::string server;
    std::string tool;
    chat::ToolCallEvent call;
  };
  // Keyed by agent id and call id, because two agents may use the same call id. Later events of a
  // call land on the same entry, so a call that logs "started" and then "done" counts once.
  std::map<std::pair<std::string, std::string>, Stored> calls;
  // Tool call counts that finished tasks report, by task id. They are matched against agent ids
  // below, and a later task event of the same id replaces the earlier count.
  std::map<std::string, std::uint64_t> expected;
  for (const auto& record : events) {
    const Json& event = record.event;
    if (is_kind(event, "task")) {
      auto task = event.find("task");
      if (task == event.end() || !task->is_object()) continue;
      const std::string* status = receipt_string_at(*task, "status");
      const std::string* id = receipt_string_at(*task, "id");
      auto count = task->find("toolCalls");
      // nlohmann reports unsigned numbers as integers too, so only the signed ones need the test
      // for a negative value. Without it a count of -1 would convert to a huge unsigned number.
      if (!status || (*status != "done" && *status != "failed" && *status != "cancelled") ||
          !id || count == task->end() || !count->is_number_integer() ||
          (count->is_number_integer() && !count->is_number_unsigned() &&
           count->get<std::int64_t>() < 0)) {
        continue;
      }
      expected[*id] = count->get<std::uint64_t>();
      continue;
    }
    if (!is_kind(event, "action")) continue;
    // Must come before the checks below: a walk action is no tool call and may lack a call id,
    // which would otherwise void the summary.
    if (const std::string* status = receipt_string_at(event, "status"); status && *status == "walk") {
      continue;
    }
    const Json* agent_id = nullptr;
    if (auto agent = event.find("agent"); agent != event.end() && agent->is_object()) {
      if (auto id = agent->find("id"); id != agent->end() && id->is_string()) agent_id = &*id;
    }
    const std::string* call_id = receipt_string_at(event, "callId");
    const std::string* tool = receipt_string_at(event, "tool");
    const std::string* outcome = receipt_string_at(event, "outcomeStatus");
    // One malformed action gives up on the whole session, since skipping it would yield a summary
    // with too few calls.
    if (!agent_id || agent_id->get_ref<const std::string&>().empty() || !call_id ||
        call_id->empty() || call_id->size() > kMaxTeamCallIdBytes || !tool || !outcome ||
        (*outcome != "done" && *outcome != "error" && *outcome != "started")) {
      return std::nullopt;
    }
    const std::string& agent = agent_id->get_ref<const std::string&>();
    const std::string* server_text = receipt_string_at(event, "server");
    const std::string server = server_text ? *server_text : std::string();
    auto key = std::make_pair(agent, *call_id);
    auto found = calls.find(key);
    if (found != calls.end()) {
      // A call id that returns with another tool or server names two different calls, so the log
      // cannot be counted.
      if (found->second.tool != *tool || found->second.server != server) return std::nullopt;
      // A "started" that arrives after the result must not reopen a finished call.
      if (*outcome == "started" && found->second.call.status != "started") continue;
    }
    chat::ToolCallEvent call;
    // The length prefix keeps joined ids distinct: agent "a" with call "bc" gives "1:abc", agent
    // "ab" with call "c" gives "2:abc".
    call.id = std::to_string(agent.size()) + ":" + agent + *call_id;
    call.server = server;
    call.tool = *tool;
    call.status = *outcome;
    call.round = 1;
    calls[key] = Stored{server, *tool, std::move(call)};
    if (calls.size() > chat::kMaxToolOutcomeAttempts) return std::nullopt;
  }
  // Checks each reported count against the distinct calls found: a task that reports 3 calls with
  // only 2 in the log yields no summary. Agents without a finished task event are not checked.
  for (const auto& [agent, count] : expected) {
    std::uint64_t logged = 0;
    for (const auto& [key, stored] : calls) logged += key.first == agent ? 1 : 0;
    if (logged != count) return std::nullopt;
  }
  std::vector<chat::ToolCallEvent> list;
  list.reserve(calls.size());
  for (auto& [key, stored] : calls) {
    // A call that never got a result counts as failed. This waits until the whole log is read, as
    // a result may follow at any later point.
    if (stored.call.status == "started") stored.call.status = "error";
    list.push_back(std::move(stored.call));
  }
  if (list.empty()) return std::nullopt;
  return chat::ToolOutcomeSummary::from_calls(list);
}

Json enrich_team_terminal(std::string_view project_id, std::string_view session_id, Json event,
                          bool earlier_persist_failed) {
  if (!is_kind(event, "session-done")) return event;
  // Drops a value the event came with, so that each early return below leaves the event without a
  // summary.
  event.erase("toolOutcomes");
  if (earlier_persist_failed) return event;
  auto logs = design::load_logs_admitted(project_id);
  if (!logs) return event;
  for (const auto& log : *logs) {
    if (log.session_id != session_id) continue;
    // A full log may lack later events, so its calls are not counted.
    if (log.events.size() >= kTeamEventCap) return event;
    if (auto summary = from_team_events(log.events)) event["toolOutcomes"] = json::to_value(*summary);
    return event;
  }
  return event;
}

std::vector<Json> reconcile_team_activity_receipts(std::string_view project_id,
                                                   std::string_view org_id,
                                                   const account_boundary::AccountWrite& write) {
  auto logs = design::load_logs_admitted(project_id);
  if (!logs) throw std::move(logs.error());
  std::vector<Json> posted;
  for (const auto& log : *logs) {
    if (!log.thread_id || text::trim(*log.thread_id).empty() || log.project_id != project_id ||
        log.events.empty()) {
      continue;
    }
    const Json* terminal = nullptr;
    // Searched from the end, so the latest session-done event decides when a session logged more
    // than one.
    for (auto it = log.events.rbegin(); it != log.events.rend(); ++it) {
      if (is_kind(it->event, "session-done")) {
        terminal = &it->event;
        break;
      }
    }
    if (!terminal) continue;
    const std::string* terminal_org = receipt_string_at(*terminal, "orgId");
    if (!terminal_org || *terminal_org != org_id) continue;
    auto outcomes = terminal->find("toolOutcomes");
    if (outcomes == terminal->end()) continue;
    std::optional<chat::ToolOutcomeSummary> summary = chat::validated(*outcomes);
    // A session that attempted no tool call gets no receipt.
    if (!summary || summary->attempted == 0) continue;

    const std::string* status = receipt_string_at(*terminal, "status");
    chat::ChatPost post;
    post.project_id = std::string(project_id);
    post.thread_id = *log.thread_id;
    post.role = "assistant";
    post.content = receipt_content(status);
    post.tool_outcomes = std::move(summary);
    if (!status || *status != "done") post.failed = true;
    // Derived from the session id alone, so each run addresses the same message.
    post.id = "team-activity-" + log.session_id;

    std::optional<Json> message;
    try {
      message = post_team_activity_for_org(post, org_id);
    } catch (const std::exception& e) {
      // A failed post skips only this session; nothing is marked in the log, so a later
      // reconciliation tries it again.
      receipts_log()->warn("design session: one activity receipt remains pending");
      receipts_log()->debug("activity receipt of session {}: {}", log.session_id, e.what());
      continue;
    }
    if (!message) continue;
    // Points into `message`, so the payload must be complete before the message is moved into
    // `posted` below.
    const std::string* posted_thread = receipt_string_at(*message, "thread_id");
    Json payload = Json::object();
    payload["accountGeneration"] = write.generation();
    payload["event"] = Json{{"kind", "activity-receipt"}, {"activityReceipt", *message}};
    payload["orgId"] = std::string(org_id);
    payload["sessionId"] = log.session_id;
    // The thread the message itself names wins over the one in the log, so listeners are sent to
    // where it was posted.
    payload["threadId"] = posted_thread ? *posted_thread : *log.thread_id;
    payload["workspaceId"] = std::string(project_id);
    (void)emit_chat_app_event(kSubagentEvent, payload);
    posted.push_back(std::move(*message));
  }
  return posted;
}

}  // namespace zorv::chat_sync
