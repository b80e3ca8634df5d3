/*
 * Builds, sends and interprets the HTTP requests to model providers. A chat completion passes
 * through two steps: the request is assembled after the key rules and route check, then sent, and
 * a status outside 200 to 299 is turned into an AppError that the retry rules can judge. The raw
 * GET and POST instead hand every status back as data through a shared result builder. The sending
 * methods are const and share just the HTTP client and the default time limit, both set at
 * construction.
 */
#include "llm/client.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "json/json.hpp"
#include "llm/hosted.hpp"
#include "llm/keys.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::llm {

namespace client_detail {

// Without readable settings the request goes out with no effort chosen there, instead of failing.
std::optional<std::string> settings_effort() {
  auto settings = workspace::get_settings();
  if (!settings) return std::nullopt;
  return settings->reasoning_effort;
}

// Without a guard the provider's own address is used, with a direct capture the captured one. A
// hosted capture is refused, because sending it straight to a provider would leave the route the
// caller fixed.
std::expected<std::string, AppError> request_url(const ChatRouteGuard* guard, Provider provider) {
  if (!guard) return provider.chat_url();
  if (const auto* direct = std::get_if<CapturedChatRoute::Direct>(&guard->route.route))
    return direct->chat_url;
  return std::unexpected(AppError::config(std::string(kCannotChangeTransport)));
}

// Gives a time-out on the stream path one fixed text, which raw_post also uses for a deadline that
// has already passed.
AppError transport_error(const http::HttpError& e) {
  if (e.kind == http::HttpErrorKind::Timeout) return AppError::network(std::string(kRequestTimeout));
  return http::to_app_error(e);
}

// At most kMaxErrorBodyBytes of a failed answer's body, as text; what arrived before a
// transfer failure is kept. The rest is left unread: dropping the response ends the transfer.
std::string error_body(http::Response& response) {
  // One byte past the limit tells a longer body, whose cut then leaves out a split character.
  return text::outside_error_text(response.read_head(kMaxErrorBodyBytes + 1), kErrorBodyLimit);
}

}  // namespace client_detail

http::ClientOptions LlmClient::default_options() {
  http::ClientOptions options;
  options.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kConnectTimeout);
  options.cross_origin_redirects = false;
  return options;
}

LlmClient::LlmClient(http::ClientOptions options, std::chrono::milliseconds raw_get_timeout)
    : http_(std::move(options)), raw_get_timeout_(raw_get_timeout) {}

std::expected<http::Response, AppError> LlmClient::send_stream_request(
    const ChatRouteGuard* guard, Provider provider, std::string_view key, std::string_view model,
    std::string_view system, const std::vector<nlohmann::json>& messages, float temperature,
    const std::vector<ToolDef>& tools, const CancelToken& cancel, MessageCache* cache) const {
  auto request = stream_request(guard, provider, key, model, system, messages, temperature, tools, cache);
  if (!request) return std::unexpected(std::move(request.error()));
  return open_stream(std::move(*request), cancel);
}

std::expected<http::Request, AppError> LlmClient::stream_request(
    const ChatRouteGuard* guard, Provider provider, std::string_view key, std::string_view model,
    std::string_view system, const std::vector<nlohmann::json>& messages, float temperature,
    const std::vector<ToolDef>& tools, MessageCache* cache) {
  // The key rules come first, so a refused call reads no settings and builds no body.
  if (auto allowed = require_dorez_byok(provider, key, model); !allowed)
    return std::unexpected(std::move(allowed.error()));
  // The key's form counts as well as the provider: an OpenRouter key set for another provider must
  // still equal the saved one exactly.
  if (provider == Provider::OpenRouter || is_openrouter_format_key(key)) {
    auto own = resolve_local_openrouter_key(true);
    if (!own || *own != key)
      return std::unexpected(AppError::config(std::string(kOwnOpenRouterKeyRequired)));
  }
  // Read for each request, so a changed setting applies from the next request built.
  const std::optional<std::string> effort = client_detail::settings_effort();
  auto url = client_detail::request_url(guard, provider);
  if (!url) return std::unexpected(std::move(url.error()));

  http::Request request;
  request.method = "POST";
  request.url = std::move(*url);
  request.headers.push_back({"Content-Type", "application/json"});
  provider.apply_auth(request, key);
  if (provider == Provider::OpenRouter) {
    request.headers.push_back({"HTTP-Referer", std::string(kHttpReferer)});
    request.headers.push_back({"X-Title", std::string(kAppTitle)});
  }
  // Checked after the address and headers but before the body: a refusal spares the work of
  // building it and leaves `cache` untouched, as chat_body_text is the one call here that receives
  // it.
  if (guard) {
    if (auto ok = guard->check(); !ok) return std::unexpected(std::move(ok.error()));
  }
  request.body = chat_body_text(provider, model, system, temperature, messages, tools, effort, cache);
  return request;
}

std::expected<http::Response, AppError> LlmClient::open_stream(http::Request request,
                                                               const CancelToken& cancel) const {
  auto response = http_.send(std::move(request), cancel);
  if (!response) return std::unexpected(client_detail::transport_error(response.error()));
  const int status = response->status();
  // On success the response moves to the caller with its body unread, for the caller to consume as
  // a stream. On failure the head of the body is read here, before the response is dropped.
  if (status >= 200 && status <= 299) return std::move(*response);
  return std::unexpected(classify_http_error(static_cast<std::uint16_t>(status),
                                             client_detail::error_body(*response)));
}

