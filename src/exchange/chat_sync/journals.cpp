/*
 * Carries journal files to the sync outbox along two routes: straight after a local change through
 * the flush_committed functions, or later through a reconcile pass that lists a folder and parses
 * what it finds. Both end in the same flush functions, which check that the file still exists,
 * locate the context's folder, work on the stored chat state under the chat store lock, release
 * that lock, enqueue, and delete the journal last. A stop before that deletion leaves the file
 * behind, so the same change can be enqueued more than once. Between calls the state lives on
 * disk, in the journals and the chat files.
 */
#include "chat_sync/journals.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "chat/tool_outcome.hpp"
#include "chat_sync/contexts.hpp"
#include "chat_sync/legacy_migration.hpp"
#include "chat_sync/outbox.hpp"
#include "chat_sync/thread_index.hpp"
#include "chat_sync/tombstones.hpp"
#include "chat_sync/transcripts.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "registry/orgs.hpp"
#include "store/account_boundary.hpp"
#include "store/failpoint.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_upkeep.hpp"
#include "sync/field_stamps.hpp"

namespace zorv::chat_sync {

namespace {

using Json = nlohmann::json;

// Counts characters of the message content alone; the author and the ": " in front come on top of
// it.
constexpr std::size_t kJournalSummaryChars = 80;

// Takes the status by value so that its error can be moved into the throw.
void journals_check(fsutil::Status status) {
  if (!status) throw std::move(status.error());
}

std::shared_ptr<spdlog::logger> journals_log() { return log::logger("zorv_lib::chat_sync"); }

// The random UUID name keeps two writers from meeting on one file, and it says nothing about the
// journal's age. A failed folder or file write throws, so a writer that journals first stops
// before it touches the chat files.
template <class R> fs::path write_journal(const fs::path& dir, const R& record) {
  std::error_code ec;
  fsutil::create_private_dirs(dir, ec);
  if (ec) throw AppError::from_error_code(ec);
  const fs::path path = dir / (ids::uuid_v4() + ".json");
  journals_check(fsutil::write_atomic(path, json::to_pretty(record)));
  return path;
}

// Looks at the directory entry itself, so a dangling symbolic link still counts as present.
// Absence is a plain false; another error throws, because taking it for "gone" would make a flush
// report the journal as finished.
bool journal_exists(const fs::path& path) {
  std::error_code ec;
  const bool present = fs::exists(fs::symlink_status(path, ec));
  if (ec && ec != std::errc::no_such_file_or_directory) throw AppError::from_error_code(ec);
  return present;
}

// The last step of a flush. Until the removal succeeds the journal is still there for the next
// pass, which then repeats the whole flush.
void remove_journal(const fs::path& path) { journals_check(fsutil::remove_file_durable(path)); }

// Where a journal's context lives now. Nothing: the context or its organisation is gone.
// `kind` is "upsert" or "delete" for the owner-change text.
std::optional<fs::path> journal_context_dir(std::string_view kind, std::string_view context_id,
                                            const std::string& org_id) {
  // The home context is shared by name between organisations, so the id alone does not give the
  // folder: it is home/<org_id>, and only for an organisation the registry still lists.
  if (context_id == kHomeContext) {
    const std::vector<types::Org> orgs = registry::list_orgs();
    const bool listed =
        std::any_of(orgs.begin(), orgs.end(), [&](const types::Org& o) { return o.id == org_id; });
    if (!listed) return std::nullopt;
    journals_check(fsutil::safe_segment(org_id));
    return fsutil::data_root() / "home" / org_id;
  }
  // An ordinary context has one owner, asked for now and not taken from the journal. No owner
  // means nothing is left to read, which is different from a changed owner below.
  const std::optional<std::string> owner = resolve_context_org(context_id);
  if (!owner) return std::nullopt;
  // Sending under the recorded organisation would put the chat into the outbox of one that no
  // longer owns it. The throw keeps the journal on disk.
  if (*owner != org_id) {
    throw AppError::config("pending chat " + std::string(kind) + " owner changed from " + org_id +
                           " to " + *owner + " for " + std::string(context_id));
  }
  return context_dir(context_id);
}

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Falls back to the role when the author has no name: role "user" with content "Hello" gives
// "user: Hello".
std::string wire_summary(const chat::ChatMessageWire& wire) {
  std::string out = wire.author_name.empty() ? wire.role : wire.author_name;
  out += ": ";
  out += text::cut_to_chars(wire.content, kJournalSummaryChars);
  return out;
}

// What a flush takes from the store for one upsert: the value to send, and a summary used only
// when the journal has none.
struct UpsertSource {
  Json payload;
  std::string summary;
};

// Reads the present state of the journal's row or message, not the state at journalling time.
// Nothing means there is nothing to send, and the caller then drops the journal; an unknown entity
// type throws instead and so keeps it. The lock ends with this function, before the caller reaches
// the outbox.
std::optional<UpsertSource> read_upsert_source(const fs::path& folder,
                                               const PendingChatUpsert& journal) {
  ChatStoreLock lock;
  // Has to come before the reads below: messages may still sit in the one-file history, and a
  // lookup in the thread files would miss them.
  migrate_legacy_unlocked(lock, folder, journal.context_id);
  if (journal.entity_type == "chat_thread") {
    // Each row is a copy, since the context id and scope are overwritten with the journal's before
    // the row becomes the payload.
    for (chat::ChatThread row : try_load_threads_at(folder)) {
      if (row.id != journal.entity_id) continue;
      row.project_id = journal.context_id;
      row.scope = std::string(scope_word_of(journal.context_id));
      return UpsertSource{chat::thread_value(row), "Chat thread " + row.title};
    }
    return std::nullopt;
  }
  if (journal.entity_type == "chat_message") {
    // Tombstones win over the transcript: a message that is still in the file but marked deleted,
    // itself or through its thread, must not be sent as an upsert.
    if (load_thread_tombstones(folder).contains(journal.thread_id)) return std::nullopt;
    if (load_tombstones(folder, journal.thread_id).contains(journal.entity_id)) return std::nullopt;
    for (const Json& m : load_raw(thread_path(folder, journal.thread_id))) {
      // The empty check keeps a stored message without an id from matching a journal whose entity
      // id is empty.
      if (id_of(m).empty() || id_of(m) != journal.entity_id) continue;
      std::optional<chat::ChatMessageWire> wire = stored_message_wire(journal, m);
      if (!wire) return std::nullopt;
      return UpsertSource{chat::message_value(*wire), wire_summary(*wire)};
    }
    return std::nullopt;
  }
  throw AppError::config("unknown pending chat upsert entity type " + journal.entity_type);
}

// The payload is built from the journal alone, because the deleted row or message can no longer be
// read. Only a message needs its thread id beside its own; for a thread, "id" already names it.
Json delete_payload(const PendingChatDeleteTransaction& tx, const PendingChatDelete& d) {
  Json payload = {{"id", d.entity_id},
                  {"project_id", tx.context_id},
                  {"scope", std::string(scope_word_of(tx.context_id))}};
  if (d.entity_type == "chat_message") payload["thread_id"] = d.thread_id;
  return payload;
}

// Every id of a journal that a flush turns into a path: the context, the organisation (home's
// folder), the thread files, and the id of a thread entity, which is a thread id. Message ids
// name no file (their tombstone markers are named by hash).
void check_journal_ids(const PendingChatUpsert& journal) {
  check_context_id(journal.context_id);
  journals_check(fsutil::safe_segment(journal.org_id));
  check_thread_id(journal.thread_id);
  if (journal.entity_type == "chat_thread") check_thread_id(journal.entity_id);
}

// One bad id refuses the whole transaction, as its deletes are flushed together under a single
// file.
void check_journal_ids(const PendingChatDeleteTransaction& transaction) {
  check_context_id(transaction.context_id);
  journals_check(fsutil::safe_segment(transaction.org_id));
  for (const PendingChatDelete& d : transaction.deletes) {
    check_thread_id(d.thread_id);
    if (d.entity_type == "chat_thread") check_thread_id(d.entity_id);
  }
}

// The refusal of a journal's ids, or nothing when every id is a safe name.
template <class R> std::optional<AppError> unsafe_journal_ids(const R& record) {
  // Handing the refusal back as a value lets the pass tell it from a failed flush: a refusal leads
  // to quarantine, a failure to a retry.
  try {
    check_journal_ids(record);
  } catch (const AppError& e) {
    return e;
  }
  return std::nullopt;
}

// One pass for either record type: list, sort, then load, check and flush each file on its own. A
// failed journal does not stop the ones after it. The first error is kept and thrown at the end,
// so the caller gets a count only when no journal failed.
template <class R, class Flush>
std::size_t reconcile_folder(std::uint64_t generation, const fs::path& dir, std::string_view kind,
                             Flush flush) {
  // The result stays alive until the function returns, so the one account-boundary write spans
  // every flush of the pass.
  auto write = account_boundary::begin_write(generation);
  if (!write) throw std::move(write.error());
  std::error_code ec;
  // A missing folder is the normal state before the first journal is written, and counts as zero
  // finished.
  if (!fs::exists(dir, ec)) {
    if (ec) throw AppError::from_error_code(ec);
    return 0;
  }
  std::vector<fs::path> paths;
  fs::directory_iterator it(dir, ec);
  if (ec) throw AppError::from_error_code(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw AppError::from_error_code(ec);
    if (it->path().extension() == ".json") paths.push_back(it->path());
  }
  // Makes the order repeatable. The names are random, so it is not the order in which the changes
  // were made.
  std::sort(paths.begin(), paths.end());
  std::size_t finished = 0;
  std::optional<AppError> first;
  for (const fs::path& path : paths) {
    try {
      auto loaded =
          fsutil::load_present_or_err(path, [](std::string_view bytes) -> std::expected<R, AppError> {
            auto r = json::from_text<R>(bytes);
            if (!r) return std::unexpected(r.error().to_app_error());
            return std::move(*r);
          });
      if (!loaded) throw std::move(loaded.error());
      // The file was listed a moment ago, so its absence here is reported as a failure and not
      // skipped.
      if (!*loaded) {
        throw AppError::config("pending chat " + std::string(kind) + " " + path.string() +
                               " vanished");
      }
      // Such a journal would fail every pass for ever: it goes to the quarantine once, with the
      // quarantine's one warning, and is not flushed.
      if (const std::optional<AppError> unsafe = unsafe_journal_ids(**loaded)) {
        journals_check(fsutil::quarantine_file(
            path, AppError::config("pending chat " + std::string(kind) +
                                   " names an unsafe id: " + unsafe->message())));
        continue;
      }
      // False means the outbox took nothing. That journal stays without being counted and without
      // being treated as an error.
      if (flush(path, **loaded)) ++finished;
    } catch (const AppError& e) {
      journals_log()->warn("pending chat {} {} failed: {}", kind, path.string(), e.what());
      if (!first) first = e;
    }
  }
  if (first) throw *first;
  return finished;
}

}  // namespace

fs::path pending_upsert_dir() {
  return fsutil::data_root() / "activity" / "chat-pending-upserts";
}
fs::path pending_delete_dir() {
  return fsutil::data_root() / "activity" / "chat-pending-deletes";
}

PendingChatDelete pending_message_delete(std::string_view thread_id, std::string_view message_id) {
  return {"chat_message", std::string(message_id), std::string(thread_id)};
}

// Writes the upsert journal for an organisation the caller already knows. With three pending
// changes to one message there are three files, since each call makes a new one and none is
// merged.
std::optional<Journalled<PendingChatUpsert>> journal_upsert_for_org(
    std::string_view context_id, const std::optional<std::string>& org_id,
    std::string_view entity_type, std::string_view entity_id, std::string_view thread_id,
    std::string_view summary, const std::optional<std::string>& expected_payload_hash) {
  if (!org_id) return std::nullopt;
  const std::string org(text::trim(*org_id));
  if (org.empty()) return std::nullopt;
  // The id is checked after trimming, in the form that is stored, because a flush for the home
  // context uses it as a folder name.
  journals_check(fsutil::safe_segment(org));
  PendingChatUpsert record{std::string(context_id), org,
                           std::string(entity_type), std::string(entity_id),
                           std::string(thread_id),  std::string(summary),
                           expected_payload_hash};
  fs::path path = write_journal(pending_upsert_dir(), record);
  ZORV_FAIL_POINT("chat_journals.after_upsert_journal");
  return Journalled<PendingChatUpsert>{std::move(path), std::move(record)};
}

std::optional<Journalled<PendingChatUpsert>> journal_upsert_expected(
    std::string_view context_id, std::string_view entity_type, std::string_view entity_id,
    std::string_view thread_id, std::string_view summary,
    const std::optional<std::string>& expected_payload_hash) {
  return journal_upsert_for_org(context_id, resolve_context_org(context_id), entity_type,
                                entity_id, thread_id, summary, expected_payload_hash);
}

// Resolves the owner once and stores it, so that a later flush can notice that the context has
// changed hands.
std::optional<Journalled<PendingChatDeleteTransaction>> journal_delete_transaction(
    std::string_view context_id, const std::vector<PendingChatDelete>& deletes, bool after_save) {
  if (deletes.empty()) return std::nullopt;
  std::optional<std::string> org = resolve_context_org(context_id);
  if (!org) return std::nullopt;
  PendingChatDeleteTransaction record{std::string(context_id), std::move(*org), deletes, after_save};
  fs::path path = write_journal(pending_delete_dir(), record);
  ZORV_FAIL_POINT("chat_journals.after_delete_journal");
  return Journalled<PendingChatDeleteTransaction>{std::move(path), std::move(record)};
}

namespace {

// Drops the message deletes whose transcript still holds the message.
void drop_deletes_still_held(const fs::path& folder, std::vector<PendingChatDelete>& deletes) {
  // Ids per thread, filled on first use, so ten deletes in one thread read its transcript once.
  // Example: with deletes for m1 and m2 and a transcript that still holds m2, only the delete of
  // m1 remains. Thread deletes pass through untouched.
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> held;
  std::erase_if(deletes, [&](const PendingChatDelete& d) {
    if (d.entity_type != "chat_message") return false;
    auto it = held.find(d.thread_id);
    if (it == held.end()) {
      std::set<std::string, std::less<>> ids;
      for (const Json& m : load_raw(thread_path(folder, d.thread_id)))
        if (const std::string_view id = id_of(m); !id.empty()) ids.emplace(id);
      it = held.emplace(d.thread_id, std::move(ids)).first;
    }
    return it->second.contains(d.entity_id);
  });
}

}  // namespace

// May run several times for one journal, so every early exit either removes the file or leaves it
// whole for another try.
bool flush_pending_upsert(const fs::path& path, const PendingChatUpsert& journal) {
  // Another flush may have finished this journal since the caller got hold of it; going on would
  // send the change a second time.
  if (!journal_exists(path)) return true;
  std::optional<UpsertSource> source;
  if (auto folder = journal_context_dir("upsert", journal.context_id, journal.org_id);
      folder && is_folder(*folder)) {
    source = read_upsert_source(*folder, journal);
  }
  if (!source) {
    remove_journal(path);
    return true;
  }
  // The hash is taken from the value as read, before the stamping step below gets hold of the
  // payload. Stamping first could alter the value and make an untouched row look changed.
  if (journal.expected_payload_hash &&
      hash::sha256_hex(json::dump_compact(source->payload)) != *journal.expected_payload_hash) {
    // The row or message changed after this journal was written: that change wrote a journal of
    // its own, which carries the newer state. Keeping this one would fail every pass for ever.
    journals_log()->warn("pending chat upsert {} source does not match its durable intent",
                         journal.entity_id);
    remove_journal(path);
    return true;
  }
  if (journal.entity_type == "chat_thread") {
    sync::field_stamps::try_stamp_outgoing_global("chat_thread", journal.entity_id,
                                                  source->payload);
  }
  // A summary given at journalling time wins; the one built from the stored state only fills an
  // empty one.
  OutboxChange change{journal.org_id,
                      journal.entity_type,
                      journal.entity_id,
                      "upsert",
                      std::move(source->payload),
                      journal.summary.empty() ? std::move(source->summary) : journal.summary};
  // The journal must outlive this call. Removing it first would lose the change if the outbox took
  // nothing or the process stopped in between.
  if (!neighbours().outbox->try_enqueue(change)) return false;
  ZORV_FAIL_POINT("chat_journals.after_upsert_enqueue");
  remove_journal(path);
  return true;
}

bool flush_pending_transaction(const fs::path& path,
                               const PendingChatDeleteTransaction& transaction) {
  if (!journal_exists(path)) return true;
  // A working copy, as entries may be dropped below while the journal's record stays as written.
  std::vector<PendingChatDelete> deletes = transaction.deletes;
  // Without a folder there is nothing to delete locally, yet the deletes are still sent to the
  // outbox further down.
  if (auto folder = journal_context_dir("delete", transaction.context_id, transaction.org_id);
      folder && is_folder(*folder)) {
    const std::string scope(scope_word_of(transaction.context_id));
    // Held for the local part only; the closing brace of this block releases it before the first
    // enqueue.
    ChatStoreLock lock;
    migrate_legacy_unlocked(lock, *folder, transaction.context_id);
    // Comes after the migration, so that messages just moved out of the one-file history are seen
    // as still held.
    if (transaction.after_save) drop_deletes_still_held(*folder, deletes);
    for (const PendingChatDelete& d : deletes) {
      if (d.entity_type == "chat_thread") {
        chat::ChatThread thread;
        thread.id = d.entity_id;
        thread.project_id = transaction.context_id;
        thread.scope = scope;
        (void)delete_thread_unlocked(lock, *folder, thread);
      } else if (d.entity_type == "chat_message") {
        chat::ChatMessageWire message;
        message.id = d.entity_id;
        message.project_id = transaction.context_id;
        message.scope = scope;
        message.thread_id = d.thread_id;
        (void)delete_message_unlocked(lock, *folder, message);
      }
    }
  }
  // The deletes go out one by one with a single journal behind them. If the second of three is not
  // taken, the file stays and the next pass enqueues the first one again.
  for (const PendingChatDelete& d : deletes) {
    OutboxChange change{transaction.org_id,
                        d.entity_type,
                        d.entity_id,
                        "delete",
                        delete_payload(transaction, d),
                        d.entity_type == "chat_message" ? "Deleted chat message"
                                                        : "Deleted chat thread"};
    if (!neighbours().outbox->try_enqueue(change)) return false;
    ZORV_FAIL_POINT("chat_journals.after_delete_enqueue");
  }
  remove_journal(path);
  return true;
}

namespace {

// Drops the flush's answer on purpose: false and an exception both leave the journal for a later
// pass, and only the exception is logged.
template <class Flush>
void flush_committed(const fs::path& path, std::string_view entity, Flush&& flush) noexcept {
  try {
    (void)std::forward<Flush>(flush)();
  } catch (const std::exception& e) {
    journals_log()->warn("chat change {} is saved; its journal {} waits for the next pass: {}",
                         entity, path.string(), e.what());
  }
}

}  // namespace

void flush_committed_upsert(const Journalled<PendingChatUpsert>& journal) noexcept {
  flush_committed(journal.path, journal.record.entity_id,
                  [&] { return flush_pending_upsert(journal.path, journal.record); });
}

void flush_committed_transaction(const Journalled<PendingChatDeleteTransaction>& journal) noexcept {
  flush_committed(journal.path, journal.record.context_id,
                  [&] { return flush_pending_transaction(journal.path, journal.record); });
}

// Meant for a journal whose change did not reach the chat files; after a successful local write it
// would discard the only record that the change is still to be sent.
void cancel_pending_journal(const fs::path& path) noexcept {
  try {
    remove_journal(path);
  } catch (const std::exception& e) {
    journals_log()->warn("pending chat journal {} of a failed change stays: {}", path.string(), e.what());
  }
}

std::size_t reconcile_pending_upserts_at(std::uint64_t generation) {
  return reconcile_folder<PendingChatUpsert>(
      generation, pending_upsert_dir(), "upsert",
      [](const fs::path& p, const PendingChatUpsert& r) { return flush_pending_upsert(p, r); });
}

std::size_t reconcile_pending_deletes_at(std::uint64_t generation) {
  return reconcile_folder<PendingChatDeleteTransaction>(
      generation, pending_delete_dir(), "delete",
      [](const fs::path& p, const PendingChatDeleteTransaction& r) {
        return flush_pending_transaction(p, r);
      });
}

// Builds the record from two sources: the context, scope and thread come from the journal, the
// rest from the stored JSON. A missing or wrongly typed text field becomes an empty string, so one
// odd field does not block the message.
std::optional<chat::ChatMessageWire> stored_message_wire(const PendingChatUpsert& journal,
                                                         const Json& stored) {
  const std::string_view id = id_of(stored);
  if (id.empty() || id != journal.entity_id) return std::nullopt;
  auto text_of = [&](const char* key) -> std::string {
    auto it = stored.find(key);
    return it != stored.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  chat::ChatMessageWire wire;
  wire.id = std::string(id);
  wire.project_id = journal.context_id;
  wire.scope = std::string(scope_word_of(journal.context_id));
  wire.thread_id = journal.thread_id;
  wire.role = text_of("role");
  wire.author_id = text_of("author_id");
  wire.author_name = text_of("author_name");
  wire.content = text_of("content");
  if (auto images = stored.find("images"); images != stored.end() && images->is_array()) {
    std::vector<std::string> kept;
    // Entries that are not strings are skipped: ["a", 5] gives ["a"], while [5] leaves the images
    // unset instead of an empty list.
    for (const Json& i : *images) {
      if (i.is_string()) kept.push_back(i.get<std::string>());
    }
    if (!kept.empty()) wire.images = std::move(kept);
  }
  if (auto model = stored.find("model"); model != stored.end() && model->is_string()) {
    wire.model = model->get<std::string>();
  }
  wire.tool_outcomes = chat::from_stored(stored);
  // The flag is set only for an assistant message with a real boolean true; a "failed" of "true"
  // or 1 is ignored, and so is one on another role.
  if (auto failed = stored.find("failed"); wire.role == "assistant" && failed != stored.end() &&
                                           failed->is_boolean() && failed->get<bool>()) {
    wire.failed = true;
  }
  wire.created_at = text_of("timestamp");
  wire.revision = revision_of(stored);
  wire.revision_id = text_of("revision_id");
  return wire;
}

// Deletes go first, so that the upsert pass reads the store after the pending deletes have been
// applied and does not send what they removed.
void reconcile_pending_chat_journals_at_startup() noexcept {
  // Read once, so both passes run against the same account generation.
  const std::uint64_t generation = account_boundary::generation();
  try {
    (void)reconcile_pending_deletes_at(generation);
  } catch (const std::exception& e) {
    journals_log()->warn("pending chat delete recovery failed: {}", e.what());
  }
  // A separate try, because a failed delete pass must not keep the upserts from being sent.
  try {
    (void)reconcile_pending_upserts_at(generation);
  } catch (const std::exception& e) {
    journals_log()->warn("pending chat upsert recovery failed: {}", e.what());
  }
}

}  // namespace zorv::chat_sync
