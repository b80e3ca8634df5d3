#pragma once
// The process-wide registry of fires: every fire of a scheduled job is registered under its fire
// id when it starts and stays there after it has ended (its output then marked finished), until a
// later registration evicts it to make room. In memory only; empty at process start.
//
// Threads: any. The registry has one lock; the registration's eviction and job_in_flight take an
// output's lock while holding it (registry, then output). Callers that hold store_lock may call
// in (store_lock, then registry); nothing here takes store_lock.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "cron/cron_store.hpp"

namespace zorv::agent {
class FireOutput;
}

namespace zorv::cron {

// One fire, shared by the registry, the fire's task and any reader.
struct FireHandle {
  std::string job_id;
  std::string scope_id;   // the job's at fire time
  std::string thread_id;  // the job's at fire time
  std::shared_ptr<agent::FireOutput> output;  // never null; its finished mark ends the fire
  std::shared_ptr<std::atomic<bool>> stop;    // the turn's llm::StopFlag
};

// The registry holds at most this many entries while finished fires can be evicted.
inline constexpr std::size_t kFireRegistrySoftCap = 32;

// Registers `handle` under `fire_id` (replacing an entry of that id). While the registry holds
// kFireRegistrySoftCap or more entries, one finished entry is evicted; when none is finished,
// the registry grows instead. A null handle is not registered.
void register_fire(std::string fire_id, std::shared_ptr<FireHandle> handle);

// True when a registered fire of this job (ids compared byte for byte) has not finished.
bool job_in_flight(std::string_view job_id);

// The handle registered under `fire_id`, running or finished; null when the registry does not
// hold it.
std::shared_ptr<FireHandle> fire_handle(std::string_view fire_id);

// The registry as the job list asks it.
FireLookup registry_lookup();

// For tests: the number of entries, and an empty registry.
std::size_t registered_fire_count();
void reset_fire_registry_for_testing();

}  // namespace zorv::cron
