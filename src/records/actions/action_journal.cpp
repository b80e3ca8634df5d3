/*
 * Records each action execution in a JSON file and moves it from intent through settled to
 * acknowledged. begin stores the intent before it lets the caller run the action, settle adds the
 * outcome, and acknowledgement makes the entry evictable and stops it from blocking registry
 * changes. Each of these operations loads the whole list under journal_lock(), edits it in memory
 * and saves it only if something changed. Store forwards to the same free functions and sits in a
 * replaceable slot guarded by a mutex of its own.
 */
#include "actions/action_journal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "core/error.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "store/fsutil.hpp"
#include "types/registry.hpp"

namespace zorv::actions::action_journal {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInvalidKey = "The action execution key is invalid.";
constexpr std::string_view kInvalidAction = "The action name is invalid.";
constexpr std::string_view kInvalidDigest = "The action payload digest is invalid.";
constexpr std::string_view kOtherPayload =
    "That execution key was already used for another action payload.";
constexpr std::string_view kJournalFull =
    "The action safety journal is full of unacknowledged actions; no new action was run.";
constexpr std::string_view kOutcomeTooLarge =
    "The action outcome is too large for the safety journal.";
constexpr std::string_view kIntentNotFound = "The action execution intent was not found.";
constexpr std::string_view kSettledWithoutOutcome =
    "The settled action is missing its durable outcome.";
constexpr std::string_view kTooManyKeys =
    "Too many action outcomes were supplied for acknowledgement.";
constexpr std::string_view kNotDurable =
    "The action cannot be acknowledged before its outcome is durable.";
constexpr std::string_view kUnfinishedAction =
    "That project has an unfinished AI action and cannot be replaced yet. Reopen its chat to "
    "reconcile the action first.";

// An outcome sits in the file inside the array and its entry: two levels above its own.
constexpr std::string_view kOutcomePlaceInFile = "[{";

// Being noreturn, it can end a check such as a failed lookup, and the code after it may rely on
// the check having passed.
[[noreturn]] void refuse(std::uint16_t status, std::string_view text) {
  throw AppError::client(status, std::string(text));
}

// Plain ranges avoid the locale and the negative char values that std::isxdigit cannot take. Upper
// case is accepted because begin lowers the digest before using it.
bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The creation time keeps a project recreated under the same id from matching the entries of its
// predecessor.
bool in_scope(const ActionExecutionEntry& e, const ActionScope& scope) {
  return e.project_id == scope.project_id && e.org_id == scope.org_id &&
         e.project_created_at == scope.project_created_at;
}

// The key alone is not enough, since another scope may use the same one. The iterator points into
// the caller's vector and must not be used after an erase or push_back there.
std::vector<ActionExecutionEntry>::iterator find_entry(std::vector<ActionExecutionEntry>& entries,
                                                       const ActionScope& scope,
                                                       std::string_view key) {
  return std::ranges::find_if(entries, [&](const ActionExecutionEntry& e) {
    return e.execution_key == key && in_scope(e, scope);
  });
}

bool has_project(const types::Registry& r, const ActionExecutionEntry& e) {
  return std::ranges::any_of(r.projects, [&](const types::Project& p) {
    return p.id == e.project_id && p.org_id == e.org_id && p.created_at == e.project_created_at;
  });
}

// The load's error with the journal named, so that whoever sees registry saves refused knows
// which file to repair. The kind (Io with its OS code, Json) stays.
AppError naming_path(const fs::path& path, AppError e) {
  // A message that already contains the path is returned as it is, so the path is not added twice;
  // error kinds other than Io and Json also pass through unchanged.
  const std::string where = path.string();
  if (e.message().find(where) != std::string::npos) return e;
  if (const auto* io = e.get<app_error::Io>()) {
    return AppError(app_error::Io{io->kind, io->os_code, fmt::format("{}: {}", where, io->text)});
  }
  if (const auto* js = e.get<app_error::Json>()) {
    return AppError::json(fmt::format("{}: {}", where, js->text));
  }
  return e;
}

// The array is parsed as a whole: one entry that does not parse makes the entire journal an error
// instead of being skipped.
std::expected<std::vector<ActionExecutionEntry>, AppError> parse_entries(std::string_view bytes) {
  auto entries = json::from_text<std::vector<ActionExecutionEntry>>(bytes);
  if (!entries) return std::unexpected(entries.error().to_app_error());
  return std::move(*entries);
}

}  // namespace

