#include "usage/tool_counters.hpp"

#include <cerrno>
#include <cstdint>
#include <map>

#include "json/json.hpp"
#include "store/fsutil.hpp"
#include "usage/internal/files.hpp"

namespace zorv::usage {
namespace {

using Stored = std::map<std::string, std::uint64_t>;

std::expected<Stored, AppError> parse_counts(std::string_view bytes) {
  auto counts = json::from_text<Stored>(bytes);
  if (!counts) return std::unexpected(counts.error().to_app_error());
  return std::move(*counts);
}

std::filesystem::path counts_path() { return fsutil::data_root() / kMcpToolCallsFile; }

}  // namespace

std::unique_lock<std::mutex> lock_mcp_calls() {
  static std::mutex mu;
  return std::unique_lock(mu);
}

std::expected<CallCounts, AppError> mcp_call_counts() {
  auto text = internal::read_file(counts_path());
  if (!text) {
    if (text.error() == ENOENT) return CallCounts{};
    return std::unexpected(AppError::from_errno(text.error()));
  }
  auto counts = parse_counts(*text);
  if (!counts) return CallCounts{};
  return CallCounts(counts->begin(), counts->end());
}

std::expected<void, AppError> record_mcp_call(std::string_view server, std::string_view tool) {
  auto lock = lock_mcp_calls();
  // Unlike a plain read, this replaces the file: a document that does not parse is quarantined
  // by the loader first, and one that cannot be read at all stops the count.
  auto loaded = fsutil::load_or_recover(counts_path(), parse_counts);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  Stored counts = loaded->value_or(Stored{});
  std::string key;
  key.reserve(server.size() + 1 + tool.size());
  key.append(server).append(".").append(tool);
  if (std::uint64_t& n = counts[key]; n != UINT64_MAX) ++n;
  return fsutil::write_atomic(counts_path(), json::to_pretty(counts));
}

}  // namespace zorv::usage
