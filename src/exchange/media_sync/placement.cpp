/*
 * Places media from an organisation's cache folder into the projects and chats that use them. The
 * mirror pushes one cached file out to its target projects, as a full copy or as a thumbnail with
 * a hydration marker. Claims work the other way round: they walk the cache and copy what one scope
 * refers to but lacks. References are matched by file name, against stored images, board and
 * planner text and chat transcripts. Project writes run inside install_media_if_not_deleted; the
 * mirror reports its first failure, while claims log a failed copy and go on.
 */
#include "media_sync/placement.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "media_sync/services.hpp"
#include "registry/brain_entities.hpp"
#include "registry/hydration.hpp"
#include "registry/media_policy.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_upkeep.hpp"
#include "workspace/images.hpp"
#include "workspace/paths.hpp"

namespace zorv::media_sync {

namespace {

auto placement_log() { return log::logger("media_sync"); }

// stat follows links, so a dangling link counts as absent and a directory as present. A path that
// cannot be examined counts as absent too.
bool present(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

std::optional<std::string> read_utf8(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // A file that is not valid UTF-8 is treated like an unreadable one: callers take it as naming
  // nothing.
  if (in.bad() || !text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Calls `hit` with every string of a message's "images" in the "*.json" transcripts directly
// in `chats`, until it answers true.
template <class Hit>
bool scan_transcripts(const fs::path& chats, Hit&& hit) {
  std::error_code ec;
  fs::directory_iterator it(chats, ec);
  if (ec) return false;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    if (it->path().extension() != ".json") continue;
    auto text = read_utf8(it->path());
    if (!text) continue;
    // Parsing without exceptions turns a broken transcript into a discarded value, so it is
    // skipped and the other files still count.
    auto value = nlohmann::json::parse(*text, nullptr, false);
    if (value.is_discarded() || !value.is_array()) continue;
    for (const auto& message : value) {
      if (!message.is_object()) continue;
      auto images = message.find("images");
      if (images == message.end() || !images->is_array()) continue;
      for (const auto& image : *images) {
        // The answer of `hit` controls the scan: true ends it at once, while a collector returns
        // false to see all the names.
        if (image.is_string() && hit(image.get_ref<const std::string&>())) return true;
      }
    }
  }
  return false;
}

// The single rule for where a medium lives in a project. The mirror and the project claim both use
// it, so the path they test is the path they write.
fs::path destination_in(const fs::path& project_dir, std::string_view name) {
  const fs::path images = project_dir / workspace::kImagesDir;
  if (name.starts_with(kPlannerPrefix)) return images / "planner" / std::string(name);
  return images / std::string(name);
}

// What a project refers to, each document read on first need and then kept: the answers of
// project_references for any number of names at the cost of one read of each document.
class ProjectReferences {
 public:
  explicit ProjectReferences(std::string_view project_id)
      : dir_(registry::project_dir_path(project_id)) {}

  // The tests are joined by "or", so their order changes the cost and not the answer: two file
  // checks first, then two documents, and the transcripts last.
  bool references(std::string_view name) {
    const fs::path images = dir_ / workspace::kImagesDir;
    if (present(images / std::string(name))) return true;
    if (present(images / "planner" / std::string(name))) return true;
    if (contains(board_, "board.json", name)) return true;
    if (contains(planner_, "planner.json", name)) return true;
    return in_chats(name);
  }
  bool in_chats(std::string_view name) {
    if (name.empty()) return false;
    // An unset optional means the transcripts have not been read yet; an empty set means they were
    // read and name nothing. Changes made to them later are not seen by this object.
    if (!chat_names_) {
      chat_names_.emplace();
      scan_transcripts(dir_ / workspace::kChatsDir, [this](const std::string& n) {
        chat_names_->insert(n);
        return false;
      });
    }
    return chat_names_->contains(std::string(name));
  }
  const fs::path& dir() const { return dir_; }

 private:
  bool contains(std::optional<std::optional<std::string>>& doc, std::string_view file,
                std::string_view name) {
    if (!doc) doc.emplace(read_utf8(dir_ / std::string(file)));
    // This is a substring search over the raw text, not a JSON lookup, so "a.png" is also found
    // inside "data.png".
    return *doc && (*doc)->find(name) != std::string::npos;
  }

  fs::path dir_;
  // The outer optional tells whether the file was tried, the inner one whether it could be read. A
  // missing document is therefore tried once and not again for each name.
  std::optional<std::optional<std::string>> board_;
  std::optional<std::optional<std::string>> planner_;
  std::optional<std::unordered_set<std::string>> chat_names_;
};

void copy_or_throw(const fs::path& from, const fs::path& to) {
  // Throwing carries the failure out of the install callbacks, which have no result of their own,
  // to the handlers around them.
  if (auto ok = fsutil::copy_atomic(from, to); !ok) throw ok.error();
}

// The thumbnail of a placeholder: made fresh for a new medium, none for a medium that is no image.
void make_placeholder(const fs::path& cached, const fs::path& thumb, std::string_view name,
                      std::string_view media_id) {
  if (auto made = fsutil::create_dir_all(thumb.parent_path()); !made) throw made.error();
  // With a media id, an old thumbnail may show earlier content under the same name, so it is
  // removed before a new one is made.
  if (!media_id.empty() && present(thumb)) {
    std::error_code ec;
    fs::remove(thumb, ec);
    if (ec) throw AppError::from_error_code(ec);
  }
  // A failed resize is logged and not thrown, so the placeholder is still installed, just without
  // a thumbnail.
  if (!present(thumb) && !workspace::resize_jpeg_file(cached, thumb, kThumbSide, kThumbQuality)) {
    placement_log()->debug("media_sync: no thumb for {} (non-image?)", name);
  }
}

std::vector<fs::directory_entry> cached_files(const fs::path& cache) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(cache, ec);
  // A cache folder that does not exist yet gives an empty list, so there is nothing to claim.
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // A separate error code keeps a failed type check from disturbing the iteration; that entry is
    // left out.
    std::error_code type_ec;
    if (it->is_regular_file(type_ec)) out.push_back(*it);
  }
  return out;
}

std::size_t claim_for_chat(std::string_view scope) {
  // Both prefixes the caller lets through, "client:" and "talent:", are 7 characters long, so
  // "client:42" leaves "42".
  const auto org = registry::resolve_entity_org(scope.substr(7));
  if (!org || org->empty()) return 0;
  auto images = workspace::chat_images_dir(scope);
  if (!images) return 0;
  auto root = workspace::workspaces_root();
  if (!root) return 0;
  auto scope_dir = workspace::chat_scope_dir_in(*root, scope);
  if (!scope_dir) return 0;
  const fs::path chats = *scope_dir / workspace::kChatsDir;
  std::optional<std::unordered_set<std::string>> named;
  std::size_t count = 0;
  for (const auto& entry : cached_files(fsutil::media_cache_dir(*org))) {
    const std::string name = text::from_utf8_lossy(entry.path().filename().native());
    const fs::path dest = *images / name;
    if (present(dest)) continue;
    // The transcripts are read when the first cached file missing from this scope turns up. If all
    // are already in place, none is parsed.
    if (!named) {
      named.emplace();
      scan_transcripts(chats, [&](const std::string& n) {
        named->insert(n);
        return false;
      });
    }
    if (!named->contains(name)) continue;
    if (auto ok = fsutil::copy_atomic(entry.path(), dest); ok) {
      ++count;
    } else {
      // One failed copy does not stop the claim; it is logged, left out of the count, and the next
      // file is tried.
      placement_log()->warn("media claim {}: {}", dest.string(), ok.error().message());
    }
  }
  return count;
}

std::size_t claim_for_project(std::string_view project_id) {
  types::Project project;
  try {
    project = registry::get_project(project_id);
  } catch (const AppError&) {
    return 0;
  }
  // The cache is kept per organisation, so a project without one has nothing to claim from.
  if (!project.org_id || project.org_id->empty()) return 0;
  // One object serves the whole loop, so the board, planner and transcripts are read at most once
  // however many files are cached.
  ProjectReferences refs(project_id);
  std::size_t count = 0;
  for (const auto& entry : cached_files(fsutil::media_cache_dir(*project.org_id))) {
    const std::string name = text::from_utf8_lossy(entry.path().filename().native());
    const fs::path dest = destination_in(refs.dir(), name);
    // The file check comes first because it is cheap and spares the document reads for media
    // already in place.
    if (present(dest) || !refs.references(name)) continue;
    try {
      // No hydration marker is passed, because the project receives the full file and not a
      // placeholder.
      const bool placed = registry::install_media_if_not_deleted(
          project_id, name, std::nullopt, [&] {
            // Checked again inside the install step: a file that appeared since the first check is
            // kept, not overwritten.
            if (!present(dest)) copy_or_throw(entry.path(), dest);
          });
      if (placed) ++count;
    } catch (const AppError& e) {
      placement_log()->warn("media claim {}: {}", dest.string(), e.message());
    }
  }
  return count;
}

}  // namespace

// ---- references -----------------------------------------------------------------------------

bool chat_json_names_file(const fs::path& chats, std::string_view name) {
  if (name.empty()) return false;
  try {
    // The whole string must be equal here, unlike the substring search used for the board and
    // planner.
    return scan_transcripts(chats, [name](const std::string& n) { return n == name; });
  } catch (const std::exception&) {
    return false;
  }
}

bool chat_transcripts_name(std::string_view project_id, std::string_view name) {
  try {
    return chat_json_names_file(registry::project_dir_path(project_id) / workspace::kChatsDir, name);
  } catch (const std::exception&) {
    return false;
  }
}

bool project_references(std::string_view project_id, std::string_view name) {
  try {
    // A new object for each call means the documents are read afresh. To test many names against
    // one project, keep a single ProjectReferences instead, as claim_for_project does.
    return ProjectReferences(project_id).references(name);
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<std::string> delivery_targets(std::string_view workspace_id,
                                          const std::optional<std::string>& owning_project,
                                          std::string_view name) {
  std::vector<std::string> ids;
  try {
    ids = registry::project_ids_in_org(workspace_id);
  } catch (const std::exception&) {
    return {};
  }
  std::erase_if(ids, [&](const std::string& id) {
    // An owner replaces the reference test but not the membership test: with projects p1, p2 and
    // p3 in the organisation, owner p2 gives just p2, and owner p9 gives none. Without an owner,
    // the projects that refer to the name remain.
    return owning_project ? id != *owning_project : !project_references(id, name);
  });
  return ids;
}

// ---- the mirror -----------------------------------------------------------------------------

std::expected<void, AppError> mirror_into_projects_with_id_already_locked(
    std::string_view workspace_id, const fs::path& cached, std::string_view name,
    std::string_view media_id, const std::optional<std::string>& owning_project) {
  // These two prefixes are handed to their own services and return at once, so the project loop
  // and the cache removal below do not apply to them.
  if (name.starts_with(kBrainDocPrefix)) {
    return services().deliver_brain_doc_from_cache_already_locked(cached, name, workspace_id,
                                                                  media_id);
  }
  if (name.starts_with(kExplorePrefix)) {
    return services().deliver_shared_blob_from_cache(cached, name, workspace_id, media_id);
  }
  // The first error is kept while the loop goes on, so one failing project does not keep the
  // medium from the others.
  std::optional<AppError> first_failure;
  bool kept = false;
  const bool has_id = !media_id.empty();
  for (const std::string& project : delivery_targets(workspace_id, owning_project, name)) {
    fs::path project_dir;
    try {
      project_dir = registry::project_dir_path(project);
    } catch (const AppError& e) {
      if (!first_failure) first_failure = e;
      continue;
    }
    const fs::path dest = destination_in(project_dir, name);
    // Without an owner the name is all that ties the medium to this project: a file already
    // there is the project's own and stays.
    if (!owning_project && present(dest)) continue;
    enum class Step { Copy, Overwrite, Placeholder } step = Step::Copy;
    // A full copy goes to a project for planner media, for a name found in its transcripts, or
    // when its policy keeps media local. Otherwise the id decides: with "m1", an existing file is
    // overwritten and a missing one becomes a placeholder; with an empty id the project is
    // skipped.
    if (!name.starts_with(kPlannerPrefix) && !chat_transcripts_name(project, name) &&
        !registry::media_policy(project).keep_local) {
      if (present(dest)) {
        if (!has_id) continue;  // left alone; the cache is never removed without an id
        step = Step::Overwrite;
      } else {
        if (!has_id) continue;
        step = Step::Placeholder;
      }
    }
    std::optional<registry::HydrationMarker> marker;
    if (step == Step::Placeholder) {
      std::error_code ec;
      const auto size = fs::file_size(cached, ec);
      // The marker records the media id, the size of the full file and the time, as the project
      // will not hold the file itself. A size that cannot be read is stored as 0.
      marker = registry::HydrationMarker{std::string(media_id), ec ? 0 : size,
                                         timefmt::now_rfc3339()};
    }
    const fs::path thumb = registry::hydration_thumb_path(project_dir, name);
    try {
      const bool installed = registry::install_media_if_not_deleted(project, name, marker, [&] {
        switch (step) {
          case Step::Copy:
            // With an id the cached bytes replace whatever is there; without one an existing file
            // stays.
            if (!present(dest) || has_id) copy_or_throw(cached, dest);
            break;
          case Step::Overwrite:
            copy_or_throw(cached, dest);
            break;
          case Step::Placeholder:
            make_placeholder(cached, thumb, name, media_id);
            break;
        }
      });
      // A placeholder does not count as kept, since it holds no full copy of the bytes.
      if (installed && step != Step::Placeholder) kept = true;
    } catch (const AppError& e) {
      if (step == Step::Copy) placement_log()->error("media mirror {}: {}", dest.string(), e.message());
      if (step == Step::Placeholder) placement_log()->error("media placeholder {}: {}", name, e.message());
      if (!first_failure) first_failure = e;
    }
  }
  // Returning before the removal below leaves the cached file in place for another attempt.
  if (first_failure) return std::unexpected(std::move(*first_failure));
  // Reached when no target failed. If the medium has an id and no project took the full file, for
  // instance because all of them got placeholders, the cached copy is dropped. A removal error is
  // ignored.
  if (has_id && !kept) {
    std::error_code ec;
    fs::remove(cached, ec);
  }
  return {};
}

// ---- claims ---------------------------------------------------------------------------------

std::size_t claim_referenced_from_cache(std::string_view scope) noexcept {
  // The function is noexcept, so an escaping exception would end the process; a failed claim
  // answers 0 instead.
  try {
    if (!services().config()) return 0;
    // The prefix selects the rule: chat scopes go by their transcripts alone, while other scopes
    // are taken as project ids and also go by board, planner and stored images.
    const bool chat = scope.starts_with("client:") || scope.starts_with("talent:");
    const std::size_t count = chat ? claim_for_chat(scope) : claim_for_project(scope);
    if (count > 0) placement_log()->info("media_sync: {} claimed {} cached file(s)", scope, count);
    return count;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace zorv::media_sync
