#include "registry/project_store.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <expected>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "json/json_compiled_read.hpp"
#include "registry/internal/files.hpp"
#include "registry/neighbours.hpp"
#include "registry/registry_cache.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_staged.hpp"

namespace zorv::registry {

namespace {

using internal::check;
using internal::value_or_throw;

std::expected<Registry, AppError> parse_registry(std::string_view bytes) {
  auto r = json::from_text<Registry>(bytes);
  if (!r) return std::unexpected(r.error().to_app_error());
  return std::move(*r);
}

// The parse the cache keeps: the rows as read and, only when the normalisation changes one, a
// normalised copy. Both are built mutable, so that a spare one handed back is read over.
std::expected<RegistryVersions, AppError> parse_registry_versions(
    std::string_view bytes, std::shared_ptr<const Registry> spare) {
  std::shared_ptr<Registry> as_read = spare ? std::const_pointer_cast<Registry>(std::move(spare))
                                            : std::make_shared<Registry>();
  if (auto err = json::read_text_over_compiled(bytes, *as_read))
    return std::unexpected(err->to_app_error());
  const bool normal = std::all_of(as_read->projects.begin(), as_read->projects.end(),
                                  [](const types::Project& p) {
                                    return canonical_status(p.status) == p.status;
                                  });
  if (normal) return RegistryVersions{as_read, as_read};
  return RegistryVersions{as_read,
                          std::make_shared<Registry>(normalize_registry(std::as_const(*as_read)))};
}

// The registry file as read (or its normalised form), from the cache when the file is the one
// it came from. A file that cannot be read or parsed goes to `fallback`, the caller's loader with
// its own rules for it.
template <class Fallback>
std::shared_ptr<const Registry> read_through(bool normalized, Fallback&& fallback) {
  const fs::path path = registry_path();
  if (std::optional<RegistryVersions> v = read_registry_cached(path, parse_registry_versions))
    return normalized ? v->normalized : v->as_read;
  std::optional<Registry> loaded = value_or_throw(fallback(path));
  Registry r = loaded ? std::move(*loaded) : Registry{};
  return std::make_shared<const Registry>(normalized ? normalize_registry(std::move(r))
                                                     : std::move(r));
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

// Puts a staged registry file in place as save_with_backup would have written it.
void commit_registry(fsutil::StagedFile& staged) {
  // The cache must not serve the old parse for a moment longer than the file holds it.
  forget_registry_cache();
  check(staged.commit());
  // What this process just wrote replaces the cached copy, read back as any reader would.
  (void)read_registry_cached(registry_path(), parse_registry_versions);
}

}  // namespace

fs::path registry_path() { return fsutil::data_root() / "registry.json"; }

std::optional<fs::path> restore_missing_registry() {
  const fs::path path = registry_path();
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found || (ec && ec != std::errc::no_such_file_or_directory))
    return std::nullopt;
  for (const fs::path& backup : fsutil::newest_backups(path)) {
    auto bytes = fsutil::read_file_bytes(backup);
    if (!bytes || !parse_registry(*bytes)) continue;
    // What the loss looked like stays beside the quarantined documents; every backup stays too.
    const std::string stamp = timefmt::stamp_millis(zorv::clock().now_utc());
    const fs::path note = fsutil::data_root() / std::string(fsutil::kQuarantineDir) /
                          ("registry.json." + stamp + ".error.txt");
    std::string text = "registry.json was missing at start-up while backups of it existed (";
    const std::vector<fs::path> backups = fsutil::newest_backups(path);
    for (std::size_t i = 0; i < backups.size(); ++i)
      text += (i > 0 ? ", " : "") + backups[i].filename().string();
    text += "); restored from " + backup.filename().string() + "\n";
    fs::create_directories(note.parent_path(), ec);
    if (auto noted = fsutil::write_atomic(note, text); !noted)
      log::logger("projects")->warn("registry restore: the note {} was not written: {}", note.string(),
                                    noted.error().message());
    check(fsutil::write_atomic(path, *bytes));
    log::logger("projects")->warn("registry.json was missing while backups of it existed; restored from {}",
                                  backup.string());
    return backup;
  }
  return std::nullopt;
}

Registry load_registry() { return *load_registry_shared(); }

std::shared_ptr<const Registry> load_registry_shared() {
  const std::shared_ptr<StampJournals> stamps = neighbours().stamps;
  auto lock = stamps->lock_store();
  stamps->recover_registry_commit_unlocked();
  const std::shared_ptr<RegistryIntents> intents = neighbours().registry_intents;
  const bool evidence = intents->has_recovery_evidence();
  // With pending intents the file alone counts: intents recorded against it must never be
  // compared with an older backup.
  return read_through(true, [&](const fs::path& path) {
    return evidence ? fsutil::load_current_or_err(path, parse_registry)
                    : fsutil::load_or_recover(path, parse_registry);
  });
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
  return *read_through(true, [](const fs::path& path) {
    return fsutil::load_current_or_err(path, parse_registry);
  });
}

std::string canonical_status(std::string_view status) {
  return types::normalize_project_status(status);
}

Registry normalize_registry(Registry registry) {
  types::normalize_registry(registry);
  return registry;
}

void validate_registry_save(const Registry& next) {
  std::shared_ptr<const Registry> current;
  {
    const std::shared_ptr<StampJournals> stamps = neighbours().stamps;
    auto lock = stamps->lock_store();
    stamps->recover_registry_commit_unlocked();
    const std::shared_ptr<RegistryIntents> intents = neighbours().registry_intents;
  const bool evidence = intents->has_recovery_evidence();
    // Without evidence the tolerant read would present an unparsable file as "no registry";
    // load_present_or_err turns that into a refusal (the file is quarantined by the loader).
    const fs::path path = registry_path();
    if (std::optional<RegistryVersions> v = read_registry_cached(path, parse_registry_versions)) {
      current = v->as_read;
    } else {
      std::optional<Registry> loaded =
          value_or_throw(evidence ? fsutil::load_current_or_err(path, parse_registry)
                                  : fsutil::load_present_or_err(path, parse_registry));
      if (loaded) current = std::make_shared<const Registry>(std::move(*loaded));
    }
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
  const std::shared_ptr<const Registry> current = read_through(true, [](const fs::path& path) {
    return fsutil::load_current_or_err(path, parse_registry);
  });
  local_mutation_revision().fetch_add(1);
  // The new file is written ahead of the intents, unflushed and unnamed, so that the disk has it
  // by the time the intents are flushed and its own flush has little or nothing left to wait
  // for. The registry is replaced only after the intents are durable, as before.
  fsutil::StagedFile staged = value_or_throw(fsutil::StagedFile::start(registry_path(), true));
  check(staged.write({json::to_pretty(next)}));
  const std::shared_ptr<RegistryIntents> intents = neighbours().registry_intents;
  intents->prepare(*current, next);
  commit_registry(staged);
}

void save_registry_unchecked(const Registry& registry) {
  const fs::path path = registry_path();
  // The cache must not serve the old parse for a moment longer than the file holds it.
  forget_registry_cache();
  check(fsutil::save_with_backup(path, json::to_pretty(registry)));
  // What this process just wrote replaces the cached copy, read back as any reader would.
  (void)read_registry_cached(path, parse_registry_versions);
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
