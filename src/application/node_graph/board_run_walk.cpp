/*
 * Runs a prepared plan step by step on the calling thread and writes the results to the assets,
 * the board, the spend log and the run history. run_agent_board_walk registers the run for
 * cancelling and starts a Walk, which feeds each step from the results of earlier ones and so
 * relies on the plan's dependency order. The walk holds no account write while an engine renders;
 * the stores open their own under the run's generation and check the project again. A step that
 * reports a failure has it recorded and the board saved before the error is thrown, while a cancel
 * noticed between steps leaves at once.
 */
#include "node_graph/board_run_walk.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "board/board.hpp"
#include "comfy/download.hpp"
#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/redaction.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "imagegen/render_runs.hpp"
#include "node_graph/node_graph.hpp"
#include "orchestrator/run_signals.hpp"
#include "platform/shell.hpp"
#include "registry/assets_save.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "usage/render_spend.hpp"
#include "web/public_fetch.hpp"
#include "workflows/workflow_runs.hpp"

namespace zorv::node_graph {

namespace {

// Guards the tagger slot below against installs that run alongside a walk.
std::mutex tagger_mu;
BoardImageTagger& tagger_slot() {
  static BoardImageTagger tagger;
  return tagger;
}

// The tagger is copied under the lock and called after it is released, so a slow callback blocks
// no other thread here and one that installs a new tagger cannot deadlock.
void start_tagging(std::string_view project_id, std::string_view name, std::uint64_t generation) {
  BoardImageTagger tagger;
  {
    std::lock_guard lock(tagger_mu);
    tagger = tagger_slot();
  }
  if (tagger) tagger(std::string(project_id), std::string(name), generation);
}

// Turns a refused write into an exception. Callers keep the result in a variable that lives until
// their stores are done.
account_boundary::AccountWrite open_write(std::uint64_t generation) {
  auto write = account_boundary::begin_write(generation);
  if (!write) throw std::move(write.error());
  return std::move(*write);
}

// Called again after each new write because a render can take minutes, in which the project may
// have been removed or moved to another organisation.
void require_project(std::string_view project_id) {
  registry::require_active_org(registry::get_project(project_id));
}

// The error with every text it carries passed through the secret filter.
AppError redacted(const AppError& e) {
  auto v = e.variant();
  // The visitor is compiled for each alternative of the variant; those without a text member pass
  // through unchanged.
  std::visit([](auto& payload) {
    if constexpr (requires { payload.text; }) payload.text = redaction::redact_secrets(payload.text);
  }, v);
  return AppError::from_variant(std::move(v));
}

// Node n7 gives "board:n7", which ties a spend entry to its node.
std::string direction_of(std::string_view node_id) { return fmt::format("board:{}", node_id); }

// An unreported cost stays empty, and so does its source, which keeps "unknown" apart from a cost
// of zero.
chat::RenderSpendEntry spend_entry(std::string_view node_id, std::string_view engine_id, std::uint32_t images,
                                   bool success, std::optional<double> cost) {
  chat::RenderSpendEntry entry;
  entry.timestamp = timefmt::now_rfc3339();
  entry.engine = std::string(engine_id);
  entry.direction_id = direction_of(node_id);
  entry.images = images;
  entry.success = success;
  entry.cost = cost;
  if (cost) entry.cost_source = std::string(chat::kCostReported);
  return entry;
}

void warn_spend_dropped(std::string_view engine_id, std::size_t images, const AppError& why) {
  log::logger("zorv_lib")->warn("board render spend not logged (engine {}, {} images): {}", engine_id, images,
                                redaction::redact_secrets(why.message()));
}

// The render the engine answered: a success with its image count and cost, whatever happens
// to the images afterwards (the provider charged for them). The caller holds the account write
// and has checked the project.
void log_render_success(std::string_view project_id, std::string_view node_id, std::string_view engine_id,
                        const imagegen::EngineOutput& output) {
  (void)usage::log_render(project_id, spend_entry(node_id, engine_id, static_cast<std::uint32_t>(output.outputs.size()),
                                                  true, output.cost));
}

// log_render_success with its own account write and project check; when either fails nothing
// is written and one warning line says so.
void log_render_success_guarded(std::string_view project_id, std::string_view node_id, std::string_view engine_id,
                                const imagegen::EngineOutput& output, std::uint64_t generation) {
  // The error is swallowed so that the caller can go on to raise the cancel it is handling.
  try {
    const auto write = open_write(generation);
    require_project(project_id);
    log_render_success(project_id, node_id, engine_id, output);
  } catch (const AppError& e) {
    warn_spend_dropped(engine_id, output.outputs.size(), e);
  }
}

// Needs an item with a node.
std::string display_name(const types::BoardItem& item) {
  return item.node->label ? *item.node->label : item.id;
}

// What a finished step offers the steps after it: asset names and prompt parts. It stays in
// results_ until the walk ends, since several later steps may read it.
struct NodeResult {
  std::vector<std::string> images;
  std::vector<std::string> texts;
  bool transform = false;  // its texts also travel along its image-typed edges
};

// A node that fails: the message for the run history, the error the walk throws.
struct NodeFailure {
  std::string message;
  AppError error;
};

NodeFailure client_failure(std::string message) {
  // Built first, from a copy, because the next line moves the message away.
  AppError error = AppError::client(400, message);
  return {std::move(message), std::move(error)};
}

NodeFailure error_failure(const AppError& e) { return {e.message(), e}; }

// Good for one run only, since run() moves the outcome out. images_ and texts_ are the inputs of
// the current step; collect clears and refills them before each one.
class Walk {
 public:
  Walk(PreparedBoardRun run, const std::optional<AgentRunCtx>& ctx, std::uint64_t generation,
       const CancelToken& cancel)
      : run_(std::move(run)), ctx_(ctx), generation_(generation), cancel_(cancel) {}

