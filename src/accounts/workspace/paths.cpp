/*
 * Turns scope and project ids into directories and files under the data root. A chat scope is the
 * home scope, a client or talent marked by a prefix, or otherwise a project id, and
 * chat_scope_dir_in picks the branch; the history, session, partial output and image paths are
 * built on its answer. Projects are looked up under "projects" first and then directly under the
 * root. Most functions return their error, while check_store_id, projects_dir and project_dir_path
 * throw it.
 */
#include "workspace/paths.hpp"

#include <string>
#include <utility>

#include "core/text.hpp"
#include "store/account_archive.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_upkeep.hpp"
#include "types/registry.hpp"
#include "workspace/internal/active_org.hpp"
#include "workspace/internal/files.hpp"

namespace zorv::workspace {

namespace {

constexpr std::string_view kHome = "home";
constexpr std::string_view kClientPrefix = "client:";
constexpr std::string_view kTalentPrefix = "talent:";

enum class EntityKind { Client, Talent };

// The entity kind and id of a "client:" or "talent:" scope.
std::optional<std::pair<EntityKind, std::string_view>> entity_scope(std::string_view scope) {
  // Both prefixes are 7 bytes long, so "client:abc" gives the id "abc". A bare "client:" gives an
  // empty id, which is left to the check in entity_dir_in. The id is a view into scope and must
  // not outlive it.
  if (scope.starts_with(kClientPrefix)) return std::pair{EntityKind::Client, scope.substr(7)};
  if (scope.starts_with(kTalentPrefix)) return std::pair{EntityKind::Talent, scope.substr(7)};
  return std::nullopt;
}

// With an active organisation the directory is home/<organisation id>, otherwise home itself. It
// is created when it is not there yet.
std::expected<fs::path, AppError> home_dir_in(const fs::path& root) {
  fs::path dir = root / kHome;
  if (auto org = active_org_in(root)) dir /= *org;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    if (auto made = internal::create_dirs(dir); !made) return std::unexpected(made.error());
  }
  return dir;
}

std::expected<fs::path, AppError> entity_dir_in(const fs::path& root, EntityKind kind,
                                                std::string_view id) {
  // The id becomes a path component below, so it is checked before it is joined to the root.
  if (auto ok = fsutil::safe_segment(id); !ok) return std::unexpected(ok.error());
  fs::path dir = root / "clients" / id;
  std::error_code ec;
  // An existing folder is enough: the registry is not read, so an entity that is no longer listed
  // still resolves while its folder remains.
  if (fs::is_directory(dir, ec)) return dir;

  const std::string word = kind == EntityKind::Client ? "Client" : "Talent";
  auto registry =
      fsutil::load_or_recover(root / "registry.json", internal::parser<types::Registry>());
  // A registry that is missing or fails to load gives 404, while one that loads without listing
  // the id gives 410. Only a listed id gets a new folder, so a late request does not bring back
  // the folder of a deleted entity.
  if (!registry || !*registry) {
    return std::unexpected(AppError::client(404, word + " " + std::string(id) + " not found"));
  }
  bool listed = false;
  if (kind == EntityKind::Client) {
    for (const auto& c : (*registry)->clients) listed = listed || c.id == id;
  } else {
    for (const auto& t : (*registry)->talents) listed = listed || t.id == id;
  }
  if (!listed) {
    return std::unexpected(
        AppError::client(410, "This " + text::to_ascii_lowercase(word) + " was deleted."));
  }
  if (auto made = internal::create_dirs(dir); !made) return std::unexpected(made.error());
  return dir;
}

std::expected<fs::path, AppError> scope_file(std::string_view scope_id, std::string_view name) {
  auto root = workspaces_root();
  if (!root) return std::unexpected(root.error());
  auto dir = chat_scope_dir_in(*root, scope_id);
  if (!dir) return std::unexpected(dir.error());
  return *dir / name;
}

}  // namespace

std::expected<fs::path, AppError> workspaces_root() {
  fs::path root = fsutil::data_root();
  if (!internal::anything_at(root)) {
    if (auto made = internal::create_dirs(root); !made) return std::unexpected(made.error());
  }
  return root;
}

// When neither place exists this answers root/<id>, whereas project_dir_in answers the place under
// "projects". The id is not checked here, so callers must do that first.
fs::path workspace_dir_in(const fs::path& root, std::string_view id) {
  fs::path current = root / "projects" / id;
  if (internal::anything_at(current)) return current;
  return root / id;
}

// A root that cannot be created is not reported; the caller still gets a path, built on the plain
// data root.
fs::path workspace_dir_path(std::string_view id) {
  auto root = workspaces_root();
  return workspace_dir_in(root ? *root : fsutil::data_root(), id);
}

