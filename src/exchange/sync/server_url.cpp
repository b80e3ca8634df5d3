/*
 * Settles which server address sync uses and tests an address and token typed by the user.
 * resolve_server_base_url takes the first address that is not empty after cleaning, and
 * server_base_url feeds it the build's address, the stored settings and the default.
 * test_connection first refuses input it can judge locally, then asks /health, and only then sends
 * the token in a second request whose status decides the message.
 */
#include "sync/server_url.hpp"

#include <algorithm>
#include <utility>

#include "build_config/server_url.hpp"
#include "core/test_override.hpp"
#include "core/text.hpp"
#include "net/http.hpp"
#include "net/http_text.hpp"
#include "net/url.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::sync {

namespace {

constinit TestOverride<ConnectionTestOptions> g_conn_test_options;

ConnectionTestOptions conn_test_options() { return g_conn_test_options.value_or(ConnectionTestOptions{}); }

// Maps ASCII letters only, so the result does not depend on the locale.
char conn_test_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Matches the whole token regardless of case: ZORV_SERVER_TOKEN is the label, while the same text
// with one more character fails the length check.
bool conn_test_is_label(std::string_view token) {
  constexpr std::string_view kLabel = "zorv_server_token";
  if (token.size() != kLabel.size()) return false;
  for (std::size_t i = 0; i < token.size(); ++i)
    if (conn_test_lower(token[i]) != kLabel[i]) return false;
  return true;
}

}  // namespace

std::string_view default_server_base_url() { return build::kDefaultServerUrl; }
std::string_view build_server_base_url() { return build::kBuildServerUrl; }

// Spaces go before slashes, so " host/api// " becomes "host/api". Text made only of slashes
// becomes empty, which the callers treat as no address.
std::string clean_base_url(std::string_view url) {
  url = text::trim(url);
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

std::expected<std::string, AppError> resolve_server_base_url(
    std::string_view built,
    const std::function<std::expected<std::optional<std::string>, AppError>()>& settings_url,
    std::string_view fallback) {
  // A built-in address ends the search here, so the settings are not read at all in that case.
  if (auto b = clean_base_url(built); !b.empty()) return b;
  if (settings_url) {
    auto from_settings = settings_url();
    // A failed read of the settings is returned as an error instead of moving on to the fallback,
    // which could point sync at a different server than the one configured.
    if (!from_settings) return std::unexpected(std::move(from_settings.error()));
    if (*from_settings) {
      if (auto s = clean_base_url(**from_settings); !s.empty()) return s;
    }
  }
  return clean_base_url(fallback);
}

std::expected<std::string, AppError> server_base_url() {
  return resolve_server_base_url(
      build_server_base_url(),
      []() -> std::expected<std::optional<std::string>, AppError> {
        auto settings = workspace::get_settings_retrying();
        if (!settings) return std::unexpected(std::move(settings.error()));
        // The settings store keeps the two names of the address equal.
        if (settings->sync_server_url) return settings->sync_server_url;
        return settings->zorv_server_url;
      },
      default_server_base_url());
}

void set_connection_test_options_for_testing(std::optional<ConnectionTestOptions> options) {
  g_conn_test_options.replace(std::move(options));
}

std::expected<std::string, AppError> test_connection(std::string_view url, std::string_view token_arg) {
  const std::string base = clean_base_url(url);
  if (base.empty()) return std::unexpected(AppError::config(std::string(kEnterServerUrl)));
  const std::string_view token = text::trim(token_arg);
  // The label has to match as a whole, but "change-me" and "paste" are looked for anywhere in the
  // token and in lower case only. A match is refused before any request is made.
  if (token.empty() || conn_test_is_label(token) || token.find("change-me") != std::string_view::npos ||
      token.find("paste") != std::string_view::npos)
    return std::unexpected(AppError::config(std::string(kPasteRealToken)));
  // An address that does not parse goes on to fail as unreachable, as before.
  if (const auto parsed = url::parse(base); parsed && !url::carries_bearer_safely(*parsed))
    return std::unexpected(AppError::config(std::string(url::kPlainHttpRefusal)));

  const ConnectionTestOptions o = conn_test_options();
  http::ClientOptions options;
  options.total_timeout = o.timeout;
  // The probe carries the token: it goes to no other origin than the one typed.
  options.cross_origin_redirects = false;
  options.ca_file = o.ca_file;
  const http::Client client(options);

  // Sent without the token, so an address that cannot be reached or answers with an error is
  // reported before the token leaves the machine.
  http::Request health;
  health.url = base + "/health";
  auto reached = client.fetch(std::move(health));
  if (!reached)
    return std::unexpected(AppError::config("Can't reach " + base + ": " + reached.error().text));
  if (reached->status < 200 || reached->status > 299) {
    std::string shown = std::to_string(reached->status);
    // With a known phrase 404 is shown as "404 Not Found"; without one the number stands alone.
    if (const auto phrase = http::reason_phrase(reached->status); !phrase.empty())
      shown += " " + std::string(phrase);
    return std::unexpected(AppError::config("Server returned " + shown + " for /health"));
  }

  // A token with exactly two dots and at least 41 characters counts as a session token: three
  // parts of 13 characters and two dots just reach 41. Anything else is probed as a shared token.
  const bool session = std::count(token.begin(), token.end(), '.') == 2 && token.size() >= 41;
  http::Request probe;
  probe.url = base + (session ? "/workspaces" : "/pull?workspace_id=__conntest__&since=0");
  probe.headers.push_back({"Authorization", "Bearer " + std::string(token), true});
  auto answer = client.fetch(std::move(probe));
  if (!answer) return std::unexpected(AppError::config(answer.error().text));
  // A 403 depends on the kind of token: for a session it still counts as accepted, for a shared
  // token it is an error. Statuses not listed, other 2xx codes included, end in the message below
  // with their number.
  switch (answer->status) {
    case 200: return std::string(session ? kSessionAccepted : kSharedAccepted);
    case 401: return std::unexpected(AppError::config(std::string(kTokenRejected)));
    case 403:
      if (session) return std::string(kSessionForbiddenAccepted);
      return std::unexpected(AppError::config(std::string(kSharedForbidden)));
    default: break;
  }
  return std::unexpected(
      AppError::config("Server returned " + std::to_string(answer->status) + " for auth probe"));
}

}  // namespace zorv::sync
