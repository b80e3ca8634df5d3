// The maker's server request proxy: the front end's one way to the maker's cloud service.
#include "account/oauth_loopback.hpp"

#include <utility>

#include "core/test_override.hpp"
#include "core/text.hpp"
#include "net/http_text.hpp"
#include "net/url.hpp"

namespace zorv::oauth_loopback {

namespace {

constinit TestOverride<ServerRequestOptions> g_proxy_options;

bool proxy_is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Accepts just the lower-case text form of a version 4 UUID: 36 characters, dashes at 8, 13, 18
// and 23, a '4' at 14 and one of 8, 9, a, b at 19. "0f8fad5b-d9cb-469f-a165-70867728950e" passes,
// with '4' at 14 and 'a' at 19; the same text in capitals does not.
bool proxy_is_share_intent_form(std::string_view v) {
  if (v.size() != 36) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (i == 14) {
      if (c != '4') return false;
    } else if (i == 19) {
      if (c != '8' && c != '9' && c != 'a' && c != 'b') return false;
    } else if (!proxy_is_lower_hex(c)) {
      return false;
    }
  }
  return true;
}

// Changes ASCII letters only and ignores the locale: "post" becomes "POST" and other bytes stay as
// they are.
std::string proxy_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool proxy_has_line_break(std::string_view s) {
  return s.find('\n') != std::string_view::npos || s.find('\r') != std::string_view::npos;
}

}  // namespace

void set_server_request_options_for_testing(std::optional<ServerRequestOptions> options) {
  g_proxy_options.replace(std::move(options));
}

// Makes a caller's text fit for one header line: CR and LF are removed wherever they stand, then
// the ends are trimmed. "1.2\r\n" gives "1.2", "a\nb" gives "ab", and text with nothing left gives
// nullopt, on which zorv_server_request leaves the header out.
std::optional<std::string> clean_client_descriptor(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string kept;
  for (char c : *value)
    if (c != '\n' && c != '\r') kept += c;
  std::string cleaned(text::trim(kept));
  if (cleaned.empty()) return std::nullopt;
  return cleaned;
}

// Has three results: an error, an empty optional when no intent was given, or the trimmed intent.
// The method is compared exactly, so it must already be in upper case, as zorv_server_request
// passes it.
std::expected<std::optional<std::string>, AppError> validate_share_intent(
    std::string_view method, std::string_view path, const std::optional<std::string>& share_intent) {
  if (!share_intent) return std::optional<std::string>();
  if (method != "POST" || path != kShareIntentPath)
    return std::unexpected(AppError::config(std::string(kShareIntentWrongRequest)));
  const std::string_view intent = text::trim(*share_intent);
  // The form admits only hex digits and dashes, so it is always a valid header value too.
  if (!proxy_is_share_intent_form(intent))
    return std::unexpected(AppError::config(std::string(kInvalidShareIntent)));
  return std::optional<std::string>(std::string(intent));
}

// Takes the intent as validated, that is trimmed, since the echo must match it byte for byte. A
// missing header fails like a different one; with nothing sent, the headers are not looked at.
std::expected<void, AppError> validate_share_intent_echo(const std::optional<std::string>& sent,
                                                         const http::Headers& headers) {
  if (!sent) return {};
  const auto echo = http::find_header(headers, kShareIntentHeader);
  if (!echo || *echo != *sent)
    return std::unexpected(AppError::network(std::string(kShareIntentNotConfirmed)));
  return {};
}

std::expected<std::string, AppError> zorv_server_request(const ServerRequest& req,
                                                         const BaseUrlSource& base_url) {
  const std::string_view path = text::trim(req.path);
  // The ".." test is on the raw text, not by segment, so "/v1/a..b" is refused as well as
  // "/v1/../b". The leading slash keeps the path from running on into the host name once it is
  // appended to the base.
  if (path.empty() || path.front() != '/' || path.find("..") != std::string_view::npos ||
      proxy_has_line_break(path))
    return std::unexpected(AppError::config(std::string(kInvalidServerPath)));

  if (!base_url) return std::unexpected(AppError::config("the maker's server address is not available"));
  auto base = base_url();
  if (!base) return std::unexpected(std::move(base.error()));
  std::string_view trimmed_base = *base;
  while (trimmed_base.ends_with('/')) trimmed_base.remove_suffix(1);

  const std::string method = proxy_upper(text::trim(req.method));
  if (method != "GET" && method != "POST" && method != "PUT" && method != "PATCH" &&
      method != "DELETE")
    return std::unexpected(AppError::config("unsupported HTTP method: " + method));

  auto intent = validate_share_intent(method, path, req.share_intent);
  if (!intent) return std::unexpected(std::move(intent.error()));

  // A blank token counts as none: no Authorization header is added, and the address check below
  // does not apply.
  const std::string_view bearer = req.bearer ? text::trim(*req.bearer) : std::string_view();
  // The token goes over https or to this machine only; an address that does not parse fails as
  // the request would.
  if (const auto parsed = url::parse(trimmed_base);
      !bearer.empty() && parsed && !url::carries_bearer_safely(*parsed))
    return std::unexpected(AppError::config(std::string(url::kPlainHttpRefusal)));

  const ServerRequestOptions o = g_proxy_options.value_or(ServerRequestOptions{});
  http::ClientOptions options;
  options.total_timeout = o.timeout;
  // Requests may carry the user's bearer token: it reaches no other origin than the server's.
  options.cross_origin_redirects = false;
  options.ca_file = o.ca_file;
  const http::Client client(options);

  http::Request request;
  request.method = method;
  request.url = std::string(trimmed_base) + std::string(path);
  if (!bearer.empty()) request.headers.push_back({"Authorization", "Bearer " + std::string(bearer), true});
  if (auto v = clean_client_descriptor(req.client_version))
    request.headers.push_back({"X-Zorv-Client-Version", std::move(*v)});
  if (auto p = clean_client_descriptor(req.client_platform))
    request.headers.push_back({"X-Zorv-Client-Platform", std::move(*p)});
  if (*intent) request.headers.push_back({std::string(kShareIntentHeader), **intent});
  if (req.body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = *req.body;
  }

  auto response = client.send(std::move(request));
  if (!response) return std::unexpected(AppError::network("zorv-server: " + response.error().text));
  // Comes before the status is looked at: when an intent was sent, a reply without its echo is a
  // network error whether the status is 200 or 404.
  if (auto echoed = validate_share_intent_echo(*intent, response->headers()); !echoed)
    return std::unexpected(std::move(echoed.error()));

  const int status = response->status();
  if (status >= 200 && status <= 299) {
    auto bytes = response->read_all();
    if (!bytes) return std::unexpected(AppError::network("zorv-server body: " + bytes.error().text));
    return http::decode_body_text(response->headers(), std::move(*bytes));
  }
  // Redirects that were not followed end here too, with their 3xx as the error's status.
  const std::string body = http::error_body_text(*response);
  std::string excerpt =
      text::outside_error_text(body, {.max = kServerErrorExcerptChars, .ellipsis = false});
  // A 404 with an empty body falls back to its reason phrase; a status that has none becomes
  // "error", so the message is never empty.
  if (excerpt.empty()) excerpt = std::string(http::reason_phrase(status));
  if (excerpt.empty()) excerpt = "error";
  return std::unexpected(AppError::client(static_cast<std::uint16_t>(status), std::move(excerpt)));
}

}  // namespace zorv::oauth_loopback
