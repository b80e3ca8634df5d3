#pragma once
// zorv::subagents loop breakers: the tests that stop a worker's round of tool calls before it
// runs: the same round again, Explore searches that never pin anything to the board, and reads
// without writes. gate_round applies all of them in the one order the tool round follows; the
// tool round only acts on its answer. State lives in the worker run (one LoopBreakerState per
// run, used from the run's own task only). Pure apart from that state.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "llm/sse.hpp"
#include "subagents/scoped_exec.hpp"
#include "subagents/tool_set.hpp"

namespace zorv::subagents {

// The answer to every call of a round stopped because it repeated (110 characters).
inline constexpr std::string_view kRepeatedRoundMessage =
    "Stopped by Zorv's loop breaker: this tool request repeated without new progress, so it was "
    "not executed again.";
// The answer to every call of a round stopped for searching or reading without result
// (79 characters).
inline constexpr std::string_view kNoProgressMessage =
    "Stopped by Zorv's loop breaker: searches/reads continued without new artifacts.";

// One round's calls as (name as the model sent it, compact argument text with sorted keys), in
// call order. The hash is taken once when the signature is built, so a table lookup reads long
// argument texts only when the hashes already agree.
class RoundSignature {
 public:
  using Pair = std::pair<std::string, std::string>;

  explicit RoundSignature(std::vector<Pair> pairs);

  const std::vector<Pair>& pairs() const { return pairs_; }
  std::size_t hash() const { return hash_; }
  friend bool operator==(const RoundSignature& a, const RoundSignature& b) {
    return a.hash_ == b.hash_ && a.pairs_ == b.pairs_;
  }

 private:
  std::vector<Pair> pairs_;
  std::size_t hash_ = 0;
};

struct RoundSignatureHash {
  std::size_t operator()(const RoundSignature& s) const { return s.hash(); }
};

// Seen rounds and how often each came: one entry per distinct round the run was asked about.
using SeenRounds = std::unordered_map<RoundSignature, std::uint32_t, RoundSignatureHash>;

RoundSignature round_signature(const std::vector<llm::ToolCall>& calls);

// 3 when every call resolves and is a non-mutating built-in tool or a render or generation
// tool; 2 otherwise (also for no calls and for an unresolved call).
std::uint32_t identical_round_limit(const std::vector<llm::ToolCall>& calls,
                                    const AgentToolTargets& targets);
// Counts the round and answers whether its count has reached `limit`.
bool repeated_tool_round(SeenRounds& seen, const std::vector<llm::ToolCall>& calls,
                         std::uint32_t limit);

// (server, tool) of every call's route, in call order.
using RoundPairs = std::vector<std::pair<std::string_view, std::string_view>>;

// At least one Explore search tool and nothing beyond the Explore read set.
bool is_explore_read_round(const RoundPairs& pairs);
// Counts an Explore read round that deals or searches (saturating) and answers whether five
// have come without a hand-off; a board hand-off resets the count; other rounds leave it.
bool explore_stall(std::uint32_t& stall, const RoundPairs& pairs);

struct LoopBreakerState {
  SeenRounds seen;
  std::uint32_t explore_stall = 0;
  std::uint32_t read_streak = 0;  // saturating
  ProjectReadRecovery recovery;
};

struct RoundGate {
  enum class Decision : std::uint8_t {
    run,
    stop_repeated,  // answer every call with kRepeatedRoundMessage
    stop_reads,     // answer every call with kNoProgressMessage
  };
  Decision decision = Decision::run;
  // Stopped by the read streak alone (it neither repeated nor stalled): the one stop after
  // which a worker may be nudged instead of ended.
  bool read_streak_only = false;
  bool operator==(const RoundGate&) const = default;
};

// Counts the round in every test and decides whether it runs. A round with a call that does
// not resolve changes neither the stall count nor the read streak. The project read recovery
// is asked (and may be spent) only when the read streak alone would stop the round.
RoundGate gate_round(LoopBreakerState& state, const std::vector<llm::ToolCall>& calls,
                     const AgentToolTargets& targets, std::string_view project_id);

}  // namespace zorv::subagents
