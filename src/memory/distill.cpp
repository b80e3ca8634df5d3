// The learning model call, the reading of a distillation reply and the absorption entry of the
// memory engine.
#include "memory/engine.hpp"

#include <nlohmann/json.hpp>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "llm/client.hpp"
#include "llm/hosted.hpp"
#include "memory/absorption.hpp"
#include "memory/learning_context.hpp"
#include "memory/memory_text.hpp"
#include "usage/model_calls.hpp"

namespace zorv::memory {

namespace {

using DistillJson = nlohmann::json;

constexpr float kLearningTemperature = 0.3F;
constexpr std::string_view kCodeFence = "```";

// The reply without white space at either end and without a surrounding code fence.
std::string_view unfenced_reply(std::string_view reply) {
  std::string_view t = text::trim(reply);
  // The tagged fence is tested first because the bare fence also matches it and would leave "json"
  // in front of the array.
  if (t.size() > 6 && t.substr(0, 7) == "```json") {
    t.remove_prefix(7);
  } else if (t.size() >= 3 && t.substr(0, 3) == kCodeFence) {
    t.remove_prefix(3);
  } else {
    // A reply that does not open with a fence is returned as it is, even when it ends with one.
    return t;
  }
  t = text::trim(t);
  // The closing fence is optional. The size test must come first: for shorter text size() - 3
  // would wrap and substr would throw, as with a reply of three backticks alone, which is empty by
  // now.
  if (t.size() > 2 && t.substr(t.size() - 3) == kCodeFence) {
    t.remove_suffix(3);
    t = text::trim(t);
  }
  return t;
}

}  // namespace

std::vector<types::MemoryItem> MemoryEngine::parse_distilled(std::string_view reply,
                                                             std::string_view entity_id,
                                                             std::string_view project_id) {
  std::vector<types::MemoryItem> items;
  const DistillJson doc = zorv::json::parse_outside_or_discarded(unfenced_reply(reply));
  // Only a top-level array counts here. The object with "memories" and "facts" that the prompts in
  // engine.cpp ask for gives no items.
  if (!doc.is_array()) return items;
  // Taken once, so the items of one reply share a timestamp and differ by id.
  const std::string now = timefmt::now_rfc3339();
  for (const DistillJson& element : doc) {
    if (!element.is_object()) continue;
    const auto text_it = element.find("text");
    if (text_it == element.end() || !text_it->is_string()) continue;
    const std::string& text = text_it->get_ref<const std::string&>();
    if (text.empty()) continue;
    // Stays empty when the element has no "kind" or one that is not a string; the default kind is
    // then filled in below, so a bad kind does not cost the item.
    std::optional<std::string> kind;
    if (const auto k = element.find("kind"); k != element.end() && k->is_string())
      kind = normalize_kind(k->get_ref<const std::string&>());
    items.push_back(types::MemoryItem{ids::uuid_v4(), std::string(entity_id),
                                      std::string(project_id),
                                      kind ? std::move(*kind) : std::string(kDefaultMemoryKind), text,
                                      std::nullopt, now});
  }
  return items;
}

std::expected<llm::StreamResult, AppError> MemoryEngine::learning_chat(
    std::vector<DistillJson> messages, const LearningContext& context, std::string_view credential,
    std::string_view purpose, std::string_view system, std::uint32_t round) const {
  // The error here only gives the result a starting value; both branches below replace it.
  std::expected<llm::StreamResult, AppError> result(std::unexpect, AppError::config(""));
  bool reply_kept = false;
  // A context that is already stale skips the call but still reaches the ledger code below, so the
  // attempt is recorded.
  if (auto current = context.check_current(); !current) {
    result = std::unexpected(std::move(current.error()));
  } else {
    // This copy keeps the client alive for the whole call, even if set_llm_client replaces it
    // meanwhile.
    const std::shared_ptr<const llm::LlmClient> client = llm_client();
    result = context.guarded(
        [&](const CancelToken& stop) -> std::expected<llm::StreamResult, AppError> {
          // Answered inside the guard rather than by an early return, so a missing client passes
          // through the same later checks and recording as other failures.
          if (!client)
            return std::unexpected(AppError::config("The language model client is not available."));
          auto route = context.captured_route();
          if (!route) return std::unexpected(std::move(route.error()));
          if (std::holds_alternative<llm::CapturedChatRoute::Direct>(route->route) &&
              context.credential.empty())
            return std::unexpected(authority_changed());
          // The options carry only a pointer to this guard, and its callback captures by
          // reference, so both must outlive the call below. The callback's checks run in order and
          // the first failure is its answer.
          const llm::ChatRouteGuard guard{
              *route, [&]() -> std::expected<void, AppError> {
                if (auto ok = context.check_current(); !ok) return ok;
                if (auto ok = context.check_text_authority(credential); !ok) return ok;
                return llm::require_dorez_byok(context.provider, credential, context.model);
              }};
          llm::StreamOptions options;
          options.route_guard = &guard;
          options.cancel = context.stop_flag;
          options.token = stop;
          return llm::stream_chat_with_tools_inner(*client, credential, context.model, system,
                                                   std::move(messages), {}, options,
                                                   kLearningTemperature, context.provider);
        });
    // Saved before the result can be overwritten, since the context may have gone stale while the
    // call blocked. A stale context replaces even a good reply with its error. The credential
    // check that follows replaces only a success, so an earlier error is kept.
    const bool call_ok = result.has_value();
    if (auto again = context.check_current(); !again) result = std::unexpected(std::move(again.error()));
    reply_kept = call_ok && result.has_value();
    if (auto authority = context.check_text_authority(credential); !authority && result)
      result = std::unexpected(std::move(authority.error()));
  }
  // Asked afresh rather than read from the result, because an error alone does not tell whether
  // the context went stale. Cancelled takes precedence below: a call that failed in a context no
  // longer current is recorded as cancelled, not failed.
  const bool cancelled = !context.check_current();

  usage::ModelCallContext call;
  call.account_generation = context.account_generation;
  call.scope_id = context.scope_id;
  call.session_id = context.session_id;
  call.purpose = purpose;
  if (context.selected_model) call.selected_model = *context.selected_model;
  call.requested_model = context.model;
  call.round = round;
  const usage::ModelCallOutcome outcome = cancelled ? usage::ModelCallOutcome::Cancelled
                                          : result  ? usage::ModelCallOutcome::Completed
                                                    : usage::ModelCallOutcome::Failed;
  // Response details go to the ledger only for a reply that is also returned. One dropped by the
  // checks after the call is recorded by its outcome alone.
  if (reply_kept && result) {
    const usage::ModelCallResponse response = llm::to_model_call_response(*result);
    usage::record_model_call(call, outcome, &response);
  } else {
    usage::record_model_call(call, outcome);
  }
  return result;
}

std::expected<void, AppError> MemoryEngine::absorb_items(std::string_view credential,
                                                         std::string_view entity_id,
                                                         const std::vector<types::MemoryItem>& items,
                                                         const LearningContext& context) const {
  // Read once into a local, so the test and the call below use the same hook.
  const AbsorptionHook hook = absorption_hook();
  if (!hook.absorb_items) return absorb_items_standin(entity_id, items, context.account_generation);
  try {
    return hook.absorb_items(credential, entity_id, items, context);
  } catch (const AppError& e) {
    // A thrown AppError becomes the returned error, while other exception types pass through to
    // the caller.
    return std::unexpected(e);
  }
}

}  // namespace zorv::memory
