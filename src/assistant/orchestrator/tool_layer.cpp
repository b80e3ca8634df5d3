/*
 * Supplies the default behaviour of the tool layer and a ledger that keeps tool results in memory.
 * Screening and the process permit are passed on to free functions, while the claim, correction
 * and lesson defaults return neutral values without reading the outcomes. The concrete layer adds
 * only the skill partition. The ledger is the one mutable state: a call is recorded under its
 * index, and a later attempt may replay it.
 */
#include "orchestrator/tool_layer.hpp"

#include <map>
#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zorv::orchestrator {

namespace {

constexpr std::string_view kCustomSkillPrefix = "custom.";

class CustomOnlyToolLayer final : public ToolLayer {
 public:
  PartitionedSkills partition_installed(
      std::span<const types::InstalledSkill> skills) const override {
    PartitionedSkills out;
    for (const types::InstalledSkill& skill : skills) {
      // The match is case-sensitive and anchored at the start: "custom.notes" shapes the prompt,
      // while "Custom.notes" and "my.custom.notes" are withheld.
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
  // The namespace qualifier is needed: without it the name would find this member function first
  // and the call would recurse without end.
  return orchestrator::process_request_permitted(request, message, tool_name);
}

Verdict ToolLayer::check_reply_for_request(std::string_view,
                                                  std::span<const ToolOutcome>,
                                                  std::string_view) const {
  return Verdict{};
}

std::vector<nlohmann::json> ToolLayer::correction_messages(std::string_view reply,
                                                           std::span<const ToolOutcome>,
                                                           std::span<const Claim>) const {
  std::vector<nlohmann::json> out;
  out.push_back(nlohmann::json{{"role", "user"}, {"content", std::string(reply)}});
  return out;
}

std::string ToolLayer::settle_for_request(std::string_view draft,
                                          const std::optional<std::string>&,
                                          std::span<const ToolOutcome>,
                                          std::string_view) const {
  return std::string(draft);
}

std::string ToolLayer::lessons_prompt_block(const std::optional<std::string>&) const { return {}; }

void ToolLayer::learn_from_user_message(const std::optional<std::string>&, std::string_view,
                                        std::uint64_t) const {}

namespace {

class MemoryToolLedger final : public TurnToolLedger {
 public:
  std::optional<Entry> replay(std::uint32_t attempt, std::uint32_t call_index,
                              std::string_view tool, std::string_view args_hash) const override {
    // Attempt 0 has no earlier attempt to replay from, so it returns without taking the lock.
    if (attempt == 0) return std::nullopt;
    std::lock_guard lock(mutex_);
    const auto it = rows_.find(call_index);
    if (it == rows_.end()) return std::nullopt;
    const Row& row = it->second;
    // The row must come from a strictly earlier attempt, so an attempt never replays its own
    // result. If attempt 0 recorded index 2, attempt 1 gets that entry only with the same tool and
    // argument hash; a different call at index 2 has to run.
    if (row.attempt >= attempt || row.tool != tool || row.args_hash != args_hash)
      return std::nullopt;
    return row.entry;
  }
  void record(std::uint32_t attempt, std::uint32_t call_index, std::string_view tool,
              std::string_view args_hash, std::string_view content, bool is_error) override {
    std::lock_guard lock(mutex_);
    // One row is kept per index. Once attempt 1 records index 2, the row of attempt 0 is gone, and
    // only attempt 2 or later can replay the new one.
    rows_[call_index] = Row{attempt, std::string(tool), std::string(args_hash),
                            Entry{std::string(content), is_error}};
  }

 private:
  struct Row {
    std::uint32_t attempt = 0;
    std::string tool;
    std::string args_hash;
    Entry entry;
  };
  mutable std::mutex mutex_;
  std::map<std::uint32_t, Row> rows_;
};

}  // namespace

std::shared_ptr<TurnToolLedger> in_memory_tool_ledger() {
  return std::make_shared<MemoryToolLedger>();
}

std::shared_ptr<TurnToolLedger> ToolLayer::tool_ledger_for_turn(const std::optional<std::string>&,
                                                                std::string_view) const {
  // Each call makes a fresh, empty ledger, so the turn must hold on to the one it got for replays
  // to work.
  return in_memory_tool_ledger();
}

std::shared_ptr<const ToolLayer> default_tool_layer() {
  static const std::shared_ptr<const ToolLayer> layer = std::make_shared<CustomOnlyToolLayer>();
  return layer;
}

}  // namespace zorv::orchestrator
