#pragma once
// Where crash reports go: the envelope endpoint of the crash-report service and the
// authentication header of every upload, both taken from the service's endpoint address (DSN),
// a URL with the public key as its user name and the project number as its last path segment:
// "https://KEY@host/path/PROJECT".
//
// Threads: pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace zorv::transport {

inline constexpr std::string_view kAuthHeaderName = "X-Sentry-Auth";
inline constexpr int kProtocolVersion = 7;

struct Endpoint {
  std::string envelope_url;  // scheme "://" host [":" port] path "api/" project "/envelope/"
  std::string auth_header;   // "Sentry sentry_key=…, sentry_version=7, sentry_client=…[, sentry_secret=…]"
  bool operator==(const Endpoint&) const = default;
};

// None for a DSN that names no usable endpoint: blank, not an http(s) URL, without a public key
// or whose last path segment is no decimal project number. `client` names this client in the
// header ("zorv/1.0.17").
std::optional<Endpoint> endpoint_from_dsn(std::string_view dsn, std::string_view client);

}  // namespace zorv::transport
