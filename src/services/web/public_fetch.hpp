#pragma once
// Guarded fetch of addresses that come from outside the user's hands (the model, a web page, a
// stored link): such an address never reaches this machine, the local network or any other
// address that is not publicly routable. The address is checked before any connection; the host
// is resolved once, every resolved address is checked, and the connection is pinned to exactly
// those addresses; redirects are followed here (never by the HTTP client), with every check
// repeated at every hop, up to 8, and never from https down to http; the whole fetch runs under
// one deadline; bodies are read up to a cap the caller chooses. Failures are plain texts, meant
// to be put into the caller's messages.
//
// Blocking, on the caller's thread; a cancel token ends a pending resolution, request or body read
// at once. Nothing is shared between calls.

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "net/http.hpp"

namespace zorv::url {
class Url;
}

namespace zorv::web {

// An IPv4 or IPv6 address. Ordered IPv4 before IPv6, then by address bytes.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four

  // Dotted IPv4, or the compressed IPv6 form without brackets.
  std::string to_string() const;
  friend auto operator<=>(const IpAddress&, const IpAddress&) = default;
};

// "192.0.2.1" or "2001:db8::1" (no brackets); none for anything else.
std::optional<IpAddress> parse_ip_literal(std::string_view text);

// Publicly routable: IPv4 outside the private, loopback, link-local, shared, documentation,
// benchmarking, relay and multicast/reserved blocks; IPv6 only inside 2000::/3 and outside
// 2001::/23, 2001:db8::/32 and 2002::/16. An IPv6 form is never unwrapped to IPv4.
bool public_ip(const IpAddress& address);

using ResolveResult = std::expected<std::vector<IpAddress>, std::string>;

// Which addresses a fetch may dial and how host names resolve. The product uses
// public_address_policy(); tests inject one that also admits their loopback fakes.
struct AddressPolicy {
  std::function<bool(const IpAddress&)> permits;
  // The resolver's addresses for a host name, or the resolver's error text.
  std::function<ResolveResult(const std::string& host, std::uint16_t port, const CancelToken&)>
      resolve;
  // Trust these PEM certificate authorities instead of the system's (tests' TLS fakes).
  std::optional<std::string> ca_file;
};

// public_ip and the system resolver (run off the calling thread so that a cancel token ends the
// wait at once).
const AddressPolicy& public_address_policy();

// Parses an absolute address: "invalid URL: {}" with the parser's reason, or "only http(s) URLs
// can be read (got \"{}\")" for another scheme.
std::expected<url::Url, std::string> parse_remote_url(std::string_view text);

// Scheme http or https, no credentials, a host, and a literal IP host that the policy permits.
std::expected<void, std::string> validate_public_url(
    const url::Url& address, const AddressPolicy& policy = public_address_policy());

// The next hop of a redirect: `location` resolved against `current`, then validated; a hop
// from https down to http is "redirect from https to http is not allowed".
std::expected<url::Url, std::string> public_redirect(
    const url::Url& current, std::string_view location,
    const AddressPolicy& policy = public_address_policy());

// A client for one request to `address`: no automatic redirects, no proxy, the given time
// limits and default headers, and the host pinned to its checked addresses.
std::expected<http::Client, std::string> pinned_public_client(
    const url::Url& address, std::chrono::milliseconds total, std::chrono::milliseconds connect,
    const http::Headers& headers, const CancelToken& cancel = CancelToken::never(),
    const AddressPolicy& policy = public_address_policy());

struct PublicResponse {
  std::string final_url;  // the URL of the request that produced the response
  http::Response response;  // status and headers in, body unread
};

// GET `url_text` under one deadline of `total` from now (connect limit `connect` per hop),
// following at most 8 redirects itself. Every status that is not a redirect is a success; the
// caller judges it.
std::expected<PublicResponse, std::string> public_get(
    std::string_view url_text, const http::Headers& headers, std::chrono::milliseconds total,
    std::chrono::milliseconds connect, const CancelToken& cancel = CancelToken::never(),
    const AddressPolicy& policy = public_address_policy());

// "response exceeded {cap} bytes".
std::string body_too_large_text(std::uint64_t cap);

// Concatenates the chunks that `next` gives (a chunk, std::nullopt at the end, or an error
// text) up to `cap` bytes: a chunk that would cross the cap ends the call with
// body_too_large_text(cap); an error ends it with the error's own text. A body of exactly `cap`
// bytes is accepted.
template <class Next>
std::expected<std::string, std::string> collect_stream_limited(Next&& next, std::uint64_t cap) {
  std::string buffer;
  for (;;) {
    std::expected<std::optional<std::string>, std::string> item = next();
    if (!item) return std::unexpected(std::move(item.error()));
    if (!*item) return buffer;
    const std::string& chunk = **item;
    std::uint64_t room = cap > buffer.size() ? cap - buffer.size() : 0;
    if (chunk.size() > room) return std::unexpected(body_too_large_text(cap));
    buffer.append(chunk);
  }
}

// The whole body of `response` up to `cap` bytes: a declared Content-Length above the cap is
// refused before any body byte is read.
std::expected<std::string, std::string> response_bytes_limited(http::Response response,
                                                              std::uint64_t cap);

}  // namespace zorv::web
