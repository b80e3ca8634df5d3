#include "app/research_commands.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "core/text.hpp"
#include "research/fastmoss_jobs.hpp"
#include "research/monid_jobs.hpp"
#include "research/research_context.hpp"

namespace zorv::app {

namespace {

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

}  // namespace

std::expected<void, AppError> enqueue_entity_research(const research::ResearchContext& context,
                                                      std::string_view entity_id,
                                                      const EntityResearchLinks& links) {
  const std::string entity(text::trim(entity_id));
  // Every step under the context's write: nothing is stored or queued for an account or an
  // organisation other than the captured one.
  return context.with_current([&]() -> std::expected<void, AppError> {
    if (auto stored = research::set_current_entity_id(entity); !stored) return stored;
    research::fastmoss_jobs::enqueue(context, entity, view_of(links.tiktok), view_of(links.website));
    return research::monid_jobs::enqueue(context, entity, view_of(links.instagram),
                                         view_of(links.twitter), view_of(links.youtube),
                                         view_of(links.website), view_of(links.linkedin),
                                         view_of(links.facebook));
  });
}

void register_research_commands(Dispatcher& dispatcher) {
  dispatcher.register_handler("set_research_entity_cmd", [](const Args& args) {
    const std::optional<std::string> id = args.opt_text(0);
    auto context = research::ResearchContext::capture(args.unsigned_int(1));
    if (!context) throw std::move(context.error());
    auto stored = context->with_current([&] {
      return research::set_current_entity_id(id ? std::optional<std::string_view>(*id)
                                                : std::nullopt);
    });
    if (!stored) throw std::move(stored.error());
    return nlohmann::ordered_json();
  });

  dispatcher.register_handler("enqueue_entity_research_cmd", [](const Args& args) {
    const std::string entity = args.text(0);
    EntityResearchLinks links;
    links.instagram = args.opt_text(1);
    links.tiktok = args.opt_text(2);
    links.twitter = args.opt_text(3);
    links.youtube = args.opt_text(4);
    links.website = args.opt_text(5);
    links.linkedin = args.opt_text(6);
    links.facebook = args.opt_text(7);
    auto context = research::ResearchContext::capture(args.unsigned_int(8));
    if (!context) throw std::move(context.error());
    if (auto done = enqueue_entity_research(*context, entity, links); !done)
      throw std::move(done.error());
    return nlohmann::ordered_json();
  });
}

}  // namespace zorv::app
