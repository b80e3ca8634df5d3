#pragma once
// zorv::brain_sync re-embedding: a memory item that reached the feed by sync or a restore, which
// bypassed the learning path, embedded and stored in the entity's vector index in the background.
// Re-embeds wait in one serial queue and run one at a time on the runner the application
// installs (its blocking pool), each request bounded in all, so a slow or hung embedding service
// holds one pool thread and never starves other work; past kReembedQueueCap waiting ones, new
// ones are dropped.
//
// Failure: nothing is reported to the caller. A refused account write ends a re-embed without a
// word; a failed embedding or save logs "brain_sync re-embed <item> skipped: <error>" at debug
// level. The item itself is never touched.
// Threads: spawn_reembed from any thread, never blocking; the work runs on the runner's threads.
// Locks: none of the brain's; an account write only while the provider key is read.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "core/cancel.hpp"
#include "types/memory_item.hpp"

namespace zorv::brain_sync {

inline constexpr std::size_t kReembedQueueCap = 4096;
inline constexpr std::chrono::milliseconds kReembedConnectTimeout{20'000};
inline constexpr std::chrono::milliseconds kReembedRequestBudget{30'000};

struct ReembedRunner {
  // Runs a job on a thread that may block; false when it no longer takes work.
  std::function<bool(std::move_only_function<void()> job)> spawn;
  // Ends queued and running re-embeds (the application's shutdown).
  CancelToken shutdown;
  // The whole time of one embedding request.
  std::chrono::milliseconds budget = kReembedRequestBudget;
};

// Installs where re-embeds run (start-up, or a test's set-up, while none runs). Without one,
// re-embeds are dropped with the debug line.
void install_reembed_runner(ReembedRunner runner);

// The item's importance (memory::signal_of of its kind and text) worked out here; the rest is
// queued. `generation` is the account generation under which the caller wrote the item.
void spawn_reembed(std::string_view entity_id, const types::MemoryItem& item,
                   std::uint64_t generation);

// Re-embeds waiting or running (tests).
std::size_t reembeds_in_flight();

}  // namespace zorv::brain_sync
