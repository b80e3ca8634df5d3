/*
 * Connects the orchestrator's tool-layer interface to the agent's own functions for skill signing,
 * reply checks, lessons and the tool ledger. The layer object has no data of its own and passes
 * each call on with its arguments nearly unchanged. Per-turn state lives in a separate ledger
 * object, which the layer creates on request and the turn then uses to replay or record tool
 * calls.
 */
#include "agent/agent_tool_layer.hpp"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/claims_verify.hpp"
#include "agent/self_improve.hpp"
#include "agent/skill_sign.hpp"
#include "agent/tool_ledger.hpp"

namespace zorv::agent {
namespace {

// The turn's view of its on-disk ledger.
class DiskTurnLedger final : public orchestrator::TurnToolLedger {
 public:
  explicit DiskTurnLedger(tool_ledger::ToolLedger ledger) : ledger_(std::move(ledger)) {}

  // Converts the stored entry to the interface's type, moving the content out of the local copy.
  // nullopt means the ledger gave nothing for this combination.
  std::optional<Entry> replay(std::uint32_t attempt, std::uint32_t call_index,
                              std::string_view tool, std::string_view args_hash) const override {
    auto entry = ledger_.replay(attempt, call_index, tool, args_hash);
    if (!entry) return std::nullopt;
    return Entry{std::move(entry->content), entry->is_error};
  }
  // Takes the same four identifying values as replay, so both sides must compute the argument hash
  // in the same way for a later lookup to match.
  void record(std::uint32_t attempt, std::uint32_t call_index, std::string_view tool,
              std::string_view args_hash, std::string_view content, bool is_error) override {
    ledger_.record(attempt, call_index, tool, args_hash, content, is_error);
  }

 private:
  tool_ledger::ToolLedger ledger_;  // locks internally
};

class AgentToolLayer final : public orchestrator::ToolLayer {
 public:
  orchestrator::PartitionedSkills partition_installed(
      std::span<const types::InstalledSkill> skills) const override {
    return skill_sign::partition_installed(skills);
  }
  Verdict check_reply_for_request(std::string_view reply, std::span<const ToolOutcome> outcomes,
                                  std::string_view request) const override {
    // The namespace qualifier matters here and in the two similar methods below: an unqualified
    // name would find the member itself and recurse without end.
    return agent::check_reply_for_request(reply, outcomes, request);
  }
  std::vector<nlohmann::json> correction_messages(std::string_view reply,
                                                  std::span<const ToolOutcome> outcomes,
                                                  std::span<const Claim> claims) const override {
    return agent::correction_messages(reply, outcomes, claims);
  }
  std::string settle_for_request(std::string_view draft, const std::optional<std::string>& revised,
                                 std::span<const ToolOutcome> outcomes,
                                 std::string_view request) const override {
    return agent::settle_for_request(draft, revised, outcomes, request);
  }
  std::string lessons_prompt_block(const std::optional<std::string>& scope_id) const override {
    return self_improve::prompt_block(scope_id);
  }
  void learn_from_user_message(const std::optional<std::string>& scope_id, std::string_view message,
                               std::uint64_t generation) const override {
    // The callee takes a plain string, so a missing scope is passed as an empty one.
    self_improve::maybe_from_user_message(scope_id.value_or(std::string()), message, generation);
  }
  std::shared_ptr<orchestrator::TurnToolLedger> tool_ledger_for_turn(
      const std::optional<std::string>& scope_id, std::string_view turn_key) const override {
    // Each call makes a new ledger object, so a turn should keep the one it got. The turn key is
    // copied and need not outlive the call.
    return std::make_shared<DiskTurnLedger>(
        tool_ledger::ToolLedger::for_turn(scope_id, std::string(turn_key)));
  }
};

}  // namespace

// One shared instance, created on first use; this is enough for all turns because the class has no
// members.
std::shared_ptr<const orchestrator::ToolLayer> agent_tool_layer() {
  static const std::shared_ptr<const orchestrator::ToolLayer> layer =
      std::make_shared<const AgentToolLayer>();
  return layer;
}

}  // namespace zorv::agent
