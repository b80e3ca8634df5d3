#pragma once
// zorv::types::detail: RFC 3339 reading over the whole range of four-digit years (0000 to 9999),
// beyond what SystemTime holds, for the row rules that compare far-future times (trash expiry,
// the last activity of an entity). Same syntax as zorv::timefmt::parse_rfc3339.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zorv::types::detail {

struct WideInstant {
  std::int64_t seconds = 0;  // since the Unix epoch, UTC
  std::int32_t nanos = 0;    // 0 .. 999'999'999
};

std::optional<WideInstant> parse_rfc3339_wide(std::string_view s);

}  // namespace zorv::types::detail
