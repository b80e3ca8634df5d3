#pragma once
// The built-in tool servers that run inside the process: their ids, in table order.
// Constant data; thread-safe.

#include <algorithm>
#include <array>
#include <string_view>

namespace zorv::first_party_mcp {

inline constexpr std::array<std::string_view, 6> kBuiltinServerIds = {
    "zorv-design", "zorv-canvas", "zorv-media", "zorv-cron", "zorv-fs", "zorv-apps"};

// True for the six built-in server ids (exact comparison).
inline bool is_builtin(std::string_view server_id) {
  return std::ranges::find(kBuiltinServerIds, server_id) != kBuiltinServerIds.end();
}

}  // namespace zorv::first_party_mcp
