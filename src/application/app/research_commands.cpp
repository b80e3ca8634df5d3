#include "app/research_commands.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "research/research_context.hpp"

namespace zorv::app {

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
}

}  // namespace zorv::app
