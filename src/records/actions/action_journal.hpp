#pragma once
// zorv::actions::action_journal: the at-most-once record of agent actions. Before the front end
// runs an action it begins it under an execution key of its own; after the action ran it settles
// the outcome; once it holds the outcome durably on its side it acknowledges it. A repeated begin
// never leads to a second run: it replays the stored outcome or answers indeterminate. The
// journal also refuses registry saves that would drop or replace a project with unfinished
// (intent or settled) entries.
//
// File: "action-executions.json" directly under the data root, one for all organisations: a
// pretty JSON array (two spaces) of ActionExecutionEntry in the order they were begun, written
// whole through fsutil::save_current_with_backup, read strictly with load_current_or_err (no
// backup is ever restored: deleting the file cannot reset the at-most-once record). At most 1000
// entries: a begin of a new key on a full journal evicts the first acknowledged entry only.
//
// An entry belongs to one project incarnation (ActionScope): project id, organisation id and the
// project's created_at, compared byte for byte (an absent organisation matches only an absent
// one); the first match in file order is the entry.
//
// Records: ActionExecutionOutcome (camel-case keys `ok`, `confirm`, `quiet`, `undoSpec`; the last
// two left out when absent, null reads as absent), ActionExecutionBegin (written as an object
// tagged by `kind`: "execute", "settled" with `outcome`, "indeterminate"; written only) and
// ActionExecutionEntry (snake-case keys; `org_id` always written, `outcome` left out while
// absent; unknown keys are dropped on the next write).
//
// Failures: every operation throws AppError: Client with the refusal's status (400, 404, 409,
// 413, 507), or the Io / Json error of the load (its text names the journal file) or of the save.
// A failed operation leaves the file as it was.
//
// Threads and lock order: every operation holds journal_lock() from before its load until after
// its save, and takes no other lock while it does. The order is the command's account write,
// then the registry ownership lock, then journal_lock(); a registry save runs the registry guard
// (validate_registry_transition) under its caller's ownership lock, so a begin for a project and
// a save that drops it never interleave.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "types/action_undo_spec.hpp"

namespace zorv::types {
struct Registry;
}

