#pragma once
// zorv::brain_sync state: which brain operations have taken effect on this machine and which
// memory items are known to be removed, per client or talent (".brain-sync.json"), and the two
// durable journals of the entity's ".brain-sync-pending/" folder that make it crash-safe: pending
// state mutations ("<uuid>.json", journalled before a local operation's applied mark is saved)
// and pending removals ("<op id>.remove", journalled before a memory item leaves the feed).
// reconcile_pending_state_in folds both into the state and publishes finished removals. Also the
// small JSON maps of the document bookkeeping.
//
// Locks: state_mutex is one process-wide lock for every entity; callers hold it around every
// load-change-save of a state and every journal write (nothing here takes it). Lock order:
// state_mutex, then the entity's feed lock, then its brain_file_lock.
// Failure: AppError; an unreadable or corrupt state file is never replaced or reset, and a
// journal file that does not read stops every listing of that entity.
// Threads: any thread; everything blocks on file access.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brain_sync/brain_op.hpp"
#include "core/error.hpp"
#include "json/json.hpp"

namespace zorv::brain_sync {

inline constexpr std::string_view kStateFile = ".brain-sync.json";
inline constexpr std::string_view kPendingDir = ".brain-sync-pending";
inline constexpr std::string_view kMutationExtension = ".json";
inline constexpr std::string_view kRemovalExtension = ".remove";
// Newest applied ids kept in `applied_ops`; older ones move to `retained_ops`.
inline constexpr std::size_t kAppliedOpsCap = 4096;
inline constexpr std::string_view kMemoryRemovedSummary = "Brain memory removed";
inline constexpr std::string_view kBrainOpEntity = "brain_op";
inline constexpr std::string_view kBrainSyncLogTarget = "zorv_lib::brain_sync";

struct BrainSyncState {
  std::vector<std::string> applied_ops;  // oldest first, at most kAppliedOpsCap
  std::vector<std::string> tombstones;   // in the order noted, never trimmed
  // Every id the cap dropped from applied_ops, oldest first: a full pull delivers old operations
  // again, and one that no longer counted as applied would take effect a second time.
  std::vector<std::string> retained_ops;
  // Set when the file exists but cannot be read or parsed; never written.
  std::optional<std::string> load_error;
};

// One change to fold into a state.
struct PendingBrainStateMutation {
  std::optional<std::string> applied_op_id;
  std::optional<std::string> tombstone;
};

// One admitted memory removal: the "memory_remove" operation to publish once the item is gone.
struct PendingBrainRemoval {
  BrainOp op;
  std::string summary;
};

}  // namespace zorv::brain_sync

template <> struct zorv::json::Describe<zorv::brain_sync::BrainSyncState> {
  using T = zorv::brain_sync::BrainSyncState;
  static constexpr std::string_view name = "BrainSyncState";
  static constexpr auto fields = ::zorv::json::field_table(
      field("applied_ops", &T::applied_ops, Default()),
      field("tombstones", &T::tombstones, Default()),
      field("retained_ops", &T::retained_ops, Default(),
            OmitWhen([](const std::vector<std::string>& v) { return v.empty(); })));
};

template <> struct zorv::json::Describe<zorv::brain_sync::PendingBrainStateMutation> {
  using T = zorv::brain_sync::PendingBrainStateMutation;
  static constexpr std::string_view name = "PendingBrainStateMutation";
  static constexpr auto fields = ::zorv::json::field_table(
      field("applied_op_id", &T::applied_op_id, Default(), OmitWhenAbsent()),
      field("tombstone", &T::tombstone, Default(), OmitWhenAbsent()));
};

template <> struct zorv::json::Describe<zorv::brain_sync::PendingBrainRemoval> {
  using T = zorv::brain_sync::PendingBrainRemoval;
  static constexpr std::string_view name = "PendingBrainRemoval";
  static constexpr auto fields =
      ::zorv::json::field_table(field("op", &T::op), field("summary", &T::summary));
};

namespace zorv::brain_sync {

// The process-wide state lock. It marks the thread that holds it (see require_no_brain_lock).
class StateMutex {
 public:
  void lock();
  bool try_lock();
  void unlock();

