#pragma once
// The Frame.io connection of the local account: the OAuth token bundle obtained from Adobe IMS and
// its stored form (secret "frameio_tokens" of namespace "workspace"), the IMS code exchange,
// refresh and profile, the registry of running Frame.io operations that account transitions
// cancel, and the paged read of the Frame.io V4 API.
//
// Every read and write of the stored bundle happens inside an account-scoped write for the
// generation the front end expected; none is held across a network request. Disconnecting and
// every store of a bundle also take the Frame.io token lock, and a refresh stores its bundle only
// while the stored one still holds the refresh token it used, so a disconnect is never undone by
// a refresh that was under way.
//
// Threads: every function may be called from any thread; the network calls block the caller
// and end early when their CancelToken ends (pool tasks call runtime::declare_long_running()
// first). The IMS host and the API base are https constants; tests replace them with
// set_endpoints_for_testing.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "store/account_boundary.hpp"

namespace zorv::http {
class Client;
}

namespace zorv::frameio {

inline constexpr std::string_view kTokensSecret = "frameio_tokens";
inline constexpr std::string_view kSecretNamespace = "workspace";
inline constexpr std::int64_t kExpiryMarginSecs = 60;
inline constexpr std::string_view kImsBase = "https://ims-na1.adobelogin.com";
inline constexpr std::string_view kApiBase = "https://api.frame.io";
inline constexpr std::string_view kImsTokenPath = "/ims/token/v3";
inline constexpr std::string_view kImsUserinfoPath = "/ims/userinfo/v2";
inline constexpr std::chrono::seconds kImsTimeout{20};
inline constexpr std::chrono::seconds kApiTimeout{30};
inline constexpr std::chrono::seconds kCancelWait{5};
inline constexpr std::size_t kMaxPages = 25;
inline constexpr std::size_t kExcerptChars = 400;

inline constexpr std::string_view kInvalidStoredBundle =
    "Stored Frame.io connection is invalid; reconnect it.";
inline constexpr std::string_view kNoAccessToken = "Adobe IMS returned no access token";
inline constexpr std::string_view kMissingBearer = "Missing Frame.io access token.";
inline constexpr std::string_view kMissingClientId = "Missing Frame.io OAuth Client ID.";
inline constexpr std::string_view kMissingCode = "Frame.io didn't return an authorization code.";
inline constexpr std::string_view kNoRefreshToken =
    "No Frame.io refresh token \xE2\x80\x94 connect again.";
inline constexpr std::string_view kNotConnected =
    "Frame.io is not connected \xE2\x80\x94 connect it in Settings first";
inline constexpr std::string_view kInvalidPath = "invalid Frame.io API path";
inline constexpr std::string_view kTooManyPages =
    "Frame.io list didn't finish paginating (25 pages). Narrow the folder.";
inline constexpr std::string_view kRequestInFlight =
    "account changed while a Frame.io request was in flight";
inline constexpr std::string_view kDidNotStop =
    "Frame.io requests did not stop before the account transition";

// ---------------------------------------------------------------------------------------------
// Endpoints

struct Endpoints {
  std::string ims_base = std::string(kImsBase);
  std::string api_base = std::string(kApiBase);
  std::chrono::milliseconds ims_timeout = kImsTimeout;
  std::chrono::milliseconds api_timeout = kApiTimeout;
  std::optional<std::string> ca_file;
};
// Test hook: IMS host, API base, time-outs (none: the built-in ones).
void set_endpoints_for_testing(std::optional<Endpoints> endpoints);
Endpoints endpoints();

// ---------------------------------------------------------------------------------------------
// Token bundle

struct FrameioTokenBundle {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_in;
  std::int64_t obtained_at = 0;
  std::string client_id;
  bool operator==(const FrameioTokenBundle&) const = default;
};

// The compact stored form: the five keys in order, absent values as null.
std::string bundle_to_stored(const FrameioTokenBundle& bundle);
// The stored form (an object, keys in any order, or an array of the five values); none when the
// text is not a bundle.
std::optional<FrameioTokenBundle> bundle_from_stored(std::string_view text);

// IMS token answer → bundle; a refresh passes the bundle it refreshes as `previous`.
[[nodiscard]] std::expected<FrameioTokenBundle, AppError> parse_token_response(
    std::string_view body, std::string_view client_id, const FrameioTokenBundle* previous);
bool bundle_expired(const FrameioTokenBundle& bundle);
// The trimmed token, or Client 401 kMissingBearer.
[[nodiscard]] std::expected<std::string_view, AppError> checked_bearer(std::string_view token);

// The lock that disconnect and every store of a bundle take (before the account write).
std::mutex& token_lock();

[[nodiscard]] std::expected<std::optional<FrameioTokenBundle>, AppError> load_bundle_at(
    std::uint64_t expected_generation);
[[nodiscard]] std::expected<void, AppError> persist_bundle_at(std::uint64_t expected_generation,
                                                              const FrameioTokenBundle& bundle);

// ---------------------------------------------------------------------------------------------
// Adobe IMS

struct FrameioConnectResult {
  std::optional<std::string> account;
};
nlohmann::ordered_json to_json(const FrameioConnectResult& result);

std::string url_encode(std::string_view text);
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);
AppError map_ims_error(std::uint16_t status, std::string_view body);

using FormPairs = std::vector<std::pair<std::string, std::string>>;
[[nodiscard]] std::expected<std::string, AppError> ims_token_post(
    std::string_view endpoint, std::string_view client_id, const FormPairs& pairs,
    const CancelToken& cancel = CancelToken::never());
