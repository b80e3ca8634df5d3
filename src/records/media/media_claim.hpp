#pragma once
// zorv::media_claim: the media sync's claim of the media a project or chat context refers to
// from the local media cache. The board store and the pulled chat messages call it here; the
// application installs media sync's claim as the claimer (until then a claim places nothing).
// Every claim is also recorded (a debug log line, and the observer tests install).
//
// Threads: any thread. set_claimer is for start-up, set_observer for test set-up.

#include <cstddef>
#include <functional>
#include <string_view>

namespace zorv::media_claim {

// The number of files the claimer placed (0 without one). Never fails and never throws.
std::size_t claim_referenced_from_cache(std::string_view context_id) noexcept;

// Places what the context refers to; answers how many. Answers the previous claimer.
using Claimer = std::function<std::size_t(std::string_view context_id)>;
Claimer set_claimer(Claimer claimer);

// Called with the context id of every claim; answers the previous observer (empty: none).
using Observer = std::function<void(std::string_view context_id)>;
Observer set_observer(Observer observer);

}  // namespace zorv::media_claim
