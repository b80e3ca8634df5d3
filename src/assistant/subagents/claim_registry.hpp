#pragma once
// zorv::subagents claim registry: one design session's record of which agent owns which board
// item and which rectangle each agent owns. Pure bookkeeping in memory; never reads the board,
// never fails. Shared by the session's driver and workers through std::shared_ptr.
//
// Threads: any thread. The item map and the region map each have their own mutex; an operation
// holds at most one of them, only for the map operation, so there is no lock order between them.
// A throw elsewhere while another holder had a lock leaves the maps usable (std::mutex does not
// poison). Ids compare as exact byte strings.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "subagents/geometry.hpp"

namespace zorv::subagents {

class ClaimRegistry {
 public:
  static std::shared_ptr<ClaimRegistry> make() { return std::make_shared<ClaimRegistry>(); }

  // Records the agent as the item's owner unless another agent owns it.
  void add(std::string_view agent, std::string_view item);
  // All or nothing: the items owned by other agents (input order, duplicates kept) and nothing
  // changed, or every item recorded as the agent's and an empty list.
  std::vector<std::string> try_claim(std::string_view agent, const std::vector<std::string>& items);
  // Drops the agent's region, then every item it owns.
  void release(std::string_view agent);
  // The listed items the agent does not own (unclaimed ones included), in input order.
  std::vector<std::string> check(std::string_view agent, const std::vector<std::string>& items) const;
  // The agent's items, unique, in ascending byte order.
  std::vector<std::string> claimed_by(std::string_view agent) const;
  // Every agent's items as claimed_by gives them, from one pass over the claims (a team's worth
  // of claimed_by calls scans every claim once per agent).
  std::unordered_map<std::string, std::vector<std::string>> claims_by_agent() const;
  void set_region(std::string_view agent, Region region);
  std::optional<Region> region_of(std::string_view agent) const;
  // The agent with the largest region (a later entry of equal or incomparable area wins, so
  // ties have no defined winner); none when no agent has a region.
  std::optional<std::pair<std::string, Region>> preferred_board_home() const;

 private:
  mutable std::mutex claims_mutex_;
  std::unordered_map<std::string, std::string> claims_;  // item id -> agent id
  mutable std::mutex regions_mutex_;
  std::unordered_map<std::string, Region> regions_;  // agent id -> region
};

}  // namespace zorv::subagents
