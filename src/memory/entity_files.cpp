/*
 * Resolves an entity id to its folder and reads or writes the profile kept there. Id-based calls
 * go through client_dir, which checks the id before any path is built from it; client_dir_in only
 * joins the parts. Errors travel as values up to client_dir, and the profile functions turn them
 * into exceptions through dir_or_throw and check.
 */
#include "memory/entity_files.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/error.hpp"
#include "json/json.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_upkeep.hpp"

namespace zorv::memory {

namespace {

namespace fs = std::filesystem;

void check(fsutil::Status status) {
  if (!status) throw std::move(status.error());
}

// The whole file; nothing when it does not exist or cannot be read (answered apart, below).
enum class Read { Missing, Failed, Ok };
Read read_whole(const fs::path& path, std::string& out) {
  std::error_code ec;
  // A missing path leaves ec clear, so a set ec means the lookup itself failed. Keeping the two
  // apart stops an unreachable profile from being taken for an empty one.
  if (!fs::exists(path, ec)) return ec ? Read::Failed : Read::Missing;
  std::ifstream in(path, std::ios::binary);
  if (!in) return Read::Failed;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Read::Failed;
  out = std::move(buf).str();
  return Read::Ok;
}

// client_dir for the readers and writers below, which throw.
fs::path dir_or_throw(std::string_view entity_id) {
  auto dir = client_dir(entity_id);
  if (!dir) throw std::move(dir.error());
  return std::move(*dir);
}

}  // namespace

std::expected<fs::path, AppError> client_dir(std::string_view entity_id) {
  if (auto safe = fsutil::safe_segment(entity_id); !safe) return std::unexpected(std::move(safe.error()));
  const fs::path clients = fsutil::data_root() / std::string(kClientsDir);
  if (auto made = fsutil::create_dir_all(clients); !made) return std::unexpected(std::move(made.error()));
  // create_dir_all takes any entry of that name for the folder.
  std::error_code ec;
  // If "clients" is a plain file, the answer is ENOTDIR rather than a path that could never be
  // opened.
  if (!fs::is_directory(clients, ec)) return std::unexpected(AppError::from_errno(ENOTDIR));
  return clients / std::string(entity_id);
}

fs::path client_dir_in(const fs::path& root, std::string_view entity_id) {
  return root / std::string(kClientsDir) / std::string(entity_id);
}

bool entity_is_talent(std::string_view entity_id) {
  const auto dir = client_dir(entity_id);
  std::error_code ec;
  // The && keeps a failed client_dir from being dereferenced, and the error_code overload turns a
  // file system error into false instead of a throw.
  return dir && fs::exists(*dir / std::string(kTalentRowFile), ec);
}

std::optional<types::ClientProfile> load_profile(std::string_view entity_id) {
  std::string text;
  switch (read_whole(dir_or_throw(entity_id) / std::string(kProfileFile), text)) {
    case Read::Missing: return types::ClientProfile{};
    case Read::Failed: return std::nullopt;
    case Read::Ok: break;
  }
  auto parsed = json::from_text<types::ClientProfile>(text);
  // Text that does not parse gives nullopt, not an empty profile, so a caller can avoid saving
  // over the existing file.
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

void save_profile(std::string_view entity_id, const types::ClientProfile& profile) {
  check(fsutil::write_atomic(dir_or_throw(entity_id) / std::string(kProfileFile), json::to_pretty(profile)));
}

}  // namespace zorv::memory
