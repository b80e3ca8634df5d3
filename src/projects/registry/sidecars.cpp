/*
 * Reads and writes the JSON kept beside a project's assets: one ratings map and one versions map
 * per project, and one tag file per asset. The two maps are changed through a read, change and
 * write sequence that runs whole under a mutex of its own, with the parsers checking what comes in
 * and the dump helper formatting what goes out. Tag reads are forgiving and give empty results for
 * a missing or damaged file, while writes report failure by throwing. The remaining functions
 * build a display description from the tags and recognise raw photos and place their previews.
 */
#include "registry/sidecars.hpp"

#include <limits>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/text.hpp"
#include "core/text_caps.hpp"
#include "json/json.hpp"
#include "registry/internal/files.hpp"
#include "registry/internal/sidecar_map.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"

namespace zorv::registry {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// One mutex serves the ratings of every project, so writers in different projects also wait for
// each other. It orders threads of this process only.
std::mutex& ratings_lock() {
  static std::mutex m;
  return m;
}
std::mutex& versions_lock() {
  static std::mutex m;
  return m;
}

// A single bad entry rejects the whole map instead of being dropped, so a partial map is never
// returned as if it were complete. The 1 to 5 range is not checked here, only that each value is
// an integer that fits.
std::expected<RatingsMap, AppError> parse_ratings(std::string_view bytes) {
  Json doc = zorv::json::parse_value_or_discarded(bytes);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected(AppError::json("ratings is not an object"));
  RatingsMap out;
  for (const auto& [key, value] : doc.items()) {
    // The JSON library stores non-negative numbers as unsigned, and its integer test accepts those
    // too. Without this check 9223372036854775808, one above the signed maximum, would turn
    // negative in the conversion below.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(AppError::json("rating out of range"));
    }
    if (!value.is_number_integer()) return std::unexpected(AppError::json("rating is not an integer"));
    out[key] = value.get<std::int64_t>();
  }
  return out;
}

