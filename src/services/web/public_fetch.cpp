#include "web/public_fetch.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "net/url.hpp"

namespace zorv::web {
namespace {

constexpr int kMaxRedirects = 8;

struct Ipv4Block {
  std::uint32_t base;
  int prefix;
};
constexpr std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}
constexpr std::array<Ipv4Block, 13> kNonPublicV4{{
    {v4(0, 0, 0, 0), 8},
    {v4(10, 0, 0, 0), 8},
    {v4(100, 64, 0, 0), 10},
    {v4(127, 0, 0, 0), 8},
    {v4(169, 254, 0, 0), 16},
    {v4(172, 16, 0, 0), 12},
    {v4(192, 0, 0, 0), 24},
    {v4(192, 0, 2, 0), 24},
    {v4(192, 88, 99, 0), 24},
    {v4(192, 168, 0, 0), 16},
    {v4(198, 18, 0, 0), 15},
    {v4(198, 51, 100, 0), 24},
    {v4(203, 0, 113, 0), 24},
}};

bool in_v4_block(std::uint32_t address, Ipv4Block block) {
  std::uint32_t mask = block.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - block.prefix);
  return (address & mask) == block.base;
}

// The first `bits` bits of the address against the same bits of `prefix`.
bool in_v6_block(const std::array<std::uint8_t, 16>& bytes, std::array<std::uint8_t, 4> prefix,
                 int bits) {
  for (int i = 0; i < bits; i += 8) {
    int take = std::min(8, bits - i);
    auto mask = static_cast<std::uint8_t>(0xFF << (8 - take));
    if ((bytes[static_cast<std::size_t>(i / 8)] & mask) !=
        (prefix[static_cast<std::size_t>(i / 8)] & mask)) {
      return false;
    }
  }
  return true;
}

std::string non_public_literal_text(const IpAddress& address) {
  return fmt::format("remote URL resolves to non-public address {}", address.to_string());
}

// The host of a parsed URL as an IP address, when it is a literal.
std::optional<IpAddress> literal_host(const url::Url& address) {
  std::string_view host = address.host();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return parse_ip_literal(host);
}

std::uint16_t port_of(const url::Url& address) {
  if (auto port = address.port()) return *port;
  return address.scheme() == "https" ? 443 : 80;
}

// The system resolver on a thread of its own, so that the caller's wait can end at once on its
// token; the thread finishes the lookup and lets its result go.
ResolveResult system_resolve(const std::string& host, std::uint16_t port,
                             const CancelToken& cancel) {
  struct Lookup {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    ResolveResult result;
  };
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    ResolveResult result;
    if (rc != 0) {
      result = std::unexpected(std::string(::gai_strerror(rc)));
    } else {
      std::vector<IpAddress> addresses;
      for (addrinfo* it = list; it != nullptr; it = it->ai_next) {
        IpAddress a;
        if (it->ai_family == AF_INET) {
          const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ai_addr);
          std::memcpy(a.bytes.data(), &sin->sin_addr, 4);
        } else if (it->ai_family == AF_INET6) {
          const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ai_addr);
          a.v6 = true;
          std::memcpy(a.bytes.data(), &sin6->sin6_addr, 16);
        } else {
          continue;
        }
        addresses.push_back(a);
      }
      ::freeaddrinfo(list);
      result = std::move(addresses);
    }
    std::lock_guard lock(lookup->mutex);
    lookup->result = std::move(result);
    lookup->done = true;
    lookup->done_cv.notify_all();
  }).detach();

  auto wake = cancel.on_cancel([lookup] {
    std::lock_guard lock(lookup->mutex);
    lookup->done_cv.notify_all();
  });
  std::unique_lock lock(lookup->mutex);
  lookup->done_cv.wait(lock, [&] { return lookup->done || cancel.is_cancelled(); });
  if (!lookup->done) return std::unexpected(std::string(cancel_reason_text(cancel.reason())));
  return std::move(lookup->result);
}

