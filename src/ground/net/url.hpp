#pragma once
// URL parsing and serialisation for the schemes http, https, ws and wss, after the WHATWG URL
// Standard's basic URL parser (no state override). A Url is an immutable value: parse it, read
// its parts, compare it by its serialisation. All functions are pure and thread-safe.
//
// Supported: absolute URLs and references relative to a base Url (network-path "//h/p",
// absolute-path "/p", path "p", "?q", "#f", "" and same-scheme "http:p"); trimming of leading and
// trailing C0 controls and spaces; removal of tabs and line breaks; credentials; domain, IPv4
// (decimal, octal, hexadecimal, shortened forms) and IPv6 hosts; ports with the default port
// elided; "." and ".." path segments (also percent-encoded); percent-encoding of user name,
// password, path, query and fragment with the standard's sets (the path set includes "^").
//
// Refused where the standard would accept, each with its own ParseError:
//  - schemes other than the four above (file, and every non-special scheme such as mailto:);
//  - a host that needs IDNA processing: a domain with a non-ASCII character (also when
//    percent-encoded) or with a label starting with "xn--", because IDNA and punycode are not
//    implemented. So every URL this parser accepts is one the standard accepts, with the same
//    serialisation;
//  - input that is not valid UTF-8.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::url {

enum class ParseError : std::uint8_t {
  invalid_utf8,        // the input is not valid UTF-8
  missing_scheme,      // no scheme, and no base to resolve against
  unsupported_scheme,  // a scheme other than http, https, ws and wss
  missing_host,        // empty host, also after credentials or before a port
  forbidden_host_code_point,
  idna_required,       // non-ASCII domain or punycode label: needs IDNA, not implemented
  invalid_ipv4,        // a host ending in a number that is no valid IPv4 address
  invalid_ipv6,
  invalid_port,        // a port with a character other than a digit
  port_out_of_range,   // a port above 65535
};

// A short English reason, such as "port out of range".
std::string_view describe(ParseError error);

class Url {
 public:
  // The serialisation: scheme "://" [user [":" password] "@"] host [":" port] path
  // ["?" query] ["#" fragment].
  std::string_view href() const noexcept { return href_; }
  // Lower case, without the ":".
  std::string_view scheme() const noexcept { return scheme_; }
  // Percent-encoded; empty when absent (the standard does not tell empty from absent).
  std::string_view username() const noexcept { return username_; }
  std::string_view password() const noexcept { return password_; }
  // The serialised host: a lower-case domain, a dotted-decimal IPv4 address or a bracketed
  // IPv6 address ("[::1]"). Never empty.
  std::string_view host() const noexcept { return host_; }
  // None when the URL has no port or its port is the scheme's default (80 for http and ws,
  // 443 for https and wss).
  std::optional<std::uint16_t> port() const noexcept { return port_; }
  // Starts with "/"; percent-encoded; "." and ".." segments resolved.
  std::string_view path() const noexcept { return path_; }
  // Without the "?" / "#". None when absent; an empty value when the URL has a bare "?" / "#".
  std::optional<std::string_view> query() const noexcept;
  std::optional<std::string_view> fragment() const noexcept;
  // scheme "://" host [":" port], the port as in port().
  std::string origin() const;

  // URLs are equal when their serialisations are.
  friend bool operator==(const Url& a, const Url& b) noexcept { return a.href_ == b.href_; }

 private:
  friend class Parser;
  Url() = default;

  std::string href_;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::string host_;
  std::optional<std::uint16_t> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Parses an absolute URL.
[[nodiscard]] std::expected<Url, ParseError> parse(std::string_view input);
// Parses an absolute URL or a reference relative to `base`.
[[nodiscard]] std::expected<Url, ParseError> parse(std::string_view input, const Url& base);

// A parsed host that names this machine: "localhost", "[::1]" or an IPv4 address in 127.0.0.0/8
// (the parser writes every IPv4 host as four decimal numbers).
bool is_loopback_host(std::string_view host);
// True when a bearer token may travel to `u`: https, or plain http to a loopback host.
bool carries_bearer_safely(const Url& u);
// The refusal of a request that would carry a token where carries_bearer_safely says no.
inline constexpr std::string_view kPlainHttpRefusal =
    "plain http is allowed only for a loopback server";

}  // namespace zorv::url
