#pragma once
// zorv::node_graph board run walk: runs a prepared board run step by step on the calling thread
// (walk_board_run), stores rendered images as project assets (finish_board_generation), writes
// node states and display images back to the board (persist_board_run), records agent-started
// runs in the project's run history (record_agent_run), and makes a walk cancellable under a
// run id through the render-run registry (run_board_walk, run_agent_board_walk).
//
// Every write opens its own account write for the run's generation and releases it before the
// next step. Cancellation is cooperative: the run's token goes into the prompt improvement and
// the engine render, and is checked at each step and once after a render returns, before the
// first image is stored; a cancelled walk persists and records nothing itself and ends with
// BoardRunCancelled. Provider error texts pass redaction::redact_secrets before they reach an
// error, the run history or a log line; keys are never logged.
// Threads: any thread but the event loop; the walk blocks for its renders.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "board/board_transforms.hpp"
#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "imagegen/engine_render.hpp"
#include "node_graph/board_run_plan.hpp"
#include "tools/agent_surface.hpp"

namespace zorv::node_graph {

inline constexpr std::string_view kNoPrompt = "A generation node has no prompt - write one or wire a text input.";
inline constexpr std::string_view kNothingReachedOutput =
    "Nothing reached the output node - run a generation into it first.";
// The error text of a cancelled run, and the run history's status and error for it.
inline constexpr std::string_view kRunCancelled = "cancelled";

// The run history's context of one agent-started run.
struct AgentRunCtx {
  // The id the run is recorded under in the project's run history, chosen up front so that a
  // failure can name the entry that list_workflow_runs shows.
  std::string history_id;
  std::string target;
  std::string started_at;                        // RFC 3339, UTC
  std::vector<first_party_mcp::RunNode> nodes;   // plan order
  std::optional<std::string> agent_name;
  std::optional<std::string> template_ref;
  std::optional<std::string> template_name;
  MonoTime started{};
};

// A context started now (clock()) with a fresh history id: one node per step with its label and
// kind, the provenance.
AgentRunCtx make_agent_run_ctx(std::string target, const std::vector<BoardRunStep>& steps,
                               std::optional<std::string> agent_name, RunProvenance provenance);

struct BoardRunNodeEntry {
  std::string node_id;
  std::optional<std::string> output;  // first image name of a finished generation or output node
  std::string status;                 // "done" or "error"
  bool operator==(const BoardRunNodeEntry&) const = default;
};

// What a walk did, each list in the order the steps finished.
struct BoardRunOutcome {
  std::vector<std::pair<std::string, std::vector<std::string>>> outputs;  // node id, image names
  std::vector<BoardRunNodeEntry> nodes;
  std::vector<std::pair<std::string, board::TransformMarker>> transforms;
};

// A walk that ended because its run was cancelled: nothing persisted, nothing recorded.
struct BoardRunCancelled {};
using BoardWalkEnd = std::variant<BoardRunOutcome, BoardRunCancelled>;

// Runs the steps in order; a failing node ends the walk. Node check failures (inputs, output,
// missing prompt) throw Client 400 with their message, transform failures their own error,
// render and storing failures their error with secrets redacted: each after the node is logged
// "error", the run recorded "error" (with `ctx`) and the outcome persisted (a persist failure
// is thrown instead). An unknown node kind (400), a missing engine plan (Config) and a
// reference outside the images folder (400) throw at once, writing nothing. The end: persist,
// then record "ok" (or "error" with the persist error's text, which is thrown). An ended
// `cancel` throws zorv::Cancelled at the next step, inside the render, or after the render
// (its spend is logged first).
BoardRunOutcome walk_board_run(PreparedBoardRun run, const std::optional<AgentRunCtx>& ctx,
                               std::uint64_t generation, const CancelToken& cancel = CancelToken::never());

// Sets each outcome node's state (items with node data) and display image (`src`, any item)
// on the first board item with its id, under an account write for `generation`, after the
// project and organisation checks; load_board and save_board errors are thrown. No entries: no
// write at all.
void persist_board_run(std::string_view project_id, const BoardRunOutcome& outcome, std::uint64_t generation);

// Stores the engine's images as "render_node_{node id, filtered}_{unix seconds}_{index}.{ext}",
// the extension read from the bytes (comfy::output_extension); answers the stored names. Bytes
// that are no image, or more than comfy::kMaxOutputBytes, fail before anything is stored. Once
// it runs, the render's spend is logged as a success with the engine's image count and cost
// ("board:" + node id), also when storing fails or `cancel` has ended; only an account write or
// project check that fails leaves it unlogged, with one warning line (engine and count). Starts
// the image tagger once per stored image. `cancel` is checked once, before anything is stored:
// an ended token stores nothing and throws zorv::Cancelled. Otherwise throws AppError; a store
// that fails leaves the images before it stored (and tagged).
std::vector<std::string> finish_board_generation(std::string_view project_id, std::string_view node_id,
                                                 std::string_view engine_id, const imagegen::EngineOutput& output,
                                                 std::uint64_t generation,
                                                 const CancelToken& cancel = CancelToken::never());

// Appends the agent-started run to the project's history under ctx.history_id (trigger "agent",
// kind "template" with provenance, node outcomes by build_run_record, duration since
// ctx.started) under an
// account write for `generation`. Never fails: a stale generation, a project outside the
// active organisation or a failed append records nothing.
void record_agent_run(std::string_view project_id, const AgentRunCtx& ctx, const BoardRunOutcome& outcome,
                      std::string_view status, const std::optional<std::string>& error,
                      std::uint64_t generation) noexcept;

// Registers the run under `run_id` for `project_id` in the render-run registry, runs `walk`
// with the registration's token on the calling thread, and removes the registration. The token
// ends with a cancel by the run id and with `caller` (the tool call that started the run: its
// turn's stop, its time-out, an account transition's stop). A walk ended by that token
// (zorv::Cancelled) is BoardRunCancelled; AppErrors pass through.
using BoardWalk = std::function<BoardRunOutcome(const CancelToken&)>;
BoardWalkEnd run_board_walk(std::string run_id, std::string project_id, const BoardWalk& walk,
                            const CancelToken& caller = CancelToken::never());

// The agent tools' whole walk: run_board_walk over walk_board_run; a cancelled run is recorded
// once as "cancelled" (error "cancelled", every node skipped; images already stored stay) and
// thrown as Stream "cancelled".
BoardRunOutcome run_agent_board_walk(std::string run_id, PreparedBoardRun run, const AgentRunCtx& ctx,
                                     std::uint64_t generation,
                                     const CancelToken& caller = CancelToken::never());

// The background tagging of a stored render image (the application installs tag_and_learn);
// none installed tags nothing. Set at start-up or between tests.
using BoardImageTagger = std::function<void(std::string project_id, std::string file_name, std::uint64_t generation)>;
void set_board_image_tagger(BoardImageTagger tagger);
// True when a tagger is set.
bool board_image_tagger_installed();

}  // namespace zorv::node_graph