std::string whole_seconds(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

bool location_is_valid_text(std::string_view location) {
  return std::ranges::all_of(location, [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == 0x09 || (b >= 0x20 && b <= 0x7E);
  });
}

}  // namespace

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<IpAddress> parse_ip_literal(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string copy(text);
  IpAddress a;
  if (::inet_pton(AF_INET, copy.c_str(), a.bytes.data()) == 1) return a;
  if (::inet_pton(AF_INET6, copy.c_str(), a.bytes.data()) == 1) {
    a.v6 = true;
    return a;
  }
  return std::nullopt;
}

bool public_ip(const IpAddress& address) {
  const auto& b = address.bytes;
  if (!address.v6) {
    std::uint32_t value = v4(b[0], b[1], b[2], b[3]);
    if (b[0] >= 224) return false;
    return std::ranges::none_of(kNonPublicV4, [&](Ipv4Block block) { return in_v4_block(value, block); });
  }
  if (!in_v6_block(b, {0x20, 0x00, 0x00, 0x00}, 3)) return false;
  if (in_v6_block(b, {0x20, 0x01, 0x00, 0x00}, 23)) return false;
  if (in_v6_block(b, {0x20, 0x01, 0x0d, 0xb8}, 32)) return false;
  if (in_v6_block(b, {0x20, 0x02, 0x00, 0x00}, 16)) return false;
  return true;
}

const AddressPolicy& public_address_policy() {
  static const AddressPolicy policy{&public_ip, &system_resolve};
  return policy;
}

std::expected<url::Url, std::string> parse_remote_url(std::string_view text) {
  auto parsed = url::parse(text);
  if (parsed) return std::move(*parsed);
  if (parsed.error() == url::ParseError::unsupported_scheme) {
    // The parser knows only web schemes; name the one given, as the scheme check would.
    std::string_view trimmed = text::trim(text);
    std::size_t colon = trimmed.find(':');
    std::string scheme = text::to_ascii_lowercase(trimmed.substr(0, colon));
    return std::unexpected(fmt::format("only http(s) URLs can be read (got \"{}\")", scheme));
  }
  return std::unexpected(fmt::format("invalid URL: {}", url::describe(parsed.error())));
}

std::expected<void, std::string> validate_public_url(const url::Url& address,
                                                     const AddressPolicy& policy) {
  if (address.scheme() != "http" && address.scheme() != "https") {
    return std::unexpected(
        fmt::format("only http(s) URLs can be read (got \"{}\")", address.scheme()));
  }
  if (!address.username().empty() || !address.password().empty()) {
    return std::unexpected(std::string("credentials in remote URLs are not allowed"));
  }
  if (address.host().empty()) return std::unexpected(std::string("remote URL has no host"));
  if (auto ip = literal_host(address); ip && !policy.permits(*ip)) {
    return std::unexpected(non_public_literal_text(*ip));
  }
  return {};
}

