#pragma once
// zorv::memory brain events: the one way the brain's writers send events to the windows (facts
// set aside, proposals, consolidation). Start-up installs an emitter that sends through the
// application handle; until then every event is dropped.
//
// Threads: both functions may run on any thread; the installed emitter must be thread-safe and
// is called with no lock of this module held.

#include <functional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zorv::memory {

// Sends one event; false when nothing was sent.
using BrainEventEmitter =
    std::function<bool(std::string_view event, const nlohmann::json& payload)>;

// Replaces the emitter (an empty one drops events again) and answers the one it replaced.
BrainEventEmitter set_brain_event_emitter(BrainEventEmitter emitter);
// True when an emitter is set.
bool brain_event_emitter_installed();
// Through the installed emitter; false when none is installed or it failed. Never throws.
bool emit_brain_event(std::string_view event, const nlohmann::json& payload) noexcept;

}  // namespace zorv::memory
