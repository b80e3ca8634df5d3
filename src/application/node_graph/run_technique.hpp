#pragma once
// zorv::node_graph run_technique (zorv-media): a registry technique copied onto a project's board
// as workflow nodes and wires, its inputs filled by name, a run planned toward every output node,
// the board saved once, and the run walked here and waited for. Every refusal comes before the
// save, so a refused call leaves the board, the project and the run history as they were.
// Blocking for the whole walk; any thread but the event loop.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/cancel.hpp"
#include "core/text_caps.hpp"
#include "node_graph/board_run_plan.hpp"
#include "node_graph/technique_graph.hpp"

namespace zorv::first_party_mcp {
struct HandlerInput;
struct RunNode;
}  // namespace zorv::first_party_mcp

namespace zorv::node_graph {

struct BoardRunOutcome;

// Input values are bounded like the node tools' texts: one call cannot swell the board document.
inline constexpr std::size_t kTechniqueInputCap = text_caps::kWrittenTextBytes;

// The plans toward each target in order, merged: a node keeps the place of its first occurrence.
// The first planning error is thrown.
std::vector<BoardRunStep> plan_outputs(const types::Board& board, const std::vector<std::string>& targets);

// Fills the instantiated inputs from the `inputs` object (keys in byte order; anything but an
// object binds nothing): text inputs take the value as their text, image inputs the asset of the
// project whose file name is the value's last path segment. Answers the applied names in order.
// Throws Client 400 for an unknown input, a value that is neither string nor number, a value over
// kTechniqueInputCap bytes and an image that names no asset; list_project_assets' errors pass.
std::vector<std::string> bind_technique_inputs(const nlohmann::json& inputs, InstantiatedGraph& graph,
                                               std::string_view technique_title, std::string_view project_id);

// One entry per planned node in plan order: kind and label (null when absent), nodeId, and the
// status of the node's last walk entry ("error", "done" as "ok"; anything else or none "skipped").
nlohmann::json node_outcome_json(const std::vector<first_party_mcp::RunNode>& planned, const BoardRunOutcome& outcome);

// The handler: the argument object and the account generation the call runs under; the result
// object (keys sorted) or a thrown AppError. A failed or cancelled walk is Client 500 naming the
// id the walk recorded the run under in the run history (a cancelled one as "cancelled").
nlohmann::json h_run_technique(const nlohmann::json& args, std::uint64_t expected_generation);
// The same under a given run id ("agent-" + a fresh UUID above), for a caller that must know it
// before the walk starts. `cancel` (the tool call's token) ends the walk as a cancel by run id.
nlohmann::json h_run_technique(const nlohmann::json& args, std::uint64_t expected_generation,
                               const std::string& run_id, const CancelToken& cancel = CancelToken::never());

// The NodeGraphStores table entry: the call's arguments, generation and token.
nlohmann::json run_technique_tool(const first_party_mcp::HandlerInput& in);

}  // namespace zorv::node_graph
