/*
 * Builds the stored form of a chat message and writes it under the chat store lock. post_message
 * picks the organisation and the duplicate check, then hands over to post_message_inner;
 * post_team_activity_for_org reaches the same function after its own look at the tombstones.
 * Thread id, folder, author and images are settled before the lock; the journal entry and the
 * transcript write happen under it; the workspace stamp and the journal flush follow its release.
 * wire_to_stored gives posted and pulled messages one shape.
 */
#include "chat_sync/posting.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/tool_outcome.hpp"
#include "chat_sync/contexts.hpp"
#include "chat_sync/journals.hpp"
#include "chat_sync/pulled.hpp"
#include "chat_sync/side_files.hpp"
#include "chat_sync/thread_index.hpp"
#include "chat_sync/tombstones.hpp"
#include "chat_sync/transcripts.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "platform/shell.hpp"
#include "registry/neighbours.hpp"
#include "store/fsutil.hpp"
#include "store/identity.hpp"
#include "workspace/paths.hpp"

namespace zorv::chat_sync {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kLookEvidencePrefix = "The paid Look render finished";
constexpr std::size_t kPostSummaryChars = 80;

std::shared_ptr<spdlog::logger> posting_log() { return log::logger("zorv_lib::chat_sync"); }

struct PostAuthor {
  std::string id;
  std::string name;
};

// Only "system" and "assistant" get the fixed author; any other role word is attributed to the
// current user.
PostAuthor post_author(std::string_view role) {
  if (role == "system" || role == "assistant") return {"zorv", "ZORV"};
  identity::User user = identity::current_user();
  return {std::move(user.id), std::move(user.name)};
}

bool is_existing_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// A post read from a command argument may attach only files of the context's chat image folder
// or files the user picked in an open-file dialog: any other readable file would otherwise be
// uploaded to the organisation's sync server.
bool front_end_image_path_allowed(std::string_view context_id, const fs::path& path) {
  std::error_code ec;
  // Links and ".." are resolved before any comparison, so "images/../notes.txt" is judged by the
  // place it really names. The outer call reuses ec and may clear an error of the inner one; a
  // failed absolute gives an empty path, which the is_absolute test then refuses.
  const fs::path canonical = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec || !canonical.is_absolute()) return false;
  // Asked before the image folder is looked up, so a picked file passes even when the context has
  // no such folder.
  if (shell::is_picked_file(canonical)) return true;
  auto images = workspace::chat_images_dir(context_id);
  if (!images) return false;
  const fs::path images_canonical = fs::weakly_canonical(*images, ec);
  if (ec) return false;
  return fsutil::is_within(canonical, images_canonical) && canonical != images_canonical;
}

// The post's images with the file names of its image paths added; starts one upload per file.
std::vector<std::string> attach_post_images(const chat::ChatPost& post) {
  std::vector<std::string> images = post.images;
  for (const std::string& entry : post.image_paths) {
    const fs::path path(entry);
    if (post.from_front_end && !front_end_image_path_allowed(post.project_id, path)) {
      posting_log()->warn("chat post image {} is outside the chat image folder and was not picked",
                          workspace::path_text(path));
      // A refused path is left out and the post goes on without it, as is a path below that names
      // no regular file.
      continue;
    }
    if (!is_existing_regular_file(path)) continue;
    std::string name = workspace::path_text(path.filename());
    // The name is added once even when post.images already lists it; the upload is prepared either
    // way.
    if (std::find(images.begin(), images.end(), name) == images.end()) {
      images.push_back(std::move(name));
    }
    // Recorded and queued before the post is written: a failure to record is the post's.
    const std::shared_ptr<registry::MediaUploads> uploads = registry::neighbours().uploads;
    auto upload = uploads->prepare_upload_for_scope(post.project_id, path);
    if (!upload) throw std::move(upload.error());
    uploads->publish_upload(post.project_id, path, std::move(*upload));
  }
  return images;
}

