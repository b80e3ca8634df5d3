/*
 * Stores two JSON maps in a project's folder, the markers and the ledger of deleted names, and
 * decides from them whether a media change may go ahead. The plain load functions use the lenient
 * reader, while the paths that edit a map read it strictly, change it in memory and replace the
 * whole file atomically. The two guarded operations check their arguments, take the shared lock,
 * consult the file, run the caller's step and write the markers last.
 */
#include "registry/hydration.hpp"

#include <limits>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "json/json.hpp"
#include "registry/internal/files.hpp"
#include "registry/internal/sidecar_map.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"

namespace zorv::registry {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Repeated keys inside an entry make it invalid, so entries are checked on the raw parse
// events rather than on the parsed object (where the last key would silently win).
bool has_repeated_keys(std::string_view bytes) {
  // One key set per open object, so the same key in two entries is fine and only a repeat within
  // one object counts: {"a":{"at":"x"},"b":{"at":"y"}} passes, {"a":{"at":"x","at":"y"}} does not,
  // nor does a file name listed twice at the top level.
  std::vector<std::set<std::string>> open;
  bool repeated = false;
  auto cb = [&](int depth, Json::parse_event_t event, Json& parsed) {
    (void)depth;
    if (event == Json::parse_event_t::object_start) open.emplace_back();
    if (event == Json::parse_event_t::object_end && !open.empty()) open.pop_back();
    if (event == Json::parse_event_t::key && !open.empty()) {
      if (!open.back().insert(parsed.get<std::string>()).second) repeated = true;
    }
    return true;
  };
  const Json ignored = Json::parse(bytes, cb, false);
  (void)ignored;
  return repeated;
}

// All or nothing: one bad entry fails the whole map, so no caller gets a partial set of markers.
std::expected<HydrationMarkers, AppError> parse_markers(std::string_view bytes) {
  Json doc = zorv::json::parse_value_or_discarded(bytes);
  if (doc.is_discarded() || !doc.is_object() || has_repeated_keys(bytes)) {
    return std::unexpected(AppError::json("hydration markers are not a marker map"));
  }
  HydrationMarkers out;
  for (const auto& [name, v] : doc.items()) {
    if (!v.is_object()) return std::unexpected(AppError::json("marker is not an object"));
    HydrationMarker m;
    auto id = v.find("media_id");
    if (id == v.end() || !id->is_string()) return std::unexpected(AppError::json("marker lacks media_id"));
    m.media_id = id->get<std::string>();
    // A missing size stays 0, but a present one must be a whole number from 0 up: 12 is taken,
    // while -1, 1.5 and null are refused.
    if (auto s = v.find("size_bytes"); s != v.end()) {
      if (!s->is_number_unsigned()) return std::unexpected(AppError::json("bad size_bytes"));
      m.size_bytes = s->get<std::uint64_t>();
    }
    if (auto a = v.find("at"); a != v.end()) {
      if (!a->is_string()) return std::unexpected(AppError::json("bad at"));
      m.at = a->get<std::string>();
    }
    out[name] = std::move(m);
  }
  return out;
}

std::expected<DeletedMedia, AppError> parse_ledger(std::string_view bytes) {
  Json doc = zorv::json::parse_value_or_discarded(bytes);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected(AppError::json("ledger is not an object"));
  DeletedMedia out;
  for (const auto& [name, v] : doc.items()) {
    if (!v.is_string()) return std::unexpected(AppError::json("ledger entry is not a text"));
    // A name listed twice is accepted here and the last time wins; the install check looks only at
    // whether the name is present.
    out[name] = v.get<std::string>();
  }
  return out;
}

std::string dump_pretty(const Json& doc) {
  try {
    // dump throws on text that is not valid UTF-8, so that failure is turned into an AppError like
    // the others here.
    return doc.dump(2);
  } catch (const Json::exception& e) {
    throw AppError::json(e.what());
  }
}

Json markers_json(const HydrationMarkers& markers) {
  Json doc = Json::object();
  for (const auto& [name, m] : markers) {
    Json entry = Json::object();
    entry["media_id"] = m.media_id;
    entry["size_bytes"] = m.size_bytes;
    entry["at"] = m.at;
    doc[name] = std::move(entry);
  }
  return doc;
}

HydrationMarkers markers_for_write(const fs::path& dir) {
  return internal::read_map_for_write<HydrationMarkers>(dir / kHydrationFile, parse_markers);
}

void write_markers(const fs::path& dir, const HydrationMarkers& markers) {
  internal::check(fsutil::write_atomic(dir / kHydrationFile, dump_pretty(markers_json(markers))));
}

// Runs before the lock is taken, since both values may end up in paths that the caller's step
// uses.
void check_ids(std::string_view project_id, std::string_view filename) {
  internal::check(fsutil::safe_segment(project_id));
  internal::check(fsutil::safe_segment(filename));
}

}  // namespace

