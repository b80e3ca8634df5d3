#pragma once
// Whether sync may go online right now, and with which server, bearer token and account
// generation (config); the application handle through which the sync code reaches the front end
// (spawn, emit_app).
//
// config() caches nothing: each call reads the account generation, the settings and the stored
// session again, so a sign-in, sign-out or token refresh counts from the next call. Any thread.
// Nothing here logs a token or a session text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zorv::shell {
class AppHandle;
}

namespace zorv::sync {

// One moment's sync session. Kept in memory only; the caller owns it.
struct SyncConfig {
  std::string base_url;  // server_base_url(): no trailing "/"
  std::string token;     // never empty, never trimmed, usable as a header value
  std::uint64_t account_generation = 0;  // every write the configuration leads to opens with it
  bool operator==(const SyncConfig&) const = default;
};

// Validity left, below which a stored session already counts as expired.
inline constexpr std::uint64_t kSessionExpiryMarginMs = 60'000;

// True when a token can go into an Authorization header as it is: not empty and without a
// control character (a byte below 0x20 other than tab, or 0x7F).
bool token_is_usable(std::string_view token);

// True when a session ending at `expires_at` (ms since the epoch) has less than a minute left by
// the process clock (a clock before the epoch reads as 0).
bool session_expired(std::uint64_t expires_at);

// The bearer token from the stored session text (JSON with "token" and "expires_at") when its
// token is a usable string and it has not expired ("expires_at" counts only as an unsigned
// integer), else the settings' token when it is usable and not blank; none otherwise.
std::optional<std::string> resolve_session_jwt(std::optional<std::string_view> session_text,
                                               const std::optional<std::string>& settings_token);

// Under an account write for the current generation: the settings (strict read, retried), the
// stored session ("workspace" / zorv_session), the server address. None when the write is
// refused (silently), the settings cannot be read (a warning), no usable token exists, the
// address cannot be had, or the address is one the token may not travel to
// (url::carries_bearer_safely: plain http beyond this machine; one warning per address). The
// pushes, pulls, the live channel, media, brain, chat and planner sync, feedback uploads and the
// hosted model all take the token from here. Never fails.
std::optional<SyncConfig> config();

// Keeps the first handle it is given (later ones are dropped). Called once at start-up.
void spawn(const shell::AppHandle& app);
// Emits `event` to every window through the kept handle; before spawn it drops the event.
// Emission failures are dropped. Never fails.
void emit_app(std::string_view event, const nlohmann::json& payload);
// True once spawn has kept a handle.
bool app_registered();
// Test hook: forgets the kept handle.
void reset_app_for_testing();

}  // namespace zorv::sync
