#pragma once
// zorv::agent::detached_look: the terminal receipt of a paid Look render that outlived the turn
// that started it (the user stopped waiting). The turn loop records where the render came from
// (DetachedLookOrigin, carried in the call's arguments under kOriginArgKey); when the render
// ends, persist_detached_look_terminal posts a receipt into that chat thread under a message id
// derived from the origin (so one render's receipt is stored once) and announces it with the
// event "zorv://detached-look-terminal".
//
// Failure: persist_detached_look_terminal returns nothing; a changed account drops the receipt
// (info log), a failed post logs a warning (target "zorv_lib::orchestrator"). Any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tools/detached_look_origin.hpp"

namespace zorv::agent::detached_look {

using first_party_mcp::detached_look::kOriginArgKey;
inline constexpr std::string_view kTerminalEvent = "zorv://detached-look-terminal";
// The tool result the model gets when the turn stops waiting for a Look render.
inline constexpr std::string_view kStoppedWaitingText =
    "Stopped waiting. This paid Look render may already be accepted and can keep running in the "
    "background. Do not retry until you check Looks or Project Assets for delivery.";
inline constexpr std::size_t kSummaryChars = 600;

// Where a Look render came from. JSON form: {"orgId", "contextId", "threadId", "responseId",
// "requestId", "toolCallId"}, all strings.
struct DetachedLookOrigin {
  std::string org_id;
  std::string context_id;   // the chat context (a project id or another context id)
  std::string thread_id;
  std::string response_id;  // the turn's assistant response
  std::string request_id;
  std::string tool_call_id;
  bool operator==(const DetachedLookOrigin&) const = default;

  // From the turn request's fields (a JSON object): `org_id`, `workspace_id`, `thread_id` and
  // `response_id` must be strings that are not blank (they are kept trimmed); else nothing.
  // The request id and the tool call id are kept as they are.
  static std::optional<DetachedLookOrigin> from_turn(const nlohmann::json& request_fields,
                                                     std::string_view request_id,
                                                     std::string_view tool_call_id);
  // "{responseId}-look-{id part}-terminal": the id part is the tool call id when it is at most
  // 32 bytes of letters, digits, "_" and "-"; else the first 23 of those characters (or
  // "tool"), "-" and the 32-bit FNV-1a of its UTF-16 code units as 8 hex digits.
  std::string terminal_message_id() const;

  nlohmann::json to_json() const;
};

// Removes any value under kOriginArgKey from an argument object, then puts the origin there
// when there is one. Arguments that are not an object are left alone.
void attach_origin(nlohmann::json& arguments, const std::optional<DetachedLookOrigin>& origin);

struct Receipt {
  std::string text;
  bool delivery_evidence = false;  // the text reports saved outputs
  bool operator==(const Receipt&) const = default;
};

// The receipt for a result's display text: the saved outputs of a successful JSON result
// ("saved" strings, line breaks and backticks as spaces, blank ones dropped; the partial-run
// suffix for "status": "partial"), else the no-output receipt with the first 600 characters.
Receipt detached_look_receipt(std::string_view display_text, bool is_error);

// Opens an account-scoped write for `account_generation` (a changed account drops the
// receipt), unwraps and redacts the result, posts the receipt to the origin's thread through
// TurnMemoryHooks::post_message_inner and, when that succeeds, emits kTerminalEvent.
void persist_detached_look_terminal(DetachedLookOrigin origin, std::string_view result,
                                    bool is_error, const std::optional<std::string>& model,
                                    std::uint64_t account_generation);

}  // namespace zorv::agent::detached_look
