#pragma once
// zorv::actions::action_journal: the records the front end exchanges with the action execution
// journal (the at-most-once record of agent actions), and the journal's interface. The journal
// itself is not built yet: until a store is installed, every operation throws AppError Config
// "action_journal::{operation} is not available yet".
//
// Records: ActionExecutionOutcome (camel-case keys `ok`, `confirm`, `quiet`, `undoSpec`; the last
// two left out when absent, null reads as absent) and ActionExecutionBegin (written as an object
// tagged by `kind`: "execute", "settled" with `outcome`, "indeterminate"; written only).
//
// Threads: store() and set_store() may run on any thread; a caller keeps the store it took for
// as long as it uses it. Callers take the registry ownership lock before calling the store.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/json.hpp"
#include "types/action_undo_spec.hpp"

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

// The project incarnation an entry belongs to.
struct ActionScope {
  std::string project_id;
  std::optional<std::string> org_id;
  std::string project_created_at;
};

// The journal's operations. The default implementation answers every call with the
// not-available error; a real journal or a test fake overrides them. Throw AppError to refuse.
class Store {
 public:
  virtual ~Store() = default;
  virtual ActionExecutionBegin begin(const ActionScope& scope, const std::string& execution_key,
                                     const std::string& action, const std::string& action_digest);
  // The outcome the journal holds for the key after the call (the first settled one wins).
  virtual ActionExecutionOutcome settle(const ActionScope& scope, const std::string& execution_key,
                                        const ActionExecutionOutcome& outcome);
  virtual void acknowledge_many_after_marker(const ActionScope& scope,
                                             const std::vector<std::string>& execution_keys);
};

// The store in use (the not-available one until replaced).
std::shared_ptr<Store> store();
// Installs `next` (nullptr restores the not-available store); answers the previous one.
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
