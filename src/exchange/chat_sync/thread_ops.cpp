/*
 * Each operation checks its input, takes the chat store lock, brings old data over through
 * migrate_legacy_unlocked, journals what it is about to do and then changes the local files.
 * Rename, agent choice and archiving differ just in the callback and the missing-row policy they
 * hand to thread_update. Creation builds a fresh row instead, and clearing works from a snapshot
 * of transcripts and index taken before the first delete. The journal handle is declared outside
 * the locked block so that it can be flushed once the block has closed.
 */
#include "chat_sync/thread_ops.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "chat_sync/contexts.hpp"
#include "chat_sync/journals.hpp"
#include "chat_sync/legacy_migration.hpp"
#include "chat_sync/thread_index.hpp"
#include "chat_sync/tombstones.hpp"
#include "chat_sync/transcripts.hpp"
#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "store/failpoint.hpp"
#include "store/fsutil.hpp"

namespace zorv::chat_sync {

namespace {

using Json = nlohmann::json;

// The hash the upsert flush will compute over the row it sends.
std::string thread_intent_hash(std::string_view context_id, chat::ChatThread row) {
  // The row is taken by value so that these two overwrites stay out of the caller's copy. An index
  // row holding another project or scope than the context would otherwise hash differently from
  // the row that is sent.
  row.project_id = std::string(context_id);
  row.scope = std::string(scope_word_of(context_id));
  return pending_payload_hash(row);
}

void thread_ops_flush(const std::optional<Journalled<PendingChatUpsert>>& journal) {
  if (journal) flush_committed_upsert(*journal);
}

AppError thread_not_found(std::string_view thread_id) {
  return AppError::config("Chat thread " + std::string(thread_id) + " not found");
}

// The id comes from the caller and would become a row of the index, a journal and a transcript
// name: one that cannot name a transcript is a bad request, refused before the context is
// resolved (which may create its folder).
void check_thread_op_id(std::string_view thread_id) {
  try {
    check_thread_id(thread_id);
  } catch (const AppError& e) {
    // Just the Io kind becomes a 400; an error of another kind passes through unchanged.
    const auto* io = e.get<app_error::Io>();
    if (!io) throw;
    throw AppError::client(400, io->text);
  }
}

// Matches the id exactly as given, without the mapping of effective_thread_id.
bool has_row(const ThreadRows& rows, std::string_view thread_id) {
  return std::any_of(rows.begin(), rows.end(),
                     [&](const chat::ChatThread& r) { return r.id == thread_id; });
}

}  // namespace

chat::ChatThread thread_create(std::string_view context_id, std::string_view title) {
  const fs::path folder = context_dir(context_id);
  chat::ChatThread row;
  std::optional<Journalled<PendingChatUpsert>> journal;
  {
    ChatStoreLock lock;
    migrate_legacy_unlocked(lock, folder, context_id);
    // A title of blanks is not refused here as it is in thread_rename: "   " trims to nothing and
    // the row gets kNewChatTitle.
    const std::string_view trimmed = text::trim(title);
    row.id = ids::uuid_v4();
    row.project_id = std::string(context_id);
    row.scope = std::string(scope_word_of(context_id));
    row.title = trimmed.empty() ? std::string(kNewChatTitle) : std::string(trimmed);
    row.created_at = timefmt::now_rfc3339();
    // The row must be complete by now, because the journal stores a hash over it. A field changed
    // between this call and the upsert would leave the journal describing another row than the
    // index holds.
    journal = journal_upsert_expected(context_id, "chat_thread", row.id, row.id,
                                      "New chat thread " + row.title,
                                      thread_intent_hash(context_id, row));
    (void)upsert_thread_at(folder, row);
    ZORV_FAIL_POINT("thread_ops.after_index");
  }
  thread_ops_flush(journal);
  return row;
}

chat::ChatThread thread_update(std::string_view context_id, std::string_view thread_id,
                               std::string_view summary,
                               const std::function<void(chat::ChatThread&)>& change,
                               MissingThread missing) {
  check_thread_op_id(thread_id);
  const fs::path folder = context_dir(context_id);
  chat::ChatThread result;
  std::optional<Journalled<PendingChatUpsert>> journal;
  {
    ChatStoreLock lock;
    migrate_legacy_unlocked(lock, folder, context_id);
    // Refused before ensure_thread_at could make the row; a deleted thread keeps the error
    // ensure_thread_at gives it.
    if (missing == MissingThread::NotFound && !has_row(try_load_threads_at(folder), thread_id) &&
        !load_thread_tombstones(folder).contains(effective_thread_id(folder, thread_id))) {
      throw thread_not_found(thread_id);
    }
    ensure_thread_at(folder, context_id, thread_id);
    // Loaded after ensure_thread_at, which may just have added the row; a list read earlier would
    // lack it, and saving that list would drop it again.
    ThreadRows rows = try_load_threads_at(folder);
    auto row = std::find_if(rows.begin(), rows.end(),
                            [&](const chat::ChatThread& r) { return r.id == thread_id; });
    if (row == rows.end()) throw thread_not_found(thread_id);
    // Runs under the lock, so the callback must not call an operation that takes the lock itself.
    // If it throws, nothing has been journalled and the changed list is discarded.
    change(*row);
    // Copied after the change, so that the hash, the saved row and the returned row agree.
    result = *row;
    journal = journal_upsert_expected(context_id, "chat_thread", result.id, result.id, summary,
                                      thread_intent_hash(context_id, result));
    save_threads_at(folder, rows);
    ZORV_FAIL_POINT("thread_ops.after_index");
  }
  thread_ops_flush(journal);
  return result;
}

chat::ChatThread thread_rename(std::string_view context_id, std::string_view thread_id,
                               std::string_view title) {
  // Trimmed before both the check and the save: "  Plan  " is stored as "Plan", and the summary
  // shows the same text.
  const std::string trimmed(text::trim(title));
  if (trimmed.empty()) throw AppError::config("Thread title cannot be empty");
  return thread_update(context_id, thread_id, "Renamed chat thread to " + trimmed,
                       [&](chat::ChatThread& row) { row.title = trimmed; }, MissingThread::Create);
}

chat::ChatThread thread_set_agent(std::string_view context_id, std::string_view thread_id,
                                  const std::optional<std::string>& agent_id) {
  // Stays empty for an absent id and for one such as "  ", so both reach the row as no agent and
  // produce the "Cleared" summary.
  std::optional<std::string> agent;
  if (agent_id) {
    if (const std::string_view t = text::trim(*agent_id); !t.empty()) agent = std::string(t);
  }
  const std::string summary =
      agent ? "Set chat thread agent to " + *agent : std::string("Cleared chat thread agent");
  return thread_update(context_id, thread_id, summary,
                       [&](chat::ChatThread& row) { row.agent_id = agent; }, MissingThread::Create);
}

chat::ChatThread thread_set_archived(std::string_view context_id, std::string_view thread_id,
                                     bool archived) {
  // Passes NotFound where rename and agent choice pass Create, so flipping the flag on an unknown
  // id cannot leave a new empty thread behind.
  return thread_update(context_id, thread_id,
                       archived ? "Archived chat thread" : "Unarchived chat thread",
                       [&](chat::ChatThread& row) { row.archived = archived; },
                       MissingThread::NotFound);
}

void clear_all_threads(std::string_view context_id) {
  const fs::path folder = context_dir(context_id);
  std::optional<Journalled<PendingChatDeleteTransaction>> journal;
  {
    ChatStoreLock lock;
    migrate_legacy_unlocked(lock, folder, context_id);
    struct Transcript {
      std::string thread_id;
      fs::path path;
      std::vector<std::string> message_ids;
    };
    // All transcripts are read before the journal is written, so one that fails to load stops the
    // clearing before any delete is recorded or done.
    std::vector<Transcript> transcripts;
    for (const auto& [thread_id, path] : transcript_files(folder)) {
      auto loaded = fsutil::load_present_or_err(path, fsutil::parse_json);
      if (!loaded) throw std::move(loaded.error());
      Transcript t{thread_id, path, {}};
      // A file that holds something other than an array yields no message ids, but it stays in the
      // list and is removed with the rest.
      if (*loaded && (*loaded)->is_array()) {
        for (const Json& m : **loaded) {
          if (auto id = id_of(m); !id.empty()) t.message_ids.emplace_back(id);
        }
      }
      transcripts.push_back(std::move(t));
    }
    // Joins index rows and transcript files, since either can exist without the other. With
    // transcripts general (m1, m2) and t1 (m3) and rows general, t1 and t2, the set ends as t1 and
    // t2, and the transaction holds three message deletes and two thread deletes.
    std::set<std::string> thread_ids;
    for (const chat::ChatThread& row : try_load_threads_at(folder)) thread_ids.insert(row.id);
    for (const Transcript& t : transcripts) thread_ids.insert(t.thread_id);
    thread_ids.erase(std::string(kGeneralThread));

    std::vector<PendingChatDelete> deletes;
    for (const Transcript& t : transcripts) {
      for (const std::string& id : t.message_ids) {
        deletes.push_back(pending_message_delete(t.thread_id, id));
      }
    }
    for (const std::string& id : thread_ids) deletes.push_back({"chat_thread", id, id});
    journal = journal_delete_transaction(context_id, deletes);

    for (const Transcript& t : transcripts) {
      (void)save_thread_unlocked(lock, folder, t.thread_id, {}, t.message_ids);
      if (auto removed = fsutil::remove_file_durable(t.path); !removed) {
        throw std::move(removed.error());
      }
      ZORV_FAIL_POINT("thread_ops.after_transcript_removed");
    }
    // Must follow the loop above: save_thread_unlocked returns early for a tombstoned thread, so
    // marking the threads first would leave their messages without tombstones.
    for (const std::string& id : thread_ids) (void)add_thread_tombstone(folder, id);
    const fs::path index = threads_path(folder);
    std::error_code ec;
    if (fs::is_regular_file(index, ec)) {
      if (auto removed = fsutil::remove_file_durable(index); !removed) {
        throw std::move(removed.error());
      }
    }
    ZORV_FAIL_POINT("thread_ops.after_clear_local");
  }
  if (journal) flush_committed_transaction(*journal);
  touch_workspace_stamp(folder);
}

}  // namespace zorv::chat_sync
