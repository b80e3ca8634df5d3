#pragma once
// Inbox tool calls: an "mcp-call" request runs one tool of a built-in tool server and leaves its
// result in "<data root>/inbox/outbox/<safe id>.json". Tools that start local processes are
// refused: a request file is no request from the user.
//
// Threads: the inbox thread, while it holds the request's WatcherAccountLease; blocks for the
// whole tool call. Failures are warnings on "zorv_lib::watchers"; nothing is thrown.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/cancel.hpp"

namespace zorv::watchers {

// The id with every character removed that is not an ASCII letter, digit or "-".
std::string safe_request_id(std::string_view id);

// {"content": [{"text": message, "type": "text"}], "isError": true}.
nlohmann::json inbox_error_result(std::string_view message);

// Runs the request and writes its result file (or logs why there is none). `cancel` reaches the
// tool (the runtime's shutdown).
void process_mcp_call(const nlohmann::json& request, const CancelToken& cancel = CancelToken::never());

}  // namespace zorv::watchers