// Strict like the ratings parser: one malformed entry fails the document. Other keys inside an
// entry are ignored, and since only "group" and "no" are written back, they are gone after the
// next save.
std::expected<VersionsMap, AppError> parse_versions(std::string_view bytes) {
  Json doc = zorv::json::parse_value_or_discarded(bytes);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected(AppError::json("versions is not an object"));
  VersionsMap out;
  for (const auto& [key, value] : doc.items()) {
    if (!value.is_object()) return std::unexpected(AppError::json("version entry is not an object"));
    auto group = value.find("group");
    auto no = value.find("no");
    // The order matters: each iterator is compared with the end before it is dereferenced, and the
    // range test runs only once "no" is known to be an integer.
    if (group == value.end() || !group->is_string() || no == value.end() ||
        !no->is_number_integer() ||
        (no->is_number_unsigned() &&
         no->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
      return std::unexpected(AppError::json("version entry lacks group or no"));
    }
    out[key] = AssetVersion{group->get<std::string>(), no->get<std::int64_t>()};
  }
  return out;
}

Json ratings_json(const RatingsMap& ratings) {
  Json doc = Json::object();
  for (const auto& [name, value] : ratings) doc[name] = value;
  return doc;
}

Json versions_json(const VersionsMap& versions) {
  Json doc = Json::object();
  for (const auto& [name, v] : versions) {
    Json entry = Json::object();
    entry["group"] = v.group;
    entry["no"] = v.no;
    doc[name] = std::move(entry);
  }
  return doc;
}

// The library throws on text that is not valid UTF-8, which a file name used as a key can be. That
// is turned into an AppError so callers meet one error type.
std::string dump_pretty(const Json& doc) {
  try {
    return doc.dump(2);
  } catch (const Json::exception& e) {
    throw AppError::json(e.what());
  }
}

// Lenient: a missing key or a value that is not an array gives an empty list, and elements that
// are not strings are skipped, so ["a", 3, "b"] yields a and b.
std::vector<std::string> text_list(const Json& doc, const char* key) {
  std::vector<std::string> out;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// The older sidecar name: the second piece from the end when cut at every ".".
std::optional<std::string> older_sidecar_stem(std::string_view filename) {
  // "my.photo.jpg" gives "photo" and "photo.jpg" gives "photo"; a name without a dot has no older
  // form. Different assets can therefore share one older sidecar.
  const std::size_t last = filename.rfind('.');
  if (last == std::string_view::npos) return std::nullopt;
  const std::string_view before = filename.substr(0, last);
  const std::size_t prev = before.rfind('.');
  return std::string(prev == std::string_view::npos ? before : before.substr(prev + 1));
}

}  // namespace

void check_asset_filename(std::string_view filename) {
  // "user-tags" would make the asset's sidecar the project's user-tag store.
  if (!fsutil::is_host_contained_segment(filename) || filename == "user-tags") {
    throw AppError::io(IoKind::InvalidInput, "Invalid asset filename: " + text::debug_quote(filename));
  }
}

RatingsMap load_ratings(std::string_view project_id) noexcept {
  return internal::read_map_lenient<RatingsMap>(project_id, kRatingsFile, parse_ratings);
}

// Replaces the file without reading it, so ratings absent from the given map are lost. To alter
// single entries use mutate_ratings, which starts from what is stored.
void save_ratings(std::string_view project_id, const RatingsMap& ratings) {
  const fs::path dir = project_dir_path(project_id);
  const std::string bytes = dump_pretty(ratings_json(ratings));
  std::lock_guard lock(ratings_lock());
  internal::check(fsutil::write_atomic(dir / kRatingsFile, bytes));
}

// The lock is held from the read to the write, so two concurrent changes cannot overwrite each
// other. The callback runs under it and must not call save_ratings or mutate_ratings, as the mutex
// is not recursive. Returning false leaves the file untouched.
void mutate_ratings(std::string_view project_id, const std::function<bool(RatingsMap&)>& change) {
  const fs::path path = project_dir_path(project_id) / kRatingsFile;
  std::lock_guard lock(ratings_lock());
  RatingsMap ratings = internal::read_map_for_write<RatingsMap>(path, parse_ratings);
  if (!change(ratings)) return;
  internal::check(fsutil::write_atomic(path, dump_pretty(ratings_json(ratings))));
}

// An empty rating removes the entry. The file is rewritten even when there was nothing to remove,
// because the callback always answers true.
void set_asset_rating(std::string_view project_id, std::string_view filename,
                      std::optional<std::int64_t> rating) {
  internal::check(fsutil::safe_segment(project_id));
  internal::check(fsutil::safe_segment(filename));
  if (rating && (*rating < 1 || *rating > 5)) {
    throw AppError::client(400, "Rating must be between 1 and 5");
  }
  mutate_ratings(project_id, [&](RatingsMap& ratings) {
    if (rating) {
      ratings[std::string(filename)] = *rating;
    } else {
      ratings.erase(std::string(filename));
    }
    return true;
  });
}

VersionsMap load_versions(std::string_view project_id) noexcept {
  return internal::read_map_lenient<VersionsMap>(project_id, kVersionsFile, parse_versions);
}

// Follows the same protocol as mutate_ratings under the versions mutex: the callback must not call
// back into this function, and false skips the write.
void mutate_versions(std::string_view project_id,
                     const std::function<bool(VersionsMap&)>& change) {
  const fs::path path = project_dir_path(project_id) / kVersionsFile;
  std::lock_guard lock(versions_lock());
  VersionsMap versions = internal::read_map_for_write<VersionsMap>(path, parse_versions);
  if (!change(versions)) return;
  internal::check(fsutil::write_atomic(path, dump_pretty(versions_json(versions))));
}

AssetTags load_tags(const fs::path& tags_dir, std::string_view filename) noexcept {
  try {
    if (!fsutil::is_host_contained_segment(filename)) return {};
    fs::path path = tags_dir / (std::string(filename) + ".json");
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling link under the full name still
    // counts as present and the older name is not tried.
    if (!fs::exists(fs::symlink_status(path, ec))) {
      std::optional<std::string> stem = older_sidecar_stem(filename);
      if (!stem) return {};
      path = tags_dir / (*stem + ".json");
    }
    std::optional<std::string> text = internal::read_file(path);
    if (!text) return {};
    Json doc = zorv::json::parse_value_or_discarded(*text);
    if (doc.is_discarded() || !doc.is_object()) return {};
    AssetTags out;
    out.tags = text_list(doc, "tags");
    out.colors = text_list(doc, "colors");
    // The description stays unset when it is absent or not a string, which differs from a stored
    // empty string.
    if (auto it = doc.find("description"); it != doc.end() && it->is_string()) {
      out.description = it->get<std::string>();
    }
    return out;
  } catch (...) {
    return {};
  }
}

std::optional<std::unordered_set<std::string>> list_tag_sidecars(const fs::path& tags_dir) noexcept {
  try {
    std::unordered_set<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(tags_dir, ec);
    if (ec) {
      // A folder that does not exist yet simply holds no sidecars, so the answer is an empty set.
      // Any other failure to open it answers nothing, letting the caller tell "none" from
      // "unknown".
      if (ec == std::errc::no_such_file_or_directory) return names;
      return std::nullopt;
    }
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) return std::nullopt;
      names.insert(it->path().filename().native());
    }
    return names;
  } catch (...) {
    return std::nullopt;
  }
}

