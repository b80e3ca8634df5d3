/*
 * Resolves what a design session may run with and connects session, batch and coding-agent starts
 * to the agent-surface seams. A start passes through two stages: admission checks the project
 * origin and collects key, provider and MCP servers into one value, and the start seam later
 * copies that value into a request for the driver. The start seams do not resolve the key or
 * settings again, so they rely on being given a finished admission. The install functions each set
 * the seam members they are responsible for and hand the set over.
 */
#include "app/design_session_admission.hpp"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_guards.hpp"
#include "dispatch_agent/dispatch_agent.hpp"
#include "local_shell/admission.hpp"
#include "llm/hosted.hpp"
#include "llm/keys.hpp"
#include "llm/provider.hpp"
#include "subagents/design_batches.hpp"
#include "subagents/session_driver.hpp"
#include "types/settings.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app {

// Runs as a chain that stops at the first failure, with the origin check in front so that no key
// or settings are read for a project that does not match.
std::expected<first_party_mcp::DesignAdmission, AppError> admit_design_session(
    const std::string& project_id, std::uint64_t expected_generation,
    const std::optional<std::string>& expected_org_id,
    const orchestrator::DesignModelContext& model_context) {
  auto guard = begin_project_origin_command_at(project_id, expected_generation,
                                               view(expected_org_id));
  if (!guard) return std::unexpected(std::move(guard.error()));
  // Not used again by name: it is held so that the write lasts until return and covers the key and
  // settings reads below.
  const AccountWrite write = std::move(*guard);

  // With no model in the context this is false, and the own-key check further down is skipped.
  const bool dorez = model_context.model && llm::is_dorez_model(*model_context.model);
  first_party_mcp::DesignAdmission admission;
  admission.project_id = project_id;
  admission.generation = expected_generation;
  admission.org_id = expected_org_id;
  admission.design_context = model_context;
  // active_key reports failure by throwing, while this function returns its errors, so an AppError
  // is turned into the returned form here. Other exception types pass through.
  try {
    admission.key = llm::active_key();
  } catch (const AppError& e) {
    return std::unexpected(e);
  }
  // Read after the key because the provider decisions below need both the configured provider and
  // the key.
  auto settings = workspace::get_settings_retrying();
  if (!settings) return std::unexpected(std::move(settings.error()));
  const llm::Provider configured = llm::Provider::from_str(settings->ai_provider);
  if (dorez) {
    // Checks the provider as configured, before turn_provider derives the one to use, so a refusal
    // rests on the user's own setting.
    if (auto allowed = llm::require_dorez_byok(configured, admission.key, *model_context.model);
        !allowed)
      return std::unexpected(std::move(allowed.error()));
  }
  admission.provider = llm::turn_provider(configured, admission.key);
  // A second settings read, separate from the one that gave the provider: the server list comes
  // from this later read, and its failure also refuses the admission.
  auto current = workspace::get_settings();
  if (!current) return std::unexpected(std::move(current.error()));
  admission.mcp_servers = std::move(current->mcp_servers);
  return admission;
}

void install_design_session_admission() {
  first_party_mcp::AgentSurfaceSeams seams;
  seams.admit_design_session = [](const std::string& project_id, std::uint64_t generation,
                                  const std::optional<std::string>& org_id,
                                  const std::optional<orchestrator::DesignModelContext>& context) {
    // A caller that sends no context gets an empty one, which names no model.
    return admit_design_session(project_id, generation, org_id,
                                context.value_or(orchestrator::DesignModelContext{}));
  };
  first_party_mcp::set_agent_surface_seams(std::move(seams));
}

namespace {

// A session or batch request with what the admission resolved for it.
template <class Request>
Request admitted_request(const first_party_mcp::DesignAdmission& admission,
                         const std::string& project_id, std::optional<std::uint32_t> agent_count) {
  // Works for both request types because they share these field names. The caller still has to add
  // what differs: brief and thread id for a session, the list of briefs for a batch.
  Request request;
  request.provider = admission.provider;
  request.key = admission.key;
  request.project_id = project_id;
  request.agent_count = agent_count;
  request.mcp_servers = admission.mcp_servers;
  request.generation = admission.generation;
  request.org_id = admission.org_id;
  request.model_context = admission.design_context.value_or(orchestrator::DesignModelContext{});
  return request;
}

}  // namespace

void install_design_session_start() {
  first_party_mcp::AgentSurfaceSeams seams;
  seams.start_session = [](const shell::AppHandle& app,
                           const first_party_mcp::DesignAdmission& admission,
                           const std::string& project_id, const std::string& brief,
                           std::optional<std::uint32_t> agent_count,
                           const std::optional<std::string>& thread_id) {
    // The admission is const and is copied from, so it stays whole for its owner after the request
    // has been moved into the driver.
    auto request = admitted_request<subagents::SessionRequest>(admission, project_id, agent_count);
    request.brief = brief;
    request.thread_id = thread_id;
    return subagents::start_design_session(app, std::move(request));
  };
  seams.start_batch = [](const shell::AppHandle& app,
                         const first_party_mcp::DesignAdmission& admission,
                         const std::string& project_id, const std::vector<std::string>& briefs,
                         std::optional<std::uint32_t> agent_count)
      -> std::expected<first_party_mcp::BatchStart, AppError> {
    auto request = admitted_request<subagents::BatchRequest>(admission, project_id, agent_count);
    request.briefs = briefs;
    auto started = subagents::start_design_batch(app, std::move(request));
    if (!started) return std::unexpected(std::move(started.error()));
    first_party_mcp::BatchStart out;
    out.batch_id = std::move(started->batch_id);
    out.concurrency = started->concurrency;
    // Rows keep the order in which the batch reported them, and their strings are moved out, so
    // the started batch must not be read after this loop.
    for (design::BatchBriefResult& row : started->rows)
      out.briefs.push_back({std::move(row.brief), std::move(row.session_id), std::move(row.status)});
    return out;
  };
  first_party_mcp::set_agent_surface_seams(std::move(seams));
}

void install_coding_agent_dispatch() {
  first_party_mcp::AgentSurfaceSeams seams;
  seams.dispatch_coding_agent = [](const nlohmann::json& args, std::uint64_t generation,
                                   const CancelToken&) -> std::expected<types::FreeJson, AppError> {
    auto receipt = dispatch_agent::dispatch_coding_agent(args, generation);
    if (!receipt) return std::unexpected(std::move(receipt.error()));
    // The receipt is converted to JSON here, so users of the seam need not know the dispatch's own
    // receipt type.
    return types::FreeJson(nlohmann::json(dispatch_agent::to_json(*receipt)));
  };
  first_party_mcp::set_agent_surface_seams(std::move(seams));
  // The dispatch runs only calls that the turn admitted in coding-agent mode.
  dispatch_agent::set_admission_consumer(&local_shell::consume_admission);
}

}  // namespace zorv::app
