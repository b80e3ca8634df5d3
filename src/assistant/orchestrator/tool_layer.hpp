#pragma once
// zorv::orchestrator tool layer: the one interface through which an agent turn reaches the tool
// side (tool dispatch, tool surface, turn guards): the skill attestation, the prompt-injection
// screening of tool results and the local-process permit, and for the turn the claim check, the
// learned lessons and the tool ledger; tests install fakes. Implementations are immutable after
// construction and callable from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orchestrator/claims.hpp"
#include "orchestrator/screener.hpp"
#include "orchestrator/tool_rules.hpp"
#include "types/tool_config.hpp"

namespace zorv::orchestrator {

// Installed skills split by attestation, each list in the input order.
struct PartitionedSkills {
  std::vector<types::InstalledSkill> shaping;   // may add text to the system prompt
  std::vector<types::InstalledSkill> withheld;  // stay installed, left out of the prompt
};

class TurnToolLedger;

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

  // ---- the agent turn's claim check, lessons and tool ledger. The defaults need nothing of
  // the tool side: no claim is unsupported, no lesson is kept, the ledger lives in memory.

  // The reply's claims that no successful outcome of the turn supports (default: none).
  virtual Verdict check_reply_for_request(std::string_view reply,
                                                 std::span<const ToolOutcome> outcomes,
                                                 std::string_view request) const;
  // The messages of the accuracy pass (default: the draft as the one user message).
  virtual std::vector<nlohmann::json> correction_messages(
      std::string_view reply, std::span<const ToolOutcome> outcomes,
      std::span<const Claim> claims) const;
  // The reply text to keep (default: the draft).
  virtual std::string settle_for_request(std::string_view draft,
                                         const std::optional<std::string>& revised,
                                         std::span<const ToolOutcome> outcomes,
                                         std::string_view request) const;
  // The learned-lessons block of the system prompt for the scope (default: "").
  virtual std::string lessons_prompt_block(const std::optional<std::string>& scope_id) const;
  // Lets the lesson store learn from a user's message of a turn of account generation
  // `generation` (default: learns nothing).
  virtual void learn_from_user_message(const std::optional<std::string>& scope_id,
                                       std::string_view message, std::uint64_t generation) const;
  // The tool ledger of one turn, kept by the turn until it returns (default: in memory).
  virtual std::shared_ptr<TurnToolLedger> tool_ledger_for_turn(
      const std::optional<std::string>& scope_id, std::string_view turn_key) const;
  // ---- end of the agent turn's members
};

// The tool ledger of one turn: a call's result per call index, so that a later model of the
// turn's fallback chain answers a repeated call from it instead of running the tool again.
// Used from the turn's task and its tool tasks: implementations lock.
class TurnToolLedger {
 public:
  struct Entry {
    std::string content;
    bool is_error = false;
  };
  virtual ~TurnToolLedger() = default;
  // Nothing for attempt 0; else the entry of `call_index` when an earlier attempt wrote it for
  // the same tool name and argument hash.
  virtual std::optional<Entry> replay(std::uint32_t attempt, std::uint32_t call_index,
                                      std::string_view tool, std::string_view args_hash) const = 0;
  // Keeps the call's result under its index (a later record replaces it). Never fails.
  virtual void record(std::uint32_t attempt, std::uint32_t call_index, std::string_view tool,
                      std::string_view args_hash, std::string_view content, bool is_error) = 0;
};

// A ledger that keeps its entries in memory for the life of the turn.
std::shared_ptr<TurnToolLedger> in_memory_tool_ledger();

// The layer a driver has until start-up installs the agent's (agent::agent_tool_layer, which
// admits the skills the signed manifest vouches for): only the user's own skills (ids beginning
// "custom.", at least 7 bytes) shape the prompt; every other skill is withheld.
std::shared_ptr<const ToolLayer> default_tool_layer();

}  // namespace zorv::orchestrator
