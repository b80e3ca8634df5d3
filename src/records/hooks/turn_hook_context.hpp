#pragma once
// zorv::hooks turn hook context: what one agent turn carries for its hooks, the turn key, the
// base payload every firing inherits, the account generation that guards the firings, the
// user's request and turn kind, and the queue through which guidance hooks hand text to the
// turn. Copies share the key, the base payload, the request and the guidance queue (guidance
// queued through one copy is taken through any other); the queue has its own lock, so copies
// may be used from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "chat/chat_request.hpp"

namespace zorv::hooks {

inline constexpr std::size_t kGuidanceQueueCap = 8;
inline constexpr std::size_t kGuidanceTextChars = 2000;

class TurnHookContext {
 public:
  // A base that is not a JSON object is replaced by the empty object. Kind legacy, no request,
  // no account generation, an empty guidance queue.
  TurnHookContext(std::string turn_key, const nlohmann::json& base);

  // The request is kept only when given and the kind is not legacy (else the empty text).
  TurnHookContext with_chat_request(const std::optional<std::string>& user_request,
                                    chat::ChatTurnKind kind) const;

  const std::string& turn_key() const noexcept;
  const nlohmann::json& base_payload() const noexcept;
  chat::ChatTurnKind turn_kind() const noexcept { return kind_; }
  const std::optional<std::string>& user_request() const noexcept { return *user_request_; }
  std::optional<std::uint64_t> account_generation;

  // Kind user with a request that is not blank once trimmed.
  bool is_user_turn() const;

  // Queues a guidance text: trimmed, cut to 2,000 characters plus "…"; beyond 8 queued texts
  // the oldest is dropped first.
  void push_guidance(std::string_view text) const;
  // Every queued text, oldest first; the queue is left empty.
  std::vector<std::string> take_guidance() const;

  // The firing payload: a non-object `data` unchanged; else `data` with the base's keys it
  // lacks, "turn_key", and "account_generation" when the context has one and `data` lacks it.
  nlohmann::json payload(const nlohmann::json& data) const;

 private:
  struct Shared;
  struct Queue;
  std::shared_ptr<const Shared> shared_;
  std::shared_ptr<Queue> queue_;
  std::shared_ptr<const std::optional<std::string>> user_request_;
  chat::ChatTurnKind kind_ = chat::ChatTurnKind::Legacy;
};

}  // namespace zorv::hooks
