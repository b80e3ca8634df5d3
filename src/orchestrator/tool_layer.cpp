#include "orchestrator/tool_layer.hpp"

#include <string_view>

namespace zorv::orchestrator {

namespace {

constexpr std::string_view kCustomSkillPrefix = "custom.";

class CustomOnlyToolLayer final : public ToolLayer {
 public:
  PartitionedSkills partition_installed(
      std::span<const types::InstalledSkill> skills) const override {
    PartitionedSkills out;
    for (const types::InstalledSkill& skill : skills) {
      const bool custom = std::string_view(skill.id).starts_with(kCustomSkillPrefix);
      (custom ? out.shaping : out.withheld).push_back(skill);
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<const ToolLayer> default_tool_layer() {
  static const std::shared_ptr<const ToolLayer> layer = std::make_shared<CustomOnlyToolLayer>();
  return layer;
}

}  // namespace zorv::orchestrator