fs::path journal_path() { return fsutil::data_root() / kJournalFileName; }

std::mutex& journal_lock() {
  static std::mutex m;
  return m;
}

std::vector<ActionExecutionEntry> load_in(const fs::path& path) {
  auto loaded = fsutil::load_current_or_err(path, parse_entries);
  // An error must not turn into an empty list, because begin would then find no earlier entry and
  // allow an action to run a second time.
  if (!loaded) throw naming_path(path, std::move(loaded.error()));
  if (!*loaded) return {};
  return std::move(**loaded);
}

void save_in(const fs::path& path, const std::vector<ActionExecutionEntry>& entries) {
  if (auto saved = fsutil::save_current_with_backup(path, json::to_pretty(entries)); !saved) {
    throw std::move(saved.error());
  }
}

// Checks the arguments, looks for an earlier entry, makes room if needed, then appends and saves
// an intent. Of the three answers only Execute allows the caller to run the action, and it is
// given only for a key that the journal does not hold in this scope.
ActionExecutionBegin begin(const ActionScope& scope, std::string_view execution_key,
                           std::string_view action, std::string_view action_digest) {
  std::lock_guard lock(journal_lock());
  if (execution_key.empty() || execution_key.size() > kMaxKeyBytes) refuse(400, kInvalidKey);
  if (action.empty() || action.size() > kMaxActionBytes) refuse(400, kInvalidAction);
  if (action_digest.size() != 64 || !std::ranges::all_of(action_digest, is_hex_digit)) {
    refuse(400, kInvalidDigest);
  }
  // Digests are stored and compared in lower case, so a repeat that sends AB where the first call
  // sent ab still matches.
  const std::string digest = text::to_ascii_lowercase(action_digest);
  const fs::path path = journal_path();
  std::vector<ActionExecutionEntry> entries = load_in(path);

  if (auto found = find_entry(entries, scope, execution_key); found != entries.end()) {
    // A key stands for one action with one payload; replaying the outcome of a different one would
    // be a false answer, so this is a conflict.
    if (found->action != action || found->action_digest != digest) refuse(409, kOtherPayload);
    // Covers acknowledged entries too: until evicted they still replay their outcome.
    if (found->outcome && found->phase != ActionExecutionPhase::Intent) {
      return ActionExecutionBegin{ActionExecutionBegin::Kind::Settled, found->outcome};
    }
    // An intent without an outcome does not tell whether the action ran, so the caller gets
    // neither a permission to run nor a result.
    return ActionExecutionBegin{ActionExecutionBegin::Kind::Indeterminate, std::nullopt};
  }

  // At 1000 entries one is removed before the new one is added, which keeps the list at 1000. The
  // search takes the first acknowledged entry in file order; intent and settled entries are never
  // evicted, so a journal full of them refuses with 507.
  if (entries.size() >= kMaxEntries) {
    auto evicted = std::ranges::find(entries, ActionExecutionPhase::Acknowledged,
                                     &ActionExecutionEntry::phase);
    if (evicted == entries.end()) refuse(507, kJournalFull);
    entries.erase(evicted);
  }
  std::string now = timefmt::now_rfc3339();
  // Braced initialisers are evaluated left to right, so created_at copies now before updated_at
  // moves from it. Swapping the two would leave one timestamp moved from.
  entries.push_back(ActionExecutionEntry{std::string(execution_key), scope.project_id, scope.org_id,
                                         scope.project_created_at, std::string(action), digest,
                                         ActionExecutionPhase::Intent, std::nullopt, now,
                                         std::move(now)});
  // The intent must be saved before Execute is returned: if the save throws, the caller never gets
  // permission, and if the process stops later, the next begin finds the intent.
  save_in(path, entries);
  // The default value is Execute without an outcome.
  return ActionExecutionBegin{};
}

