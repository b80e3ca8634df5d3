#pragma once
// File helpers shared by the usage ledgers: whole-file reads, line splitting and the telemetry
// logger. Private to the usage area; lines are appended with fsutil::append_jsonl.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace spdlog {
class logger;
}

namespace zorv::usage::internal {

namespace fs = std::filesystem;

// The logger of every ledger's warnings.
std::shared_ptr<spdlog::logger> telemetry_log();

// The whole file as bytes, or the errno of the failed open or read.
std::expected<std::string, int> read_file(const fs::path& path);

// Creates the folder and its missing parents (0777 before the umask) unless it exists.
[[nodiscard]] std::expected<void, AppError> ensure_dir(const fs::path& dir);

// Calls `f(line)` for every line of `text`: split at "\n", a "\r" before it removed, a last line
// without "\n" included, no extra empty line after a final "\n".
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

// True when the line holds only JSON white space (or nothing).
bool is_blank(std::string_view line);

}  // namespace zorv::usage::internal
