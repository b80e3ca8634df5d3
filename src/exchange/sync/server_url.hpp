#pragma once
// Which maker's sync server the back end talks to (server_base_url), and the connection test of a
// typed server address and token (test_connection).
//
// The base URL comes from three sources, each trimmed of white space and of every trailing "/":
// the base URL fixed when the program was built (the ZORV_BUILD_SERVER_URL build option; set in
// release builds, empty in the test build), else the settings' server address, else the
// built-in default. Any thread.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zorv::sync {

// The built-in default base URL of the maker's sync service.
std::string_view default_server_base_url();
// The base URL fixed at build time ("" in a build that leaves it empty).
std::string_view build_server_base_url();

// White space trimmed, then every trailing "/" removed.
std::string clean_base_url(std::string_view url);

// The precedence itself: `built` when not blank; else the settings address that `settings_url`
// reads (its error is the result; none or blank goes on); else `fallback`.
[[nodiscard]] std::expected<std::string, AppError> resolve_server_base_url(
    std::string_view built,
    const std::function<std::expected<std::optional<std::string>, AppError>()>& settings_url,
    std::string_view fallback);

// resolve_server_base_url with the build's value, the settings read with retries, and the
// default.
[[nodiscard]] std::expected<std::string, AppError> server_base_url();

// ---------------------------------------------------------------------------------------------
// Connection test

inline constexpr std::chrono::seconds kConnectionTestTimeout{10};
inline constexpr std::string_view kEnterServerUrl = "Enter the server URL first.";
inline constexpr std::string_view kPasteRealToken =
    "Paste the real shared token from the server .env (ZORV_SERVER_TOKEN=\xE2\x80\xA6 value), not "
    "the label.";
inline constexpr std::string_view kSessionAccepted =
    "Connected \xE2\x80\x94 server reachable and session accepted.";
inline constexpr std::string_view kSharedAccepted =
    "Connected \xE2\x80\x94 server reachable and shared token accepted.";
inline constexpr std::string_view kSessionForbiddenAccepted =
    "Connected \xE2\x80\x94 session token accepted.";
inline constexpr std::string_view kTokenRejected =
    "Reached the server, but the token was rejected. Use the ZORV_SERVER_TOKEN value from "
    "velk\xE2\x80\x99s zorv-server .env (64 hex chars), or sign in with Google first.";
inline constexpr std::string_view kSharedForbidden =
    "Reached the server, but access was forbidden. Check the shared token.";

struct ConnectionTestOptions {
  std::chrono::milliseconds timeout = kConnectionTestTimeout;
  std::optional<std::string> ca_file;
};

// Test hook: the time-out and trusted authorities of the test's client (none: built-in).
void set_connection_test_options_for_testing(std::optional<ConnectionTestOptions> options);

// GET {base}/health without credentials, then one probe with the token as bearer. Answers the
// display sentence of success; every refusal is a Config error with its sentence. A base the
// token may not travel to (plain http beyond this machine) is refused with
// url::kPlainHttpRefusal before any request. Blocks.
[[nodiscard]] std::expected<std::string, AppError> test_connection(std::string_view url,
                                                                   std::string_view token);

}  // namespace zorv::sync
