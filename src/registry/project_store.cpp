#include "registry/project_store.hpp"

#include <atomic>
#include <expected>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/account_boundary.hpp"
#include "core/fsutil.hpp"
#include "core/json.hpp"
#include "registry/internal/files.hpp"
#include "registry/neighbours.hpp"

namespace zorv::registry {

namespace {

using internal::check;
using internal::value_or_throw;

std::expected<Registry, AppError> parse_registry(std::string_view bytes) {
  auto r = json::from_text<Registry>(bytes);
  if (!r) return std::unexpected(r.error().to_app_error());
  return std::move(*r);
}

struct Ownership {
  std::mutex mutex;
  std::atomic<std::thread::id> owner{};
};

// Created on first use and never destroyed, so that a thread still finishing a registry cycle
// while the process exits never meets a destroyed mutex.
Ownership& ownership() {
  alignas(Ownership) static unsigned char storage[sizeof(Ownership)];
  static Ownership* const instance = ::new (static_cast<void*>(storage)) Ownership();
  return *instance;
}

}  // namespace

fs::path registry_path() { return fsutil::data_root() / "registry.json"; }

Registry load_registry() {
  const std::shared_ptr<StampJournals> stamps = neighbours().stamps;
  auto lock = stamps->lock_store();
  stamps->recover_registry_commit_unlocked();
  const bool evidence = stamps->has_recovery_evidence();
  // With pending intents the file alone counts: intents recorded against it must never be
  // compared with an older backup.
  std::optional<Registry> loaded =
      value_or_throw(evidence ? fsutil::load_current_or_err(registry_path(), parse_registry)
                              : fsutil::load_or_recover(registry_path(), parse_registry));
  return normalize_registry(loaded ? std::move(*loaded) : Registry{});
}

Registry load_registry_current() {
  const std::shared_ptr<StampJournals> stamps = neighbours().stamps;
  auto lock = stamps->lock_store();
  stamps->recover_registry_commit_unlocked();
  return load_registry_current_unlocked();
}

bool registry_saved_despite_error(const Registry& intended) noexcept {
  try {
    return load_registry_current() == intended;
  } catch (const AppError&) {
    return false;
  }
}

Registry load_registry_current_unlocked() {
  std::optional<Registry> loaded =
      value_or_throw(fsutil::load_current_or_err(registry_path(), parse_registry));
  return normalize_registry(loaded ? std::move(*loaded) : Registry{});
}

std::string canonical_status(std::string_view status) {
  return types::normalize_project_status(status);
}

Registry normalize_registry(Registry registry) {
  types::normalize_registry(registry);
  return registry;
}

void validate_registry_save(const Registry& next) {
  std::optional<Registry> current;
  {
    const std::shared_ptr<StampJournals> stamps = neighbours().stamps;
    auto lock = stamps->lock_store();
    stamps->recover_registry_commit_unlocked();
    const bool evidence = stamps->has_recovery_evidence();
    // Without evidence the tolerant read would present an unparsable file as "no registry";
    // load_present_or_err turns that into a refusal (the file is quarantined by the loader).
    current =
        value_or_throw(evidence ? fsutil::load_current_or_err(registry_path(), parse_registry)
                                : fsutil::load_present_or_err(registry_path(), parse_registry));
  }
  if (!current) return;
  // The guards take their own journal locks; the store lock is released by now.
  const std::shared_ptr<TransitionGuards> guards = neighbours().guards;
  guards->validate_action_journal(*current, next);
  guards->validate_turn_recovery(*current, next);
}

void save_registry(const Registry& next) {
  account_boundary::AccountWrite write = value_or_throw(account_boundary::begin_current_write());
  validate_registry_save(next);
  const std::shared_ptr<StampJournals> stamps = neighbours().stamps;
  auto lock = stamps->lock_store();
  stamps->recover_registry_commit_unlocked();
  const Registry current = load_registry_current_unlocked();
  local_mutation_revision().fetch_add(1);
  stamps->prepare(current, next);
  save_registry_unchecked(next);
}

void save_registry_unchecked(const Registry& registry) {
  check(fsutil::save_with_backup(registry_path(), json::to_pretty(registry)));
}

RegistryOwnership::~RegistryOwnership() {
  if (lock_.owns_lock()) ownership().owner.store(std::thread::id{});
}

RegistryOwnership lock_registry_ownership() {
  Ownership& o = ownership();
#if defined(ZORV_FAIL_POINTS) && ZORV_FAIL_POINTS
  if (o.owner.load() == std::this_thread::get_id()) {
    throw std::logic_error("registry ownership lock taken again by the thread that holds it");
  }
#endif
  std::unique_lock<std::mutex> lock(o.mutex);
  o.owner.store(std::this_thread::get_id());
  return RegistryOwnership(std::move(lock));
}

}  // namespace zorv::registry
