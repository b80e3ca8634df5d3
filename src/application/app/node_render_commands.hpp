#pragma once
// Handlers of a board node's render: render_board_node_cmd renders one generation node into
// project assets while its progress goes to every window as "zorv://render-progress" events,
// and cancel_board_render_cmd ends a render by its run id.
//
// A render is one render run (imagegen/render_runs.hpp) registered under the front end's run id
// with the project id for the whole render; its token goes to the prompt improver and the
// engine, which stop at their current wait. The token is checked once after the engine answers
// and before the first image is stored, never between stores. Storing, tagging and the spend
// log are the board runs' (node_graph::finish_board_generation).
//
// The account guard (begin_active_project_command_at, for the generation current when the
// command started) is held while the render is prepared and while its images are stored, never
// during the model call or the engine render; each progress event takes it for a moment and is
// dropped when it fails or the run's token has ended.
//
// Threads: render_board_node_cmd runs on the worker pool and declares itself long-running before
// it renders; cancel_board_render_cmd runs on the event loop and only ends the run's token. Call
// once at start-up, before the first command is dispatched.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "store/account_boundary.hpp"

namespace zorv::comfy {
struct RenderProgress;
}
namespace zorv::shell {
class AppHandle;
}

namespace zorv::app {

class Dispatcher;

inline constexpr std::string_view kRenderProgressEvent = "zorv://render-progress";
inline constexpr std::string_view kNodeHasNoPrompt = "The generation node has no prompt";
inline constexpr std::string_view kBadNodeId =
    "The node id must be ASCII letters, digits, \"-\", \".\" and \"_\".";
// Format: the reference entry, quoted with backslash escapes.
inline constexpr std::string_view kReferenceNotContained =
    "Board reference {} is not a contained project asset.";

void register_node_render_commands(Dispatcher& dispatcher);

// Emits the record as the render's "zorv://render-progress" event to every window; a failed
// emit is ignored. Checks nothing: guarded_node_progress is the render's way to emit.
void emit_node_progress(const shell::AppHandle& app, std::string_view workspace_id, std::string_view node_id,
                        std::string_view run_id, const comfy::RenderProgress& record, bool done);

// The project guard of one render's progress records (begin_active_project_command_at for the
// project and the render's generation), opened once a record. Every opening checks the account
// generation and the project's registry row; the active organisation is read from the settings
// again only when the settings or the registry file may have changed since it was last read
// (another file, size or time, or a change too recent to tell by them). Any thread.
class NodeProgressGuard {
 public:
  NodeProgressGuard(std::string workspace_id, std::uint64_t generation);
  ~NodeProgressGuard();
  NodeProgressGuard(const NodeProgressGuard&) = delete;
  NodeProgressGuard& operator=(const NodeProgressGuard&) = delete;

  const std::string& workspace_id() const { return workspace_id_; }
  // The guard, held by the caller for its emit; the command guard's refusal otherwise.
  std::expected<account_boundary::AccountWrite, AppError> open();

 private:
  struct Memo;
  std::optional<std::string> active_org();

  const std::string workspace_id_;
  const std::uint64_t generation_;
  std::mutex mutex_;
  std::unique_ptr<Memo> memo_;
};

// emit_node_progress when the run's token has not ended and the guard opens (held only for the
// emit); otherwise the record is dropped.
void guarded_node_progress(const shell::AppHandle& app, NodeProgressGuard& guard, std::string_view node_id,
                           std::string_view run_id, const CancelToken& run, const comfy::RenderProgress& record,
                           bool done);

}  // namespace zorv::app