// The outcome is measured before the journal is loaded. A repeated settle changes nothing and
// answers with the outcome stored first, so callers should use the returned value instead of the
// one they passed in.
ActionExecutionOutcome settle(const ActionScope& scope, std::string_view execution_key,
                              ActionExecutionOutcome outcome) {
  std::lock_guard lock(journal_lock());
  const std::string compact = json::to_compact(outcome);
  // Measured on the compact form, not on the indented text in the file; exactly 1048576 bytes
  // still pass.
  if (compact.size() > kMaxOutcomeBytes) refuse(413, kOutcomeTooLarge);
  // The command channel holds values as deep as the strict reader allows; inside the file the
  // outcome sits two levels lower, and an entry the reader refuses would make the whole journal
  // unreadable (and block every registry save) for good.
  if (json::nesting_error(std::string(kOutcomePlaceInFile) + compact)) {
    refuse(413, kOutcomeTooLarge);
  }
  const fs::path path = journal_path();
  std::vector<ActionExecutionEntry> entries = load_in(path);
  auto found = find_entry(entries, scope, execution_key);
  if (found == entries.end()) refuse(404, kIntentNotFound);
  if (found->phase != ActionExecutionPhase::Intent) {
    if (!found->outcome) refuse(409, kSettledWithoutOutcome);
    return *found->outcome;
  }
  found->phase = ActionExecutionPhase::Settled;
  found->outcome = outcome;
  found->updated_at = timefmt::now_rfc3339();
  save_in(path, entries);
  return outcome;
}

void acknowledge_many_after_marker(const ActionScope& scope,
                                   const std::vector<std::string>& execution_keys) {
  std::lock_guard lock(journal_lock());
  acknowledge_many_in(journal_path(), scope, execution_keys);
}

// Checks every key before it changes an entry, and saves once at the end, so one unfinished action
// among the keys leaves all of them unacknowledged on disk.
void acknowledge_many_in(const fs::path& path, const ActionScope& scope,
                         const std::vector<std::string>& execution_keys) {
  if (execution_keys.size() > kMaxAcknowledgedKeys) refuse(400, kTooManyKeys);
  // Returns before the load, so an empty call succeeds even when the journal cannot be read.
  if (execution_keys.empty()) return;
  std::vector<ActionExecutionEntry> entries = load_in(path);
  std::vector<std::size_t> marked;
  for (const std::string& key : execution_keys) {
    const auto found = find_entry(entries, scope, key);
    // The entry may have been acknowledged and evicted earlier, so a missing key is no error.
    if (found == entries.end()) continue;
    if (found->phase == ActionExecutionPhase::Intent || !found->outcome) refuse(409, kNotDurable);
    marked.push_back(static_cast<std::size_t>(found - entries.begin()));
  }
  const std::string now = timefmt::now_rfc3339();
  bool changed = false;
  for (const std::size_t i : marked) {
    // Skips earlier acknowledgements and keys listed twice, keeping their first timestamp. If
    // nothing is left to change, the file is not written.
    if (entries[i].phase == ActionExecutionPhase::Acknowledged) continue;
    entries[i].phase = ActionExecutionPhase::Acknowledged;
    entries[i].updated_at = now;
    changed = true;
  }
  if (changed) save_in(path, entries);
}

