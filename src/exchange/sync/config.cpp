#include "sync/config.hpp"

#include <chrono>
#include <limits>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "account/account_transitions.hpp"
#include "account/secret_store.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "json/json.hpp"
#include "net/http.hpp"
#include "net/url.hpp"
#include "platform/shell.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "sync/server_url.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::sync {

namespace {

std::mutex g_app_mutex;
std::unique_ptr<shell::AppHandle> g_app;  // written once by spawn

std::optional<shell::AppHandle> kept_app() {
  std::lock_guard lock(g_app_mutex);
  if (!g_app) return std::nullopt;
  return *g_app;
}

// The stored session's token when it is usable now; none sends the caller to the settings token.
std::optional<std::string> session_token(std::string_view session_text) {
  const nlohmann::json doc = json::parse_outside_or_discarded(session_text);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto token = doc.find("token");
  if (token == doc.end() || !token->is_string()) return std::nullopt;
  std::string value = token->get<std::string>();
  if (!token_is_usable(value)) return std::nullopt;
  // Any other form of "expires_at" (a string, a negative number, a fraction) never expires.
  if (const auto expires = doc.find("expires_at");
      expires != doc.end() && expires->is_number_unsigned() &&
      session_expired(expires->get<std::uint64_t>()))
    return std::nullopt;
  return value;
}

// The session token goes only where nobody on the way reads it: https, or plain http to this
// machine. Anywhere else sync stays offline, with one warning for each address met in turn.
bool carries_token_safely(std::string_view base) {
  static std::mutex mutex;
  static std::string warned;  // the address last warned about; empty after a safe one
  const auto parsed = url::parse(base);
  const bool safe = parsed && url::carries_bearer_safely(*parsed);
  std::lock_guard lock(mutex);
  if (safe) {
    warned.clear();
    return true;
  }
  if (warned != base) {
    warned = std::string(base);
    log::logger("zorv_lib::sync")
        ->warn("sync stays offline: the server {} takes no session token over plain http",
               http::loggable_url(base));
  }
  return false;
}

}  // namespace

bool token_is_usable(std::string_view token) {
  if (token.empty()) return false;
  for (const char ch : token) {
    const auto byte = static_cast<unsigned char>(ch);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return true;
}

bool session_expired(std::uint64_t expires_at) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(
                               clock().now_utc().time_since_epoch())
                               .count();
  const std::uint64_t now_ms = since_epoch < 0 ? 0 : static_cast<std::uint64_t>(since_epoch);
  const std::uint64_t with_margin =
      now_ms > std::numeric_limits<std::uint64_t>::max() - kSessionExpiryMarginMs
          ? std::numeric_limits<std::uint64_t>::max()
          : now_ms + kSessionExpiryMarginMs;
  return with_margin >= expires_at;
}

std::optional<std::string> resolve_session_jwt(std::optional<std::string_view> session_text,
                                               const std::optional<std::string>& settings_token) {
  if (session_text) {
    if (auto token = session_token(*session_text)) return token;
  }
  if (!settings_token || text::trim(*settings_token).empty() || !token_is_usable(*settings_token))
    return std::nullopt;
  return *settings_token;
}

std::optional<SyncConfig> config() {
  const std::uint64_t generation = account_boundary::generation();
  auto write = account_boundary::begin_write(generation);
  if (!write) return std::nullopt;

  auto settings = workspace::get_settings_retrying();
  if (!settings) {
    log::logger("zorv_lib::sync")
        ->warn("sync paused: settings could not be read ({}) \u2014 staying offline this tick",
               settings.error().message());
    return std::nullopt;
  }
  // A session that cannot be read counts as none: the settings token may still serve.
  std::optional<std::string> stored;
  if (auto secret = account::get_secret_ns_in(fsutil::data_root(), account::kWorkspaceNamespace,
                                              account::kSessionAccount))
    stored = std::move(*secret);
  std::optional<std::string> token = resolve_session_jwt(
      stored ? std::optional<std::string_view>(*stored) : std::nullopt,
      settings->sync_session_token);
  if (!token) return std::nullopt;

  // The settings just read stand for the address's own read of them (the store keeps both names
  // of the address equal).
  const types::Settings& read = *settings;
  auto base = resolve_server_base_url(
      build_server_base_url(),
      [&]() -> std::expected<std::optional<std::string>, AppError> {
        return read.sync_server_url ? read.sync_server_url : read.zorv_server_url;
      },
      default_server_base_url());
  if (!base || !carries_token_safely(*base)) return std::nullopt;
  return SyncConfig{std::move(*base), std::move(*token), generation};
}

void spawn(const shell::AppHandle& app) {
  std::lock_guard lock(g_app_mutex);
  if (!g_app) g_app = std::make_unique<shell::AppHandle>(app);
}

void emit_app(std::string_view event, const nlohmann::json& payload) {
  const std::optional<shell::AppHandle> app = kept_app();
  if (!app) return;
  try {
    app->emit(event, payload);
  } catch (const std::exception&) {
    // Delivery is best effort: a window that cannot take the event changes nothing here.
  }
}

bool app_registered() { return kept_app().has_value(); }

void reset_app_for_testing() {
  std::lock_guard lock(g_app_mutex);
  g_app.reset();
}

}  // namespace zorv::sync
