#include "subagents/claim_registry.hpp"

#include <algorithm>

namespace zorv::subagents {

void ClaimRegistry::add(std::string_view agent, std::string_view item) {
  // The copies are made before the lock: workers add while others check, and the hold is what
  // they wait for.
  std::string key(item);
  std::string owner(agent);
  const std::lock_guard lock(claims_mutex_);
  // try_emplace leaves an existing owner alone, which is the rule for another agent's item and
  // a no-op for the agent's own.
  claims_.try_emplace(std::move(key), std::move(owner));
}

std::vector<std::string> ClaimRegistry::try_claim(std::string_view agent,
                                                  const std::vector<std::string>& items) {
  std::vector<std::string> conflicts;
  const std::lock_guard lock(claims_mutex_);
  for (const std::string& item : items) {
    const auto it = claims_.find(item);
    if (it != claims_.end() && it->second != agent) conflicts.push_back(item);
  }
  if (!conflicts.empty()) return conflicts;
  for (const std::string& item : items) claims_.insert_or_assign(item, std::string(agent));
  return conflicts;
}

void ClaimRegistry::release(std::string_view agent) {
  {
    const std::lock_guard lock(regions_mutex_);
    if (const auto it = regions_.find(std::string(agent)); it != regions_.end()) regions_.erase(it);
  }
  const std::lock_guard lock(claims_mutex_);
  std::erase_if(claims_, [&](const auto& entry) { return entry.second == agent; });
}

std::vector<std::string> ClaimRegistry::check(std::string_view agent,
                                              const std::vector<std::string>& items) const {
  std::vector<std::string> missing;
  const std::lock_guard lock(claims_mutex_);
  for (const std::string& item : items) {
    const auto it = claims_.find(item);
    if (it == claims_.end() || it->second != agent) missing.push_back(item);
  }
  return missing;
}

std::vector<std::string> ClaimRegistry::claimed_by(std::string_view agent) const {
  std::vector<std::string> out;
  {
    const std::lock_guard lock(claims_mutex_);
    for (const auto& [item, owner] : claims_) {
      if (owner == agent) out.push_back(item);
    }
  }
  // Map keys are unique already; std::string's ordering is by unsigned bytes.
  std::sort(out.begin(), out.end());
  return out;
}

std::unordered_map<std::string, std::vector<std::string>> ClaimRegistry::claims_by_agent() const {
  std::unordered_map<std::string, std::vector<std::string>> out;
  {
    const std::lock_guard lock(claims_mutex_);
    for (const auto& [item, owner] : claims_) out[owner].push_back(item);
  }
  for (auto& [agent, items] : out) std::sort(items.begin(), items.end());
  return out;
}

void ClaimRegistry::set_region(std::string_view agent, Region region) {
  const std::lock_guard lock(regions_mutex_);
  regions_.insert_or_assign(std::string(agent), region);
}

std::optional<Region> ClaimRegistry::region_of(std::string_view agent) const {
  const std::lock_guard lock(regions_mutex_);
  const auto it = regions_.find(std::string(agent));
  if (it == regions_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::pair<std::string, Region>> ClaimRegistry::preferred_board_home() const {
  const std::lock_guard lock(regions_mutex_);
  auto best = regions_.end();
  for (auto it = regions_.begin(); it != regions_.end(); ++it) {
    if (best == regions_.end()) {
      best = it;
      continue;
    }
    const float area = it->second.w * it->second.h;
    const float best_area = best->second.w * best->second.h;
    // `!(area < best_area)`: greater or equal, and a NaN on either side also replaces the best.
    if (!(area < best_area)) best = it;
  }
  if (best == regions_.end()) return std::nullopt;
  return std::pair{best->first, best->second};
}

}  // namespace zorv::subagents