// An id of blanks only counts as none and gets a fresh uuid. An id that is kept is used untrimmed,
// so " a " stays " a ".
std::string post_message_id(const chat::ChatPost& post) {
  if (post.id && !text::trim(*post.id).empty()) return *post.id;
  return ids::uuid_v4();
}

// The pointer answered points into `list` and holds only while the list lives unchanged.
const Json* find_stored(const Messages& list, std::string_view id) {
  for (const Json& m : list) {
    if (id_of(m) == id) return &m;
  }
  return nullptr;
}

}  // namespace

// The two pieces may share a dash: "a-look-terminal" passes, as "-look-" is found inside and the
// text still ends with "-terminal".
bool is_detached_terminal_id(std::string_view id) {
  return id.find("-look-") != std::string_view::npos && id.ends_with("-terminal");
}

bool text_has_delivery_evidence(std::string_view text) {
  return text.starts_with(kLookEvidencePrefix) &&
         text.find("Saved ") != std::string_view::npos &&
         text.find(" to Project Assets:") != std::string_view::npos;
}

// Content that is absent or not a string answers false; the type is tested first because get_ref
// throws on a mismatch.
bool stored_detached_terminal_has_delivery_evidence(const Json& stored) {
  if (!stored.is_object()) return false;
  auto content = stored.find("content");
  return content != stored.end() && content->is_string() &&
         text_has_delivery_evidence(content->get_ref<const std::string&>());
}

Json post_message(const chat::ChatPost& post) {
  std::optional<std::string> org;
  // Only the home context is resolved here; for any other, org stays empty and post_message_inner
  // takes the folder from context_dir.
  if (post.project_id == kHomeContext) org = resolve_context_org(post.project_id);
  DeliveryEvidence evidence = DeliveryEvidence::Off;
  // Id and opening words must both match. A detached terminal id with any other text keeps Off, so
  // posting it again stores a next revision. With the opening words but no "Saved " the check is
  // False, and a version already stored stays.
  if (post.id && is_detached_terminal_id(*post.id) && post.content.starts_with(kLookEvidencePrefix)) {
    evidence = text_has_delivery_evidence(post.content) ? DeliveryEvidence::True
                                                        : DeliveryEvidence::False;
  }
  return post_message_inner(post, org, evidence);
}

Json post_message_inner(const chat::ChatPost& post, const std::optional<std::string>& org_id,
                        DeliveryEvidence evidence) {
  // The thread id names the transcript (a legacy alias stands for a safe name): checked before
  // anything is created, uploaded or journalled, as a journal written for a post the transcript
  // then refuses would fail at every reconcile pass.
  check_thread_id(post.thread_id);
  const fs::path folder =
      org_id ? context_dir_for_org(post.project_id, *org_id) : context_dir(post.project_id);
  const PostAuthor author = post_author(post.role);
  std::vector<std::string> images = attach_post_images(post);
  const std::string message_id = post_message_id(post);

  // Declared outside the locked block so that the entry outlives the lock and can be flushed after
  // its release.
  std::optional<Journalled<PendingChatUpsert>> journal;
  Json stored;
  // Runs before the lock is taken, because the side-file publisher takes the chat store lock
  // itself.
  finish_owed_side_files();
  {
    ChatStoreLock lock;
    const std::string thread_id = effective_thread_id(folder, post.thread_id);
    // The check shares one lock with the write, so no other lock holder can store the same id in
    // between.
    if (evidence != DeliveryEvidence::Off) {
      const Messages list = load_raw(thread_path(folder, thread_id));
      if (const Json* found = find_stored(list, message_id)) {
        // Only one case falls through to a new revision: the post carries evidence and the stored
        // version has none. Otherwise the stored message is answered with nothing journalled or
        // written.
        if (evidence != DeliveryEvidence::True ||
            stored_detached_terminal_has_delivery_evidence(*found)) {
          return *found;
        }
      }
    }
    chat::ChatMessageWire wire;
    wire.id = message_id;
    wire.project_id = post.project_id;
    wire.scope = std::string(scope_word_of(post.project_id));
    wire.thread_id = thread_id;
    wire.role = post.role;
    wire.content = post.content;
    wire.model = post.model;
    wire.author_id = author.id;
    wire.author_name = author.name;
    if (!images.empty()) wire.images = std::move(images);
    if (post.role == "assistant") {
      if (post.tool_outcomes && post.tool_outcomes->is_valid()) wire.tool_outcomes = post.tool_outcomes;
      if (post.failed == true) wire.failed = true;
    }
    // Provisional for an id that is already stored: apply_message_unlocked keeps the earlier
    // timestamp, and it is copied back below.
    wire.created_at = timefmt::now_rfc3339();

    const std::string summary =
        author.name + ": " + std::string(text::cut_to_chars(post.content, kPostSummaryChars));
    // Journalled before the transcript is written, so a message that reaches the transcript
    // already has its entry. If the write throws, the flush at the end is not reached.
    journal = org_id ? journal_upsert_for_org(post.project_id, org_id, "chat_message", message_id,
                                              thread_id, summary, std::nullopt)
                     : journal_upsert_expected(post.project_id, "chat_message", message_id,
                                               thread_id, summary, std::nullopt);
    const AppliedMessage applied = apply_message_unlocked(lock, folder, wire, true);
    if (!applied.changed) throw AppError::config("chat message " + message_id + " was deleted");
    // The wire takes over what was really saved, so the answer matches the transcript. A first
    // post has revision 0, which wire_to_stored leaves out; posting the same id again gives
    // revision 1 and the first timestamp.
    wire.created_at = applied.timestamp;
    wire.revision = applied.revision;
    wire.revision_id = applied.revision_id;
    stored = wire_to_stored(wire);
  }
  touch_workspace_stamp(folder);
  if (journal) flush_committed_upsert(*journal);
  return stored;
}

