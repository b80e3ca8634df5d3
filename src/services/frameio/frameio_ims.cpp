// Frame.io sign-in with Adobe IMS: the code exchange, the refresh and the profile label.
#include "frameio/frameio.hpp"

#include <nlohmann/json.hpp>

#include "account/secret_store.hpp"
#include "core/text.hpp"
#include "json/json.hpp"
#include "net/http.hpp"
#include "net/http_text.hpp"
#include "net/percent_encode.hpp"
#include "store/fsutil.hpp"

namespace zorv::frameio {

namespace {

using ImsJson = nlohmann::json;

http::Client ims_client(const Endpoints& e) {
  http::ClientOptions options;
  options.total_timeout = e.ims_timeout;
  // Codes, refresh tokens and bearer tokens reach no other origin than IMS.
  options.cross_origin_redirects = false;
  options.ca_file = e.ca_file;
  return http::Client(options);
}

// Puts the trimmed client id in the query, encoded so that a reserved character in it cannot start
// another parameter.
std::string ims_address(std::string_view path, std::string_view client_id) {
  return endpoints().ims_base + std::string(path) + "?client_id=" + url_encode(text::trim(client_id));
}

}  // namespace

nlohmann::ordered_json to_json(const FrameioConnectResult& r) {
  nlohmann::ordered_json j;
  // An unknown account is written as null, so the key is there in both cases.
  j["account"] = r.account ? nlohmann::ordered_json(*r.account) : nlohmann::ordered_json(nullptr);
  return j;
}

std::string url_encode(std::string_view text) {
  return url::percent_encode_component(text);
}

// Pairs keep their order: ("a", "1") and ("b", "2") give "a=1&b=2". Keys and values are encoded
// before joining, so an "&" or "=" inside a value does not split it. No pairs give an empty
// string.
std::string form_encode(const FormPairs& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    out += url_encode(key) + "=" + url_encode(value);
  }
  return out;
}

// Turns a failed IMS answer into an error. For example, status 400 with {"error": "invalid_grant"}
// becomes a Client error with status 400 and the message "invalid_grant".
AppError map_ims_error(std::uint16_t status, std::string_view body) {
  constexpr text::Limit kExcerpt{.max = kExcerptChars, .ellipsis = false};
  std::string message;
  const ImsJson j = zorv::json::parse_outside_or_discarded(body);
  if (!j.is_discarded() && j.is_object()) {
    // Points into j and prefers "error_description". If that key is present but is not a string,
    // "error" is not tried and the message comes from the raw body.
    const ImsJson* chosen = nullptr;
    if (const auto d = j.find("error_description"); d != j.end()) {
      chosen = &*d;
    } else if (const auto e = j.find("error"); e != j.end()) {
      chosen = &*e;
    }
    if (chosen && chosen->is_string())
      message = text::outside_error_text(chosen->get_ref<const std::string&>(), kExcerpt);
  }
  // Reached for a body that is not JSON, has neither key or gives an empty text. The status phrase
  // and the fixed text follow, so a Client error has a message.
  if (message.empty()) message = text::outside_error_text(body, kExcerpt);
  if (message.empty()) message = std::string(http::reason_phrase(status));
  if (message.empty()) message = "Adobe IMS error";
  // 429 and 500 to 599 become kinds of their own and drop the message; other statuses keep both
  // status and message.
  if (status == 429) return AppError(app_error::RateLimited{std::nullopt});
  if (status >= 500 && status <= 599) return AppError(app_error::Server{status});
  return AppError::client(status, std::move(message));
}

