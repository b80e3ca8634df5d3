#include "memory/entity_files.hpp"

#include <cerrno>
#include <system_error>

#include "core/error.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_upkeep.hpp"

namespace zorv::memory {

namespace fs = std::filesystem;

std::expected<fs::path, AppError> client_dir(std::string_view entity_id) {
  if (auto safe = fsutil::safe_segment(entity_id); !safe) return std::unexpected(std::move(safe.error()));
  const fs::path clients = fsutil::data_root() / std::string(kClientsDir);
  if (auto made = fsutil::create_dir_all(clients); !made) return std::unexpected(std::move(made.error()));
  // create_dir_all takes any entry of that name for the folder.
  std::error_code ec;
  if (!fs::is_directory(clients, ec)) return std::unexpected(AppError::from_errno(ENOTDIR));
  return clients / std::string(entity_id);
}

std::expected<fs::path, AppError> existing_entity_dir(std::string_view entity_id) {
  auto dir = client_dir(entity_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  std::error_code ec;
  if (!fs::is_directory(*dir, ec))
    return std::unexpected(AppError::client(404, "Memory of " + std::string(entity_id) + " not found"));
  return *dir;
}

fs::path client_dir_in(const fs::path& root, std::string_view entity_id) {
  return root / std::string(kClientsDir) / std::string(entity_id);
}

bool entity_is_talent(std::string_view entity_id) {
  const auto dir = client_dir(entity_id);
  std::error_code ec;
  return dir && fs::exists(*dir / std::string(kTalentRowFile), ec);
}

}  // namespace zorv::memory
