#pragma once
// The language-model client: one shared HTTP client through which every direct provider
// request goes, the stream request of one chat completion (one attempt), the retry loop around
// it, the mapping of failed HTTP answers to AppError, and the plain authenticated GET used for
// model and price lists, and the plain authenticated POST of other JSON services (embeddings).
//
// Calls block the calling worker thread; any number may run at once on one LlmClient (copies
// share the HTTP client and its connections). Pauses and jitter go through zorv::clock() and
// zorv::random(). Keys never appear in logs (the HTTP client redacts their headers) and a
// request carrying a key never follows a redirect to another origin.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "build_config/maker_domain.hpp"
#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "llm/payload.hpp"
#include "llm/provider.hpp"
#include "net/http.hpp"

namespace zorv::llm {

namespace internal {
inline constexpr auto kHttpRefererChars = [] {
  constexpr std::string_view scheme = "https://";
  std::array<char, scheme.size() + build::kMakerDomain.size()> out{};
  std::size_t i = 0;
  for (char c : scheme) out[i++] = c;
  for (char c : build::kMakerDomain) out[i++] = c;
  return out;
}();
}  // namespace internal
// The "HTTP-Referer" sent to OpenRouter: the maker's web site (the build's maker domain).
inline constexpr std::string_view kHttpReferer{internal::kHttpRefererChars.data(),
                                               internal::kHttpRefererChars.size()};
inline constexpr std::string_view kAppTitle = "ZORV";
inline constexpr std::string_view kCannotChangeTransport =
    "The captured AI connection cannot change transport.";
inline constexpr std::string_view kRequestTimeout = "request timeout";
inline constexpr std::chrono::seconds kConnectTimeout{20};
inline constexpr std::chrono::seconds kRawGetTimeout{60};
inline constexpr std::uint32_t kStreamRetries = 3;
// How much of a failed answer's body is read for its error; the rest is never received (the
// connection is dropped), so a huge error body costs neither memory nor the wait for it. The
// event-stream line limit, kMaxStreamLineBytes, is beside the line decoder (llm/sse.hpp).
inline constexpr std::size_t kMaxErrorBodyBytes = http::kMaxErrorBodyBytes;
// The largest body of a successful raw_get (the model list runs to a few MiB at most); a longer
// one is a failed read.
inline constexpr std::size_t kMaxRawGetBodyBytes = std::size_t{16} << 20;
// An error body, or a provider's error message, as an error carries it.
inline constexpr text::Limit kErrorBodyLimit{.max = kMaxErrorBodyBytes, .bytes = true,
                                             .ellipsis = false};

// A route a caller fixed earlier and that a model call must keep to.
struct CapturedChatRoute {
  struct Hosted {  // the maker's hosted proxy, on the server and organisation of the capture
    std::string base_url;
    std::string org_id;
  };
  struct Direct {
    std::string chat_url;
  };
  std::variant<Hosted, Direct> route;
};

// A captured route with the check that it still holds (account, organisation and AI
// connection unchanged); both must outlive the call that uses the guard.
struct ChatRouteGuard {
  const CapturedChatRoute& route;
  std::function<std::expected<void, AppError>()> check;
};

struct RawGetResult {
  std::string body;  // empty when reading it failed
  std::uint16_t status = 0;
  bool success = false;  // 200 to 299
};
using RawPostResult = RawGetResult;

class LlmClient {
 public:
  // Connect time-out 20 s, no total time-out, no proxy, no redirect to another origin.
  static http::ClientOptions default_options();
  // `raw_get_timeout` bounds a whole raw_get (tests shorten it).
  explicit LlmClient(http::ClientOptions options = default_options(),
                     std::chrono::milliseconds raw_get_timeout = kRawGetTimeout);