// Shared by the code exchange and the refresh, which differ only in their form pairs. The client
// id goes in the query, not in the form, and a success returns the body as text for
// parse_token_response to read.
std::expected<std::string, AppError> ims_token_post(std::string_view endpoint,
                                                    std::string_view client_id,
                                                    const FormPairs& pairs,
                                                    const CancelToken& cancel) {
  // A blank client id fails here, before a request carries a code or a refresh token.
  if (text::trim(client_id).empty())
    return std::unexpected(AppError::config(std::string(kMissingClientId)));
  const Endpoints e = endpoints();
  const http::Client client = ims_client(e);
  http::Request request;
  request.method = "POST";
  request.url = std::string(endpoint) + "?client_id=" + url_encode(text::trim(client_id));
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  request.body = form_encode(pairs);
  auto response = client.send(std::move(request), cancel);
  if (!response) return std::unexpected(AppError::network("frameio token: " + response.error().text));
  const int status = response->status();
  if (status >= 200 && status <= 299) {
    auto bytes = response->read_all();
    if (!bytes)
      return std::unexpected(AppError::network("frameio token body: " + bytes.error().text));
    return http::decode_body_text(response->headers(), std::move(*bytes));
  }
  return std::unexpected(
      map_ims_error(static_cast<std::uint16_t>(status), http::error_body_text(*response)));
}

// OAuth requires redirect_uri to equal the one in the authorization request, and code_verifier to
// be the one its challenge was made from, so both must come from the same sign-in attempt.
std::expected<std::string, AppError> exchange_tokens(std::string_view client_id,
                                                     std::string_view code,
                                                     std::string_view code_verifier,
                                                     std::string_view redirect_uri,
                                                     const CancelToken& cancel) {
  const std::string_view trimmed_code = text::trim(code);
  // Reported as a 400 without contacting IMS.
  if (trimmed_code.empty()) return std::unexpected(AppError::client(400, std::string(kMissingCode)));
  return ims_token_post(endpoints().ims_base + std::string(kImsTokenPath), client_id,
                        {{"grant_type", "authorization_code"},
                         {"code", std::string(trimmed_code)},
                         {"code_verifier", std::string(text::trim(code_verifier))},
                         {"redirect_uri", std::string(text::trim(redirect_uri))}},
                        cancel);
}

// The token goes through checked_bearer before it is placed in a header, and a refused one ends
// the call without a request.
std::expected<std::string, AppError> fetch_userinfo(std::string_view access_token,
                                                    std::string_view client_id,
                                                    const CancelToken& cancel) {
  auto token = checked_bearer(access_token);
  if (!token) return std::unexpected(std::move(token.error()));
  const Endpoints e = endpoints();
  const http::Client client = ims_client(e);
  http::Request request;
  request.url = ims_address(kImsUserinfoPath, client_id);
  request.headers.push_back({"Authorization", "Bearer " + std::string(*token), true});
  auto response = client.send(std::move(request), cancel);
  if (!response) return std::unexpected(AppError::network("frameio userinfo: " + response.error().text));
  const int status = response->status();
  if (status >= 200 && status <= 299) {
    auto bytes = response->read_all();
    if (!bytes)
      return std::unexpected(AppError::network("frameio userinfo body: " + bytes.error().text));
    return http::decode_body_text(response->headers(), std::move(*bytes));
  }
  return std::unexpected(
      map_ims_error(static_cast<std::uint16_t>(status), http::error_body_text(*response)));
}

// Tries "name" first, then "email". A value that is missing, blank or not a string moves on to the
// next key, so a name of spaces still lets the email be used. Nothing usable gives nullopt, not an
// error.
std::optional<std::string> account_label(std::string_view body) {
  const ImsJson j = zorv::json::parse_outside_or_discarded(body);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  for (const char* key : {"name", "email"}) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_string()) continue;
    const std::string_view v = text::trim(it->get_ref<const std::string&>());
    if (!v.empty()) return std::string(v);
  }
  return std::nullopt;
}

