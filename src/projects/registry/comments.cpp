/*
 * Keeps a project's comments as one JSON document that every change loads whole, edits in memory
 * and writes back whole. add, update and delete_comment open an account write, take the
 * process-wide mutex, load, change and save through the intent service. mutate_silent_checked
 * follows the same order but writes the file directly. Reading insists on the fields a comment
 * cannot do without and accepts the others as absent or null.
 */
#include "registry/comments.hpp"

#include <cmath>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/text_caps.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "registry/internal/files.hpp"
#include "registry/neighbours.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "store/identity.hpp"

namespace zorv::registry::comments {

namespace {

using Json = nlohmann::json;
using ordered = nlohmann::ordered_json;

// save and reconcile_sync_intent must pass the same kind, or the reconcile would not address the
// documents that save records.
constexpr std::string_view kKind = "comments";

// An absent key and a null both mean no value. A value of the wrong type throws a Json exception,
// which parse turns into its error.
template <class T>
std::optional<T> opt(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<T>();
}

// All or nothing: one malformed comment fails the whole document, so a later save cannot silently
// drop it. An object without "comments" is a valid empty list.
std::expected<CommentData, AppError> parse(std::string_view bytes) {
  Json doc = zorv::json::parse_value_or_discarded(bytes);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected(AppError::json("comments are not an object"));
  CommentData data;
  auto list = doc.find("comments");
  if (list == doc.end()) return data;
  try {
    // get_ref throws when the value is not an array, so "comments": null is an error and not an
    // empty list.
    for (const Json& j : list->get_ref<const Json::array_t&>()) {
      for (const char* key : {"id", "user_id", "user_name", "target_type", "target_id", "text", "timestamp"}) {
        // Only presence is tested here. A required field that is null passes this check and fails
        // in the get below.
        if (!j.contains(key)) return std::unexpected(AppError::json(std::string("missing field `") + key + "`"));
      }
      Comment c;
      c.id = j.at("id").get<std::string>();
      c.user_id = j.at("user_id").get<std::string>();
      c.user_name = j.at("user_name").get<std::string>();
      c.user_avatar = opt<std::string>(j, "user_avatar");
      c.target_type = j.at("target_type").get<std::string>();
      c.target_id = j.at("target_id").get<std::string>();
      c.text = j.at("text").get<std::string>();
      c.pin_x = opt<float>(j, "pin_x");
      c.pin_y = opt<float>(j, "pin_y");
      c.annotation = opt<std::string>(j, "annotation");
      c.at_time_s = opt<double>(j, "at_time_s");
      c.parent_id = opt<std::string>(j, "parent_id");
      c.resolved = opt<bool>(j, "resolved").value_or(false);
      c.updated_at = opt<std::string>(j, "updated_at");
      c.timestamp = j.at("timestamp").get<std::string>();
      c.guest_actor_id = opt<std::string>(j, "guest_actor_id");
      data.comments.push_back(std::move(c));
    }
  } catch (const Json::exception& e) {
    return std::unexpected(AppError::json(e.what()));
  }
  return data;
}

template <class T>
ordered or_null(const std::optional<T>& v) {
  return v ? ordered(*v) : ordered(nullptr);
}

// Most absent values are written as null, but at_time_s and guest_actor_id are left out; opt reads
// both forms alike. Pins are floats widened to double, so 0.1 appears as 0.10000000149011612 and
// reads back as the same float.
ordered comment_json(const Comment& c) {
  ordered o = ordered::object();
  o["id"] = c.id;
  o["user_id"] = c.user_id;
  o["user_name"] = c.user_name;
  o["user_avatar"] = or_null(c.user_avatar);
  o["target_type"] = c.target_type;
  o["target_id"] = c.target_id;
  o["text"] = c.text;
  o["pin_x"] = or_null(c.pin_x);
  o["pin_y"] = or_null(c.pin_y);
  o["annotation"] = or_null(c.annotation);
  if (c.at_time_s) o["at_time_s"] = *c.at_time_s;
  o["parent_id"] = or_null(c.parent_id);
  o["resolved"] = c.resolved;
  o["updated_at"] = or_null(c.updated_at);
  o["timestamp"] = c.timestamp;
  if (c.guest_actor_id) o["guest_actor_id"] = *c.guest_actor_id;
  return o;
}

std::string serialise(const CommentData& data) {
  ordered doc = ordered::object();
  ordered list = ordered::array();
  for (const Comment& c : data.comments) list.push_back(comment_json(c));
  doc["comments"] = std::move(list);
  // dump throws on text that is not valid UTF-8. The exception is converted here so that callers
  // of save meet an AppError.
  try {
    return doc.dump(2);
  } catch (const ordered::exception& e) {
    throw AppError::json(e.what());
  }
}

// Callers keep the result in a local declared before their lock_guard. Destruction runs in
// reverse, so the mutex is released first and the account write ends last.
account_boundary::AccountWrite open_write() {
  auto write = account_boundary::begin_current_write();
  if (!write) throw std::move(write.error());
  return std::move(*write);
}

}  // namespace

// The mutex is not recursive: a callback given to mutate_silent_checked must not call add, update,
// delete_comment or reconcile_sync_intent.
std::mutex& write_lock() {
  static std::mutex m;
  return m;
}

std::string path(std::string_view project_id) {
  return (std::filesystem::path(project_dir_str(project_id)) / kCommentsFile).string();
}

std::expected<CommentData, AppError> read(std::string_view bytes) { return parse(bytes); }

CommentData load(std::string_view project_id) {
  auto loaded = fsutil::load_or_recover(std::filesystem::path(path(project_id)), parse);
  if (!loaded) throw std::move(loaded.error());
  // A successful result that holds no document becomes an empty list, so the first add needs no
  // file prepared.
  return *loaded ? std::move(**loaded) : CommentData{};
}

void save(std::string_view project_id, const CommentData& data) {
  // Serialised before the intent service is called, so a failure here leaves the stored document
  // untouched.
  const std::string bytes = serialise(data);
  neighbours().intents->persist(project_id, kKind, path(project_id), bytes);
}

Comment add(std::string_view project_id, std::string_view target_type, std::string_view target_id,
            std::optional<double> at_time_s, std::string_view text,
            std::optional<std::pair<float, float>> pin, std::optional<std::string> annotation,
            std::optional<std::string> parent_id) {
  // Measures the text as received, before trimming, so surrounding blanks count towards the cap.
  text_caps::check_text_cap("text", text, text_caps::kWrittenTextBytes);
  auto write = open_write();
  std::lock_guard lock(write_lock());
  CommentData data = load(project_id);
  const identity::User user = identity::current_user();
  const std::string trimmed(text::trim(text));
  // A blank drawing counts as none and must be dropped before the next test. Blank text with a
  // real drawing passes and is stored with an empty text.
  if (annotation && text::trim(*annotation).empty()) annotation.reset();
  if (trimmed.empty() && !annotation) throw AppError::client(400, "Comment needs text or a drawing");
  Comment c;
  c.id = ids::short_id();
  c.user_id = user.id;
  c.user_name = user.name;
  c.user_avatar = user.avatar;
  c.target_type = std::string(target_type);
  c.target_id = std::string(target_id);
  c.text = trimmed;
  if (pin) {
    c.pin_x = pin->first;
    c.pin_y = pin->second;
  }
  c.annotation = std::move(annotation);
  // NaN needs its own test because NaN < 0 is false. -2.5 and NaN become 0.0, 12.5 is kept, and no
  // time at all stays absent.
  if (at_time_s) c.at_time_s = (std::isnan(*at_time_s) || *at_time_s < 0) ? 0.0 : *at_time_s;
  c.parent_id = std::move(parent_id);
  c.timestamp = timefmt::now_rfc3339();
  data.comments.push_back(c);
  save(project_id, data);
  return c;
}

Comment update(std::string_view project_id, std::string_view comment_id,
               std::optional<std::string> text, std::optional<bool> resolved) {
  if (text) text_caps::check_text_cap("text", *text, text_caps::kWrittenTextBytes);
  auto write = open_write();
  std::lock_guard lock(write_lock());
  CommentData data = load(project_id);
  for (Comment& c : data.comments) {
    if (c.id != comment_id) continue;
    if (text) c.text = std::string(text::trim(*text));
    if (resolved) c.resolved = *resolved;
    // Stamped on any match, even when neither text nor resolved was given.
    c.updated_at = timefmt::now_rfc3339();
    Comment copy = c;
    save(project_id, data);
    return copy;
  }
  throw AppError::client(404, "Comment " + std::string(comment_id) + " not found");
}

void delete_comment(std::string_view project_id, std::string_view comment_id) {
  auto write = open_write();
  std::lock_guard lock(write_lock());
  CommentData data = load(project_id);
  // Goes one level deep: with b replying to a and c replying to b, deleting a removes a and b but
  // leaves c. The list is saved even when nothing matched.
  std::erase_if(data.comments, [&](const Comment& c) {
    return c.id == comment_id || (c.parent_id && *c.parent_id == comment_id);
  });
  save(project_id, data);
}

bool reconcile_sync_intent(std::string_view project_id) {
  // Keeps the reconcile from running between another call's load and its save.
  std::lock_guard lock(write_lock());
  return neighbours().intents->reconcile_locked(project_id, kKind);
}

bool mutate_silent_checked(std::string_view project_id, const std::function<void()>& check,
                           const std::function<bool(CommentData&)>& change) {
  auto write = open_write();
  std::lock_guard lock(write_lock());
  // Runs under the mutex, so no other change to the comments can come between the check and the
  // write. If it throws, nothing has been loaded or written.
  check();
  CommentData data = load(project_id);
  if (!change(data)) return false;
  // Bypasses the intent service, so a change that came from sync is not sent out again.
  internal::check(fsutil::save_with_backup(std::filesystem::path(path(project_id)), serialise(data)));
  return true;
}

std::string to_json_text(const Comment& comment) { return comment_json(comment).dump(); }

}  // namespace zorv::registry::comments
