#include "app/hooks_commands.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "core/error.hpp"
#include "hooks/hook_records.hpp"
#include "hooks/hook_registry.hpp"
#include "json/json.hpp"

namespace zorv::app {

namespace {

constexpr std::uint64_t kDefaultRecent = 50;
constexpr std::uint64_t kMaxRecent = 200;

// The list as the caller sent it when it came as text (a repeated key is seen only there), else
// from the parsed value. A name the reader would turn into a catch-all is refused here: saved,
// it would be a hook that never runs.
std::vector<hooks::Hook> read_hooks(const Args& args) {
  auto read = args.sent_text(0) ? json::from_text<std::vector<hooks::Hook>>(*args.sent_text(0))
                                : json::from_value<std::vector<hooks::Hook>>(args.json(0));
  if (!read) args.reject(0, read.error().message());
  if (std::optional<std::string> unknown = hooks::unknown_name_in(args.json(0)))
    throw AppError::client(400, std::move(*unknown));
  return std::move(*read);
}

}  // namespace

void register_hooks_commands(Dispatcher& dispatcher) {
  dispatcher.register_record<hooks::Hook>("Hook");

  dispatcher.register_handler("hooks_list_cmd", [](const Args&) {
    return Answer::json_text(json::to_compact(hooks::list_state()));
  });

  dispatcher.register_handler("hooks_save_cmd", [](const Args& args) {
    hooks::save_hooks(read_hooks(args));
    return Answer(nullptr);
  });

  dispatcher.register_handler("hooks_recent_cmd", [](const Args& args) {
    const std::uint64_t limit = std::min(args.opt_unsigned_int(0).value_or(kDefaultRecent), kMaxRecent);
    return Answer::json_text(json::to_compact(hooks::recent_firings(static_cast<std::size_t>(limit))));
  });
}

}  // namespace zorv::app