  BoardRunOutcome run() {
    for (const auto& step : run_.steps) {
      cancel_.check();
      collect(step);
      NodeResult result;
      std::optional<std::string> output;
      // fail does not return, so the lines below are reached only by a step that succeeded. Steps
      // after a failed one never enter the outcome and keep their old state on the board.
      if (auto failure = run_step(step, result, output)) fail(step.item.id, std::move(*failure));
      outcome_.nodes.push_back({step.item.id, std::move(output), "done"});
      results_[step.item.id] = std::move(result);
    }
    // The last point at which a cancel stops the run: one that arrives after this check does not
    // hold back the board save.
    cancel_.check();
    // "ok" is recorded only once the board is saved. A failed save goes into the history as an
    // error and is then rethrown.
    try {
      persist_board_run(run_.project_id, outcome_, generation_);
    } catch (const AppError& e) {
      record("error", e.message());
      throw;
    }
    record("ok", std::nullopt);
    return std::move(outcome_);
  }

 private:
  // Appends in input order, so the order of the board's edges decides the order of prompt parts
  // and references. Text edges carry texts and image edges carry images; a port type such as
  // "params" carries nothing.
  void collect(const BoardRunStep& step) {
    images_.clear();
    texts_.clear();
    for (const auto& input : step.inputs) {
      const auto it = results_.find(input.from);
      if (it == results_.end()) continue;
      const NodeResult& from = it->second;
      if (input.port_type == "text") {
        texts_.insert(texts_.end(), from.texts.begin(), from.texts.end());
      } else if (input.port_type == "image") {
        images_.insert(images_.end(), from.images.begin(), from.images.end());
        // A transform's directive is meant for the prompts downstream, and a transform has
        // only an image output: its texts ride along its image edges.
        if (from.transform) texts_.insert(texts_.end(), from.texts.begin(), from.texts.end());
      }
    }
  }