std::mutex& hydration_mutation_lock() {
  static std::mutex m;
  return m;
}

HydrationMarkers load_hydration_markers(std::string_view project_id) noexcept {
  return internal::read_map_lenient<HydrationMarkers>(project_id, kHydrationFile, parse_markers);
}

// Replaces the file with exactly this map, without reading it first: a marker missing from the map
// is gone afterwards. Load and save therefore belong under one hold of the lock.
void save_hydration_markers(std::string_view project_id, const HydrationMarkers& markers) {
  write_markers(project_dir_path(project_id), markers);
}

void clear_hydration_marker_unlocked(std::string_view project_id, std::string_view filename) {
  const fs::path dir = project_dir_path(project_id);
  HydrationMarkers markers = markers_for_write(dir);
  if (markers.erase(std::string(filename)) == 0) return;
  write_markers(dir, markers);
}

fs::path hydration_thumb_path(const fs::path& project_dir, std::string_view filename) {
  // The suffix is added to the full name, so "clip.mp4" gives "clip.mp4.jpg" and cannot collide
  // with the thumbnail of "clip.mov".
  return project_dir / kHydrationThumbsDir / (std::string(filename) + ".jpg");
}

DeletedMedia load_deleted_media(std::string_view project_id) noexcept {
  return internal::read_map_lenient<DeletedMedia>(project_id, kDeletedMediaFile, parse_ledger);
}

void record_deleted_media(std::string_view project_id, std::string_view filename) {
  const fs::path path = project_dir_path(project_id) / kDeletedMediaFile;
  DeletedMedia ledger = internal::read_map_for_write<DeletedMedia>(path, parse_ledger);
  ledger[std::string(filename)] = timefmt::rfc3339(clock().now_utc());
  Json doc = Json::object();
  for (const auto& [name, at] : ledger) doc[name] = at;
  internal::check(fsutil::write_atomic(path, dump_pretty(doc)));
}

bool install_media_if_not_deleted(std::string_view project_id, std::string_view filename,
                                  const std::optional<HydrationMarker>& marker,
                                  const MediaStep& install) {
  check_ids(project_id, filename);
  std::lock_guard lock(hydration_mutation_lock());
  const fs::path dir = project_dir_path(project_id);
  // Strict: a ledger that cannot be read must not let deleted media back in.
  const DeletedMedia ledger =
      internal::read_map_for_write<DeletedMedia>(dir / kDeletedMediaFile, parse_ledger);
  if (ledger.contains(std::string(filename))) return false;
  // The step runs before the marker is written, so a step that throws leaves the markers as they
  // were. If the marker write throws, the step has already taken effect.
  install();
  // Without a marker, an existing one for this name is left alone.
  if (marker) {
    HydrationMarkers markers = markers_for_write(dir);
    markers[std::string(filename)] = *marker;
    write_markers(dir, markers);
  }
  return true;
}

bool commit_hydration_if_current(std::string_view project_id, std::string_view filename,
                                 std::string_view expected_media_id, const MediaStep& commit) {
  check_ids(project_id, filename);
  std::lock_guard lock(hydration_mutation_lock());
  const fs::path dir = project_dir_path(project_id);
  HydrationMarkers markers = markers_for_write(dir);
  auto it = markers.find(std::string(filename));
  // Guards against a late result: if the marker has moved on to "m2" while the caller worked on
  // "m1", its step must not run.
  if (it == markers.end() || it->second.media_id != expected_media_id) return false;
  // The marker goes only after the step succeeded; a step that throws keeps it, and the call can
  // be repeated.
  commit();
  markers.erase(std::string(filename));
  write_markers(dir, markers);
  return true;
}

}  // namespace zorv::registry
