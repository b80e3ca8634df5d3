/*
 * Keeps the home pattern cache filled from the memory feeds of several clients. A refresh passes
 * through the cache check, the choice of clients, a first fence, the gathering of items, the model
 * call, the parsing of its reply, a second fence and the write, in that order. Most steps can end
 * it early without an error; only the fences hand one back. Nothing is kept between calls except
 * the cache itself.
 */
#include "app/pattern_finder.hpp"

#include "app/chat_turn_values.hpp"

#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/chat_turn_admission.hpp"
#include "app/chat_turn_values.hpp"
#include "chat/chat_request.hpp"
#include "core/text.hpp"
#include "json/json.hpp"
#include "llm/client.hpp"
#include "llm/provider.hpp"
#include "llm/stream.hpp"
#include "memory/engine.hpp"
#include "memory/feed.hpp"
#include "registry/project_store.hpp"
#include "workspace/home_patterns.hpp"

namespace zorv::app {

using text::one_line_value;

namespace {

using PatternJson = nlohmann::json;

// Builds just enough of a home chat request to have it admitted, then gives the write back at
// once. Success therefore says that the turn was admissible at that moment, not that it stays so,
// which is why the refresh calls this twice.
std::expected<void, AppError> pattern_fence(const std::optional<std::string>& org_id,
                                            std::uint64_t expected_generation) {
  chat::ChatRequest request;
  request.workspace_id = "home";
  request.org_id = org_id;
  request.account_generation = expected_generation;
  auto write = begin_chat_turn(request);
  if (!write) return std::unexpected(std::move(write.error()));
  write->release();
  return {};
}

// An unreadable registry or scope shares nothing.
std::vector<std::string> sharing_clients(const std::optional<std::string>& org_id) {
  // A thrown error and a result without a value both end as an empty list, which the caller treats
  // as nothing to do.
  try {
    return memory_sharing_clients(registry::load_registry(), org_id).value_or(std::vector<std::string>{});
  } catch (...) {
    return {};
  }
}

// The model's reply, or nothing when the call could not be made or failed.
std::optional<std::string> ask_for_patterns(const memory::MemoryEngine& engine,
                                            std::string_view api_key,
                                            const nlohmann::ordered_json& items,
                                            const CancelToken& cancel) {
  // The shared pointer keeps the client alive for the whole blocking call.
  const std::shared_ptr<const llm::LlmClient> client = engine.llm_client();
  if (!client) return std::nullopt;
  const auto provider = llm::active_provider();
  if (!provider) return std::nullopt;
  std::vector<PatternJson> messages;
  // The items go out as JSON indented by two spaces. The replace handler turns invalid UTF-8 in a
  // feed's text into replacement characters; the default handler would throw.
  messages.push_back(PatternJson{
      {"role", "user"},
      {"content", std::string(kPatternUserPrefix) +
                      items.dump(2, ' ', false, PatternJson::error_handler_t::replace)}});
  auto reply = llm::chat(*client, api_key, llm::clamp_model(*provider, kPatternModel),
                         kPatternSystemPrompt, std::move(messages), kPatternTemperature, *provider,
                         cancel);
  if (!reply) return std::nullopt;
  return std::move(reply->content);
}

}  // namespace

// Malformed elements are skipped and do not count towards the limit. For example, pattern "warm
// light" with clients ["a","b"] and frequency 5 gives "warm light (seen across 2 clients)"; with
// clients empty or absent it gives "warm light (x5)".
std::vector<std::string> pattern_lines(const PatternJson& reply_array) {
  std::vector<std::string> lines;
  if (!reply_array.is_array()) return lines;
  for (const auto& element : reply_array) {
    if (lines.size() == kPatternMaxLines) break;
    if (!element.is_object()) continue;
    const auto pattern = element.find("pattern");
    if (pattern == element.end() || !pattern->is_string()) continue;
    std::string line = one_line_value(pattern->get_ref<const std::string&>());
    const auto clients = element.find("clients");
    const auto frequency = element.find("frequency");
    // A non-empty client list wins over the frequency. The frequency counts only as an integer of
    // at least 2, so 1, -3 and 2.5 add no suffix. Unsigned and signed values are read as their own
    // type, since an unsigned value above the int64 range would not survive the signed read.
    if (clients != element.end() && clients->is_array() && !clients->empty()) {
      line += " (seen across " + std::to_string(clients->size()) + " clients)";
    } else if (frequency != element.end() && frequency->is_number_integer() &&
               (frequency->is_number_unsigned() ? frequency->get<std::uint64_t>() >= 2
                                                : frequency->get<std::int64_t>() >= 2)) {
      line += " (x" + frequency->dump() + ")";
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::expected<void, AppError> refresh_cross_client_patterns(const std::optional<std::string>& org_id,
                                                            std::uint64_t expected_generation,
                                                            std::string_view api_key,
                                                            const memory::MemoryEngine& engine,
                                                            const CancelToken& cancel) {
  if (workspace::read_fresh_home_patterns()) return {};
  const std::vector<std::string> candidates = sharing_clients(org_id);
  if (candidates.empty()) return {};
  if (auto fenced = pattern_fence(org_id, expected_generation); !fenced) return fenced;

  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& id : candidates) {
    const auto feed = memory::read_memory_feed(id);
    // One unreadable feed ends the whole refresh and leaves the cache as it was, so patterns are
    // not drawn from part of the clients.
    if (!feed) return {};
    for (const auto& item : *feed)
      items.push_back({{"client", id}, {"kind", item.kind}, {"text", item.text}});
  }

  std::vector<std::string> lines;
  // With nine items or fewer the model is not asked, but the empty list is still written below. A
  // reply that is not a JSON array ends the same way, whereas a failed call returns before the
  // write.
  if (items.size() >= kPatternMinItems) {
    const std::optional<std::string> reply = ask_for_patterns(engine, api_key, items, cancel);
    if (!reply) return {};
    const PatternJson parsed = zorv::json::parse_outside_or_discarded(text::trim(*reply));
    if (parsed.is_array()) lines = pattern_lines(parsed);
  }
  // The model call may have taken long enough for the account to change, so admission is checked
  // again before its result is stored.
  if (auto fenced = pattern_fence(org_id, expected_generation); !fenced) return fenced;
  (void)workspace::write_home_patterns(lines);
  return {};
}

}  // namespace zorv::app
