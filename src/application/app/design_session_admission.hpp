#pragma once
// admit_design_session: the one admission of a design session, made before it starts. It checks
// the origin (the project-origin guard with the front end's generation and organisation) and
// resolves, once for the whole session, the provider key, the provider of its model calls and
// the user's MCP servers. The guard's write is released when admission returns; the admission
// keeps the generation only as a number, and the session re-checks its origin when it starts.
// Any thread; it blocks on settings and secret reads.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "orchestrator/design_model_context.hpp"
#include "tools/agent_surface.hpp"

namespace zorv::app {

// Failures, the first one met: the guard's errors (Client 404, Client 403 "The design session
// workspace changed before this operation completed.", the account boundary's Config error),
// llm::active_key's errors, a settings read error, and for the two dorez models without the
// user's own OpenRouter key the Config error of llm::require_dorez_byok.
[[nodiscard]] std::expected<first_party_mcp::DesignAdmission, AppError> admit_design_session(
    const std::string& project_id, std::uint64_t expected_generation,
    const std::optional<std::string>& expected_org_id,
    const orchestrator::DesignModelContext& model_context);

// Fills the agent-surface seam with admit_design_session, so that the team tools of the built-in
// servers admit their sessions through it. Call at start-up.
void install_design_session_admission();

// Fills the agent-surface seams that start a session (start_session running the design session
// driver, for the design-agent command and the team tools alike) and a design batch
// (start_batch with the same driver). Call at start-up.
void install_design_session_start();

// Fills the agent-surface seam of dispatch_coding_agent with the dispatch of a coding job
// (dispatch_agent::dispatch_coding_agent, its receipt as the tool's JSON). The tool call's token
// is not needed: a stopped turn or a timed-out call cancels the call's prepared run id. Call at
// start-up.
void install_coding_agent_dispatch();

}  // namespace zorv::app
