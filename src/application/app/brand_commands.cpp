/*
 * Runs brand analyses and guidelines drafts for one client and records how the analyses ended. An
 * analysis takes the client's lifetime lock, makes its checks under a short account write, gives
 * that write up while the analyzer works, and opens a second one with the same generation and
 * organisation before it logs and announces the result. A failure opens its own write for the
 * record and is then thrown on to the caller. The saved-input and last-error commands need one
 * write at the current generation. The state shared between calls is a replaceable analysis
 * function behind a mutex.
 */
#include "app/brand_commands.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "app/command_guards.hpp"
#include "app/dispatcher.hpp"
#include "app/document_ingest.hpp"
#include "app/record_answer.hpp"
#include "brand_analyzer/progress.hpp"
#include "chat/usage_records.hpp"
#include "clients/brain_context.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "llm/keys.hpp"
#include "llm/provider.hpp"
#include "llm/stream.hpp"
#include "memory/brain_clear.hpp"
#include "memory/engine.hpp"
#include "memory/guideline_request.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "registry/project_store.hpp"
#include "research/research_context.hpp"
#include "store/account_boundary.hpp"
#include "store/identity.hpp"
#include "types/registry.hpp"
#include "usage/scope_telemetry.hpp"

namespace zorv::app {

namespace {

using brand_analyzer::BrandAnalysisResult;
using brand_analyzer::BrandInput;
using nlohmann::ordered_json;

std::shared_ptr<spdlog::logger> brand_log() { return log::logger("zorv_lib::brand"); }

std::mutex& seam_mutex() {
  static std::mutex mu;
  return mu;
}
BrandAnalysisRun& analysis_seam() {
  static BrandAnalysisRun run;
  return run;
}

std::expected<BrandAnalysisResult, AppError> run_analyzer(
    const brand_analyzer::BrandEmitter& emitter, const shell::AppHandle& app, std::string_view key,
    std::string_view client_id, BrandInput input, std::optional<std::vector<std::string>> focus_gaps,
    std::uint64_t generation, const research::ResearchContext& context, const CancelToken& cancel) {
  BrandAnalysisRun seam;
  {
    std::lock_guard lock(seam_mutex());
    // The function is copied out so that the mutex is free again while the analysis runs; a
    // replacement set meanwhile affects later runs only.
    seam = analysis_seam();
  }
  if (seam)
    return seam(emitter, app, key, client_id, std::move(input), std::move(focus_gaps), generation,
                context, cancel);
  return brand_analyzer::BrandAnalyzer{}.analyze_and_build_profile(
      emitter, app, key, client_id, std::move(input), std::move(focus_gaps), generation, context,
      cancel);
}

// The runtime's shutdown token: a closing application ends the lock wait and the analysis.
CancelToken command_token(const Args& args) {
  const shell::AppHandle* app = app_handle_of(args);
  // A call without an application handle, or an application without a runtime, gets a
  // default-constructed token.
  if (!app) return {};
  const runtime::Runtime* rt = app->runtime();
  return rt ? rt->shutdown_token() : CancelToken{};
}

BrandInput read_input(const Args& args, std::size_t at) {
  auto input = json::from_value<BrandInput>(args.json(at));
  // This relies on reject leaving by an exception, because the next line dereferences the value
  // without another test.
  if (!input) args.reject(at, input.error().message());
  return std::move(*input);
}

std::string telemetry_scope(std::string_view client_id) {
  return fmt::format("client:{}", client_id);
}

void append_telemetry(std::string_view client_id, const chat::TelemetryEntry& entry) {
  // A failed append goes to the debug log and no further, so a telemetry problem cannot change the
  // outcome of the command that reports it.
  if (auto logged = usage::log_entry(telemetry_scope(client_id), entry); !logged)
    brand_log()->debug("brand analysis telemetry of {} not written: {}", client_id,
                         logged.error().message());
}

// Fills the fields that success and failure lines have in common; the two record functions add
// tokens, success and error.
chat::TelemetryEntry analysis_line() {
  chat::TelemetryEntry entry;
  entry.timestamp = timefmt::now_rfc3339();
  entry.model = std::string(kBrandTelemetryModel);
  entry.step = std::string(kBrandTelemetryStep);
  return entry;
}

// What the analysis commands share; `mode` and `focus_gaps` are the rerun's.
struct AnalysisRequest {
  std::string client_id;
  BrandInput input;
  // Unset for a first analysis. A value other than kRestartMode or kAddonMode changes nothing in
  // the run.
  std::optional<std::string> mode;
  std::optional<std::vector<std::string>> focus_gaps;
  // The account generation and, below, the organisation the caller expects. Each write of the run
  // is opened against this same pair, so a change of account or workspace in between makes the
  // later write fail.
  std::uint64_t generation = 0;
  std::string org_id;
};

// The checks before the analysis, under the write W: what the analysis needs from them.
struct Prepared {
  std::string key;
  // Read during the checks and sent later as accountUserId, so the event names the owner the
  // analysis started under; empty when there is no local owner.
  std::string owner;
  research::ResearchContext context;
};

// Throws at the first check that fails. The write is a local, so it ends on return and the
// analyzer runs without it.
Prepared prepare_analysis(const AnalysisRequest& req) {
  const AccountWrite write =
      opened(begin_client_origin_command(req.client_id, req.generation, req.org_id));
  (void)brand_analyzer::require_active_client_dir(req.client_id);
  // Clearing comes after the origin and directory checks, so a refused request leaves the client's
  // memory alone, and before the research context is captured. An unset mode compares unequal and
  // skips it.
  if (req.mode == kRestartMode) {
    if (auto cleared = memory::clear_client_memory(req.client_id); !cleared)
      throw std::move(cleared.error());
  }
  std::string key = llm::active_key();
  std::string owner = identity::local_account_owner().value_or("");
  auto context = research::ResearchContext::capture(req.generation);
  if (!context) throw std::move(context.error());
  return Prepared{std::move(key), std::move(owner), std::move(*context)};
}

void emit_analyzed(const shell::AppHandle& app, const AnalysisRequest& req,
                   const BrandAnalysisResult& result, std::string_view owner) {
  ordered_json payload = ordered_json::object();
  payload["clientId"] = req.client_id;
  payload["result"] = record_answer(result);
  payload["accountGeneration"] = req.generation;
  payload["accountUserId"] = std::string(owner);
  // The result is already logged when the event goes out, so a failed send is noted and the
  // command still answers.
  try {
    app.emit(kBrandAnalyzedEvent, payload);
  } catch (const std::exception& e) {
    brand_log()->debug("brand-analyzed of {} not sent: {}", req.client_id, e.what());
  }
}

ordered_json run_brand_analysis(const Args& args, AnalysisRequest req) {
  // The analyzer and the event need a handle by reference even when the call has none; this empty
  // one lives for the whole process, so the reference stays valid.
  static const shell::AppHandle kNoApp;
  const shell::AppHandle* handle = app_handle_of(args);
  const shell::AppHandle& app = handle ? *handle : kNoApp;
  const CancelToken cancel = command_token(args);

  // Held until the function returns, recording included. It is declared before the final write and
  // so released after it.
  const memory::DistillHolder held = [&] {
    auto lock = lock_brand_client_lifetime(req.client_id, req.generation, req.org_id, cancel);
    if (!lock) throw std::move(lock.error());
    return std::move(*lock);
  }();
  Prepared prepared = prepare_analysis(req);

  std::optional<std::vector<std::string>> gaps;
  // Gaps count only in addon mode and only when there is at least one. A restart request that
  // carries two gaps, for example, passes none to the analyzer.
  if (req.mode == kAddonMode && req.focus_gaps && !req.focus_gaps->empty())
    gaps = std::move(req.focus_gaps);

  runtime::declare_long_running();  // the analysis holds this thread for minutes
  // A thrown AppError is turned into the same error value the analyzer can return, so both kinds
  // of failure pass through the single recording step below.
  std::expected<BrandAnalysisResult, AppError> outcome = [&] {
    try {
      return run_analyzer(brand_analyzer::emitter_of(app), app, prepared.key, req.client_id,
                          req.input, std::move(gaps), req.generation, prepared.context, cancel);
    } catch (const AppError& e) {
      return std::expected<BrandAnalysisResult, AppError>(std::unexpect, e);
    }
  }();

  if (!outcome) {
    // Recording has to come before the throw, which moves the error out of `outcome`.
    record_brand_analysis_failure(req.client_id, outcome.error(), req.generation, req.org_id);
    throw std::move(outcome.error());
  }
  // Recorded and announced only while the client is still the expected workspace's.
  const AccountWrite write =
      opened(begin_client_origin_command(req.client_id, req.generation, req.org_id));
  // If the write above is refused, its error is thrown here and the finished analysis is neither
  // logged, announced nor answered.
  record_brand_analysis_result(req.client_id, *outcome);
  emit_analyzed(app, req, *outcome, prepared.owner);
  return record_answer(*outcome);
}

// One brand file service under an account write for the current generation.
template <class F>
auto under_current_write(F&& f) {
  // The generation is read at the moment of the call, so these commands do not compare against one
  // the caller expected. The write stays open until `f` has returned.
  const AccountWrite write = opened(account_boundary::begin_write(account_boundary::generation()));
  return f();
}

ordered_json last_error_view(const std::optional<brand_analyzer::LastError>& last) {
  // No recorded failure becomes JSON null instead of an empty object.
  if (!last) return nullptr;
  ordered_json view = ordered_json::object();
  view["at"] = last->at;
  view["error"] = last->error;
  return view;
}

const memory::MemoryEngine& managed_engine(const Args& args) {
  // The cast is unchecked and depends on the context holding a MemoryEngine. The local pointer
  // ends on return, so the reference is good only while the context keeps the engine alive.
  const auto engine = std::static_pointer_cast<memory::MemoryEngine>(args.context().memory_engine);
  if (!engine) throw AppError::config("The memory engine is not available.");
  return *engine;
}

}  // namespace

void record_brand_analysis_result(std::string_view client_id, const BrandAnalysisResult& result) {
  chat::TelemetryEntry entry = analysis_line();
  // Only a total is known, so it is split evenly: 2,501 tokens give 1,250 in and 1,250 out, and
  // the line can add up to one less than the total.
  entry.tokens_in = result.tokens_used / 2;
  entry.tokens_out = result.tokens_used / 2;
  // A run with missing deep-research passes is logged as unsuccessful, although its result is
  // still returned to the user.
  entry.success = result.deep_research_complete;
  if (!result.deep_research_complete) entry.error = std::string(kDeepResearchIncomplete);
  append_telemetry(client_id, entry);
}

void record_brand_analysis_failure(std::string_view client_id, const AppError& error,
                                   std::uint64_t expected_generation,
                                   std::string_view expected_org_id) {
  auto write = begin_client_origin_command(client_id, expected_generation, expected_org_id);
  if (!write) return;
  // A last-error file that cannot be written does not stop the telemetry line below.
  if (auto kept = brand_analyzer::persist_last_error_detail(client_id, error, std::nullopt,
                                                            expected_generation);
      !kept)
    brand_log()->debug("brand last error of {} not written: {}", client_id,
                         kept.error().message());
  chat::TelemetryEntry entry = analysis_line();
  entry.success = false;
  entry.error = error.message();
  append_telemetry(client_id, entry);
}

std::string compose_guidelines(const memory::MemoryEngine& engine, std::string_view client_id,
                               const nlohmann::json& answers,
                               const std::optional<std::string>& section,
                               const CancelToken& cancel) {
  const std::string key = llm::active_key();
  std::string name;
  {
    // The registry lives only in this block, so it is freed before the slow model call. `client`
    // points into it, which is why the name is copied out before the block ends.
    const types::Registry registry = registry::load_registry();
    const types::Client* client = nullptr;
    for (const types::Client& c : registry.clients) {
      if (c.id == client_id) {
        client = &c;
        break;
      }
    }
    if (!client) throw AppError::client(404, fmt::format("Client {} not found", client_id));
    name = client->name;
  }
  std::string on_file;
  try {
    auto block = clients::assemble_context_scoped(client_id, kGuidelinesQuery, std::nullopt);
    // A returned error and a thrown AppError end the same way, with `on_file` empty.
    if (block) on_file = std::move(*block);
  } catch (const AppError&) {
    // The draft goes ahead without what is on file.
  }
  std::vector<nlohmann::json> messages;
  messages.push_back({{"role", "user"},
                      {"content", memory::guideline_request_body(name, answers, on_file, section)}});
  auto provider = llm::active_provider();
  if (!provider) throw std::move(provider.error());
  // Sharing ownership keeps the model client alive until the reply is in.
  const std::shared_ptr<const llm::LlmClient> client = engine.llm_client();
  if (!client) throw AppError::config("The memory engine is not available.");
  auto reply = llm::chat(*client, key, llm::clamp_model(*provider, kGuidelinesModel),
                         kGuidelinesSystemPrompt, std::move(messages), kGuidelinesTemperature,
                         *provider, cancel);
  if (!reply) throw std::move(reply.error());
  return std::string(text::trim(reply->content));
}

void set_brand_analysis_for_testing(BrandAnalysisRun run) {
  std::lock_guard lock(seam_mutex());
  analysis_seam() = std::move(run);
}

void register_brand_commands(Dispatcher& dispatcher) {
  dispatcher.register_record<BrandInput>("BrandInput");

  dispatcher.register_handler("analyze_brand_cmd", [](const Args& args) {
    AnalysisRequest req;
    req.client_id = args.text(0);
    req.input = read_input(args, 1);
    req.generation = args.unsigned_int(2);
    req.org_id = args.text(3);
    return run_brand_analysis(args, std::move(req));
  });
  dispatcher.register_handler("rerun_brand_cmd", [](const Args& args) {
    AnalysisRequest req;
    req.client_id = args.text(0);
    req.input = read_input(args, 1);
    // Mode and gaps take positions 2 and 3 here, which moves the generation and organisation to 4
    // and 5, against 2 and 3 in analyze_brand_cmd.
    req.mode = args.text(2);
    req.focus_gaps = args.opt_texts(3);
    req.generation = args.unsigned_int(4);
    req.org_id = args.text(5);
    return run_brand_analysis(args, std::move(req));
  });

  dispatcher.register_handler("get_brand_input_cmd", [](const Args& args) {
    return under_current_write([&]() -> ordered_json {
      const std::optional<BrandInput> saved = brand_analyzer::saved_brand_input(args.text(0));
      return saved ? record_answer(*saved) : ordered_json();
    });
  });
  dispatcher.register_handler("set_brand_input_cmd", [](const Args& args) {
    // Parsed before the write is opened, so a malformed argument is rejected without taking one.
    const BrandInput input = read_input(args, 1);
    return under_current_write([&] {
      brand_analyzer::set_saved_brand_input(args.text(0), input);
      return ordered_json();
    });
  });
  dispatcher.register_handler("get_brand_last_error_cmd", [](const Args& args) {
    return under_current_write(
        [&] { return last_error_view(brand_analyzer::load_last_error(args.text(0))); });
  });

  dispatcher.register_handler("generate_brand_guidelines_cmd", [](const Args& args) {
    const nlohmann::json& answers = args.json(1);
    const std::optional<std::string> section = args.opt_text(2);
    runtime::declare_long_running();  // one model call
    return ordered_json(
        compose_guidelines(managed_engine(args), args.text(0), answers, section, command_token(args)));
  });
}

}  // namespace zorv::app
