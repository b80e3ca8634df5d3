// The paged read of the Frame.io V4 API for the front end.
#include "frameio/frameio.hpp"

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "json/json.hpp"
#include "net/http.hpp"
#include "net/http_text.hpp"

namespace zorv::frameio {

namespace {

using ApiJson = nlohmann::ordered_json;

// These 12 bytes are also the lower length bound in validate_v4_path, so a change here needs the
// number there changed with it.
constexpr std::string_view kV4Prefix = "/v4/accounts";

// Works on raw bytes, so a byte from 0x80 to 0x9F counts as a control character just when C2 comes
// right before it. After another lead byte it is part of an ordinary letter: C3 80 is "À" and
// passes, while C2 85 is refused.
bool api_has_control_char(std::string_view p) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080 to U+009F in UTF-8: C2 80 .. C2 9F.
    if (c == 0xC2 && i + 1 < p.size()) {
      const auto n = static_cast<unsigned char>(p[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

// The result is a trimmed view into the caller's buffer, so that buffer must outlive it. The
// prefix has to end at a segment boundary: "/v4/accounts", "/v4/accounts/1" and "/v4/accounts?x=1"
// pass, "/v4/accountsX" does not. Two dots in a row are refused anywhere, the query included.
std::expected<std::string_view, AppError> validate_v4_path(std::string_view path) {
  const std::string_view p = text::trim(path);
  // The order of the tests matters: the size comparison comes before p[kV4Prefix.size()], because
  // a path that is exactly the prefix has no byte at that index.
  const bool ok = p.size() >= 12 && p.size() <= 2048 && p.starts_with(kV4Prefix) &&
                  (p.size() == kV4Prefix.size() || p[kV4Prefix.size()] == '/' ||
                   p[kV4Prefix.size()] == '?') &&
                  p.find("..") == std::string_view::npos &&
                  p.find_first_of("\n\r#") == std::string_view::npos && !api_has_control_char(p);
  if (!ok) return std::unexpected(AppError::config(std::string(kInvalidPath)));
  return p;
}

// Gives nullopt when there is no next page and also when the link is null, blank or refused by
// validate_v4_path, as an absolute URL is. fetch_v4_pages takes nullopt as the end of the listing.
std::optional<std::string> v4_next_page_path(std::string_view body) {
  const ApiJson j = zorv::json::parse_outside_ordered_or_discarded(body);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  const auto links = j.find("links");
  if (links == j.end() || !links->is_object()) return std::nullopt;
  const auto next = links->find("next");
  if (next == links->end() || !next->is_string()) return std::nullopt;
  const std::string_view trimmed = text::trim(next->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  auto valid = validate_v4_path(trimmed);
  if (!valid) return std::nullopt;
  // Copied because the view points into j, which is gone after the return.
  return std::string(*valid);
}

// Joins base and path with nothing between them, so the path must already have passed
// validate_v4_path, which ensures the leading slash.
std::expected<std::string, AppError> v4_get(const http::Client& client, std::string_view base,
                                            std::string_view path, std::string_view token,
                                            const CancelToken& cancel) {
  http::Request request;
  request.url = std::string(base) + std::string(path);
  request.headers.push_back({"Authorization", "Bearer " + std::string(token), true});
  request.headers.push_back({"Accept", "application/json"});
  auto response = client.send(std::move(request), cancel);
  if (!response) return std::unexpected(AppError::network("frameio api: " + response.error().text));
  const int status = response->status();
  if (status >= 200 && status <= 299) {
    auto bytes = response->read_all();
    if (!bytes) return std::unexpected(AppError::network("frameio api body: " + bytes.error().text));
    return http::decode_body_text(response->headers(), std::move(*bytes));
  }
  // The message falls back from the body excerpt to the status phrase to a fixed text, so it is
  // not empty. The status travels in the Client error, where api_listing looks for 401.
  const std::string body = http::error_body_text(*response);
  std::string message = text::outside_error_text(body, {.max = kExcerptChars, .ellipsis = false});
  if (message.empty()) message = std::string(http::reason_phrase(status));
  if (message.empty()) message = "Frame.io API error";
  return std::unexpected(AppError::client(static_cast<std::uint16_t>(status), std::move(message)));
}

// Follows the next links one page at a time and joins the "data" arrays in page order: pages of 2
// and 3 items give one {"data": [...]} of 5. It is all or nothing, since an error on a later page
// drops the items already gathered.
std::expected<std::string, AppError> fetch_v4_pages(std::string_view base, std::string_view path,
                                                    std::string_view token,
                                                    const CancelToken& cancel) {
  const Endpoints e = endpoints();
  http::ClientOptions options;
  options.total_timeout = e.api_timeout;
  // The bearer token reaches no other origin than the API's.
  options.cross_origin_redirects = false;
  options.ca_file = e.ca_file;
  const http::Client client(options);

  auto valid = validate_v4_path(path);
  if (!valid) return std::unexpected(std::move(valid.error()));
  std::string current(*valid);
  ApiJson collected = ApiJson::array();
  // The bound also ends a chain of links that leads back to itself. If the last allowed page still
  // names a next one, the call fails instead of returning a shortened list.
  for (std::size_t page = 0; page < kMaxPages; ++page) {
    if (cancel.is_cancelled()) return std::unexpected(AppError::config(std::string(kRequestInFlight)));
    auto body = v4_get(client, base, current, token, cancel);
    if (!body) return std::unexpected(std::move(body.error()));
    auto read = zorv::json::parse_outside_ordered(*body);
    if (!read) return std::unexpected(read.error().to_app_error());
    ApiJson parsed = std::move(*read);
    if (parsed.is_object()) {
      if (const auto data = parsed.find("data"); data != parsed.end() && data->is_array())
        for (auto& item : *data) collected.push_back(std::move(item));
    }
    // Parses the body text again, so it does not matter that the items were just moved out of
    // parsed.
    auto next = v4_next_page_path(*body);
    if (!next) {
      ApiJson result;
      result["data"] = std::move(collected);
      // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler
      // would throw from dump.
      return result.dump(-1, ' ', false, ApiJson::error_handler_t::replace);
    }
    current = std::move(*next);
  }
  return std::unexpected(AppError::config(std::string(kTooManyPages)));
}

// Lists with the stored tokens and refreshes them at up to two points: before the first request if
// they have expired, and after a 401. The listing runs at most twice, so a second 401 goes back to
// the caller.
std::expected<std::string, AppError> api_listing(std::string_view path, std::uint64_t expected,
                                                 const CancelToken& cancel) {
  auto loaded = load_bundle_at(expected);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return std::unexpected(AppError::client(401, std::string(kNotConnected)));
  FrameioTokenBundle bundle = std::move(**loaded);
  // An expired bundle without a refresh token is still tried as it is, and the API's answer
  // decides.
  if (bundle_expired(bundle) && bundle.refresh_token) {
    auto fresh = refresh_bundle_at(expected, bundle, cancel);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    // The later refresh must start from this newer bundle, because refresh_bundle_at compares its
    // refresh token with the stored one.
    bundle = std::move(*fresh);
  }
  auto bearer = checked_bearer(bundle.access_token);
  if (!bearer) return std::unexpected(std::move(bearer.error()));
  const std::string base = endpoints().api_base;
  auto listed = fetch_v4_pages(base, path, *bearer, cancel);
  if (listed) return listed;
  const auto* client_error = listed.error().get<app_error::Client>();
  // Errors other than a 401 are returned as they are, since new tokens would not cure a network
  // failure or a 404.
  if (!client_error || client_error->status != 401 || !bundle.refresh_token) return listed;
  auto fresh = refresh_bundle_at(expected, bundle, cancel);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  auto again = checked_bearer(fresh->access_token);
  if (!again) return std::unexpected(std::move(again.error()));
  // Starts again at the first page, as the failed run returned no items.
  return fetch_v4_pages(base, path, *again, cancel);
}

}  // namespace zorv::frameio