 private:
  std::mutex mu_;
};

StateMutex& state_mutex();
bool thread_holds_state_mutex() noexcept;

// Test builds: std::logic_error naming `what` when the calling thread holds state_mutex, an
// entity's disk barrier or its brain_file_lock, under which a brain operation, admission, finish
// or withdrawal would deadlock against an apply. Nothing in other builds.
void require_no_brain_lock(std::string_view what);

// root/clients/<entity>/.brain-sync.json and root/clients/<entity>/.brain-sync-pending. No check,
// no file access.
std::filesystem::path state_path_in(const std::filesystem::path& root, std::string_view entity_id);
std::filesystem::path pending_state_dir_in(const std::filesystem::path& root,
                                           std::string_view entity_id);

// Never fails: a missing file is the empty state; an unreadable one carries "unreadable brain
// sync state: ..." and an unparsable one "corrupt brain sync state: ..." as its load error.
BrainSyncState load_state_in(const std::filesystem::path& root, std::string_view entity_id);
// Refuses a state with a load error (Config, that text, nothing written); otherwise writes the
// compact state atomically and clears the mutation journal.
[[nodiscard]] std::expected<void, AppError> save_state_in(const std::filesystem::path& root,
                                                          std::string_view entity_id,
                                                          const BrainSyncState& state);
// As above, for a caller done with its state: the copy kept for the next load is this one.
[[nodiscard]] std::expected<void, AppError> save_state_in(const std::filesystem::path& root,
                                                          std::string_view entity_id,
                                                          BrainSyncState&& state);

// In memory only; true when the id was added. An id already applied (also one the cap moved to
// retained_ops) changes nothing, not its position either.
bool note_applied(BrainSyncState& state, std::string_view op_id);
// note_applied of an id the caller has just found not applied, without looking again.
void note_new_applied(BrainSyncState& state, std::string_view op_id);
bool note_tombstone(BrainSyncState& state, std::string_view item_id);
// The one test of whether an operation has taken effect here: applied_ops or retained_ops.
bool already_applied(const BrainSyncState& state, std::string_view op_id);

// "<uuid>.json" in the journal folder, durable with its folder.
[[nodiscard]] std::expected<void, AppError> journal_state_mutation_in(
    const std::filesystem::path& root, std::string_view entity_id,
    const PendingBrainStateMutation& mutation);

template <class Record>
using Journal = std::vector<std::pair<std::filesystem::path, Record>>;

// The journal's records in file-name order; files of other extensions are ignored. Errors: a
// folder that cannot be listed (Io), a record that does not read (the loader's error), one that
// vanished meanwhile (Config "pending brain state|removal <path> vanished"), and for removals one
// that is not a "memory_remove" with a safe item id (Config "pending brain removal <path> is
// invalid").
[[nodiscard]] std::expected<Journal<PendingBrainStateMutation>, AppError>
pending_state_mutations_in(const std::filesystem::path& root, std::string_view entity_id);
[[nodiscard]] std::expected<Journal<PendingBrainRemoval>, AppError> pending_removals_in(
    const std::filesystem::path& root, std::string_view entity_id);

// Deletes every mutation file, then the journal folder when nothing else is left in it.
[[nodiscard]] std::expected<void, AppError> clear_pending_state_mutations(
    const std::filesystem::path& root, std::string_view entity_id);

// The state with both journals folded in. Removals whose item has left the feed are noted
// (tombstone and op id) and, at the live data root, published with sync::try_enqueue and their
// records deleted (an entity of no workspace: deleted unpublished; sync not configured: kept).
// The state is saved when it changed. A failed publication keeps its record and is answered
// after all other work. The caller holds state_mutex.
[[nodiscard]] std::expected<BrainSyncState, AppError> reconcile_pending_state_in(
    const std::filesystem::path& root, std::string_view entity_id);
// reconcile_pending_state_in for a caller that, still under state_mutex, either saves the state
// it gets (save_state_in with the state moved in) or hands it back unchanged with
// give_back_state_in: the parsed state is moved out of the copy kept for the next load rather
// than copied. A state it changed and did not save it simply drops (the next load parses).
[[nodiscard]] std::expected<BrainSyncState, AppError> take_reconciled_state_in(
    const std::filesystem::path& root, std::string_view entity_id);
void give_back_state_in(const std::filesystem::path& root, std::string_view entity_id,
                        BrainSyncState&& state);
// already_applied for the state take_reconciled_state_in has just given, unchanged since: from
// an index of its ids kept beside the cached state (made on first use) instead of a scan.
bool taken_state_applied(const std::filesystem::path& root, std::string_view entity_id,
                         const BrainSyncState& state, std::string_view op_id);
// save_state_in for that state once note_applied has added op_id to it and nothing else but
// tombstones has changed: the index goes on with op_id in it.
[[nodiscard]] std::expected<void, AppError> save_noted_state_in(const std::filesystem::path& root,
                                                                std::string_view entity_id,
                                                                BrainSyncState&& state,
                                                                std::string_view op_id);

// Maps of document names to text (".doc-meta.json") or to counts (".doc-ingest.json").
template <class V>
using JsonMap = std::map<std::string, V>;
// Empty for a missing, unreadable or unparsable file, without a report.
template <class V>
JsonMap<V> load_json_map(const std::filesystem::path& path);
// Empty for a missing file; Io for another read failure, Json for a parse failure.
template <class V>
[[nodiscard]] std::expected<JsonMap<V>, AppError> load_json_map_fallible(
    const std::filesystem::path& path);
// Pretty (two spaces), atomically, the parent folder created first.
template <class V>
[[nodiscard]] std::expected<void, AppError> save_json_map(const std::filesystem::path& path,
                                                          const JsonMap<V>& map);

extern template JsonMap<std::string> load_json_map(const std::filesystem::path&);
extern template JsonMap<std::uint32_t> load_json_map(const std::filesystem::path&);
extern template std::expected<JsonMap<std::string>, AppError> load_json_map_fallible(
    const std::filesystem::path&);
extern template std::expected<JsonMap<std::uint32_t>, AppError> load_json_map_fallible(
    const std::filesystem::path&);
extern template std::expected<void, AppError> save_json_map(const std::filesystem::path&,
                                                            const JsonMap<std::string>&);
extern template std::expected<void, AppError> save_json_map(const std::filesystem::path&,
                                                            const JsonMap<std::uint32_t>&);

}  // namespace zorv::brain_sync