// An id can resolve to an entry directly under the data root, so a name the root uses for itself
// is refused; otherwise a project could be mapped onto that entry.
void check_store_id(std::string_view id) {
  if (auto ok = fsutil::safe_segment(id); !ok) throw std::move(ok.error());
  // Compared without ASCII case: the data root may live on a case-insensitive file system.
  if (fsutil::is_data_root_own_name(text::to_ascii_lowercase(id)))
    throw AppError::io(IoKind::InvalidInput, "Invalid name: " + text::debug_quote_bytes(id));
}

fs::path projects_dir() {
  const fs::path dir = fsutil::data_root() / "projects";
  if (auto made = fsutil::create_dir_all(dir); !made) throw std::move(made.error());
  return dir;
}

// The older place directly under the data root is used only when it exists and the one under
// "projects" does not, so a new project lands under "projects".
fs::path project_dir_in(const fs::path& projects_root, const fs::path& data_root,
                        std::string_view id) {
  const auto exists_at = [](const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
  };
  const fs::path current = projects_root / std::string(id);
  if (exists_at(current)) return current;
  const fs::path legacy = data_root / std::string(id);
  if (exists_at(legacy)) return legacy;
  return current;
}

fs::path project_dir_path(std::string_view id) {
  check_store_id(id);
  return project_dir_in(projects_dir(), fsutil::data_root(), id);
}

// The home and entity branches may create their directory, but the project branch only computes a
// path, which may not exist. The fixed name and the prefixes are tested before the id is taken as
// a project's.
std::expected<fs::path, AppError> chat_scope_dir_in(const fs::path& root,
                                                    std::string_view scope_id) {
  if (scope_id == kHome) return home_dir_in(root);
  if (auto entity = entity_scope(scope_id))
    return entity_dir_in(root, entity->first, entity->second);
  if (auto ok = fsutil::safe_segment(scope_id); !ok) return std::unexpected(ok.error());
  return workspace_dir_in(root, scope_id);
}

std::expected<fs::path, AppError> chat_history_path(std::string_view scope_id) {
  return scope_file(scope_id, kChatHistoryFile);
}

std::expected<fs::path, AppError> design_sessions_path(std::string_view scope_id) {
  return scope_file(scope_id, kDesignSessionsFile);
}

// Creates the .partial folder but not current.txt, so a writer can open the file at once and a
// reader must expect it to be absent.
std::expected<fs::path, AppError> partial_output_path(std::string_view scope_id) {
  auto dir = scope_file(scope_id, ".partial");
  if (!dir) return dir;
  if (auto made = internal::create_dirs(*dir); !made) return std::unexpected(made.error());
  return *dir / "current.txt";
}

std::expected<fs::path, AppError> chat_images_dir(std::string_view scope_id) {
  const bool entity = entity_scope(scope_id).has_value();
  if (scope_id != kHome && !entity) {
    // A project id is checked before the root is touched.
    if (auto ok = fsutil::safe_segment(scope_id); !ok) return std::unexpected(ok.error());
  }
  auto root = workspaces_root();
  if (!root) return std::unexpected(root.error());
  auto dir = chat_scope_dir_in(*root, scope_id);
  if (!dir) return dir;
  // Entities keep their images under a different folder name than home and projects. The folder is
  // not created here.
  return *dir / (entity ? std::string_view("chat-images") : kImagesDir);
}

std::expected<std::string, AppError> chat_images_dir_str(std::string_view scope_id) {
  auto dir = chat_images_dir(scope_id);
  if (!dir) return std::unexpected(dir.error());
  return path_text(*dir);
}

std::string path_text(const fs::path& p) { return text::from_utf8_lossy(p.native()); }

// Takes the last component that is neither empty nor ".", so "/a/b/" and "/a/b/." both give "b".
// Paths without a usable name, such as "/", "." or "a/..", come back whole.
std::string display_name_of(const fs::path& p) {
  std::string last;
  bool any = false;
  for (const auto& element : p) {
    const std::string& s = element.native();
    if (s.empty() || s == ".") continue;
    last = s;
    any = true;
  }
  if (!any || last == ".." || last == "/") return path_text(p);
  return text::from_utf8_lossy(last);
}

// The limit counts bytes, not characters, despite the name.
std::string truncate_chars(std::string_view s, std::size_t max_bytes) {
  return text::truncate_bytes_with_ellipsis(s, max_bytes, text::CutEnd::trim_white_space);
}

}  // namespace zorv::workspace
