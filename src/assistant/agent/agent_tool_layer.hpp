#pragma once
// The tool layer of the product: the agent turn reaches the tool side through it. Skills are
// attested by the signed lifecycle manifest, replies are checked against the turn's tool
// outcomes, lessons come from the lesson store and the tool ledger is kept on disk. Immutable;
// any thread.

#include <memory>

#include "orchestrator/tool_layer.hpp"

namespace zorv::agent {

std::shared_ptr<const orchestrator::ToolLayer> agent_tool_layer();

}  // namespace zorv::agent
