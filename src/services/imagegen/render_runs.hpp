#pragma once
// zorv::imagegen render runs: the process-wide registry of cancellable renders by run id, and the
// payload of one node render's progress event.
//
// A render run owns a CancelSource; the registry maps its run id to it. The owner keeps the
// RenderRun registration for as long as the work runs and passes its token to every wait of the
// work (engine requests, polls, prompt improvement): a cancel ends the token, and the work stops
// at its next check instead of running on and storing images after the cancel was answered. A
// run started on behalf of other work (a tool call of an agent turn) is registered under that
// work's token as well: its end (the turn's stop, the call's time-out) ends the run the same way.
//
// Rules: a second registration under an id replaces the first in the registry (the first keeps
// its token, which no cancel by id reaches any more); cancel ends the registered token and
// removes the entry, answering true once and then false; finishing removes the entry only while
// it is still the finishing run's own, so an earlier run that ends late leaves a later run under
// the same id cancellable. Nothing is persisted and the account generation does not touch it.
// Threads: every function may be called from any thread. The registry mutex is held for one map
// step; tokens are ended after it is released.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "comfy/render_records.hpp"
#include "core/cancel.hpp"

namespace zorv::imagegen {

namespace render_runs_detail {
struct Entry;
}

// The registration of one run; move-only. Going away (or finish()) removes the registry entry
// when it is still this run's, and ends the run's token.
class RenderRun {
 public:
  RenderRun(RenderRun&&) noexcept;
  RenderRun& operator=(RenderRun&&) noexcept;
  RenderRun(const RenderRun&) = delete;
  RenderRun& operator=(const RenderRun&) = delete;
  ~RenderRun();

  const std::string& run_id() const noexcept { return run_id_; }
  const std::string& project_id() const noexcept;
  // Ended by cancel_render_run for this run, or when the registration goes away.
  CancelToken token() const;
  // Removes the registry entry when it still holds this run. Idempotent; the token stays usable
  // until the registration goes away.
  void finish() noexcept;

 private:
  friend RenderRun register_render_run(std::string run_id, std::string project_id,
                                       const CancelToken& parent);
  RenderRun(std::string run_id, std::shared_ptr<render_runs_detail::Entry> entry);
  std::string run_id_;
  std::shared_ptr<render_runs_detail::Entry> entry_;
  bool listed_ = false;
};

// Registers a new run under `run_id` (byte for byte; an empty id is an ordinary id) for the
// project `project_id`, replacing whatever the id held. The run's token also ends with `parent`
// (with its reason). Cannot fail.
[[nodiscard]] RenderRun register_render_run(std::string run_id, std::string project_id,
                                            const CancelToken& parent = CancelToken::never());

// Ends the token of the run registered under `run_id` and removes it: true when there was one.
// With `allowed`, a run whose project id it refuses is left alone (false); it runs under the
// registry mutex and must be quick and must not call into this registry.
bool cancel_render_run(std::string_view run_id,
                       const std::function<bool(std::string_view project_id)>& allowed = {});

// run.finish(), for callers that spell the end of a run as a call.
void finish_render_run(RenderRun& run) noexcept;

// The payload of the "zorv://render-progress" event of one board node's render.
struct NodeRenderProgress {
  std::string workspace_id;
  std::string node_id;
  std::string run_id;
  std::string status;  // the record's message
  std::string phase;
  std::optional<float> progress;
  std::optional<std::string> preview;
  bool done = false;

  // Copies of the ids and of the record's message, phase, preview and fraction.
  static NodeRenderProgress make(std::string_view workspace_id, std::string_view node_id,
                                 std::string_view run_id, const comfy::RenderProgress& record,
                                 bool done);
};

// Keys "workspaceId","nodeId","runId","status","phase","progress","preview","done" in this
// order; "progress" null when absent, "preview" left out when absent.
nlohmann::ordered_json to_json(const NodeRenderProgress& progress);
// The compact JSON text of to_json (the event's payload bytes).
std::string to_json_text(const NodeRenderProgress& progress);

}  // namespace zorv::imagegen
