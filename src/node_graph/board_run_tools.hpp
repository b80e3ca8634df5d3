#pragma once
// The board run tools of zorv-canvas: cancel_board_render (stops a live run of the active
// organisation's projects by its run id, whoever started it) and the file-name stem that the
// export tools make from a title. Handlers take the tool call's argument object and return the
// result object (keys sorted); failures are AppErrors. Any thread but the event loop.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zorv::node_graph {

// {"cancelled", "runId"}: true only when a live run of a project in the active organisation was
// registered under the trimmed runId (or run_id) and is now cancelled. Returns at once.
nlohmann::json h_cancel_board_render(const nlohmann::json& args);

// Every character other than an ASCII letter, digit or "-" becomes one "_" (a multi-byte
// character, or an invalid byte, as one); "node" for an empty title. Never fails.
std::string board_render_safe_name(std::string_view title);

}  // namespace zorv::node_graph
