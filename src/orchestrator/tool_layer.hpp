#pragma once
// zorv::orchestrator tool layer: the one interface through which an agent turn reaches the tool
// side (tool dispatch, tool surface, turn guards): the skill attestation, the prompt-injection
// screening of tool results and the local-process permit; tests install fakes. Implementations are immutable after construction and callable from any
// thread.

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "orchestrator/screener.hpp"
#include "orchestrator/tool_rules.hpp"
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

  // The prompt-injection screening of a tool result's text (screener::apply unless replaced).
  virtual screener::ScreenOutcome screen(std::string_view text) const;
  // Whether the turn's request permits a local-process tool (process_request_permitted with the
  // local shell's message test unless replaced).
  virtual bool process_request_permitted(const ToolRequestContext& request,
                                         std::string_view message,
                                         std::string_view tool_name) const;
};

// The layer of this build: only the user's own skills (ids beginning "custom.", at least 7
// bytes) shape the prompt; every other skill is withheld, as the signed skill manifest that
// would vouch for it is not part of this build yet.
std::shared_ptr<const ToolLayer> default_tool_layer();

}  // namespace zorv::orchestrator
