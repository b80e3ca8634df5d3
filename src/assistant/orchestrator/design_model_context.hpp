#pragma once
// DesignModelContext: the model choice that a design session inherits from the chat request
// that started it, and the routing of the session's model calls through it.
// A plain value; copy it wherever a session, a wave or a batch needs its own.

#include <optional>
#include <string>
#include <string_view>

#include "llm/provider.hpp"
#include "orchestrator/orchestrator.hpp"

namespace zorv::orchestrator {

struct DesignModelContext {
  std::optional<std::string> model;  // the model the user chose for the chat, if any

  bool operator==(const DesignModelContext&) const = default;

  // The model for a call about `text`: the turn's routing with `model` as the user's choice (it
  // wins unchanged when present), no images and no per-task map, narrowed to what `provider`
  // serves.
  std::string route_model(std::string_view text, llm::Provider provider) const {
    auto routed = orchestrator::Orchestrator::route_model(text, false, model, nullptr, provider);
    return llm::clamp_model(provider, routed.first);
  }
};

}  // namespace zorv::orchestrator