  // Answers nothing on success. A returned NodeFailure goes through fail, which records it and
  // saves the board, while an exception thrown from here passes straight out of run().
  std::optional<NodeFailure> run_step(const BoardRunStep& step, NodeResult& result,
                                      std::optional<std::string>& output) {
    const auto& item = step.item;
    const auto& kind = item.node->nodeKind;
    if (kind == "input") return input_node(item, result);
    if (kind == "output") {
      // The first image becomes the node's display image and the whole list goes to the outcome:
      // with a.png and b.png the node shows a.png and reports both.
      if (images_.empty()) return client_failure(std::string(kNothingReachedOutput));
      result.images = images_;
      outcome_.outputs.emplace_back(item.id, images_);
      output = images_.front();
      return std::nullopt;
    }
    if (kind == "transform") return transform_node(step, result);
    if (kind == "generation") return generation_node(item, result, output);
    throw AppError::client(400, fmt::format("Unknown workflow node kind \"{}\".", kind));
  }

  // Leaves `output` unset, so saving the board does not touch the item's image. An input type
  // other than "text" is treated as an image, and its name is checked only when a generation node
  // resolves its references.
  std::optional<NodeFailure> input_node(const types::BoardItem& item, NodeResult& result) {
    if (item.node->inputType == "text") {
      const std::string_view text = item.text ? text::trim(*item.text) : std::string_view{};
      if (text.empty()) return client_failure(fmt::format("Text input \"{}\" is empty.", display_name(item)));
      result.texts.emplace_back(text);
      return std::nullopt;
    }
    if (!item.src)
      return client_failure(fmt::format("Image input \"{}\" has no image - pick one first.", display_name(item)));
    result.images.push_back(*item.src);
    return std::nullopt;
  }

  std::optional<NodeFailure> transform_node(const BoardRunStep& step, NodeResult& result) {
    std::vector<std::string> upstream;
    // Ids follow the step's inputs, so a source wired in twice is listed twice.
    for (const auto& input : step.inputs) upstream.push_back(input.from);
    board::TransformMarker marker;
    // The write ends with this block, before the walk goes on to a step that may render for
    // minutes.
    try {
      const auto write = open_write(generation_);
      require_project(run_.project_id);
      marker = board::run_local_transform(run_.project_id, step.item.id, upstream);
    } catch (const AppError& e) {
      return error_failure(e);
    }
    std::optional<std::string> directive;
    // Must read marker.path before the next statement moves the marker. A "local" transform has
    // already done its work and adds no directive.
    if (marker.path != "local") directive = transform_directive(*step.item.node);
    outcome_.transforms.emplace_back(step.item.id, std::move(marker));
    result.images = images_;
    // Earlier texts stay in front of this node's directive. Two chained transforms with directives
    // d1 and d2 hand d1, d2 to the prompt, because the flag set below lets collect carry texts
    // along image edges.
    result.texts = texts_;
    if (directive) result.texts.push_back(std::move(*directive));
    result.transform = true;
    return std::nullopt;
  }

  std::optional<NodeFailure> generation_node(const types::BoardItem& item, NodeResult& result,
                                             std::optional<std::string>& output) {
    // The plan was stored under the same item id by prepare_board_run.
    const auto plan = run_.runtimes.find(item.id);
    if (plan == run_.runtimes.end())
      throw AppError::config(fmt::format("generation node {} had no prepared engine plan", item.id));
    const BoardGenerationRuntime& rt = plan->second;

    // Texts from upstream come first and the node's own trimmed prompt last, joined by a blank
    // line: "a cat" and " in snow " become "a cat", an empty line, "in snow".
    std::vector<std::string> parts = texts_;
    if (item.node->prompt) {
      const std::string_view own = text::trim(*item.node->prompt);
      if (!own.empty()) parts.emplace_back(own);
    }
    if (parts.empty()) return client_failure(std::string(kNoPrompt));
    std::string prompt;
    for (const auto& part : parts) prompt += (prompt.empty() ? "" : "\n\n") + part;

    // Resolved before the improver and the engine are called, so a bad image name fails before any
    // render. Only the resolved files count for the signature: six incoming images give four
    // references and "IMAGE,IMAGE:IMAGE".
    const auto references = resolve_board_run_references(run_.images_dir, images_);
    const auto improved = imagegen::maybe_improve_owned(rt.improver_hint, std::nullopt, std::nullopt,
                                                        port_signature(references.size()), prompt, run_.improver,
                                                        rt.prompt_improve, cancel_);
    // A cancel that came during the prompt improvement stops here, before a render is started.
    cancel_.check();
    imagegen::EngineOutput rendered;
    try {
      rendered = imagegen::engine_render(rt.engine, improved.final_prompt, rt.negative, rt.opts, references,
                                         rt.workflow_template ? &rt.workflow_template->value() : nullptr,
                                         [](const comfy::RenderProgress&) {}, cancel_);
    } catch (const AppError& e) {
      // Logged as a render with no images and no cost. The error is redacted because its text goes
      // on to the run history and the caller.
      log_failed_render(item.id, rt.engine_id);
      return error_failure(redacted(e));
    }
    std::vector<std::string> names;
    try {
      // The engine has answered by now, and finish_board_generation logs that render as a success
      // itself, so an error here must not log a failed one as well.
      names = finish_board_generation(run_.project_id, item.id, rt.engine_id, rendered, generation_, cancel_);
    } catch (const AppError& e) {
      return error_failure(redacted(e));
    }
    // An engine that answered with no images leaves `output` unset; the node still counts as done
    // and keeps its earlier picture.
    if (!names.empty()) output = names.front();
    outcome_.outputs.emplace_back(item.id, names);
    result.images = std::move(names);
    return std::nullopt;
  }

