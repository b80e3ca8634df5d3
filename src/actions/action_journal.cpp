/*
 * Keeps the process-wide slot for the journal store in use, gives the default store its refusals,
 * and writes the answer of begin as tagged JSON. Reading and replacing the slot go through one
 * mutex, and callers get a shared pointer, so a store that is replaced during a call lives until
 * its last user lets go.
 */
#include "actions/action_journal.hpp"

#include <fmt/format.h>
#include <mutex>
#include <utility>

#include "core/error.hpp"

namespace zorv::actions::action_journal {

namespace {

[[noreturn]] void journal_not_available(std::string_view operation) {
  throw AppError::config(fmt::format("action_journal::{} is not available yet", operation));
}

std::mutex& journal_slot_mutex() {
  static std::mutex m;
  return m;
}

// Built on first use, so code that runs during static initialisation can already call store().
std::shared_ptr<Store>& journal_slot() {
  static std::shared_ptr<Store> slot = std::make_shared<Store>();
  return slot;
}

}  // namespace

ActionExecutionBegin Store::begin(const ActionScope&, const std::string&, const std::string&,
                                  const std::string&) {
  journal_not_available("begin");
}

ActionExecutionOutcome Store::settle(const ActionScope&, const std::string&,
                                     const ActionExecutionOutcome&) {
  journal_not_available("settle");
}

void Store::acknowledge_many_after_marker(const ActionScope&, const std::vector<std::string>&) {
  journal_not_available("acknowledge_many_after_marker");
}

std::shared_ptr<Store> store() {
  std::lock_guard lock(journal_slot_mutex());
  return journal_slot();
}

std::shared_ptr<Store> set_store(std::shared_ptr<Store> next) {
  std::lock_guard lock(journal_slot_mutex());
  // Keeps the slot non-null, so callers of store() need no null check.
  if (!next) next = std::make_shared<Store>();
  // The previous store leaves with the return value, so its destructor cannot run under this lock.
  return std::exchange(journal_slot(), std::move(next));
}

}  // namespace zorv::actions::action_journal

namespace zorv::json {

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
      // A Settled value without an outcome is written with its kind alone.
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
