/*
 * Answers per project whether full media copies stay local: a usable policy file wins, otherwise
 * the contents of the images folder decide. media_policy writes that computed answer back through
 * set_media_policy, while peek_media_policy takes the same steps and leaves the disk alone. Both
 * readers turn an exception into false; the writer lets it reach the caller.
 */
#include "registry/media_policy.hpp"

#include <nlohmann/json.hpp>

#include <system_error>

#include "registry/internal/files.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"

namespace zorv::registry {

namespace {

namespace fs = std::filesystem;

// The stored policy, or nothing when the file is missing, unreadable or not such an object.
std::optional<MediaPolicy> read_policy(const fs::path& dir) {
  std::optional<std::string> text;
  try {
    text = internal::read_file(dir / kMediaPolicyFile);
  } catch (const AppError&) {
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  auto value = json::parse_value(*text);
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find("keep_local");
  if (it == value->end()) return MediaPolicy{true};
  // A value of another type, such as "yes", makes the whole file count as absent, so the caller
  // computes the default.
  if (!it->is_boolean()) return std::nullopt;
  return MediaPolicy{it->get<bool>()};
}

bool images_hold_media(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir / "images", ec);
  if (ec) return false;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    std::error_code entry_ec;
    if (it->path().filename().native().starts_with(".")) continue;
    // A failed status check, as on an entry that vanished meanwhile, skips that entry and the scan
    // goes on.
    if (it->is_regular_file(entry_ec)) return true;
  }
  return false;
}

}  // namespace

MediaPolicy peek_media_policy(std::string_view project_id) noexcept {
  try {
    const fs::path dir = project_dir_path(project_id);
    if (std::optional<MediaPolicy> stored = read_policy(dir)) return *stored;
    return MediaPolicy{images_hold_media(dir)};
  } catch (const std::exception&) {
    return MediaPolicy{false};
  }
}

MediaPolicy media_policy(std::string_view project_id) noexcept {
  try {
    const fs::path dir = project_dir_path(project_id);
    if (std::optional<MediaPolicy> stored = read_policy(dir)) return *stored;
    // Once stored, this answer no longer follows the folder: a project first asked with
    // images/a.png present stays true after that file is deleted. A failed store still returns the
    // computed value, and the next call computes it again.
    const MediaPolicy computed{images_hold_media(dir)};
    // A project without a folder gets no folder made just to hold its default.
    std::error_code ec;
    if (fs::is_directory(dir, ec)) {
      try {
        (void)set_media_policy(project_id, computed.keep_local);
      } catch (const AppError&) {
      }
    }
    return computed;
  } catch (const std::exception&) {
    return MediaPolicy{false};
  }
}

MediaPolicy set_media_policy(std::string_view project_id, bool keep_local) {
  internal::check(fsutil::safe_segment(project_id));
  const fs::path dir = project_dir_path(project_id);
  const MediaPolicy policy{keep_local};
  internal::check(fsutil::write_atomic(dir / kMediaPolicyFile, json::to_pretty(policy)));
  return policy;
}

}  // namespace zorv::registry