// 401 and 402 become Config errors with advice for the user in place of the provider's body.
// Neither they nor the Client errors pass is_retryable, since the same request would meet the same
// refusal.
AppError LlmClient::classify_http_error(std::uint16_t status, std::string body) {
  switch (status) {
    case 401:
      return AppError::config(
          "Your API key was rejected (401). Double-check it's correct and pasted without extra "
          "spaces, that it's for the provider selected in Settings \u2192 AI models, and that the "
          "account is active.");
    case 402:
      return AppError::config(
          "Your AI provider reports insufficient credits (402). Add credits to the account for "
          "this API key, then try again.");
    case 403: return AppError::client(403, text::outside_error_text(body, kErrorBodyLimit));
    // Just the status and body arrive here, so no wait time is known and retry_pause falls back on
    // its doubling steps.
    case 429: return AppError(app_error::RateLimited{std::nullopt});
    default: break;
  }
  if (status >= 400 && status <= 499)
    return AppError::client(status,
                            text::outside_error_text(body, {.max = 280, .ellipsis = false}));
  // Takes everything outside 400 to 499, so a redirect that was not followed, say 302, becomes
  // Server{302} and counts as retryable like a 503.
  return AppError(app_error::Server{status});
}

bool LlmClient::is_retryable(const AppError& error) {
  return error.is<app_error::RateLimited>() || error.is<app_error::Server>() ||
         error.is<app_error::Network>() || error.is<app_error::Stream>();
}

// `n` counts from 0, so the three retries of kStreamRetries wait 500, 1000 and 2000 ms before the
// random part. A rate limit's own pause replaces the doubled one, but the random part is still
// added, so that clients that failed together do not all return together. `n` must stay small: a
// shift by 64 or more is undefined.
std::chrono::milliseconds LlmClient::retry_pause(const AppError& error, std::uint32_t n) {
  std::chrono::milliseconds pause(std::uint64_t{500} << n);
  if (const auto* limited = error.get<app_error::RateLimited>(); limited && limited->retry_after_ms)
    pause = std::chrono::milliseconds(*limited->retry_after_ms);
  return pause + std::chrono::milliseconds(random().below(250));
}

namespace client_detail {

// Status and body of a raw exchange: a failed status keeps the head of its body, a successful
// one its whole body up to kMaxRawGetBodyBytes (a longer or broken one reads as empty).
RawGetResult raw_result(http::Response& response) {
  RawGetResult result;
  result.status = static_cast<std::uint16_t>(response.status());
  result.success = result.status >= 200 && result.status <= 299;
  // When a successful body is too long or breaks off, `body` stays empty while `success` stays
  // true, so a caller must be ready for a success with nothing in it.
  if (!result.success) result.body = error_body(response);
  else if (auto body = response.read_all(kMaxRawGetBodyBytes))
    result.body = text::from_utf8_lossy(*body);
  return result;
}

}  // namespace client_detail

std::expected<RawGetResult, AppError> LlmClient::raw_get(std::string_view key,
                                                         std::string_view url) const {
  http::Request request;
  request.url = std::string(url);
  // Without a limit, a server that accepts and never answers would keep the caller for ever.
  request.timeout = raw_get_timeout_;
  // Trimming keeps a space or line break pasted with the key out of the header. The third field
  // marks the header as sensitive.
  if (const std::string_view trimmed = text::trim(key); !trimmed.empty())
    request.headers.push_back({"Authorization", "Bearer " + std::string(trimmed), true});
  auto response = http_.send(std::move(request));
  if (!response) return std::unexpected(http::to_app_error(response.error()));
  return client_detail::raw_result(*response);
}

std::expected<RawPostResult, AppError> LlmClient::raw_post(
    std::string_view url, std::string_view key, const nlohmann::json& body,
    const CancelToken& cancel, std::optional<std::chrono::milliseconds> timeout) const {
  const std::string_view trimmed = text::trim(key);
  // Tested on the trimmed key, the same text that is sent below, and before anything goes out.
  if (is_openrouter_format_key(trimmed)) {
    if (auto own = require_local_openrouter_key(trimmed); !own)
      return std::unexpected(std::move(own.error()));
  }
  // The token's deadline becomes the transfer's own limit: a deadline is only noticed by a
  // check, and nothing checks the token while the transfer waits.
  std::chrono::milliseconds limit = timeout.value_or(raw_get_timeout_);
  // With a limit of 60 s and a deadline 12.3 s away, the transfer gets 12300 ms. Rounding up keeps
  // a remainder of 0.4 ms as 1 ms; cut to 0 it would count as already expired.
  if (const std::optional<MonoTime> deadline = cancel.deadline()) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock().now_mono());
    if (left <= std::chrono::milliseconds::zero())
      return std::unexpected(AppError::network(std::string(kRequestTimeout)));
    limit = std::min(limit, left);
  }
  http::Request request;
  request.method = "POST";
  request.url = std::string(url);
  request.timeout = limit;
  request.headers.push_back({"Authorization", "Bearer " + std::string(trimmed), true});
  request.headers.push_back({"Content-Type", "application/json", true});
  request.body = json::dump_compact(body);
  // The token is passed along as well as the limit, because it can be cancelled without having a
  // deadline.
  auto response = http_.send(std::move(request), cancel);
  if (!response) return std::unexpected(http::to_app_error(response.error()));
  return client_detail::raw_result(*response);
}

}  // namespace zorv::llm
