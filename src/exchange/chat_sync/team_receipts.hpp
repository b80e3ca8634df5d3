#pragma once
// Team activity receipts of design sessions: the call id and effective outcome stamped on each
// sub-agent action event, the tool-outcome summary a session's terminal event gets from the
// events logged before it, and the receipt posted into the session's bound thread (message id
// "team-activity-<session id>", so reconciling again never posts twice) and announced on
// "zorv://subagent-event".
//
// No lock of its own: reading the logs takes the design-session log lock, posting the chat store
// lock. Reconciliation runs under the caller's account write.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "chat/tool_outcome.hpp"
#include "design/design_session_log.hpp"
#include "store/account_boundary.hpp"

namespace zorv::chat_sync {

inline constexpr std::string_view kSubagentEvent = "zorv://subagent-event";

// Sets "callId" and "outcomeStatus" (the action's status, "done" turned "error" when the
// unwrapped result text reports a failure). Never fails.
nlohmann::json with_team_call_receipt(nlohmann::json event, std::string_view call_id,
                                      const std::optional<std::string>& result_text);
// The summary of a session's logged events; none when they are malformed or do not add up.
std::optional<chat::ToolOutcomeSummary> from_team_events(
    const std::vector<design::DesignSessionEventRecord>& events);
// A "session-done" event gets "toolOutcomes" counted from the session's log (dropped when an
// earlier event failed to reach the log, the log is missing or capped, or nothing adds up).
// Other events come back unchanged. Never fails.
nlohmann::json enrich_team_terminal(std::string_view project_id, std::string_view session_id,
                                    nlohmann::json event, bool earlier_persist_failed);
// Posts and announces the receipt of every finished session of the project whose log names a
// thread and whose terminal event belongs to `org_id`. Answers the messages posted (or found);
// fails only when the logs cannot be read.
std::vector<nlohmann::json> reconcile_team_activity_receipts(
    std::string_view project_id, std::string_view org_id,
    const account_boundary::AccountWrite& write);

}  // namespace zorv::chat_sync
