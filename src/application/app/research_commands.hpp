#pragma once
// Handlers of the research entity commands: set_research_entity_cmd captures a research context
// for the caller's expected generation and, under it, stores or clears the research entity;
// enqueue_entity_research_cmd also stores the entity, then starts its shop research job and
// queues its social enrichment jobs from the entity's handles and web site.
// Call once at start-up, before the first command is dispatched.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zorv::research {
class ResearchContext;
}

namespace zorv::app {

class Dispatcher;

// The handles and web site of enqueue_entity_research_cmd.
struct EntityResearchLinks {
  std::optional<std::string> instagram, tiktok, twitter, youtube, website, linkedin, facebook;
};

// Inside context.with_current: the trimmed entity stored as the research entity (empty: cleared),
// its shop research job started from `tiktok` and `website`, and its social enrichment jobs queued
// from the other links and `website`. The first error: the context's checks, the entity file's,
// or the outbox's (the entity stays set and the shop job started then).
[[nodiscard]] std::expected<void, AppError> enqueue_entity_research(
    const research::ResearchContext& context, std::string_view entity_id,
    const EntityResearchLinks& links);

void register_research_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
