/*
 * Keeps a project's tags, and the lists of tag ids attached to its files, as one JSON document
 * that is read whole, changed in memory and written back whole. A changing operation takes the
 * lock, loads the document (parsed strictly, with the system tag added if it is missing), edits
 * the TagData and hands it to save. Attachments hold tag ids, so a tag can be renamed without
 * touching them. Revisions live in a map of their own and stay when a file's list goes, so the
 * count carries on if that name is tagged again later.
 */
#include "registry/tags.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "json/json.hpp"
#include "moodboard_templates/hex_color.hpp"
#include "registry/internal/files.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"

namespace zorv::registry::user_tags {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using ordered = nlohmann::ordered_json;

// Colours for tags that create_and_assign_batch makes itself. The index is taken modulo 8 there,
// so a change in the number of entries needs the same change in that expression.
constexpr std::string_view kPalette[] = {"#f43f5e", "#f97316", "#f59e0b", "#10b981",
                                         "#06b6d4", "#1061dd", "#8b5cf6", "#8b8a92"};

// The id is fixed because a read inserts this tag without saving it. Each read must yield the same
// id, or an attachment made from one read would name a tag that the next read does not have.
UserTag system_tag() { return UserTag{"sys-reference", "Reference", "#6E7C87", "Status"}; }

// Strict on types: one wrongly typed member fails the whole document instead of being skipped,
// while an absent top-level key leaves its part empty. Failures come back as values, including the
// exceptions the JSON library throws on a missing field or a wrong type.
std::expected<TagData, AppError> parse(std::string_view bytes) {
  Json doc = zorv::json::parse_value_or_discarded(bytes);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected(AppError::json("user tags are not an object"));
  try {
    TagData data;
    if (auto it = doc.find("tags"); it != doc.end()) {
      for (const auto& t : it->get_ref<const Json::array_t&>()) {
        data.tags.push_back(UserTag{t.at("id").get<std::string>(), t.at("name").get<std::string>(),
                                    t.at("color").get<std::string>(),
                                    t.at("category").get<std::string>()});
      }
    }
    if (auto it = doc.find("assignments"); it != doc.end()) {
      for (const auto& [file, ids] : it->get_ref<const Json::object_t&>()) {
        data.assignments[file] = ids.get<std::vector<std::string>>();
      }
    }
    if (auto it = doc.find("assignment_revisions"); it != doc.end()) {
      for (const auto& [file, rev] : it->get_ref<const Json::object_t&>()) {
        // Checked before the conversion, because get would turn -1 into a huge count and 1.5 into
        // 1 without an error.
        if (!rev.is_number_unsigned()) return std::unexpected(AppError::json("bad revision"));
        data.assignment_revisions[file] = rev.get<std::uint64_t>();
      }
    }
    return data;
  } catch (const Json::exception& e) {
    return std::unexpected(AppError::json(e.what()));
  }
}

ordered tag_json(const UserTag& t) {
  ordered o = ordered::object();
  o["id"] = t.id;
  o["name"] = t.name;
  o["color"] = t.color;
  o["category"] = t.category;
  return o;
}

// All three keys are written even when empty. The top-level order is fixed, but files appear in
// the iteration order of the unordered maps, so two saves of equal data may differ in text.
ordered to_ordered(const TagData& data) {
  ordered doc = ordered::object();
  ordered tags = ordered::array();
  for (const UserTag& t : data.tags) tags.push_back(tag_json(t));
  doc["tags"] = std::move(tags);
  ordered assignments = ordered::object();
  for (const auto& [file, ids] : data.assignments) assignments[file] = ids;
  doc["assignments"] = std::move(assignments);
  ordered revisions = ordered::object();
  for (const auto& [file, rev] : data.assignment_revisions) revisions[file] = rev;
  doc["assignment_revisions"] = std::move(revisions);
  return doc;
}

// Touches the assignments only. The revision of a file whose list goes away is kept, since
// restarting at 1 would let an old expected revision match again.
void drop_empty(TagData& data) {
  std::erase_if(data.assignments, [](const auto& kv) { return kv.second.empty(); });
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

bool same_ascii_ci(std::string_view a, std::string_view b) {
  return text::to_ascii_lowercase(a) == text::to_ascii_lowercase(b);
}

// A tag's colour reaches the front end's styles: only the board's literal colour form.
void check_color(std::string_view color) {
  if (!moodboard_templates::hex_color(color)) throw AppError::client(400, "color must be #RRGGBB");
}

}  // namespace

// The mutex is not recursive, so code that already holds it must call load_unlocked; calling load
// from there would lock it twice.
std::mutex& write_lock() {
  static std::mutex m;
  return m;
}

fs::path path(std::string_view project_id) {
  const fs::path project_dir = project_dir_path(project_id);
  std::error_code ec;
  // Reading the tags of an unknown or trashed project must not bring its folder back to life.
  if (!fs::is_directory(project_dir, ec)) {
    throw AppError::client(404, "Project " + std::string(project_id) + " not found");
  }
  return project_dir / ".tags" / "user-tags.json";
}

std::pair<TagData, bool> read_with_system_tags_unlocked(std::string_view project_id) {
  // The result has two layers: an error is thrown on, while a success without a value means there
  // is no document yet and starts an empty one.
  auto loaded = fsutil::load_or_recover(path(project_id), parse);
  if (!loaded) throw std::move(loaded.error());
  TagData data = *loaded ? std::move(**loaded) : TagData{};
  // The test goes by name and not by id, so a tag called "REFERENCE" under another id is enough
  // and nothing is inserted.
  const bool has = std::any_of(data.tags.begin(), data.tags.end(),
                               [](const UserTag& t) { return same_ascii_ci(t.name, "reference"); });
  if (has) return {std::move(data), false};
  data.tags.insert(data.tags.begin(), system_tag());
  return {std::move(data), true};
}

TagData load_unlocked(std::string_view project_id) {
  return read_with_system_tags_unlocked(project_id).first;
}

// The path is worked out again here, so a project folder that has gone since the load gives the
// 404 instead of being created anew by the next step.
void save(std::string_view project_id, const TagData& data) {
  const fs::path file = path(project_id);
  std::error_code ec;
  fsutil::create_private_dirs(file.parent_path(), ec);
  if (ec) throw AppError::from_error_code(ec);
  internal::check(fsutil::save_with_backup(file, to_ordered(data).dump(2)));
}

// A file without an entry stands at revision 0, so its first change stores 1. At the largest value
// this throws instead of wrapping to 0, which would read as never changed; callers bump before
// they save, so nothing of that operation is stored.
std::uint64_t bump_assignment_revision(TagData& data, const std::string& filename) {
  auto it = data.assignment_revisions.find(filename);
  if (it == data.assignment_revisions.end()) {
    data.assignment_revisions[filename] = 1;
    return 1;
  }
  if (it->second == std::numeric_limits<std::uint64_t>::max()) {
    throw AppError::config("Asset tag revision exhausted.");
  }
  return ++it->second;
}

TagData load(std::string_view project_id) {
  std::lock_guard lock(write_lock());
  return load_unlocked(project_id);
}

TagData create(std::string_view project_id, std::string_view name, std::string_view color,
               std::string_view category) {
  check_color(color);
  std::lock_guard lock(write_lock());
  TagData data = load_unlocked(project_id);
  // The name is trimmed and the category kept as received. Existing names are not compared, unlike
  // in create_and_assign_batch, which reuses a tag of the same name.
  data.tags.push_back(
      UserTag{ids::short_id(), trimmed(name), std::string(color), std::string(category)});
  save(project_id, data);
  return data;
}

TagData update(std::string_view project_id, std::string_view tag_id, std::string_view name,
               std::string_view color) {
  check_color(color);
  std::lock_guard lock(write_lock());
  TagData data = load_unlocked(project_id);
  // An id that matches no tag is no error: the document is saved and returned without that change.
  for (UserTag& t : data.tags) {
    if (t.id == tag_id) {
      t.name = trimmed(name);
      t.color = std::string(color);
      break;
    }
  }
  save(project_id, data);
  return data;
}

TagData delete_tag(std::string_view project_id, std::string_view tag_id) {
  std::lock_guard lock(write_lock());
  TagData data = load_unlocked(project_id);
  std::erase_if(data.tags, [&](const UserTag& t) { return t.id == tag_id; });
  // Ids are taken out of the lists before drop_empty runs, so a file that carried this tag alone
  // loses its entry as well.
  for (auto& [file, ids] : data.assignments) std::erase(ids, std::string(tag_id));
  drop_empty(data);
  save(project_id, data);
  return data;
}

TagData assign(std::string_view project_id, const std::vector<std::string>& filenames,
               std::string_view tag_id, bool attach) {
  std::lock_guard lock(write_lock());
  TagData data = load_unlocked(project_id);
  const std::string id(tag_id);
  for (const std::string& file : filenames) {
    // The index operator creates an empty list for a file not seen before. Detaching from an
    // untagged file leaves that list empty, and drop_empty removes it before the save.
    std::vector<std::string>& list = data.assignments[file];
    const std::vector<std::string> before = list;
    if (attach) {
      if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
    } else {
      std::erase(list, id);
    }
    // The revision moves on a real change only. Attaching a tag the file already has leaves the
    // list equal to its copy, so a detach that was prepared earlier stays valid.
    if (list != before) bump_assignment_revision(data, file);
  }
  drop_empty(data);
  save(project_id, data);
  return data;
}

// The result's tags hold one entry for each distinct name asked for, while assigned holds just
// those newly attached. Those ids and the file's revision are what unassign_batch_if_revision
// takes to undo the batch. The save comes last, so an empty third name throws with nothing of the
// first two stored.
TagBatchResult create_and_assign_batch(std::string_view project_id, std::string_view filename,
                                       const std::vector<std::string>& tag_names) {
  std::lock_guard lock(write_lock());
  TagBatchResult result;
  result.data = read_with_system_tags_unlocked(project_id).first;
  TagData& data = result.data;
  const std::string file = trimmed(filename);
  if (tag_names.empty() || file.empty()) {
    throw AppError::client(400, "A filename and at least one tag are required.");
  }
  std::vector<std::string> seen;
  for (const std::string& raw : tag_names) {
    const std::string name = trimmed(raw);
    if (name.empty()) throw AppError::client(400, "Tag names cannot be empty.");
    const std::string folded = unicode::to_lower_full(name);
    // Repeats within the request are skipped after trimming and lowercasing: "Wood" and " wood "
    // give one tag and one entry in the result.
    if (std::find(seen.begin(), seen.end(), folded) != seen.end()) continue;
    seen.push_back(folded);
    auto found = std::find_if(data.tags.begin(), data.tags.end(),
                              [&](const UserTag& t) { return same_ascii_ci(t.name, name); });
    UserTag tag;
    if (found != data.tags.end()) {
      tag = *found;
    } else {
      // The colour follows the number of tags before this one is added. A new project already
      // holds the system tag, so its first custom tag gets index 1, "#f97316"; with 9 tags
      // present, 9 % 8 gives index 1 again.
      tag = UserTag{ids::short_id(), name, std::string(kPalette[data.tags.size() % 8]), "Custom"};
      data.tags.push_back(tag);
    }
    std::vector<std::string>& list = data.assignments[file];
    if (std::find(list.begin(), list.end(), tag.id) == list.end()) {
      list.push_back(tag.id);
      result.assigned.push_back(tag);
    }
    result.tags.push_back(std::move(tag));
  }
  // One step for the whole batch, however many tags were attached, so that a single expected
  // revision covers all of them. If the file had every tag already, the revision stays.
  if (!result.assigned.empty()) bump_assignment_revision(data, file);
  save(project_id, data);
  return result;
}

bool unassign_batch_if_revision(std::string_view project_id, std::string_view filename,
                                const std::vector<std::string>& tag_ids,
                                std::uint64_t expected_revision) {
  std::lock_guard lock(write_lock());
  TagData data = read_with_system_tags_unlocked(project_id).first;
  const std::string file(filename);
  const auto rev = data.assignment_revisions.find(file);
  // No entry counts as 0, in line with bump_assignment_revision, so a caller may expect 0 for a
  // file whose tags were never changed.
  const std::uint64_t current = rev == data.assignment_revisions.end() ? 0 : rev->second;
  auto list = data.assignments.find(file);
  if (tag_ids.empty() || expected_revision != current || list == data.assignments.end() ||
      list->second.empty()) {
    return false;
  }
  // All or nothing: with a and b attached, a request to detach a and c answers false and removes
  // neither.
  for (const std::string& id : tag_ids) {
    if (std::find(list->second.begin(), list->second.end(), id) == list->second.end()) return false;
  }
  for (const std::string& id : tag_ids) std::erase(list->second, id);
  drop_empty(data);
  // Works from the file name, since drop_empty may have erased the entry that the iterator above
  // points to. The step also makes a repeated call fail: expected 3 matches once, then the file
  // stands at 4.
  bump_assignment_revision(data, file);
  save(project_id, data);
  return true;
}

void rename_filename(std::string_view project_id, std::string_view old_name,
                     std::string_view new_name) {
  std::lock_guard lock(write_lock());
  TagData data = load_unlocked(project_id);
  const std::string from(old_name);
  const std::string to(new_name);
  auto old_it = data.assignments.find(from);
  if (from == to || old_it == data.assignments.end()) return;
  // The list is moved out before its entry is erased, which would destroy it, and before the
  // insertion below, which may rehash the map.
  const std::vector<std::string> moved = std::move(old_it->second);
  data.assignments.erase(old_it);
  // The new name may have tags of its own, which stay in front: a and b moved onto b and c give b,
  // c, a.
  std::vector<std::string>& target = data.assignments[to];
  for (const std::string& id : moved) {
    if (std::find(target.begin(), target.end(), id) == target.end()) target.push_back(id);
  }
  drop_empty(data);
  // Both names step on, so a detach prepared for either is refused. The old count is not carried
  // over: with the old name at 5 and the new one unknown, they end at 6 and 1.
  bump_assignment_revision(data, from);
  bump_assignment_revision(data, to);
  save(project_id, data);
}

void remove_filenames(std::string_view project_id, const std::vector<std::string>& filenames) {
  if (filenames.empty()) return;
  std::lock_guard lock(write_lock());
  TagData data = load_unlocked(project_id);
  const std::size_t before = data.assignments.size();
  for (const std::string& file : filenames) {
    if (data.assignments.erase(file) > 0) bump_assignment_revision(data, file);
  }
  // Entries are only erased above, so an equal size means nothing was removed and the file need
  // not be written. A name listed twice is erased, and its revision bumped, once.
  if (data.assignments.size() != before) save(project_id, data);
}

std::string to_json_text(const TagData& data) { return to_ordered(data).dump(); }

std::string to_json_text(const TagBatchResult& result) {
  const auto list = [](const std::vector<UserTag>& tags) {
    ordered out = ordered::array();
    for (const UserTag& t : tags) out.push_back(tag_json(t));
    return out;
  };
  ordered doc = ordered::object();
  doc["data"] = to_ordered(result.data);
  doc["tags"] = list(result.tags);
  doc["assigned"] = list(result.assigned);
  return doc.dump();
}

}  // namespace zorv::registry::user_tags
