#pragma once
// The project-level side of the workflow graph on zorv-canvas: save_workflow_template (chosen
// workflow nodes and the edges between them as a new template or a new version of one) and
// list_workflow_runs (the run history, newest first). Thin layers over the template and run
// stores; each handler takes the tool call's argument object and returns the result object (keys
// sorted). Failures are AppErrors; nothing is written before the template store is called. Any
// thread but the event loop; the caller holds the account write around the save.

#include <cstddef>

#include <nlohmann/json_fwd.hpp>

namespace zorv::node_graph {

// Byte caps on the template's texts, checked after trimming and before the store is called.
inline constexpr std::size_t kTemplateNameCapBytes = 240;
inline constexpr std::size_t kTemplateTextCapBytes = 1024;

nlohmann::json h_save_workflow_template(const nlohmann::json& args);
nlohmann::json h_list_workflow_runs(const nlohmann::json& args);

}  // namespace zorv::node_graph