  // Best effort, except that a project gone or moved out of the organisation ends the walk.
  void log_failed_render(std::string_view node_id, std::string_view engine_id) {
    auto write = account_boundary::begin_write(generation_);
    // The entry is dropped without a word, so that the engine's own error is the one reported.
    if (!write) return;
    require_project(run_.project_id);
    (void)usage::log_render(run_.project_id, spend_entry(node_id, engine_id, 0, false, std::nullopt));
  }

  [[noreturn]] void fail(const std::string& node_id, NodeFailure failure) {
    outcome_.nodes.push_back({node_id, std::nullopt, "error"});
    // The history comes first: recording does not throw, while saving the board can, and that
    // error would then replace the node's own.
    record("error", failure.message);
    persist_board_run(run_.project_id, outcome_, generation_);
    throw std::move(failure.error);
  }

  void record(std::string_view status, const std::optional<std::string>& message) {
    // Without a context the walk leaves no history entry but still saves the board.
    if (ctx_) record_agent_run(run_.project_id, *ctx_, outcome_, status, message, generation_);
  }

  PreparedBoardRun run_;
  // A reference, like cancel_ below: the caller's objects must outlive the walk.
  const std::optional<AgentRunCtx>& ctx_;
  std::uint64_t generation_;
  const CancelToken& cancel_;
  BoardRunOutcome outcome_;
  std::unordered_map<std::string, NodeResult> results_;
  std::vector<std::string> images_;
  std::vector<std::string> texts_;
};

}  // namespace

AgentRunCtx make_agent_run_ctx(std::string target, const std::vector<BoardRunStep>& steps,
                               std::optional<std::string> agent_name, RunProvenance provenance) {
  AgentRunCtx ctx;
  ctx.history_id = ids::short_id();  // the form of every run history id
  ctx.target = std::move(target);
  ctx.started_at = timefmt::now_rfc3339();
  // The duration is measured on the monotonic clock, so a change of the wall clock during the run
  // does not distort it; started_at is for display in the record.
  ctx.started = clock().now_mono();
  // Lists all planned steps, whereas the outcome holds only those the walk reached.
  for (const auto& step : steps) {
    first_party_mcp::RunNode node{step.item.id, std::nullopt, std::nullopt};
    if (step.item.node) {
      node.label = step.item.node->label;
      node.kind = step.item.node->nodeKind;
    }
    ctx.nodes.push_back(std::move(node));
  }
  ctx.agent_name = std::move(agent_name);
  ctx.template_ref = std::move(provenance.template_ref);
  ctx.template_name = std::move(provenance.template_name);
  return ctx;
}

BoardRunOutcome walk_board_run(PreparedBoardRun run, const std::optional<AgentRunCtx>& ctx,
                               std::uint64_t generation, const CancelToken& cancel) {
  return Walk(std::move(run), ctx, generation, cancel).run();
}

void persist_board_run(std::string_view project_id, const BoardRunOutcome& outcome, std::uint64_t generation) {
  // With no step reached there is nothing to save, so no write is opened and the project is not
  // checked.
  if (outcome.nodes.empty()) return;
  const auto write = open_write(generation);
  require_project(project_id);
  // Loaded afresh instead of reusing the plan's copy, because the board may have been edited
  // during the renders. Only the state and picture of reached nodes are changed, and items deleted
  // meanwhile are skipped.
  board::Board board = board::load_board(project_id);
  for (const auto& entry : outcome.nodes) {
    const auto item = std::find_if(board.items.begin(), board.items.end(),
                                   [&](const types::BoardItem& i) { return i.id == entry.node_id; });
    if (item == board.items.end()) continue;
    if (item->node) item->node->state = entry.status;
    // Input and transform steps report no output, so their items keep the picture they have.
    if (entry.output) item->src = *entry.output;
  }
  board::save_board(project_id, board);
}

std::vector<std::string> finish_board_generation(std::string_view project_id, std::string_view node_id,
                                                 std::string_view engine_id, const imagegen::EngineOutput& output,
                                                 std::uint64_t generation, const CancelToken& cancel) {
  // The one check between the engine's answer and the first store: a cancel answered during the
  // render stores nothing, and none that comes later stops the stores half-way.
  if (cancel.is_cancelled()) {
    // Must come before the check, which throws; the provider's charge is logged even though the
    // images are dropped.
    log_render_success_guarded(project_id, node_id, engine_id, output, generation);
    cancel.check();
  }
  // Declared outside the try so that the write stays open until the last image is stored.
  std::optional<account_boundary::AccountWrite> write;
  try {
    write.emplace(open_write(generation));
    require_project(project_id);
  } catch (const AppError& e) {
    warn_spend_dropped(engine_id, output.outputs.size(), e);
    throw;
  }
  // The destructor logs the render on every way out, including the throws below. Being declared
  // after `write`, it is destroyed first, so the entry is made while the write is still open.
  struct Logged {
    std::string_view project, node, engine;
    const imagegen::EngineOutput& output;
    ~Logged() { log_render_success(project, node, engine, output); }
  } logged{project_id, node_id, engine_id, output};

  // A full pass checks the outputs before the next loop stores any, so a bad third image of three
  // leaves none behind. Entry i belongs to output i.
  std::vector<std::string_view> extensions;
  for (std::size_t i = 0; i < output.outputs.size(); ++i) {
    const auto& bytes = output.outputs[i].bytes;
    if (bytes.size() > comfy::kMaxOutputBytes)
      throw AppError(app_error::Stream{fmt::format("render output {} is too large ({}); nothing was stored", i,
                                                   web::body_too_large_text(comfy::kMaxOutputBytes))});
    const auto ext = comfy::output_extension(bytes, false);
    if (!ext)
      throw AppError(app_error::Stream{fmt::format("render output {} is not an image ({}); nothing was stored", i,
                                                   text::debug_quote(output.outputs[i].filename))});
    extensions.push_back(*ext);
  }
  // Named after the filtered id, so the name asked for is the name stored.
  const std::string stem = registry::filter_asset_name(node_id);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < output.outputs.size(); ++i) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(clock().now_utc().time_since_epoch()).count();
    // Stem n7 at second 1700000000 with a png first gives render_node_n7_1700000000_0.png; the
    // index keeps images stored within the same second apart.
    const std::string requested = fmt::format("render_node_{}_{}_{}.{}", stem, seconds, i, extensions[i]);
    const std::string stored = registry::save_asset_with_name(project_id, requested, output.outputs[i].bytes);
    // Taken from the path that was actually stored, and only the file name, because that is what
    // the board and later reference lookups use.
    names.push_back(std::filesystem::path(stored).filename().string());
    // Called once the file exists, with this function's write still open.
    start_tagging(project_id, names.back(), generation);
  }
  return names;
}

