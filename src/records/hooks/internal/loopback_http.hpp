#pragma once
// One HTTP request to a loopback listener over a plain TCP connection: the address chosen among
// the resolver's answers (IPv4 127/8 or ::1), a connect bounded by a time-out, read and write
// time-outs on the socket, the whole request written, and the status line read. System errors
// become AppError here and nowhere else. Any thread; blocks the caller.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zorv::hooks::internal {

struct LoopbackTarget {
  std::string url;   // as written, for messages
  std::string host;  // brackets already removed
  std::uint16_t port = 0;
};

struct LoopbackTimeouts {
  std::chrono::milliseconds connect{500};
  std::chrono::milliseconds read{500};
  std::chrono::milliseconds write{500};
};

// Sends `request` and answers the status of the reply's first line (0 when none could be read
// from a reply that ended before a line feed). Errors: Network "webhook {url}: resolve: {}",
// Config "webhook {url}: no loopback address", Network "webhook {url}: connect {ip:port}: {}",
// Io with the system's text for a time-out that cannot be set, a failed or timed-out write or
// read.
std::expected<std::uint16_t, AppError> post_to_loopback(const LoopbackTarget& target,
                                                        std::string_view request,
                                                        const LoopbackTimeouts& timeouts = {});

// The status from the start of a reply: the second white-space-separated piece of the text read
// (invalid UTF-8 replaced), as a decimal u16 with an optional "+"; 0 when absent or unreadable.
std::uint16_t parse_status(std::string_view reply);

}  // namespace zorv::hooks::internal
