#pragma once
// The MCP tool call counters: "mcp-tool-calls.json" under the data root, one pretty-printed JSON
// object mapping "<server>.<tool>" to the number of calls.
//
// A count is a read-modify-write under the process-wide counter lock, replacing the file
// atomically, so concurrent calls never lose an increment and readers see a whole document.
// A file that exists but cannot be read fails the count and is left as it is; a file that reads
// but is not an object of counts is copied to the data root's quarantine before the count starts
// a new map, so no counters are dropped unseen.
// Threads: any.

#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.hpp"

namespace zorv::usage {

inline constexpr std::string_view kMcpToolCallsFile = "mcp-tool-calls.json";

using CallCounts = std::unordered_map<std::string, std::uint64_t>;

// The process-wide counter lock, taken.
std::unique_lock<std::mutex> lock_mcp_calls();

// The counters: empty for a missing file or one that is not an object of non-negative integers;
// AppError Io for a file that exists but cannot be read.
[[nodiscard]] std::expected<CallCounts, AppError> mcp_call_counts();

// Adds one to the counter of `server`.`tool` and rewrites the file. Failure: AppError Io (the
// file could not be read or written). The caller holds an account-scoped write.
[[nodiscard]] std::expected<void, AppError> record_mcp_call(std::string_view server,
                                                            std::string_view tool);

}  // namespace zorv::usage