void record_agent_run(std::string_view project_id, const AgentRunCtx& ctx, const BoardRunOutcome& outcome,
                      std::string_view status, const std::optional<std::string>& error,
                      std::uint64_t generation) noexcept {
  // A failure to record only leaves a warning, so the run's own result or error reaches the
  // caller.
  try {
    auto write = account_boundary::begin_write(generation);
    if (!write) return;
    require_project(project_id);
    std::vector<first_party_mcp::RunNodeState> states;
    states.reserve(outcome.nodes.size());
    for (const auto& n : outcome.nodes) states.push_back({n.node_id, n.status});
    const auto elapsed = clock().now_mono() - ctx.started;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    // A negative duration is raised to 0 before the unsigned cast, which would turn -5 into a huge
    // number.
    auto run = workflows::WorkflowRun::make("agent", ctx.started_at, timefmt::now_rfc3339(),
                                            ms > 0 ? static_cast<std::uint64_t>(ms) : 0);
    run.id = ctx.history_id;
    run.kind = ctx.template_ref ? "template" : "ad_hoc";
    run.workflow_id = ctx.template_ref;
    run.workflow_name = ctx.template_name;
    run.agent_name = ctx.agent_name;
    run.target_node_id = ctx.target;
    run.status = std::string(status);
    run.error = error;
    run.nodes = first_party_mcp::build_run_record(ctx.nodes, states, error);
    // Without an app handle the event is simply not sent.
    workflows::append_run(project_id, std::move(run), [](std::string_view event, const nlohmann::ordered_json& payload) {
      if (auto app = orchestrator::run_signals::app_handle()) app->emit(event, payload);
    });
  } catch (const std::exception& e) {
    log::logger("zorv_lib")->warn("agent board run not recorded: {}", redaction::redact_secrets(e.what()));
  }
}

