#pragma once
// Connecting an OpenRouter account without pasting a key: a PKCE pair (S256), a one-shot
// loopback listener for OpenRouter's redirect, the exchange of the returned code and the
// verifier for a key at OpenRouter, and the store of that key as the personal key or the active
// organisation's key. At most one connection is pending per process; a new begin ends the
// listener of every earlier attempt at once (its port, 1422, is also Frame.io's callback port).
//
// Failure: std::expected with AppError (texts are the user-facing ones). The key never appears
// in an error or a log line; the exchange follows no redirect to another origin.
// Threads: any; finish blocks while it waits for the browser (pool tasks declare themselves
// long-running first).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "account/oauth_loopback.hpp"
#include "core/error.hpp"

namespace zorv::openrouter_auth {

inline constexpr std::string_view kWebBase = "https://openrouter.ai";
inline constexpr std::string_view kSourceLabel = "openrouter.ai sign-in";
inline constexpr std::string_view kAuthPath = "/auth";
inline constexpr std::string_view kKeyExchangePath = "/api/v1/auth/keys";
inline constexpr std::uint16_t kCallbackPort = 1422;
inline constexpr std::string_view kCallbackPath = "/auth/callback";
inline constexpr std::chrono::seconds kDefaultListenTimeout{180};
inline constexpr std::chrono::seconds kDefaultFinishWait{210};
inline constexpr std::chrono::seconds kFinishExtraWait{30};
inline constexpr std::chrono::seconds kExchangeTimeout{30};
inline constexpr std::size_t kRefusalExcerptChars = 200;

inline constexpr std::string_view kCsprngUnavailable =
    "Could not generate a secure sign-in code (OS CSPRNG unavailable). Try again.";
inline constexpr std::string_view kNothingPending =
    "No OpenRouter sign-in in progress — start one first.";
inline constexpr std::string_view kFinishTimedOut =
    "Timed out waiting for OpenRouter sign-in. Try again.";
inline constexpr std::string_view kMissingCode = "OAuth callback missing the code parameter.";
inline constexpr std::string_view kOnlyActiveWorkspace =
    "OpenRouter can only connect to the active workspace.";
inline constexpr std::string_view kWorkspaceChanged =
    "The workspace changed while OpenRouter was connecting. Try again.";

struct PkcePair {
  std::string verifier;   // 32 random bytes, URL-safe Base64 without fill: 43 characters
  std::string challenge;  // SHA-256 of the verifier's text, the same encoding
};
// Client 500 naming "OS CSPRNG unavailable" when the random source fails.
[[nodiscard]] std::expected<PkcePair, AppError> generate_pkce_pair();
std::string pkce_challenge(std::string_view verifier);

// `web_base` + "/auth?callback_url=" + the percent-encoded callback URL + "&code_challenge=" +
// the challenge + "&code_challenge_method=S256".
std::string authorize_url(std::string_view web_base, std::string_view callback_url,
                          std::string_view challenge);
// Unreserved bytes kept, every other byte as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);
// The first non-empty `code` of the request line's query, decoded.
std::optional<std::string> parse_callback_code(std::string_view request);

struct ConnectedKey {
  std::string provider;  // "openrouter"
  std::string source;    // kSourceLabel
  std::string masked;    // mask_key of the trimmed key
};

struct ConnectOptions {
  // Host of the authorisation page and of the key exchange.
  std::string web_base = std::string(kWebBase);
  std::uint16_t preferred_port = kCallbackPort;
  std::chrono::seconds default_listen_timeout = kDefaultListenTimeout;
  std::chrono::seconds default_finish_wait = kDefaultFinishWait;
  std::chrono::seconds finish_extra_wait = kFinishExtraWait;
  std::chrono::milliseconds exchange_timeout = kExchangeTimeout;
  std::optional<std::string> ca_file;
  // The active organisation under the data root (none: no active organisation).
  std::function<std::expected<std::optional<std::string>, AppError>()> active_org;
};

// The pending connection's slot and the listeners of this flow.
class OpenRouterConnect {
 public:
  OpenRouterConnect(oauth_loopback::TaskRuntime rt, ConnectOptions options);
  ~OpenRouterConnect();  // ends every listener and waits for it
  OpenRouterConnect(const OpenRouterConnect&) = delete;
  OpenRouterConnect& operator=(const OpenRouterConnect&) = delete;

  // openrouter_connect_begin_cmd: answers the authorisation URL.
  [[nodiscard]] std::expected<std::string, AppError> begin(std::optional<std::uint64_t> timeout_secs,
                                                           std::optional<std::string_view> org,
                                                           std::uint64_t expected_generation);
  // openrouter_connect_finish_cmd: waits for the code, exchanges it, stores the key.
  [[nodiscard]] std::expected<ConnectedKey, AppError> finish(
      std::optional<std::uint64_t> timeout_secs);

 private:
  struct PendingAuth;
  oauth_loopback::TaskRuntime rt_;
  ConnectOptions options_;
  std::mutex slot_mu_;
  std::unique_ptr<PendingAuth> pending_;
  // The listener of the latest attempt, whether its connection waits in the slot or in a finish.
  std::mutex listener_mu_;
  std::shared_ptr<oauth_loopback::ListenerTask> listener_;
};

// Reads the active organisation for the process's flow; set at start by the command family.
void set_active_org_reader(
    std::function<std::expected<std::optional<std::string>, AppError>()> reader);
// Test hook: the options of the process's flow (active_org is taken from the reader when empty).
// Replacing them ends the current flow.
void set_options_for_testing(std::optional<ConnectOptions> options);
// The process's flow, made on first use from oauth_loopback's installed task runtime; none
// without one.
std::shared_ptr<OpenRouterConnect> connect_flow();
// Ends the process's flow (its listeners first); the next connect_flow() makes a new one.
void reset_connect_flow();

}  // namespace zorv::openrouter_auth
