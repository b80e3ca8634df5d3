/*
 * Adapts file helpers for the chat store so that failures arrive as a thrown AppError instead of
 * an error code or an expected value. The file and folder tests and the array loader treat a
 * missing path as an ordinary answer, not a failure.
 */
#include "chat_sync/internal/store_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "store/fsutil.hpp"

namespace zorv::chat_sync::internal {

std::string read_file_bytes(const fs::path& path) {
  auto bytes = fsutil::read_file_bytes(path);
  if (!bytes) throw std::move(bytes.error());
  return std::move(*bytes);
}

void make_dirs(const fs::path& dir) {
  std::error_code ec;
  fsutil::create_private_dirs(dir, ec);
  if (ec) throw AppError::from_error_code(ec);
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  const bool yes = fs::is_regular_file(path, ec);
  // A missing path, or one whose parent is not a directory, answers false. Other errors, such as
  // denied permission, throw, so an unreachable file is not mistaken for an absent one.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
    throw AppError::from_error_code(ec);
  return yes;
}

bool is_dir(const fs::path& path) {
  std::error_code ec;
  const bool yes = fs::is_directory(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
    throw AppError::from_error_code(ec);
  return yes;
}

std::vector<nlohmann::json> load_json_array(const fs::path& path) {
  auto loaded = fsutil::load_present_or_err(
      path, [](std::string_view bytes) -> std::expected<nlohmann::json, AppError> {
        auto v = json::parse_value(bytes);
        if (!v) return std::unexpected(v.error().to_app_error());
        // Valid JSON of another kind, such as {"a":1}, is an error too.
        if (!v->is_array()) return std::unexpected(AppError::json("expected a JSON array"));
        return std::move(*v);
      });
  if (!loaded) throw std::move(loaded.error());
  std::vector<nlohmann::json> out;
  // An absent file gives an empty vector.
  if (*loaded) {
    out.reserve((*loaded)->size());
    for (auto& v : **loaded) out.push_back(std::move(v));
  }
  return out;
}

bool under_data_root(const fs::path& path) {
  return fsutil::is_within(path, fsutil::data_root_location());
}

}  // namespace zorv::chat_sync::internal
