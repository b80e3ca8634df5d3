/*
 * Brings chat changes from the organisation's feed into the local transcripts and thread index.
 * apply_pulled_chat_change opens the account write and calls apply_change_at_seq, which checks the
 * record, finds its folder and passes it to the thread or the message path; each of the two upsert
 * paths reads, merges and saves under one chat store lock. apply_message_unlocked is also the
 * write step of local posts, which differ in how the revision is chosen and how a failed row
 * update is treated. Changes whose context is not there yet are set aside and replayed after a
 * page that may have brought it.
 */
#include "chat_sync/pulled.hpp"

#include <algorithm>
#include <limits>
#include <spdlog/spdlog.h>
#include <utility>

#include <nlohmann/json.hpp>

#include "chat_sync/legacy_migration.hpp"
#include "chat_sync/posting.hpp"
#include "chat_sync/side_files.hpp"
#include "chat_sync/thread_index.hpp"
#include "chat_sync/tombstones.hpp"
#include "chat_sync/transcripts.hpp"
#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "media/media_claim.hpp"
#include "store/account_boundary.hpp"
#include "sync/field_stamps.hpp"

namespace zorv::chat_sync {

namespace {

using Json = nlohmann::json;

std::shared_ptr<spdlog::logger> pulled_log() { return log::logger("zorv_lib::chat_sync"); }

// A thread id that is not a file name of its own (an unsafe segment, or a dot name of the
// store's own files) cannot come from a device of this system: such a record is ignored, not
// returned as an error that would stop the organisation's chat sync for good.
bool usable_thread_id(std::string_view thread_id) {
  try {
    check_thread_id(thread_id);
    return true;
  } catch (const AppError&) {
    return false;
  }
}

}  // namespace

ChatApplyOutcome apply_change_at_seq(std::string_view org_id, std::string_view entity_type,
                                     std::string_view op, const Json* payload, std::int64_t seq) {
  if ((op != "upsert" && op != "delete") ||
      (entity_type != "chat_thread" && entity_type != "chat_message")) {
    return ChatIgnored{};
  }
  // A delete needs a payload too, since the ids that name the folder and the transcript are read
  // from it.
  if (!payload) return ChatIgnored{};
  const bool is_thread = entity_type == "chat_thread";
  std::optional<chat::ChatThread> thread;
  std::optional<chat::ChatMessageWire> message;
  std::string context_id, scope_word, entity_id, thread_id;
  if (is_thread) {
    auto read = chat::thread_from_value(*payload);
    if (!read || read->id.empty() || read->project_id.empty()) return ChatIgnored{};
    thread = std::move(*read);
    context_id = thread->project_id;
    scope_word = thread->scope;
    entity_id = thread->id;
    thread_id = thread->id;
  } else {
    auto read = chat::message_from_value(*payload);
    // All three ids are required: project_id leads to the folder, thread_id to the transcript, and
    // id to the entry within it.
    if (!read || read->id.empty() || read->project_id.empty() || read->thread_id.empty()) {
      return ChatIgnored{};
    }
    message = std::move(*read);
    context_id = message->project_id;
    scope_word = message->scope;
    entity_id = message->id;
    thread_id = message->thread_id;
  }
  if (!usable_thread_id(thread_id)) return ChatIgnored{};

  const Scope scope = Scope::resolve(scope_word, context_id);
  PulledContextDir where;
  try {
    where = context_dir_for_pulled_org(scope, context_id, org_id);
  } catch (const AppError& e) {
    // A 404 means the context is not known yet, so the change is deferred. A Config error makes it
    // ignored, and any other error leaves the function, so the change is not passed over silently.
    if (const auto* client = e.get<app_error::Client>(); client && client->status == 404) {
      where.kind = PulledContextDir::NotYet;
    } else if (e.is<app_error::Config>()) {
      return ChatIgnored{};
    } else {
      throw;
    }
  }
  switch (where.kind) {
    case PulledContextDir::Ready:
      break;
    case PulledContextDir::NotYet:
      // The record takes the payload and the sequence number along, as the replay has to apply the
      // change from them.
      return deferred_record(org_id, context_id, scope, entity_type, entity_id, thread_id, op,
                             *payload, seq);
    case PulledContextDir::OtherOrg:
    case PulledContextDir::Invalid:
      return ChatIgnored{};
  }

  if (is_thread) {
    if (op == "delete") {
      if (!delete_thread_at(where.dir, *thread)) return ChatIgnored{};
      return ChatApplied{thread->project_id, thread->id, std::nullopt, "chat_thread", scope};
    }
    auto [changed, merged] = apply_thread_change_at(where.dir, *payload, *thread);
    if (!changed) return ChatIgnored{};
    return ChatApplied{merged.project_id, merged.id, std::nullopt, "chat_thread", scope};
  }
  const bool is_delete = op == "delete";
  AppliedMessageChange applied = apply_message_change_at(where.dir, *message, is_delete);
  if (!applied.changed) return ChatIgnored{};
  // Claimed after the message is stored, and only for an upsert, as a delete brings no media
  // reference.
  if (!is_delete) media_claim::claim_referenced_from_cache(message->project_id);
  // Reports the effective thread id, which may differ from the one in the payload when that is a
  // legacy alias.
  return ChatApplied{message->project_id, applied.thread_id,
                     is_delete ? std::nullopt : applied.timestamp, "chat_message", scope};
}

std::pair<bool, chat::ChatThread> apply_thread_change_at(const fs::path& folder,
                                                         const Json& payload,
                                                         const chat::ChatThread& thread) {
  // Held from the first read to the commit, so that no other lock holder's change to the rows is
  // overwritten by the older copy read here.
  ChatStoreLock lock;
  migrate_legacy_unlocked(lock, folder, thread.project_id);
  check_thread_id(thread.id);
  ThreadRows rows = try_load_threads_at(folder);
  // A deletion wins over a late upsert: a tombstoned thread does not come back.
  if (load_thread_tombstones(folder).contains(thread.id)) return {false, thread};
  const chat::ChatThread* row = nullptr;
  for (const auto& r : rows) {
    if (r.id == thread.id) {
      row = &r;
      break;
    }
  }
  // An alias is merged only into a row that exists; it does not create one.
  if (is_legacy_alias(thread.id) && !row) return {false, thread};
  std::optional<Json> current;
  // The value is copied out because `row` points into `rows`, which upsert_thread_rows changes
  // below.
  if (row) current = chat::thread_value(*row);

  const sync::field_stamps::StampStore loaded = sync::field_stamps::try_load_global();
  // Two sets are kept: merge_incoming changes this copy, while the commit also needs the stamps as
  // they were loaded.
  sync::field_stamps::StampStore merged_stamps = loaded;
  const sync::field_stamps::StampMerge merge = sync::field_stamps::merge_incoming(
      merged_stamps, "chat_thread", thread.id, current ? &*current : nullptr, payload,
      timefmt::now_rfc3339());
  auto merged = chat::thread_from_value(merge.merged);
  if (!merged) throw merged.error().to_app_error();
  const bool changed = upsert_thread_rows(rows, *merged);
  // Committed even when the rows are unchanged, since the merge may have moved the stamps alone.
  // Rows and stamps go through one call so that they stay in step.
  sync::field_stamps::commit_metadata_and_stamps(threads_path(folder),
                                                 thread_index_bytes(folder, rows), loaded,
                                                 merged_stamps);
  return {changed, std::move(*merged)};
}

AppliedMessage apply_message_unlocked(const ChatStoreLock& lock, const fs::path& folder,
                                      const chat::ChatMessageWire& message, bool local_edit) {
  migrate_legacy_unlocked(lock, folder, message.project_id);
  const AppliedMessage unchanged{message.created_at, message.revision, message.revision_id, false};
  // The thread's tombstone is looked up under the id the message carries and again under the
  // effective id, because a deletion may be recorded under either.
  const IdSet thread_tombstones = load_thread_tombstones(folder);
  if (thread_tombstones.contains(message.thread_id)) return unchanged;
  const std::string thread_id = effective_thread_id(folder, message.thread_id);
  if (thread_tombstones.contains(thread_id)) return unchanged;
  const fs::path path = thread_path(folder, thread_id);
  if (load_tombstones(folder, thread_id).contains(message.id)) return unchanged;

  Messages list = load_raw(path);
  const Json* existing = nullptr;
  for (const Json& m : list) {
    if (id_of(m) == message.id) {
      existing = &m;
      break;
    }
  }

  std::uint64_t revision = message.revision;
  std::string revision_id = message.revision_id;
  // A local edit ignores the revision it came with: a new id gets 0, and a stored revision 4 gives
  // 5. The greatest value is refused before the addition, as the unsigned sum would wrap to 0, the
  // number of a first version.
  if (local_edit) {
    revision = 0;
    if (existing) {
      const std::uint64_t stored = revision_of(*existing);
      if (stored == std::numeric_limits<std::uint64_t>::max()) {
        throw AppError::config("chat message " + message.id + " revision overflow");
      }
      revision = stored + 1;
    }
    revision_id = ids::uuid_v4();
  }

  Json object = wire_to_stored(message);
  // wire_to_stored wrote the message's own revision keys. They are removed first because the
  // chosen revision may be 0, and the old key would otherwise remain.
  object.erase("revision");
  object.erase("revision_id");
  if (revision != 0) object["revision"] = revision;
  if (!revision_id.empty()) object["revision_id"] = revision_id;
  // The first timestamp stays for pulled versions as well as local edits: a message stored at
  // 10:00 and changed at 10:05 still says 10:00. An empty or non-string timestamp is not carried
  // over.
  if (existing) {
    if (auto ts = existing->find("timestamp");
        ts != existing->end() && ts->is_string() && !ts->get_ref<const std::string&>().empty()) {
      object["timestamp"] = *ts;
    }
  }
  AppliedMessage out;
  if (auto ts = object.find("timestamp"); ts != object.end() && ts->is_string()) {
    out.timestamp = ts->get<std::string>();
  }
  out.revision = revision;
  out.revision_id = revision_id;

  // Noted before the pointer is given up, because the row update below still needs to know which
  // case this was.
  const bool replaced = existing != nullptr;
  existing = nullptr;  // merge_message may move the list's elements
  out.changed = merge_message(list, std::move(object));
  // When the merge keeps the list as it was, neither the transcript nor the row is written.
  if (!out.changed) return out;
  ensure_thread_at(folder, message.project_id, thread_id);
  const auto update_row = [&] {
    // A replaced message can stand anywhere in the thread, so the row is worked out from the whole
    // list. A new one only needs its own activity stamped, with the timestamp that was saved.
    if (replaced) {
      restamp_thread_from_list(folder, thread_id, list);
    } else {
      chat::ChatMessageWire stamped = message;
      stamped.created_at = out.timestamp;
      stamp_thread_activity_at(folder, thread_id, stamped);
    }
  };
  if (!local_edit) {
    // A pulled change whose row update fails fails its batch, which the next pull applies again.
    save_raw(path, list);
    update_row();
    return out;
  }
  // A local post answers once its message is in place: its row is owed until then.
  change_intents::Prepared owed = record_side_files(folder, thread_id);
  try {
    save_raw(path, list);
  } catch (...) {
    // The transcript was not saved, so no row update is owed for it.
    owed.discard();
    throw;
  }
  // A failing row update is put off, not thrown, so the caller still learns that the message was
  // stored.
  settle_side_files(owed, update_row);
  return out;
}

AppliedMessageChange apply_message_change_at(const fs::path& folder,
                                             const chat::ChatMessageWire& message,
                                             bool is_delete) {
  ChatStoreLock lock;
  AppliedMessageChange out;
  // Worked out before the branch because the caller reports it for deletes too.
  out.thread_id = effective_thread_id(folder, message.thread_id);
  if (is_delete) {
    out.changed = delete_message_unlocked(lock, folder, message);
    return out;
  }
  const AppliedMessage applied = apply_message_unlocked(lock, folder, message, false);
  out.changed = applied.changed;
  out.timestamp = applied.timestamp;
  return out;
}

bool apply_pulled_chat_change(std::uint64_t generation, std::string_view org_id,
                              std::string_view entity_type, std::string_view op,
                              const Json* payload, std::int64_t seq, sync::Applied& applied) {
  // Lives until the function returns, so storing a deferred record falls under the same account
  // write as applying a change.
  auto write = account_boundary::begin_write(generation);
  if (!write) throw std::move(write.error());
  ChatApplyOutcome outcome = apply_change_at_seq(org_id, entity_type, op, payload, seq);
  if (auto* deferred = std::get_if<DeferredChatChange>(&outcome)) {
    defer_pulled_change(std::move(*deferred));
  } else if (auto* done = std::get_if<ChatApplied>(&outcome)) {
    applied.record_chat(std::move(*done));
    return true;
  }
  // Ignored and deferred changes both answer false, so the pull does not count them as applied.
  return false;
}

void replay_deferred_after_registry_page(std::string_view org_id, std::uint64_t generation,
                                         const std::vector<std::string>& page_entity_types) noexcept {
  // Deferred changes wait for their context, and only these record types can supply it, so a page
  // of chat changes alone starts no replay.
  const bool registry_page =
      std::any_of(page_entity_types.begin(), page_entity_types.end(), [](const std::string& t) {
        return t == "workspace" || t == "project" || t == "client" || t == "talent";
      });
  if (!registry_page) return;
  try {
    (void)replay_deferred_for_org(org_id, generation);
  } catch (const std::exception& e) {
    pulled_log()->warn("deferred chat replay after registry page failed: {}", e.what());
  }
}

}  // namespace zorv::chat_sync
