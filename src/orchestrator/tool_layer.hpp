#pragma once
// zorv::orchestrator tool layer: the one interface through which an agent turn reaches the tool
// side (tool dispatch, tool surface, turn guards). Its first member is the skill attestation;
// tests install fakes. Implementations are immutable after construction and callable from any
// thread.

#include <memory>
#include <span>
#include <vector>

#include "types/tool_config.hpp"

namespace zorv::orchestrator {

// Installed skills split by attestation, each list in the input order.
struct PartitionedSkills {
  std::vector<types::InstalledSkill> shaping;   // may add text to the system prompt
  std::vector<types::InstalledSkill> withheld;  // stay installed, left out of the prompt
};

class ToolLayer {
 public:
  virtual ~ToolLayer() = default;
  // Which installed skills may shape the system prompt. Does not look at `enabled`.
  virtual PartitionedSkills partition_installed(
      std::span<const types::InstalledSkill> skills) const = 0;
};

// The layer of this build: only the user's own skills (ids beginning "custom.", at least 7
// bytes) shape the prompt; every other skill is withheld, as the signed skill manifest that
// would vouch for it is not part of this build yet.
std::shared_ptr<const ToolLayer> default_tool_layer();

}  // namespace zorv::orchestrator