BoardWalkEnd run_board_walk(std::string run_id, std::string project_id, const BoardWalk& walk,
                            const CancelToken& caller) {
  imagegen::RenderRun registration =
      imagegen::register_render_run(std::move(run_id), std::move(project_id), caller);
  // The walk has to use this token and not the caller's, or a cancel by run id would not reach it.
  const CancelToken token = registration.token();
  try {
    BoardRunOutcome outcome = walk(token);
    imagegen::finish_render_run(registration);
    return outcome;
  } catch (const Cancelled&) {
    // The run is finished here as well, and the cancel becomes a value, so the caller can tell it
    // from a failure without catching anything.
    imagegen::finish_render_run(registration);
    return BoardRunCancelled{};
  }
}

BoardRunOutcome run_agent_board_walk(std::string run_id, PreparedBoardRun run, const AgentRunCtx& ctx,
                                     std::uint64_t generation, const CancelToken& caller) {
  // Copied because the lambda below moves `run` away, while the cancelled record still needs the
  // project.
  const std::string project_id = run.project_id;
  const std::optional<AgentRunCtx> context = ctx;
  auto end = run_board_walk(
      std::move(run_id), project_id,
      [&](const CancelToken& token) { return walk_board_run(std::move(run), context, generation, token); },
      caller);
  if (auto* outcome = std::get_if<BoardRunOutcome>(&end)) return std::move(*outcome);
  // A cancel between steps leaves the walk without a history entry, so it is written here. The
  // outcome is empty, so the states of nodes that had finished are not passed on.
  record_agent_run(project_id, ctx, BoardRunOutcome{}, kRunCancelled, std::string(kRunCancelled), generation);
  throw AppError(app_error::Stream{std::string(kRunCancelled)});
}

void set_board_image_tagger(BoardImageTagger tagger) {
  std::lock_guard lock(tagger_mu);
  // An empty function switches tagging off, since start_tagging tests its copy before calling it.
  tagger_slot() = std::move(tagger);
}

bool board_image_tagger_installed() {
  std::lock_guard lock(tagger_mu);
  return static_cast<bool>(tagger_slot());
}

}  // namespace zorv::node_graph
