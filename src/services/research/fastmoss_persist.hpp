#pragma once
// Shop-research captures: the capture record (FastmossCapture), one finished shop-research tool
// call with what was asked and what came back, built from the call (capture_from_call) with the
// argument hash that social-research captures share (args_hash), its request body, and its one
// delivery to the
// research service ("/brelm/fastmoss/captures") under the account of the turn that made it. A
// delivery is fire and forget: tried once, its problems only logged (target
// "zorv_lib::fastmoss_persist"), never reported to the chat turn that made the call.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/cancel.hpp"

namespace zorv::research::fastmoss_persist {

inline constexpr std::string_view kCapturesPath = "/brelm/fastmoss/captures";
inline constexpr std::chrono::seconds kDeliveryTimeout{15};
inline constexpr std::string_view kLogTarget = "zorv_lib::fastmoss_persist";

struct FastmossCapture {
  std::string tool;                // the shop-research tool's name as called
  nlohmann::json args;             // the call's arguments, unchanged
  std::string args_hash;           // 64 lower-case hex digits
  std::optional<std::string> market;
  nlohmann::json response;         // the call's result, or {"error": text} for a failed call
  bool http_ok = false;            // whether the call succeeded
  std::optional<std::string> requested_by;
  std::optional<std::string> zorv_session_id;
  std::optional<std::string> zorv_client_id;  // the research entity when the capture was built
  bool operator==(const FastmossCapture&) const = default;
};

// The lower-case hex SHA-256 (64 digits) of the value written compactly, every object's members
// in the byte order of their keys (json::dump_compact of an nlohmann::json).
std::string args_hash(const nlohmann::json& value);

// The first of the members "market", "region" and "country" that is a string not blank after
// trimming, trimmed; none for anything else (also when the arguments are not an object).
std::optional<std::string> market_from_args(const nlohmann::json& arguments);

// The capture of a finished call to `server_id`, none unless it is a shop server id
// (is_fastmoss_id): the tool and arguments copied, their hash, the market (or "US"), the result
// and the success flag as given, and the research entity read from its file now.
std::optional<FastmossCapture> capture_from_call(std::string_view server_id, std::string_view tool,
                                                 const nlohmann::json& arguments,
                                                 nlohmann::json result, bool http_ok);

// The nine members in field order, absent optional ones null.
nlohmann::ordered_json body_json(const FastmossCapture& capture);

// Posts body_json(capture) once within kDeliveryTimeout, for the account generation the turn
// that made the call expected: the server base and the session token are read under an account
// write for that generation, and the request runs under a token that a published generation
// cancels. Dropped silently: a refused write or a moved generation (before or during the
// request), no usable session token (none stored, unreadable, not JSON, no or an empty "token",
// or a server that may not carry one), a 2xx or 404 answer, and a stop of `cancel` (the research
// task set's). Everything else (the server base unreadable, a transport failure with the client's
// text, any other status "HTTP {status text}") is the warning
// "FastMoss capture persist failed (chat result unchanged): {}". Blocks the calling thread;
// throws nothing.
void emit(const FastmossCapture& capture, std::uint64_t expected_generation,
          const CancelToken& cancel = CancelToken::never());

}  // namespace zorv::research::fastmoss_persist
