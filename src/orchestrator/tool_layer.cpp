/*
 * Supplies the default tool layer, which sorts installed skills by id prefix into those that shape
 * the prompt and those withheld. Screening and the process-request check are handed on to free
 * functions.
 */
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
      // The prefix includes the dot, so an id such as "customer" is withheld. Each list keeps the
      // input order.
      const bool custom = std::string_view(skill.id).starts_with(kCustomSkillPrefix);
      (custom ? out.shaping : out.withheld).push_back(skill);
    }
    return out;
  }
};

}  // namespace

screener::ScreenOutcome ToolLayer::screen(std::string_view text) const {
  return screener::apply(text);
}

bool ToolLayer::process_request_permitted(const ToolRequestContext& request,
                                          std::string_view message,
                                          std::string_view tool_name) const {
  // The namespace qualifier is needed: the bare name would find this member and call itself.
  return orchestrator::process_request_permitted(request, message, tool_name);
}

std::shared_ptr<const ToolLayer> default_tool_layer() {
  // Made on the first call and shared by later ones.
  static const std::shared_ptr<const ToolLayer> layer = std::make_shared<CustomOnlyToolLayer>();
  return layer;
}

}  // namespace zorv::orchestrator