namespace zorv::actions::action_journal {

struct ActionExecutionOutcome {
  bool ok = false;
  std::string confirm;
  std::optional<bool> quiet;
  std::optional<types::ActionUndoSpec> undo_spec;
  bool operator==(const ActionExecutionOutcome&) const = default;
};

struct ActionExecutionBegin {
  enum class Kind { Execute, Settled, Indeterminate };
  Kind kind = Kind::Execute;
  std::optional<ActionExecutionOutcome> outcome;  // present exactly for Settled
  bool operator==(const ActionExecutionBegin&) const = default;
};

enum class ActionExecutionPhase { Intent, Settled, Acknowledged };

struct ActionExecutionEntry {
  std::string execution_key;
  std::string project_id;
  std::optional<std::string> org_id;
  std::string project_created_at;
  std::string action;
  std::string action_digest;  // 64 lower-case hexadecimal digits
  ActionExecutionPhase phase = ActionExecutionPhase::Intent;
  std::optional<ActionExecutionOutcome> outcome;
  std::string created_at;  // RFC 3339
  std::string updated_at;
  bool operator==(const ActionExecutionEntry&) const = default;
};

// The project incarnation an entry belongs to.
struct ActionScope {
  std::string project_id;
  std::optional<std::string> org_id;
  std::string project_created_at;
};

inline constexpr std::string_view kJournalFileName = "action-executions.json";
inline constexpr std::size_t kMaxEntries = 1000;
inline constexpr std::size_t kMaxKeyBytes = 512;
inline constexpr std::size_t kMaxActionBytes = 128;
inline constexpr std::size_t kMaxOutcomeBytes = 1'048'576;  // compact JSON of one outcome
inline constexpr std::size_t kMaxAcknowledgedKeys = 1000;

// The data root joined with the file name, computed afresh on every call.
std::filesystem::path journal_path();

// The journal's process-wide lock (see Threads above).
std::mutex& journal_lock();

// The entries of the file at `path` (empty when neither the file nor a backup of it exists).
// The caller holds journal_lock().
std::vector<ActionExecutionEntry> load_in(const std::filesystem::path& path);
// Writes `entries` whole at `path`; the caller holds journal_lock().
void save_in(const std::filesystem::path& path, const std::vector<ActionExecutionEntry>& entries);

ActionExecutionBegin begin(const ActionScope& scope, std::string_view execution_key,
                           std::string_view action, std::string_view action_digest);
// The outcome the journal holds for the key after the call (the first settled one wins).
ActionExecutionOutcome settle(const ActionScope& scope, std::string_view execution_key,
                              ActionExecutionOutcome outcome);
// Acknowledges the settled entries of `execution_keys` (unknown keys are skipped; any intent
// among them refuses the whole call).
void acknowledge_many_after_marker(const ActionScope& scope,
                                   const std::vector<std::string>& execution_keys);
// The same on the file at `path`; the caller holds journal_lock().
void acknowledge_many_in(const std::filesystem::path& path, const ActionScope& scope,
                         const std::vector<std::string>& execution_keys);

// Refuses (409) a registry save from `current` to `next` that removes, moves to another
// organisation or recreates a project incarnation that an unacknowledged entry holds.
void validate_registry_transition(const types::Registry& current, const types::Registry& next);

// The journal's operations behind one seam, so that command tests can script them. The default
// implementation is the journal above.
class Store {
 public:
  virtual ~Store() = default;
  virtual ActionExecutionBegin begin(const ActionScope& scope, const std::string& execution_key,
                                     const std::string& action, const std::string& action_digest);
  virtual ActionExecutionOutcome settle(const ActionScope& scope, const std::string& execution_key,
                                        const ActionExecutionOutcome& outcome);
  virtual void acknowledge_many_after_marker(const ActionScope& scope,
                                             const std::vector<std::string>& execution_keys);
};

// The store in use (the journal until replaced). store() and set_store() may run on any thread;
// a caller keeps the store it took for as long as it uses it.
std::shared_ptr<Store> store();
// Installs `next` (nullptr restores the journal); answers the previous one.
std::shared_ptr<Store> set_store(std::shared_ptr<Store> next);

}  // namespace zorv::actions::action_journal

template <> struct zorv::json::Describe<zorv::actions::action_journal::ActionExecutionOutcome> {
  using O = zorv::actions::action_journal::ActionExecutionOutcome;
  static constexpr std::string_view name = "ActionExecutionOutcome";
  static constexpr auto fields = ::zorv::json::field_table(
      field("ok", &O::ok), field("confirm", &O::confirm),
      field("quiet", &O::quiet, Default(), OmitWhenAbsent()),
      field("undoSpec", &O::undo_spec, Default(), OmitWhenAbsent()));
};

template <> struct zorv::json::Describe<zorv::actions::action_journal::ActionExecutionBegin> {
  static void write_json(Writer& w, const zorv::actions::action_journal::ActionExecutionBegin& v);
};

// Read as one of the three strings only (no other case, no one-key object form).
template <> struct zorv::json::Describe<zorv::actions::action_journal::ActionExecutionPhase> {
  static void read_json(Reader& r, zorv::actions::action_journal::ActionExecutionPhase& out);
  static void write_json(Writer& w, const zorv::actions::action_journal::ActionExecutionPhase& v);
};

template <> struct zorv::json::Describe<zorv::actions::action_journal::ActionExecutionEntry> {
  using E = zorv::actions::action_journal::ActionExecutionEntry;
  static constexpr std::string_view name = "ActionExecutionEntry";
  static constexpr auto fields = ::zorv::json::field_table(
      field("execution_key", &E::execution_key), field("project_id", &E::project_id),
      field("org_id", &E::org_id), field("project_created_at", &E::project_created_at),
      field("action", &E::action), field("action_digest", &E::action_digest),
      field("phase", &E::phase), field("outcome", &E::outcome, Default(), OmitWhenAbsent()),
      field("created_at", &E::created_at), field("updated_at", &E::updated_at));
};