  // One attempt at opening a provider's event stream: the own-key rules, the body, the
  // address, the headers, then the request. Answers the open response (status 200 to 299, body
  // unread) or the error. `cancel` ends the wait for the response head (Network "request
  // cancelled"). Nothing is sent when a rule or the guard's check refuses. With `cache` (may
  // be null) the body reuses what it holds of the conversation's earlier requests.
  [[nodiscard]] std::expected<http::Response, AppError> send_stream_request(
      const ChatRouteGuard* guard, Provider provider, std::string_view key, std::string_view model,
      std::string_view system, const std::vector<nlohmann::json>& messages, float temperature,
      const std::vector<ToolDef>& tools, const CancelToken& cancel = CancelToken::never(),
      MessageCache* cache = nullptr) const;
  // The two halves of send_stream_request, for a caller that builds the request on its own
  // thread and waits for the response head on another: the request (the own-key rules, the
  // body, the address, the headers, the guard's check) or the refusal; then its sending.
  [[nodiscard]] static std::expected<http::Request, AppError> stream_request(
      const ChatRouteGuard* guard, Provider provider, std::string_view key, std::string_view model,
      std::string_view system, const std::vector<nlohmann::json>& messages, float temperature,
      const std::vector<ToolDef>& tools, MessageCache* cache = nullptr);
  [[nodiscard]] std::expected<http::Response, AppError> open_stream(
      http::Request request, const CancelToken& cancel = CancelToken::never()) const;

  // Runs `attempt` (returning std::expected<T, AppError>) and repeats it after a pause while it
  // fails with a transient error (RateLimited, Server, Network, Stream), at most `retries`
  // more times; answers the first success or the last error. Once `cancel` has ended there is
  // no further attempt.
  template <class Attempt>
  static std::invoke_result_t<Attempt&> with_retry(std::uint32_t retries, Attempt&& attempt,
                                                   const CancelToken& cancel = CancelToken::never()) {
    for (std::uint32_t n = 0;; ++n) {
      auto result = attempt();
      if (result || n >= retries || !is_retryable(result.error()) || cancel.is_cancelled())
        return result;
      clock().sleep_for(retry_pause(result.error(), n));
    }
  }

  // The error of a failed answer (status not 2xx). `body` may be any bytes: the error carries it
  // as valid UTF-8, its first kMaxErrorBodyBytes bytes for a 403, its first 280 characters for
  // another 4xx.
  static AppError classify_http_error(std::uint16_t status, std::string body);

  // One GET with "Authorization: Bearer <trimmed key>" (none for a blank key). Every status
  // is data; a transport failure (60 s in all at most) is a Network error. The body of a
  // failed status is cut to kMaxErrorBodyBytes; a successful one over kMaxRawGetBodyBytes is
  // not read (the body is empty).
  [[nodiscard]] std::expected<RawGetResult, AppError> raw_get(std::string_view key,
                                                              std::string_view url) const;

  // One POST of `body` (compact JSON) with "Authorization: Bearer <trimmed key>" and
  // "Content-Type: application/json", both sensitive. A trimmed key of OpenRouter form must be
  // the user's own saved key (require_local_openrouter_key; its Config error otherwise, nothing
  // sent). Every status is data, bodies as raw_get reads them (an unreadable one is empty); a
  // transport failure is a Network error with the HTTP client's text. No retry. The whole
  // exchange ends at `timeout` (the raw_get bound without one), at `cancel`'s deadline when that
  // comes first, or when `cancel` ends (the transfer is abandoned).
  [[nodiscard]] std::expected<RawPostResult, AppError> raw_post(
      std::string_view url, std::string_view key, const nlohmann::json& body,
      const CancelToken& cancel = CancelToken::never(),
      std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;

  const http::Client& http_client() const { return http_; }

  static bool is_retryable(const AppError& error);
  // 500 ms << n (or a rate limit's own pause) plus 0 to 249 ms drawn from zorv::random().
  static std::chrono::milliseconds retry_pause(const AppError& error, std::uint32_t n);

 private:
  http::Client http_;
  std::chrono::milliseconds raw_get_timeout_;
};

}  // namespace zorv::llm
