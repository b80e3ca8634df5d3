#pragma once
// zorv::registry::user_tags: a project's own vocabulary of user tags and which tags are attached
// to which asset file, kept in ".tags/user-tags.json" of the project folder (written with
// backups). Every project has the system tag "Reference", inserted whenever no tag carries that
// name. A per-file revision counts the changes of the file's tag list, so that a detach can be
// made conditional on nobody having changed the file in between.
//
// One process-wide lock (write_lock) guards every project's document; the operations below that
// change the document hold it from their read to the end of their save. The *_unlocked
// functions, save and bump_assignment_revision expect the caller to hold it. Failures throw
// AppError: the project folder look-up, folder creation, load and save errors, Client 400 for
// bad batch input or colour, Config "Asset tag revision exhausted.". Any thread may call these.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zorv::registry::user_tags {

struct UserTag {
  std::string id;
  std::string name;
  std::string color;
  std::string category;
  bool operator==(const UserTag&) const = default;
};

struct TagData {
  std::vector<UserTag> tags;
  std::unordered_map<std::string, std::vector<std::string>> assignments;
  std::unordered_map<std::string, std::uint64_t> assignment_revisions;
  bool operator==(const TagData&) const = default;
};

struct TagBatchResult {
  TagData data;
  std::vector<UserTag> tags;
  std::vector<UserTag> assigned;
};

std::mutex& write_lock();

// ".tags/user-tags.json" of the project. A project without a folder is Client 404 "Project {}
// not found".
std::filesystem::path path(std::string_view project_id);
// The document, and whether the system tag had to be inserted.
std::pair<TagData, bool> read_with_system_tags_unlocked(std::string_view project_id);
// The document with the system tag; reads write nothing (a missing file stays missing, its
// system tag is written with the first change).
TagData load_unlocked(std::string_view project_id);
// Saves the document with backups, creating the ".tags" folder.
void save(std::string_view project_id, const TagData& data);
std::uint64_t bump_assignment_revision(TagData& data, const std::string& filename);

TagData load(std::string_view project_id);
// create and update refuse a colour that is not "#" and six hexadecimal digits (the board's
// literal colour form) with Client 400 "color must be #RRGGBB" before anything is read.
TagData create(std::string_view project_id, std::string_view name, std::string_view color,
               std::string_view category);
TagData update(std::string_view project_id, std::string_view tag_id, std::string_view name,
               std::string_view color);
TagData delete_tag(std::string_view project_id, std::string_view tag_id);
TagData assign(std::string_view project_id, const std::vector<std::string>& filenames,
               std::string_view tag_id, bool attach);
TagBatchResult create_and_assign_batch(std::string_view project_id, std::string_view filename,
                                       const std::vector<std::string>& tag_names);
bool unassign_batch_if_revision(std::string_view project_id, std::string_view filename,
                                const std::vector<std::string>& tag_ids,
                                std::uint64_t expected_revision);
void rename_filename(std::string_view project_id, std::string_view old_name,
                     std::string_view new_name);
void remove_filenames(std::string_view project_id, const std::vector<std::string>& filenames);

// Compact JSON of the document, keys in written order (the command result).
std::string to_json_text(const TagData& data);
// Compact JSON {data, tags, assigned} of a batch result.
std::string to_json_text(const TagBatchResult& result);

}  // namespace zorv::registry::user_tags
