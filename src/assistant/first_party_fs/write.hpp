#pragma once
// fs_write: creates or replaces one text file inside a granted folder and answers a unified diff
// of what changed as the receipt, and the diff itself. Any thread; no state, no lock: two writers
// of one file each replace it whole, the last rename wins.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zorv::first_party_fs {

// The new content's size at most, and an existing file's size at most that is read to be replaced.
inline constexpr std::size_t kWriteContentCap = 262144;
inline constexpr std::uint64_t kWriteExistingCap = 16777216;
// Lines of each changed middle that the diff compares at most.
inline constexpr std::size_t kDiffMiddleCap = 2000;

struct UnifiedDiff {
  std::string text;
  bool truncated = false;  // a changed middle had more than kDiffMiddleCap lines
};

// The before/after diff with three lines of context, headers "--- a/<path>" and "+++ b/<path>".
// Pure.
UnifiedDiff unified_diff(std::string_view before, std::string_view after, std::string_view path);

// The tool: {"path", "content"}; a finished tool result.
nlohmann::json h_fs_write(const nlohmann::json& args);

}  // namespace zorv::first_party_fs