std::optional<Json> post_team_activity_for_org(const chat::ChatPost& post,
                                               std::string_view org_id) {
  if (post.role != "assistant" || !post.tool_outcomes || !post.tool_outcomes->is_valid() ||
      post.tool_outcomes->attempted == 0) {
    throw AppError::config("Invalid team activity receipt");
  }
  const fs::path folder = context_dir_for_org(post.project_id, org_id);
  std::string thread_id;
  {
    // Looking for tombstones here turns a deletion into an empty answer, where post_message_inner
    // would throw. The lock is released before that call, which takes it itself.
    ChatStoreLock lock;
    if (load_thread_tombstones(folder).contains(post.thread_id)) return std::nullopt;
    thread_id = effective_thread_id(folder, post.thread_id);
    if (post.id && load_tombstones(folder, thread_id).contains(*post.id)) return std::nullopt;
  }
  // CheckOnly makes a repeated receipt with the same id answer the message already stored instead
  // of adding a revision.
  Json stored = post_message_inner(post, std::string(org_id), DeliveryEvidence::CheckOnly);
  stored["thread_id"] = thread_id;
  return stored;
}

Json wire_to_stored(const chat::ChatMessageWire& wire) {
  Json out = Json::object();
  out["id"] = wire.id;
  out["role"] = wire.role;
  out["content"] = wire.content;
  // "images" and "model" are present even without a value, as an empty array and null, while the
  // flags and revision keys below appear only when they say something.
  out["images"] = wire.images ? Json(*wire.images) : Json::array();
  out["model"] = wire.model ? Json(*wire.model) : Json(nullptr);
  out["timestamp"] = wire.created_at.empty() ? timefmt::now_rfc3339() : wire.created_at;
  out["author_id"] = wire.author_id;
  out["author_name"] = wire.author_name;
  if (wire.role == "assistant") {
    if (wire.failed == true) out["failed"] = true;
    if (wire.tool_outcomes && wire.tool_outcomes->is_valid()) {
      out["tool_outcomes"] = json::to_value(*wire.tool_outcomes);
    }
  }
  // Revision 0 stands for a version without a number and is not written.
  if (wire.revision != 0) out["revision"] = wire.revision;
  if (!wire.revision_id.empty()) out["revision_id"] = wire.revision_id;
  return out;
}

}  // namespace zorv::chat_sync
