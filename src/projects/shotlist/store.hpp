#pragma once
// zorv::shotlist store: a project's shot lists, all in "shotlists.json" of the project folder (a
// pretty JSON array of types::Shotlist), with a content revision that turns a lost update into a
// 409 refusal. Local saves go through the project-document intent service
// (registry::neighbours().intents, kind "shotlists"), which records the write-ahead intent,
// writes the file with backups and queues the change for sync.
//
// Locks: every writer opens an account write first, then takes write_lock(); both are released
// in reverse order on every path. Readers take neither and see the old or the new file whole
// (atomic replacement). Throws AppError. Any thread; the calls block.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/shotlist.hpp"

namespace zorv::shotlist {

inline constexpr std::string_view kDocumentKind = "shotlists";
// Every shot list of a project, in its folder.
inline constexpr std::string_view kFileName = "shotlists.json";
inline constexpr std::string_view kStaleSave =
    "shotlists were updated elsewhere — reload before saving";

struct ShotlistsDocument {
  std::vector<types::Shotlist> lists;
  std::string revision;
};

// The process-wide lock of every project's shot-list file.
std::mutex& write_lock();

// "<project folder>/shotlists.json"; the project id must be a valid folder name.
std::string path(std::string_view project_id);
// The stored lists (read with recovery from backups); none for a missing file or one that
// neither it nor a backup can be read as. A read error is thrown.
std::vector<types::Shotlist> load(std::string_view project_id);
ShotlistsDocument load_document(std::string_view project_id);
// "sha256:" and the lower-case hex SHA-256 of the lists' compact JSON ("[]" for none).
std::string document_revision(const std::vector<types::Shotlist>& lists);

// Replaces the project's lists and answers their revision. With `expected_revision`, the stored
// lists must have exactly that revision; without, the incoming lists must not be older than the
// stored ones (is_stale_without_revision). A stale save throws Client 409 kStaleSave and writes
// nothing. A stored file that cannot be read is overwritten without a test.
std::string save_inner(std::string_view project_id, const std::vector<types::Shotlist>& lists,
                       const std::optional<std::string>& expected_revision);

// The sync engine's save of a guest's change: `guard` runs under the lock before anything is
// read (its AppError ends the save); the stored lists must have `expected_revision`; the file is
// written with backups and no intent, queued change or noted mutation.
std::string save_silent_if_revision_checked(std::string_view project_id,
                                            const std::vector<types::Shotlist>& lists,
                                            std::string_view expected_revision,
                                            const std::function<void()>& guard);

// Pretty JSON of `lists` to `file` with backups. The caller holds write_lock().
void write_lists(const std::string& file, const std::vector<types::Shotlist>& lists);

// Publishes a pending "shotlists" intent of the project under the lock; answers whether a
// change was queued.
bool reconcile_sync_intent(std::string_view project_id);

// The freshness test of a save without a revision: compares the newest parsable `updated_at`
// (as instants) of each side, and with none on either side the total shot counts.
bool is_stale_without_revision(const std::vector<types::Shotlist>& stored,
                               const std::vector<types::Shotlist>& incoming);

}  // namespace zorv::shotlist
