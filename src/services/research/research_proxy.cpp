#include "research/research_proxy.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "json/json.hpp"
#include "net/http_text.hpp"
#include "research/research_context.hpp"
#include "sync/push.hpp"

namespace zorv::research::research_proxy {

namespace {

using Json = nlohmann::json;

static_assert(kMaxReplyBytes == sync::kMaxPushReplyBytes);

// What an error text may quote of a body.
constexpr text::Limit kQuotedBodyLimit{.max = http::kMaxErrorBodyBytes, .bytes = true};
// A 2xx body that is not JSON, kept whole (it is within the reply cap) but as valid UTF-8.
constexpr text::Limit kRawBodyLimit{.max = kMaxReplyBytes, .bytes = true, .ellipsis = false};

// The caller's stop ends the call as a stop; a cancel it did not ask for came from the
// generation, which await_while_current reports as stale whatever this answers.
[[noreturn]] void throw_stop(const CancelToken& caller) {
  const CancelReason reason = caller.reason();
  throw Cancelled(reason == CancelReason::None ? CancelReason::Cancelled : reason);
}

}  // namespace

std::string quoted_body(std::string_view body) {
  return text::outside_error_text(body, kQuotedBodyLimit);
}

std::string raw_body(std::string_view body) { return text::outside_error_text(body, kRawBodyLimit); }

std::expected<ServiceAnswer, AppError> exchange(const http::Client& client, http::Request request,
                                                const CancelToken& token, const CancelToken& caller,
                                                bool read_not_found) {
  auto sent = client.send(std::move(request), token);
  if (!sent) {
    if (caller.is_cancelled()) throw_stop(caller);
    if (sent.error().kind == http::HttpErrorKind::Cancelled)
      return std::unexpected(stale_research_error());
    return std::unexpected(AppError(app_error::McpUnreachable{std::move(sent.error().text)}));
  }
  ServiceAnswer answer{sent->status(), {}};
  if (answer.status == 404 && !read_not_found) return answer;
  if (answer.status < 200 || answer.status > 299) {
    // One byte past what a message quotes shows whether the quote was cut; the rest is never
    // received.
    answer.body = sent->read_head(http::kMaxErrorBodyBytes + 1);
    if (caller.is_cancelled()) throw_stop(caller);
    return answer;
  }
  auto body = sent->read_all(kMaxReplyBytes);
  if (body) {
    answer.body = std::move(*body);
    return answer;
  }
  if (caller.is_cancelled()) throw_stop(caller);
  switch (body.error().kind) {
    case http::HttpErrorKind::TooLarge:
      return std::unexpected(AppError(app_error::McpProtocol{
          fmt::format("research reply exceeded {} bytes", kMaxReplyBytes)}));
    case http::HttpErrorKind::Cancelled:
      return std::unexpected(stale_research_error());
    default:
      // A body that cannot be read counts as empty; its status still decides.
      return answer;
  }
}

namespace {

std::expected<Json, AppError> result_of(const ServiceAnswer& answer) {
  const int status = answer.status;
  if (status == 401) {
    return std::unexpected(AppError(
        app_error::McpAuthRequired{quoted_body(answer.body)}));
  }
  if (status == 404)
    return std::unexpected(AppError(app_error::McpUnreachable{std::string(kNotDeployedText)}));
  if (status < 200 || status > 299) {
    return std::unexpected(AppError(app_error::McpProtocol{
        fmt::format("HTTP {}: {}", http::status_text(status), quoted_body(answer.body))}));
  }
  Json value = json::parse_outside_or_discarded(answer.body);
  if (value.is_discarded())
    return Json{{"raw", raw_body(answer.body)}};
  if (value.is_object()) {
    if (const auto it = value.find("result"); it != value.end()) return std::move(*it);
  }
  return value;
}

}  // namespace

std::expected<http::Client, std::string> service_client(std::optional<std::chrono::milliseconds> total) {
  http::ClientOptions options;
  options.total_timeout = total;
  // The request carries the session token: another origin never sees it.
  options.cross_origin_redirects = false;
  try {
    return http::Client(std::move(options));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::optional<std::string> delivery_status_problem(int status) {
  if ((status >= 200 && status <= 299) || status == 404) return std::nullopt;
  return "HTTP " + http::status_text(status);
}

http::Request service_post(std::string_view base, std::string_view path, std::string_view token,
                           std::string body) {
  while (base.ends_with('/')) base.remove_suffix(1);
  http::Request request;
  request.method = "POST";
  request.url.reserve(base.size() + path.size());
  request.url.append(base).append(path);
  request.headers.push_back({"Authorization", "Bearer " + std::string(token), true});
  request.headers.push_back({"Content-Type", "application/json", false});
  request.body = std::move(body);
  return request;
}

std::expected<Json, AppError> call_research(const ResearchContext& context, std::string_view path,
                                            std::string_view tool, const Json& arguments,
                                            bool wait, const CancelToken& cancel) {
  if (!context.session_token)
    return std::unexpected(AppError(app_error::McpAuthRequired{std::string(kSignInText)}));
  auto client = service_client(kCallTimeout);
  if (!client) return std::unexpected(AppError(app_error::McpUnreachable{std::move(client.error())}));
  const Json body = {
      {"tool", std::string(tool)},
      {"arguments", arguments},
      {"wait", wait},
      {"zorv_client_id", context.research_entity ? Json(*context.research_entity) : Json(nullptr)},
  };
  http::Request request =
      service_post(context.server_base, path, *context.session_token, json::dump_compact(body));
  // The wait checks the context before the exchange (nothing is sent when it is stale) and
  // again once the answer is in, and cancels the exchange when the generation moves meanwhile.
  auto answer = context.await_while_current(
      [&](const CancelToken& token) { return exchange(*client, std::move(request), token, cancel); },
      cancel);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return result_of(*answer);
}

}  // namespace zorv::research::research_proxy
