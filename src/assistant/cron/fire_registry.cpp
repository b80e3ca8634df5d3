/*
 * Keeps a map from fire id to shared handle behind one mutex and answers whether a job still has
 * an unfinished fire. Handles are shared, so an evicted fire lives on for whoever still holds it.
 * registry_lookup wraps these functions for job_views; each question locks anew, so the rows are
 * not one snapshot of the registry.
 */
#include "cron/fire_registry.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "agent/scheduled_turn.hpp"

namespace zorv::cron {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<FireHandle>, std::less<>> fires;
};

Registry& registry() {
  static Registry r;
  return r;
}

// A handle without an output has nothing left to run: it counts as finished.
bool finished(const FireHandle& h) { return !h.output || h.output->finished(); }

}  // namespace

void register_fire(std::string fire_id, std::shared_ptr<FireHandle> handle) {
  if (!handle) return;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // Eviction follows fire id order, not age, and repeats because the map may have outgrown the
  // cap: with 34 entries, 3 of them finished, all three go and 31 remain before the insert.
  while (r.fires.size() >= kFireRegistrySoftCap) {
    auto it = r.fires.begin();
    while (it != r.fires.end() && !finished(*it->second)) ++it;
    if (it == r.fires.end()) break;
    r.fires.erase(it);
  }
  r.fires.insert_or_assign(std::move(fire_id), std::move(handle));
}

bool job_in_flight(std::string_view job_id) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  for (const auto& [id, handle] : r.fires) {
    if (handle->job_id == job_id && !finished(*handle)) return true;
  }
  return false;
}

std::shared_ptr<FireHandle> fire_handle(std::string_view fire_id) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.fires.find(fire_id);
  return it == r.fires.end() ? nullptr : it->second;
}

FireLookup registry_lookup() {
  return FireLookup{
      .job_in_flight = [](std::string_view job_id) { return job_in_flight(job_id); },
      .fire_job_id = [](std::string_view fire_id) -> std::optional<std::string> {
        auto handle = fire_handle(fire_id);
        if (!handle) return std::nullopt;
        return handle->job_id;
      }};
}

std::size_t registered_fire_count() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.fires.size();
}

void reset_fire_registry_for_testing() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.fires.clear();
}

}  // namespace zorv::cron
