#pragma once
// zorv::registry project store core: the registry file ("registry.json" in the data root), its
// three reads, the status normalisation applied on every read, the checks made before every
// save, the save itself, and the process-wide registry ownership lock.
//
// Failure: every operation that can fail throws AppError (Io for file failures, Json for
// serialisation, and whatever the field-stamp journals and the agent journals refuse with).
// Threads: any thread may call these; they block on file access. load_registry and save_registry
// do not take the ownership lock: a caller that changes the registry takes it around its whole
// load-change-save cycle, so two cycles never interleave. Lock order: the command's account
// write, then the ownership lock, then either the action journal's lock (taken by the commands'
// journal operations and by the transition guard) or the field-stamp store lock and the locks the
// intent journal takes; save_registry releases the store lock before the guards run, so the two
// are never held together. save_registry opens an account write of its own while its caller may
// hold the ownership lock: that stays safe because opening a write never waits (during an account
// transition it is refused at once).
// Reads reuse the last parse while the file on disk is the one it came from (registry_cache.hpp),
// so a read gives exactly what parsing the file now would; every save writes the file before
// returning and its result replaces the cached parse.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "types/registry.hpp"

namespace zorv::registry {

namespace fs = std::filesystem;
using types::Registry;

// data_root() / "registry.json". Creates nothing.
fs::path registry_path();

// The tolerant read most callers use. Replays a pending stamp commit first; while the registry
// intent journal exists the file alone is read (never a backup), otherwise an unreadable file is
// replaced by its newest parsable backup. A missing or unparsable file with nothing to restore
// reads as the empty registry (version 1, four empty lists). Normalised.
Registry load_registry();
// load_registry without the copy, for readers that only look: the shared parse, never changed.
std::shared_ptr<const Registry> load_registry_shared();
// Strict read: the file alone, never a backup. A missing file is the empty registry unless
// backups of it exist ("<path> is missing while older safety evidence exists"). Normalised.
Registry load_registry_current();
// As load_registry_current without taking the field-stamp store lock or replaying the stamp
// commit: the caller holds that lock and has replayed.
Registry load_registry_current_unlocked();

// Start-up, before the registry recoveries: a registry file that is missing while backups of it
// exist (every strict read and every save would refuse it) is written from the newest backup
// that parses; every backup stays, and a note in the quarantine folder
// (".quarantine/registry.json.<stamp>.error.txt") says what was missing and what was restored.
// Logged at warning level. Answers the backup restored; nothing when the file is there, has no
// backups or none parses. Throws AppError when the file cannot be written.
std::optional<fs::path> restore_missing_registry();

// "Active" for the empty text and "Draft" (after trimming white space), "Archived" for
// "Archived"; any other text trimmed and otherwise unchanged.
std::string canonical_status(std::string_view status);
// Every project's status replaced by its canonical status; nothing else changes.
Registry normalize_registry(Registry registry);

// Decides whether `next` may replace the registry on disk. A registry file that exists but
// cannot be read or parsed (and has no backup that parses) refuses every save with
// "<path> is present but could not be read", so a registry that load_registry presented as
// empty is never overwritten. Then the agent journals may refuse (409) dropping or replacing a
// project they still guard.
void validate_registry_save(const Registry& next);

// The one way to write the registry: opens an account write for the current generation,
// validates, records the write-ahead sync intents of the change and writes the file with a
// timestamped backup (at most one per 2 seconds, the newest 3 kept). On any refusal nothing is
// written.
void save_registry(const Registry& next);
// After a save that reported a failure: true when the file on disk already holds `intended`
// (the replacement happened and only a later step, such as the folder flush, failed), so the
// change stands and must not be undone. False when it cannot be read.
bool registry_saved_despite_error(const Registry& intended) noexcept;
// Writes without any check, lock or journal (the stamp-commit replay and save_registry use it).
void save_registry_unchecked(const Registry& registry);

// Guard of the registry ownership lock; the lock is released when the guard goes. Release it on
// the thread that took it. Move-only.
class RegistryOwnership {
 public:
  RegistryOwnership(RegistryOwnership&& other) noexcept = default;
  RegistryOwnership& operator=(RegistryOwnership&&) = delete;
  RegistryOwnership(const RegistryOwnership&) = delete;
  RegistryOwnership& operator=(const RegistryOwnership&) = delete;
  ~RegistryOwnership();

  bool owns_lock() const noexcept { return lock_.owns_lock(); }

 private:
  friend RegistryOwnership lock_registry_ownership();
  explicit RegistryOwnership(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}
  std::unique_lock<std::mutex> lock_;
};

// Blocks until the process-wide ownership lock is free and takes it. The lock is not
// re-entrant: a thread that already holds it would wait for itself forever. Test builds detect
// that and throw std::logic_error instead.
[[nodiscard]] RegistryOwnership lock_registry_ownership();

}  // namespace zorv::registry