[[nodiscard]] std::expected<std::string, AppError> exchange_tokens(
    std::string_view client_id, std::string_view code, std::string_view code_verifier,
    std::string_view redirect_uri, const CancelToken& cancel = CancelToken::never());
[[nodiscard]] std::expected<std::string, AppError> fetch_userinfo(
    std::string_view access_token, std::string_view client_id,
    const CancelToken& cancel = CancelToken::never());
std::optional<std::string> account_label(std::string_view userinfo_body);
[[nodiscard]] std::expected<std::string, AppError> refresh_tokens(
    std::string_view client_id, std::string_view refresh_token,
    const CancelToken& cancel = CancelToken::never());
// Refreshes and stores; the stored bundle must still hold the refresh token used, otherwise the
// new bundle is dropped and the answer is Client 401 kNotConnected.
[[nodiscard]] std::expected<FrameioTokenBundle, AppError> refresh_bundle_at(
    std::uint64_t expected_generation, const FrameioTokenBundle& bundle,
    const CancelToken& cancel = CancelToken::never());

// The sign-in work (inside an operation): exchange, label, store.
[[nodiscard]] std::expected<FrameioConnectResult, AppError> complete_oauth(
    std::string_view client_id, std::string_view code, std::string_view code_verifier,
    std::string_view redirect_uri, std::uint64_t expected_generation, const CancelToken& cancel);

// ---------------------------------------------------------------------------------------------
// Operation registry

// A registered operation; dropping it unregisters it and wakes the waiting transition.
class FrameioOperation {
 public:
  // Registers inside an account write for `expected_generation`; the boundary's error otherwise.
  [[nodiscard]] static std::expected<FrameioOperation, AppError> begin(
      std::uint64_t expected_generation);
  FrameioOperation(FrameioOperation&& other) noexcept;
  FrameioOperation& operator=(FrameioOperation&&) = delete;
  FrameioOperation(const FrameioOperation&) = delete;
  FrameioOperation& operator=(const FrameioOperation&) = delete;
  ~FrameioOperation();

  std::uint64_t id() const noexcept { return id_; }
  std::uint64_t generation() const noexcept { return generation_; }
  // Ends when a transition cancels the operation (or its registration was replaced).
  const CancelToken& cancel() const noexcept { return cancel_; }

  // Runs `work` against the cancel signal (tested before the work and after it; the work passes
  // the token to its requests), re-checks the account, unregisters, and answers the outcome.
  template <class T>
  static std::expected<T, AppError> run(
      FrameioOperation op, const std::function<std::expected<T, AppError>(const CancelToken&)>& work);

 private:
  FrameioOperation(std::uint64_t id, std::uint64_t generation, CancelToken cancel)
      : id_(id), generation_(generation), cancel_(std::move(cancel)) {}
  // The cancellation error, then the account re-check.
  std::optional<AppError> settle(bool work_failed_with_cancel_error) const;
  std::uint64_t id_ = 0;
  std::uint64_t generation_ = 0;
  CancelToken cancel_;
};

// Raises every registered operation's cancel signal and waits up to `wait` for all of them to
// unregister; Config kDidNotStop when some are still there.
[[nodiscard]] std::expected<void, AppError> cancel_all_for_account_transition(
    std::chrono::milliseconds wait = kCancelWait);
std::size_t registered_operations_for_testing();

template <class T>
std::expected<T, AppError> FrameioOperation::run(
    FrameioOperation op, const std::function<std::expected<T, AppError>(const CancelToken&)>& work) {
  std::expected<T, AppError> outcome = std::unexpected(AppError::config(std::string(kRequestInFlight)));
  if (!op.cancel().is_cancelled()) outcome = work(op.cancel());
  const bool cancelled = op.cancel().is_cancelled();
  if (auto replaced = op.settle(cancelled)) outcome = std::unexpected(std::move(*replaced));
  return outcome;  // `op` goes here, unregistering it
}

// ---------------------------------------------------------------------------------------------
// V4 API listing

[[nodiscard]] std::expected<std::string_view, AppError> validate_v4_path(std::string_view path);
std::optional<std::string> v4_next_page_path(std::string_view body);
[[nodiscard]] std::expected<std::string, AppError> v4_get(const http::Client& client,
                                                          std::string_view base,
                                                          std::string_view path,
                                                          std::string_view token,
                                                          const CancelToken& cancel);
[[nodiscard]] std::expected<std::string, AppError> fetch_v4_pages(
    std::string_view base, std::string_view path, std::string_view token,
    const CancelToken& cancel = CancelToken::never());
// The listing work (inside an operation): load, refresh when expired, pages, one refresh and
// repeat after a 401.
[[nodiscard]] std::expected<std::string, AppError> api_listing(std::string_view path,
                                                               std::uint64_t expected_generation,
                                                               const CancelToken& cancel);

// ---------------------------------------------------------------------------------------------
// What the commands run

[[nodiscard]] std::expected<FrameioConnectResult, AppError> frameio_complete_oauth_cmd(
    std::string_view client_id, std::string_view code, std::string_view code_verifier,
    std::string_view redirect_uri, std::uint64_t expected_generation);
[[nodiscard]] std::expected<std::string, AppError> frameio_api_cmd(std::string_view path,
                                                                   std::uint64_t expected_generation);
[[nodiscard]] std::expected<bool, AppError> frameio_connection_status_cmd(
    std::uint64_t expected_generation);
// Under the token lock and an account write: deletes every stored copy of the bundle.
[[nodiscard]] std::expected<void, AppError> frameio_disconnect_cmd(std::uint64_t expected_generation);

}  // namespace zorv::frameio
