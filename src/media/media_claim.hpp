#pragma once
// zorv::media_claim: the media sync's claim of the media a project or chat context refers to
// from the local media cache. Media sync is not built yet: the claim is recorded (a debug log
// line, and the observer tests install) and changes nothing. The board store and the pulled
// chat messages call it here, so that media sync has one seam to fill.
//
// Threads: any thread. set_observer is for test set-up.

#include <functional>
#include <string_view>

namespace zorv::media_claim {

// Never fails and never throws.
void claim_referenced_from_cache(std::string_view context_id) noexcept;

// Called with the context id of every claim; answers the previous observer (empty: none).
using Observer = std::function<void(std::string_view context_id)>;
Observer set_observer(Observer observer);

}  // namespace zorv::media_claim
