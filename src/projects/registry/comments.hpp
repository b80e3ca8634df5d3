#pragma once
// zorv::registry::comments: a project's comment list in "comments.json" of the project folder:
// remarks on assets and other targets, optionally pinned, drawn, tied to a moment, threaded as
// replies and resolved. Local changes are saved through the project-document intent service
// (neighbours().intents); changes that came from sync are written directly so that they make no
// new outgoing change.
//
// One process-wide lock (write_lock) guards every project's list; add, update, delete_comment,
// reconcile_sync_intent and mutate_silent_checked hold it from their read to their write and run
// inside an account-boundary write opened before it. load takes no lock. Throws AppError.

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace zorv::registry::comments {

struct Comment {
  std::string id;
  std::string user_id;
  std::string user_name;
  std::optional<std::string> user_avatar;
  std::string target_type;
  std::string target_id;
  std::string text;
  std::optional<float> pin_x;
  std::optional<float> pin_y;
  std::optional<std::string> annotation;
  std::optional<double> at_time_s;
  std::optional<std::string> parent_id;
  bool resolved = false;
  std::optional<std::string> updated_at;
  std::string timestamp;
  std::optional<std::string> guest_actor_id;
  bool operator==(const Comment&) const = default;
};

struct CommentData {
  std::vector<Comment> comments;
  bool operator==(const CommentData&) const = default;
};

inline constexpr std::string_view kCommentsFile = "comments.json";

std::mutex& write_lock();

// "<project folder>/comments.json".
std::string path(std::string_view project_id);
// A comments document from its JSON text, by the rules load reads the file with.
[[nodiscard]] std::expected<CommentData, AppError> read(std::string_view bytes);
CommentData load(std::string_view project_id);
// The caller holds the lock.
void save(std::string_view project_id, const CommentData& data);

// add and update refuse a text over the cap of texts a person writes (text_caps: Client 400
// "text exceeds the 20000-byte cap.") before anything is read or written.
Comment add(std::string_view project_id, std::string_view target_type, std::string_view target_id,
            std::optional<double> at_time_s, std::string_view text,
            std::optional<std::pair<float, float>> pin, std::optional<std::string> annotation,
            std::optional<std::string> parent_id);
Comment update(std::string_view project_id, std::string_view comment_id,
               std::optional<std::string> text, std::optional<bool> resolved);
// Removes the comment and its direct replies; an unknown id is no error.
void delete_comment(std::string_view project_id, std::string_view comment_id);
bool reconcile_sync_intent(std::string_view project_id);
// Runs `check` before reading, then `change`; writes (with backups, no intent) only when
// `change` answers true.
bool mutate_silent_checked(std::string_view project_id, const std::function<void()>& check,
                           const std::function<bool(CommentData&)>& change);

// Compact JSON of one comment, keys in written order.
std::string to_json_text(const Comment& comment);

}  // namespace zorv::registry::comments