// Uses a listing from list_tag_sidecars to avoid touching the disk for assets without tags. It
// must test the same two names as load_tags, full name first and then the older stem, or existing
// sidecars would be missed.
AssetTags load_tags_among(const fs::path& tags_dir, std::string_view filename,
                          const std::unordered_set<std::string>& present) noexcept {
  try {
    if (present.contains(std::string(filename) + ".json")) return load_tags(tags_dir, filename);
    const std::optional<std::string> stem = older_sidecar_stem(filename);
    if (stem && present.contains(*stem + ".json")) return load_tags(tags_dir, filename);
    return {};
  } catch (...) {
    return {};
  }
}

AssetTags load_asset_tags(std::string_view project_id, std::string_view filename) noexcept {
  // Building the project path is inside the try as well, since an exception leaving a noexcept
  // function would end the process.
  try {
    return load_tags(project_dir_path(project_id) / kTagsDir, filename);
  } catch (...) {
    return {};
  }
}

fs::path tag_sidecar_path(const fs::path& project_dir, std::string_view filename) {
  return project_dir / kTagsDir / (std::string(filename) + ".json");
}

// Both checks run before the folder is created, so a refused call leaves nothing behind. The
// sidecar is replaced whole under the full file name, which load_tags looks for first, so an
// older-named one is no longer read for this asset.
void save_asset_tags(std::string_view project_id, std::string_view filename,
                     const std::vector<std::string>& tags, const std::vector<std::string>& colors,
                     std::string_view description) {
  check_asset_filename(filename);
  text_caps::check_text_cap("description", description, text_caps::kWrittenTextBytes);
  const fs::path dir = project_dir_path(project_id);
  std::error_code ec;
  fsutil::create_private_dirs(dir / kTagsDir, ec);
  if (ec) throw AppError::from_error_code(ec);
  Json doc = Json::object();
  doc["colors"] = colors;
  doc["description"] = std::string(description);
  doc["tags"] = tags;
  internal::check(fsutil::write_atomic(tag_sidecar_path(dir, filename), dump_pretty(doc)));
}

// Joins the trimmed description and the tags with a dash: " Red car " with tags warm and soft
// becomes "Red car — style: warm, soft". Colors are left out, and with neither part present the
// answer is nothing, not an empty string.
std::optional<std::string> asset_description(std::string_view project_id,
                                             std::string_view filename) noexcept {
  try {
    const AssetTags t = load_tags(project_dir_path(project_id) / kTagsDir, filename);
    std::vector<std::string> parts;
    if (t.description) {
      std::string trimmed(text::trim(*t.description));
      if (!trimmed.empty()) parts.push_back(std::move(trimmed));
    }
    if (!t.tags.empty()) {
      std::string style = "style: ";
      for (std::size_t i = 0; i < t.tags.size(); ++i) {
        if (i) style += ", ";
        style += t.tags[i];
      }
      parts.push_back(std::move(style));
    }
    if (parts.empty()) return std::nullopt;
    std::string out = parts[0];
    for (std::size_t i = 1; i < parts.size(); ++i) out += " \u2014 " + parts[i];
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

bool is_raw_filename(std::string_view filename) {
  const std::size_t dot = filename.rfind('.');
  // A leading dot is not an extension, so ".cr3" is not raw, while "IMG.CR3" is. Only the last
  // extension counts, so "a.cr3.jpg" is not raw either.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string ext = text::to_ascii_lowercase(filename.substr(dot + 1));
  return ext == "cr3" || ext == "arw" || ext == "nef" || ext == "dng";
}

// The original extension is kept in front of ".jpg", so a.cr3 and a.nef get separate previews,
// a.cr3.jpg and a.nef.jpg.
fs::path raw_preview_path(const fs::path& project_dir, std::string_view filename) {
  return project_dir / kRawPreviewsDir / (std::string(filename) + ".jpg");
}

fs::path raw_preview_path_for(std::string_view project_id, std::string_view filename) {
  return raw_preview_path(project_dir_path(project_id), filename);
}

void carry_stack_approval(std::vector<types::AssetEntry>& entries) {
  types::apply_version_rule(entries);
}

}  // namespace zorv::registry