// Only a project present in current and missing from next blocks the save; an entry whose project
// was already gone does not. A journal that fails to load throws here and so stops the registry
// save as well.
void validate_registry_transition(const types::Registry& current, const types::Registry& next) {
  std::lock_guard lock(journal_lock());
  for (const ActionExecutionEntry& e : load_in(journal_path())) {
    if (e.phase == ActionExecutionPhase::Acknowledged) continue;
    if (has_project(current, e) && !has_project(next, e)) refuse(409, kUnfinishedAction);
  }
}

// ---- the seam ------------------------------------------------------------------------------

ActionExecutionBegin Store::begin(const ActionScope& scope, const std::string& execution_key,
                                  const std::string& action, const std::string& action_digest) {
  // The namespace must be spelled out: a bare begin would name this member function and call
  // itself without end. The same holds for the two methods below.
  return action_journal::begin(scope, execution_key, action, action_digest);
}

ActionExecutionOutcome Store::settle(const ActionScope& scope, const std::string& execution_key,
                                     const ActionExecutionOutcome& outcome) {
  return action_journal::settle(scope, execution_key, outcome);
}

void Store::acknowledge_many_after_marker(const ActionScope& scope,
                                          const std::vector<std::string>& execution_keys) {
  action_journal::acknowledge_many_after_marker(scope, execution_keys);
}

namespace {

// Separate from journal_lock() and held only while the pointer is copied or swapped, so a running
// journal operation does not block store() or set_store().
std::mutex& journal_slot_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<Store>& journal_slot() {
  static std::shared_ptr<Store> slot = std::make_shared<Store>();
  return slot;
}

}  // namespace

// Returns a shared copy, so a store replaced by set_store lives on until its last user lets go of
// it.
std::shared_ptr<Store> store() {
  std::lock_guard lock(journal_slot_mutex());
  return journal_slot();
}

std::shared_ptr<Store> set_store(std::shared_ptr<Store> next) {
  std::lock_guard lock(journal_slot_mutex());
  if (!next) next = std::make_shared<Store>();
  return std::exchange(journal_slot(), std::move(next));
}

}  // namespace zorv::actions::action_journal

namespace zorv::json {

namespace {

using actions::action_journal::ActionExecutionPhase;

// The order must match the enumerators of ActionExecutionPhase, because reading and writing
// convert between index and enum by cast: index 1 is both "settled" and Settled. A new phase needs
// its name at the same position.
constexpr std::array<std::string_view, 3> kPhaseNames = {"intent", "settled", "acknowledged"};

}  // namespace

void Describe<ActionExecutionPhase>::read_json(Reader& r, ActionExecutionPhase& out) {
  const std::string_view name = r.read_str("a phase string");
  for (std::size_t i = 0; i < kPhaseNames.size(); ++i) {
    if (kPhaseNames[i] == name) {
      out = static_cast<ActionExecutionPhase>(i);
      return;
    }
  }
  // Reached when no name matched; out has not been assigned.
  r.fail_here(msg::unknown_variant(name, kPhaseNames));
}

void Describe<ActionExecutionPhase>::write_json(Writer& w, const ActionExecutionPhase& v) {
  w.write_string(kPhaseNames[static_cast<std::size_t>(v)]);
}

// An outcome is written only for Settled and only if present; for the other kinds the object holds
// the kind key alone.
void Describe<actions::action_journal::ActionExecutionBegin>::write_json(
    Writer& w, const actions::action_journal::ActionExecutionBegin& v) {
  using Kind = actions::action_journal::ActionExecutionBegin::Kind;
  w.begin_object();
  w.key("kind");
  switch (v.kind) {
    case Kind::Execute:
      w.write_string("execute");
      break;
    case Kind::Settled:
      w.write_string("settled");
      if (v.outcome) {
        w.key("outcome");
        ::zorv::json::write(w, *v.outcome);
      }
      break;
    case Kind::Indeterminate:
      w.write_string("indeterminate");
      break;
  }
  w.end_object();
}

}  // namespace zorv::json
