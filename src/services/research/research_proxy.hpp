#pragma once
// One research tool call sent to the maker's research service under the signed-in session
// (call_research), and the client rules every request of the area to that service keeps: a
// fresh client per request with its own total time-out that follows no redirect to another
// origin, and the session token as a bearer header marked sensitive.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "net/http.hpp"

namespace zorv::research {
class ResearchContext;
}

namespace zorv::research::research_proxy {

inline constexpr std::string_view kShopCallPath = "/brelm/research/shop/call";
inline constexpr std::string_view kSocialCallPath = "/brelm/research/social/call";
inline constexpr std::string_view kSignInText = "Sign in to Zorv to use shop and social research.";
inline constexpr std::string_view kNotDeployedText = "research is not available on this deployment";
inline constexpr std::chrono::seconds kCallTimeout{120};
// The longest answer read (the sync reply cap); a longer one is an McpProtocol error.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{16} << 20;

// A fresh client for one request to the research service: `total` bounds connecting, sending
// and reading the whole answer (none: the client sets no limit of its own, and the caller bounds
// the request with a deadline on its token); same-origin redirects only. The text of what
// building it threw when it cannot be built.
[[nodiscard]] std::expected<http::Client, std::string> service_client(
    std::optional<std::chrono::milliseconds> total);

// The POST of the JSON text `body` to `base` without its trailing "/" followed by `path`, with
// "Authorization: Bearer <token>" marked sensitive and the JSON content type.
http::Request service_post(std::string_view base, std::string_view path, std::string_view token,
                           std::string body);

// One answer as exchange() read it: the status and what was read of the body.
struct ServiceAnswer {
  int status = 0;
  std::string body;  // a 2xx body whole; the head of any other; nothing of an unread 404
};

// Sends `request` under `token` and reads its answer: a 2xx body whole (over kMaxReplyBytes:
// McpProtocol "research reply exceeded N bytes"), one byte more than an error quotes of any other
// status's body, and nothing of a 404 unless `read_not_found`. A body that cannot be read counts as
// empty. A transport failure or time-out is McpUnreachable with the client's text; `token` ended
// without `caller` asking is stale_research_error(); a stop of `caller` throws Cancelled with its
// reason.
[[nodiscard]] std::expected<ServiceAnswer, AppError> exchange(const http::Client& client,
                                                              http::Request request,
                                                              const CancelToken& token,
                                                              const CancelToken& caller,
                                                              bool read_not_found = false);

// A body as an error text quotes it (valid UTF-8, at most http::kMaxErrorBodyBytes bytes), and as
// a {"raw": text} answer keeps it (valid UTF-8, whole).
std::string quoted_body(std::string_view body);
std::string raw_body(std::string_view body);

// The rule of the background deliveries, which look at the status alone: none (done) for a 2xx
// or 404 answer, else the warning's "HTTP {status text}".
std::optional<std::string> delivery_status_problem(int status);

// Sends {tool, arguments, wait, zorv_client_id} to the context's server at `path` and answers
// the tool's result: a 2xx body's "result" member when it is an object holding one, else the
// body itself, or {"raw": text} when it is not JSON. Blocks the calling thread; holds no lock
// across the exchange; never retries.
//
// Errors: McpAuthRequired kSignInText without a session token (nothing sent) and with the body of
// a 401; the context's checks (account_boundary::kRefusal, the stale account and workspace
// texts) before sending and after the answer; the stale account text when the generation moves
// during the exchange (the exchange is dropped unread); McpUnreachable with the client's text on
// a transport failure or the 120-second time-out, and kNotDeployedText for a 404; McpProtocol
// "HTTP {status text}: {body}" for any other status and "research reply exceeded N bytes" for an
// answer longer than kMaxReplyBytes. Quoted bodies are valid UTF-8 of at most
// http::kMaxErrorBodyBytes bytes.
//
// `cancel` is the caller's (a turn's stop, a tool's time-out): once it ends the transfer is
// aborted and Cancelled (core/cancel.hpp) is thrown with its reason, so that no caller mistakes
// a stop for an unavailable service.
[[nodiscard]] std::expected<nlohmann::json, AppError> call_research(
    const ResearchContext& context, std::string_view path, std::string_view tool,
    const nlohmann::json& arguments, bool wait, const CancelToken& cancel = CancelToken::never());

}  // namespace zorv::research::research_proxy
