#pragma once
// The board run tools of zorv-canvas: run_board_node (renders a workflow node and everything
// feeding it, like the canvas Run button), cancel_board_render (stops a live run of the active
// organisation's projects by its run id, whoever started it) and the file-name stem that the
// export tools make from a title. Handlers take the tool call's argument object and return the
// result object (keys sorted); failures are AppErrors. Any thread but the event loop.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "board_render/markup.hpp"
#include "core/cancel.hpp"

namespace zorv::node_graph {

// Plans and prepares under an account write for `generation` (the write ends before the walk),
// then walks the run under the id "agent-" + a new UUID on the calling thread until it ends.
// The settings are read strictly: an unreadable settings file is its error, not the defaults.
// Answers {"file", "images", "note", "runId", "targetId", "transforms"}; a cancelled run fails
// with Stream "cancelled" (recorded once by the walk). `cancel` is the tool call's token: its end
// cancels the run as a cancel by run id does.
nlohmann::json h_run_board_node(const nlohmann::json& args, std::uint64_t generation,
                                const CancelToken& cancel = CancelToken::never());

// run_board_node's prompt-improvement choice: the first present of "prompt_improve" and
// "promptImprove" decides, with its boolean, or no choice (the settings decide) for any other
// value; neither present is no choice.
std::optional<bool> board_run_improvement_choice(const nlohmann::json& args);

// Test support: where run_board_node takes its run ids (empty: "agent-" + a new UUID), so a
// test can cancel a run it cannot see.
void set_board_run_ids_for_testing(std::function<std::string()> next);

// {"cancelled", "runId"}: true only when a live run of a project in the active organisation was
// registered under the trimmed runId (or run_id) and is now cancelled. Returns at once.
nlohmann::json h_cancel_board_render(const nlohmann::json& args);

// The file-name stem of a title, kept in the board renderer's markup module.
using board_render::board_render_safe_name;

}  // namespace zorv::node_graph
