#pragma once
// Inbox tool calls: an "mcp-call" request runs one tool of a built-in tool server and leaves its
// result in "<data root>/inbox/outbox/<safe id>.json". Tools that start local processes are
// refused: a request file is no request from the user.
//
// Threads: the inbox thread, while it holds the request's WatcherAccountLease; blocks for the
// whole tool call. Failures are warnings on "zorv_lib::watchers"; nothing is thrown.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/cancel.hpp"

namespace zorv::watchers {

inline constexpr std::size_t kMaxRequestIdBytes = 128;
inline constexpr std::string_view kRequestIdRefusal = "inbox: request id is too long or not a plain name";

// True for an id of 1 to 128 bytes, each an ASCII letter, digit, "-" or "_": a name that can
// stand as a file name as it is.
bool plain_request_id(std::string_view id);

// The name of a request's result file (without ".json"): a plain id itself, any other id the
// SHA-256 of its bytes as 64 lower-case hex digits, so every id gets a short, harmless name.
std::string safe_request_id(std::string_view id);

// {"content": [{"text": message, "type": "text"}], "isError": true}.
nlohmann::json inbox_error_result(std::string_view message);

// Runs the request and writes its result file (or logs why there is none); an id that is not
// plain runs nothing and is answered with kRequestIdRefusal. `cancel` reaches the tool (the
// runtime's shutdown). False only when the result file could not be written: the request then
// stays for a later try.
bool process_mcp_call(const nlohmann::json& request, const CancelToken& cancel = CancelToken::never());

}  // namespace zorv::watchers
