/*
 * Holds the process-wide recovery store in one mutex-guarded slot and supplies the default
 * behaviour of the store's operations. Callers fetch the current store and invoke its virtual
 * methods after the slot's lock is released. An installed subclass replaces the defaults it
 * overrides.
 */
#include "recovery/harness_recovery.hpp"

#include <fmt/format.h>
#include <mutex>
#include <utility>

#include "core/error.hpp"

namespace zorv::recovery::harness_recovery {

namespace {

// Being noreturn, it lets the value-returning methods below end in this call without a return
// statement.
[[noreturn]] void recovery_not_available(std::string_view operation) {
  throw AppError::config(fmt::format("harness_recovery::{} is not available yet", operation));
}

std::mutex& recovery_slot_mutex() {
  static std::mutex m;
  return m;
}

// Built on first use, so it is ready even for a caller that runs during static initialisation.
// Read or replace it only with the slot mutex held.
std::shared_ptr<Store>& recovery_slot() {
  static std::shared_ptr<Store> slot = std::make_shared<Store>();
  return slot;
}

}  // namespace

std::vector<chat::HarnessRecoveryRecord> Store::list_for_current_org(const std::string&) {
  recovery_not_available("list_for_current_org");
}

chat::HarnessRecoveryRecord Store::mark_receipts_durable(const std::string&, const std::string&,
                                                         const std::string&, const std::string&) {
  recovery_not_available("mark_receipts_durable");
}

void Store::remove(const std::string&, const std::string&, const std::string&,
                   const std::string&) {
  recovery_not_available("remove");
}

chat::HarnessRecoveryRecord Store::import_legacy(const std::string&, const std::string&,
                                                 const chat::Message&, bool, const std::string&) {
  recovery_not_available("import_legacy");
}

std::optional<chat::HarnessActionAuthority> Store::action_authority(const std::string&,
                                                                   const std::string&,
                                                                   const std::string&,
                                                                   const std::string&) {
  return std::nullopt;
}

// Answers a shared pointer by value: a caller keeps its store alive even when another thread swaps
// the slot in the meantime.
std::shared_ptr<Store> store() {
  std::lock_guard lock(recovery_slot_mutex());
  return recovery_slot();
}

std::shared_ptr<Store> set_store(std::shared_ptr<Store> next) {
  std::lock_guard lock(recovery_slot_mutex());
  if (!next) next = std::make_shared<Store>();
  // The old store leaves as the return value, so if this was its last owner, its destructor runs
  // in the caller, after the lock is released.
  return std::exchange(recovery_slot(), std::move(next));
}

}  // namespace zorv::recovery::harness_recovery
