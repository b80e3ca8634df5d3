/*
 * Builds the context one turn hands to its hooks out of shared pointers, so copying it is cheap.
 * The key and base payload are fixed at construction, the request is replaced per copy, and the
 * guidance queue stays common to the copies under its own mutex. Firings take their JSON from
 * payload(), which fills in what the caller's data lacks.
 */
#include "hooks/turn_hook_context.hpp"

#include <deque>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace zorv::hooks {

struct TurnHookContext::Shared {
  std::string turn_key;
  std::shared_ptr<const nlohmann::json> base;
};

struct TurnHookContext::Queue {
  std::mutex mutex;
  std::deque<std::string> texts;
};

TurnHookContext::TurnHookContext(std::string turn_key, const nlohmann::json& base)
    : shared_(std::make_shared<const Shared>(Shared{
          std::move(turn_key), std::make_shared<const nlohmann::json>(
                                   base.is_object() ? base : nlohmann::json::object())})),
      queue_(std::make_shared<Queue>()),
      user_request_(std::make_shared<const std::optional<std::string>>()) {}

const std::string& TurnHookContext::turn_key() const noexcept { return shared_->turn_key; }
const nlohmann::json& TurnHookContext::base_payload() const noexcept { return *shared_->base; }

TurnHookContext TurnHookContext::with_chat_request(const std::optional<std::string>& user_request,
                                                   chat::ChatTurnKind kind) const {
  TurnHookContext out = *this;
  // A new pointer is set instead of writing through the old one, so the context this copy came
  // from keeps its own request.
  out.user_request_ = std::make_shared<const std::optional<std::string>>(
      user_request && kind != chat::ChatTurnKind::Legacy ? *user_request : std::string());
  out.kind_ = kind;
  return out;
}

bool TurnHookContext::is_user_turn() const {
  return kind_ == chat::ChatTurnKind::User && user_request_->has_value() &&
         !text::trim(**user_request_).empty();
}

void TurnHookContext::push_guidance(std::string_view text) const {
  std::string cut = text::truncate_chars_with_ellipsis(text::trim(text), kGuidanceTextChars);
  // Trimming and cutting are done before the lock, which then covers only the eviction and the
  // append.
  std::lock_guard lock(queue_->mutex);
  while (queue_->texts.size() >= kGuidanceQueueCap) queue_->texts.pop_front();
  queue_->texts.push_back(std::move(cut));
}

std::vector<std::string> TurnHookContext::take_guidance() const {
  std::lock_guard lock(queue_->mutex);
  std::vector<std::string> out(std::make_move_iterator(queue_->texts.begin()),
                               std::make_move_iterator(queue_->texts.end()));
  // Emptied under the same lock as the move, so a concurrent push lands either in this result or
  // in the next one.
  queue_->texts.clear();
  return out;
}

nlohmann::json TurnHookContext::payload(const nlohmann::json& data) const {
  if (!data.is_object()) return data;
  nlohmann::json out = data;
  // Data wins over the base, and the base over the context's own fields: data {"a":1} with base
  // {"a":2,"b":3} keeps a as 1 and gains b as 3.
  for (const auto& [key, value] : base_payload().items()) {
    if (!out.contains(key)) out[key] = value;
  }
  if (!out.contains("turn_key")) out["turn_key"] = turn_key();
  if (account_generation && !out.contains("account_generation"))
    out["account_generation"] = *account_generation;
  return out;
}

}  // namespace zorv::hooks
