#pragma once
// Helpers the brain_sync modules share: the logger, folder creation and record parsing with
// AppError texts.

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "brain_sync/state.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "json/json.hpp"

namespace zorv::brain_sync::internal {

// The area's logger.
inline std::shared_ptr<spdlog::logger> brain_log() { return log::logger(kBrainSyncLogTarget); }

inline std::expected<void, AppError> create_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(AppError::io(
        io_kind_from_errno(ec.value()), fmt::format("cannot create {}: {}", dir.string(), ec.message())));
  }
  return {};
}

// A record from its bytes; a read failure is the Json AppError of its text.
template <class T>
std::expected<T, AppError> parse_record(std::string_view bytes) {
  auto parsed = json::from_text<T>(bytes);
  if (!parsed) return std::unexpected(parsed.error().to_app_error());
  return std::move(*parsed);
}

}  // namespace zorv::brain_sync::internal
