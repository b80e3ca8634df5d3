/*
 * Decides, before a round of tool calls runs, whether it may. gate_round resolves the calls to
 * their server and tool, counts the round's signature in the seen table, then feeds the routes to
 * the Explore stall count and the read streak. Counting comes first and the verdict after it, so a
 * refused round still counts. Nothing here clears the seen table, so a repeat counts even when
 * other rounds came in between.
 */
#include "subagents/loop_breakers.hpp"

#include <algorithm>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "agent/page_scope.hpp"
#include "first_party_mcp/tables.hpp"
#include "json/json.hpp"

namespace zorv::subagents {

namespace {

// The count includes the round being asked about: with 2 the second identical round is stopped,
// with 3 the third.
constexpr std::uint32_t kRoundLimit = 2;
constexpr std::uint32_t kReadOnlyRoundLimit = 3;
constexpr std::uint32_t kExploreStallRounds = 5;
constexpr std::uint32_t kReadStreakRounds = 3;

constexpr std::string_view kExploreServer = "zorv-media";

bool tool_in(std::string_view tool, std::initializer_list<std::string_view> names) {
  return std::ranges::find(names, tool) != names.end();
}

bool nonmutating_builtin(std::string_view server, std::string_view tool) {
  return first_party_mcp::is_builtin(server) && first_party_mcp::is_nonmutating_tool(server, tool);
}

bool is_explore_search_tool(std::string_view server, std::string_view tool) {
  return server == kExploreServer && tool_in(tool, {"explore_get", "explore_deal", "explore_search"});
}

bool in_explore_read_set(std::string_view server, std::string_view tool) {
  return is_explore_search_tool(server, tool) ||
         (server == kExploreServer && tool_in(tool, {"list_clients", "list_talents", "search_brain"}));
}

bool is_board_hand_off(std::string_view tool) {
  return tool == "inspo_send_to_board" || tool == "explore_send_to_board";
}

// Stays at the maximum, since wrapping to 0 would let a round that had reached its limit run
// again.
std::uint32_t saturating_increment(std::uint32_t n) {
  return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

// Each call's route, or null for a call that does not resolve.
std::vector<const AgentToolTarget*> resolve_all(const std::vector<llm::ToolCall>& calls,
                                                const AgentToolTargets& targets) {
  std::vector<const AgentToolTarget*> routes;
  routes.reserve(calls.size());
  for (const auto& call : calls) routes.push_back(resolve_agent_tool(targets, call.name));
  return routes;
}

std::uint32_t limit_of(const std::vector<const AgentToolTarget*>& routes) {
  // all_of is true for an empty list, so without this return a round with no calls would get the
  // limit of 3.
  if (routes.empty()) return kRoundLimit;
  const bool all_pass = std::ranges::all_of(routes, [](const AgentToolTarget* route) {
    return route != nullptr && (nonmutating_builtin(route->server, route->tool) ||
                                agent::is_render_tool(route->server, route->tool));
  });
  return all_pass ? kReadOnlyRoundLimit : kRoundLimit;
}

std::size_t combine(std::size_t seed, std::size_t value) {
  // The 64-bit golden-ratio mix: order matters, so (a, b) and (b, a) hash apart.
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

RoundSignature::RoundSignature(std::vector<Pair> pairs) : pairs_(std::move(pairs)) {
  const std::hash<std::string_view> hasher;
  // Starts from the pair count and mixes name before arguments. Equality also compares the pairs,
  // so a hash collision cannot merge two different rounds.
  std::size_t h = pairs_.size();
  for (const auto& [name, args] : pairs_) {
    h = combine(h, hasher(name));
    h = combine(h, hasher(args));
  }
  hash_ = h;
}

RoundSignature round_signature(const std::vector<llm::ToolCall>& calls) {
  std::vector<RoundSignature::Pair> pairs;
  pairs.reserve(calls.size());
  for (const auto& call : calls) {
    // nlohmann::json keeps object members sorted, so the compact text is the key-ordered form.
    pairs.emplace_back(call.name, json::dump_compact(call.arguments.value()));
  }
  return RoundSignature(std::move(pairs));
}

std::uint32_t identical_round_limit(const std::vector<llm::ToolCall>& calls,
                                    const AgentToolTargets& targets) {
  return limit_of(resolve_all(calls, targets));
}

bool repeated_tool_round(SeenRounds& seen, const std::vector<llm::ToolCall>& calls,
                         std::uint32_t limit) {
  // A round seen for the first time is inserted with count 0 and becomes 1 below; with limit 2 it
  // passes now and is stopped next time.
  std::uint32_t& count = seen[round_signature(calls)];
  count = saturating_increment(count);
  return count >= limit;
}

bool is_explore_read_round(const RoundPairs& pairs) {
  const bool searches = std::ranges::any_of(
      pairs, [](const auto& pair) { return is_explore_search_tool(pair.first, pair.second); });
  return searches && std::ranges::all_of(pairs, [](const auto& pair) {
           return in_explore_read_set(pair.first, pair.second);
         });
}

bool explore_stall(std::uint32_t& stall, const RoundPairs& pairs) {
  if (pairs.empty()) return false;
  // A round of explore_get alone, or with list_clients, is a read round but not a searching one,
  // so it leaves the count as it was.
  const bool searching =
      is_explore_read_round(pairs) && std::ranges::any_of(pairs, [](const auto& pair) {
        return pair.second == "explore_deal" || pair.second == "explore_search";
      });
  if (!searching) {
    // A round that mixes a search with a hand-off also lands here, because hand-offs are outside
    // the read set, and it resets the count.
    if (std::ranges::any_of(pairs, [](const auto& pair) { return is_board_hand_off(pair.second); })) {
      stall = 0;
    }
    return false;
  }
  // Searching rounds one to four pass and the fifth is stopped. The stop does not reset the count,
  // so later ones are stopped too until a hand-off comes.
  stall = saturating_increment(stall);
  return stall >= kExploreStallRounds;
}

RoundGate gate_round(LoopBreakerState& state, const std::vector<llm::ToolCall>& calls,
                     const AgentToolTargets& targets, std::string_view project_id) {
  const std::vector<const AgentToolTarget*> routes = resolve_all(calls, targets);
  // Counted for every round, whether it runs or not.
  const bool repeated = repeated_tool_round(state.seen, calls, limit_of(routes));

  bool stalled = false;
  if (std::ranges::none_of(routes, [](const AgentToolTarget* r) { return r == nullptr; })) {
    RoundPairs pairs;
    pairs.reserve(routes.size());
    for (const AgentToolTarget* route : routes) pairs.emplace_back(route->server, route->tool);
    stalled = explore_stall(state.explore_stall, pairs);
    const bool reads_only = std::ranges::all_of(
        pairs, [](const auto& pair) { return nonmutating_builtin(pair.first, pair.second); });
    // Explore read rounds are left to the stall test, so they end the streak just as a round with
    // a write does.
    state.read_streak = (is_explore_read_round(pairs) || !reads_only)
                            ? 0
                            : saturating_increment(state.read_streak);
  }

  if (repeated) return {RoundGate::Decision::stop_repeated, false};
  if (stalled) return {RoundGate::Decision::stop_reads, false};
  // The streak includes this round: two read rounds pass and the third asks the recovery, which
  // the short circuit keeps from being called earlier. A granted round does not reset the streak,
  // so the next read round asks again.
  if (state.read_streak < kReadStreakRounds ||
      state.recovery.allow(calls, targets, project_id)) {
    return {RoundGate::Decision::run, false};
  }
  return {RoundGate::Decision::stop_reads, true};
}

}  // namespace zorv::subagents