// Does not test for a blank token itself; refresh_bundle_at does that before calling.
std::expected<std::string, AppError> refresh_tokens(std::string_view client_id,
                                                    std::string_view refresh_token,
                                                    const CancelToken& cancel) {
  return ims_token_post(endpoints().ims_base + std::string(kImsTokenPath), client_id,
                        {{"grant_type", "refresh_token"},
                         {"refresh_token", std::string(text::trim(refresh_token))}},
                        cancel);
}

// Trades the bundle's refresh token for new tokens and stores them if the store still holds the
// token it started from. The request is made before token_lock is taken, so a slow answer does not
// block others that need the lock.
std::expected<FrameioTokenBundle, AppError> refresh_bundle_at(std::uint64_t expected,
                                                             const FrameioTokenBundle& bundle,
                                                             const CancelToken& cancel) {
  // A view into the caller's bundle, used again after the request, so the bundle must stay
  // unchanged until this returns. api_listing assigns over its own only afterwards.
  const std::string_view used =
      bundle.refresh_token ? text::trim(*bundle.refresh_token) : std::string_view();
  if (used.empty()) return std::unexpected(AppError::client(401, std::string(kNoRefreshToken)));
  auto answer = refresh_tokens(bundle.client_id, used, cancel);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto fresh = parse_token_response(*answer, bundle.client_id, &bundle);
  if (!fresh) return std::unexpected(std::move(fresh.error()));

  // Stored only over the bundle this refresh started from: a disconnect (or a newer sign-in)
  // meanwhile wins, and the refreshed tokens are dropped.
  std::lock_guard lk(token_lock());
  // Begun while token_lock is held; both guards last to the end of the function, so the read, the
  // comparison and the save below form one step for code that takes the same lock.
  auto write = account_boundary::begin_write(expected);
  if (!write) return std::unexpected(std::move(write.error()));
  auto stored = account::get_secret_ns_in(fsutil::data_root(), kSecretNamespace, kTokensSecret);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // No stored secret, or one that bundle_from_stored gives no bundle for, counts as disconnected.
  const auto current = *stored ? bundle_from_stored(**stored) : std::nullopt;
  // Both sides are compared trimmed, as used was trimmed above. If the refresh began with "r1" and
  // the store now holds "r2", the caller gets a 401 and "r2" stays in place.
  if (!current || !current->refresh_token || text::trim(*current->refresh_token) != used)
    return std::unexpected(AppError::client(401, std::string(kNotConnected)));
  // The new bundle is returned only once it is stored, so a caller does not go on with tokens the
  // store lacks.
  if (auto saved = account::set_secret(kTokensSecret, bundle_to_stored(*fresh)); !saved)
    return std::unexpected(std::move(saved.error()));
  return fresh;
}

// Runs the sign-in in order: exchange the code, read the tokens, look up the label, store the
// bundle. Storing comes last, so a failure or cancellation noticed before it leaves the stored
// secret untouched.
std::expected<FrameioConnectResult, AppError> complete_oauth(std::string_view client_id,
                                                            std::string_view code,
                                                            std::string_view code_verifier,
                                                            std::string_view redirect_uri,
                                                            std::uint64_t expected,
                                                            const CancelToken& cancel) {
  auto answer = exchange_tokens(client_id, code, code_verifier, redirect_uri, cancel);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto bundle = parse_token_response(*answer, client_id, nullptr);
  if (!bundle) return std::unexpected(std::move(bundle.error()));
  FrameioConnectResult result;
  // The label is optional: if the profile request fails, account stays empty and the sign-in goes
  // on.
  if (auto info = fetch_userinfo(bundle->access_token, client_id, cancel)) result.account = account_label(*info);
  // Needed because the step above swallows errors, one caused by a cancellation included; without
  // this test a cancelled sign-in could still be stored.
  if (cancel.is_cancelled()) return std::unexpected(AppError::config(std::string(kRequestInFlight)));
  if (auto saved = persist_bundle_at(expected, *bundle); !saved)
    return std::unexpected(std::move(saved.error()));
  return result;
}

}  // namespace zorv::frameio