std::expected<url::Url, std::string> public_redirect(const url::Url& current,
                                                     std::string_view location,
                                                     const AddressPolicy& policy) {
  auto next = url::parse(location, current);
  if (!next) {
    if (next.error() == url::ParseError::unsupported_scheme) return parse_remote_url(location);
    return std::unexpected(
        fmt::format("invalid redirect destination: {}", url::describe(next.error())));
  }
  if (auto valid = validate_public_url(*next, policy); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  if (!http::redirect_permitted(current, *next, http::RedirectScope::AnyOrigin)) {
    return std::unexpected(std::string("redirect from https to http is not allowed"));
  }
  return std::move(*next);
}

std::expected<http::Client, std::string> pinned_public_client(
    const url::Url& address, std::chrono::milliseconds total, std::chrono::milliseconds connect,
    const http::Headers& headers, const CancelToken& cancel, const AddressPolicy& policy) {
  if (auto valid = validate_public_url(address, policy); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  const std::uint16_t port = port_of(address);
  http::ClientOptions options;
  options.total_timeout = total;
  options.connect_timeout = std::min(connect, total);
  options.follow_redirects = false;
  options.default_headers = headers;
  options.ca_file = policy.ca_file;

  if (!literal_host(address)) {
    const std::string host(address.host());
    ResolveResult resolved = policy.resolve(host, port, cancel);
    if (!resolved) {
      return std::unexpected(fmt::format("could not resolve {}: {}", host, resolved.error()));
    }
    std::vector<IpAddress> addresses = std::move(*resolved);
    std::ranges::sort(addresses);
    addresses.erase(std::ranges::unique(addresses).begin(), addresses.end());
    if (addresses.empty()) return std::unexpected(fmt::format("{} resolved to no addresses", host));
    std::string pinned;
    for (const IpAddress& a : addresses) {
      if (!policy.permits(a)) {
        return std::unexpected(
            fmt::format("remote host {} resolves to non-public address {}", host, a.to_string()));
      }
      if (!pinned.empty()) pinned.push_back(',');
      pinned += a.v6 ? "[" + a.to_string() + "]" : a.to_string();
    }
    options.host_overrides.push_back(http::HostOverride{host, port, std::move(pinned)});
  }
  return http::Client(std::move(options));
}

std::expected<PublicResponse, std::string> public_get(std::string_view url_text,
                                                      const http::Headers& headers,
                                                      std::chrono::milliseconds total,
                                                      std::chrono::milliseconds connect,
                                                      const CancelToken& cancel,
                                                      const AddressPolicy& policy) {
  auto start = parse_remote_url(url_text);
  if (!start) return std::unexpected(std::move(start.error()));
  url::Url current = std::move(*start);
  const MonoTime deadline = clock().now_mono() + total;

  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    const MonoTime now = clock().now_mono();
    if (now >= deadline) {
      return std::unexpected(fmt::format("request timed out after {}s", whole_seconds(total)));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    auto client = pinned_public_client(current, left, connect, headers, cancel, policy);
    if (!client) return std::unexpected(std::move(client.error()));

    http::Request request;
    request.url = std::string(current.href());
    auto response = client->send(std::move(request), cancel);
    if (!response) return std::unexpected(fmt::format("request failed: {}", response.error().text));

    const int status = response->status();
    if (status < 300 || status > 399) {
      return PublicResponse{std::string(current.href()), std::move(*response)};
    }
    if (hop == kMaxRedirects) {
      return std::unexpected(fmt::format("remote URL exceeded {} redirects", kMaxRedirects));
    }
    auto location = response->header("location");
    if (!location) return std::unexpected(std::string("redirect response had no Location header"));
    if (!location_is_valid_text(*location)) {
      return std::unexpected(std::string("redirect Location was not valid text"));
    }
    auto next = public_redirect(current, *location, policy);
    if (!next) return std::unexpected(std::move(next.error()));
    current = std::move(*next);
  }
  return std::unexpected(fmt::format("remote URL exceeded {} redirects", kMaxRedirects));
}

std::string body_too_large_text(std::uint64_t cap) {
  return fmt::format("response exceeded {} bytes", cap);
}

std::expected<std::string, std::string> response_bytes_limited(http::Response response,
                                                              std::uint64_t cap) {
  if (auto declared = response.header("content-length")) {
    std::uint64_t length = 0;
    auto digits = text::trim(*declared);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    if (ec == std::errc::result_out_of_range ||
        (ec == std::errc{} && end == digits.data() + digits.size() && length > cap)) {
      return std::unexpected(body_too_large_text(cap));
    }
  }
  return collect_stream_limited(
      [&]() -> std::expected<std::optional<std::string>, std::string> {
        for (;;) {
          auto chunk = response.next_chunk(std::chrono::seconds(1));
          if (!chunk) return std::unexpected(std::move(chunk.error().text));
          switch (chunk->kind) {
            case http::BodyChunk::Kind::Data:
              return std::optional<std::string>(std::move(chunk->data));
            case http::BodyChunk::Kind::End:
              return std::optional<std::string>();
            case http::BodyChunk::Kind::Timeout:
              continue;  // the transfer's own limits end a stalled body
          }
        }
      },
      cap);
}

}  // namespace zorv::web
