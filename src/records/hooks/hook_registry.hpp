#pragma once
// zorv::hooks registry: the user's hooks as loaded from "hooks.json", the per-event counters and
// the warning of an unreadable hooks file, kept in memory for the whole process and replaced whole
// after each save; the application handle through which hook actions reach the windows; and the
// firing log.
//
// Threads: one process-wide mutex guards the registry and is held only for short in-memory work
// (a swap, the presence test, a copy, one counter); the files are read and written outside it.
// Reloads are serialised from reading the files to the swap, so after a save returns the
// registry holds what it wrote, also when a first-use load raced it. Any thread.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "hooks/hook_records.hpp"
#include "platform/shell.hpp"

namespace zorv::hooks {

struct Registry {
  std::vector<Hook> hooks;
  std::optional<std::string> warning;  // the hooks file was read but is not a valid HooksFile
  Counts counts;
};

// The registry, locked while this lives; loaded when it was still absent.
class LockedRegistry {
 public:
  Registry& operator*() const { return *registry_; }
  Registry* operator->() const { return registry_; }

 private:
  friend LockedRegistry loaded_registry();
  LockedRegistry(std::unique_lock<std::mutex> lock, Registry* registry)
      : lock_(std::move(lock)), registry_(registry) {}
  std::unique_lock<std::mutex> lock_;
  Registry* registry_;
};

// "hooks.json is invalid ({}) — every hook is disabled until it's fixed".
std::string invalid_file_warning(std::string_view reader_message);

// The three files, below fsutil::data_root() as it is at each call.
std::filesystem::path hooks_file_path();
std::filesystem::path log_path();
std::filesystem::path counts_path();

// Builds the registry from the hooks file and the counters file and swaps it in. A missing or
// unreadable hooks file: no hooks, no warning; an invalid one: no hooks and the warning (logged).
// A counters file that does not read: no counters, silently. Never fails.
void reload();

// The locked registry, loaded first when absent. Never fails.
LockedRegistry loaded_registry();

// Keeps the first handle given; later calls change nothing.
void set_app_handle(const shell::AppHandle& app);
// The kept handle, or none before start-up gave one.
std::optional<shell::AppHandle> app_handle();

// Appends one row {ts, event's log name, action's type name, status, detail} to the firing log
// (capped at kLogCap bytes, kLogBackups rotated files kept), creating "hooks". A failure is a
// warning in the process log. Never fails.
inline constexpr std::uint64_t kLogCap = 4'194'304;
inline constexpr std::size_t kLogBackups = 2;
void note_firing(HookEvent event, const HookAction& action, std::string_view status,
                 std::optional<nlohmann::json> detail);

// The newest `limit` rows of the live firing log, newest first: blank lines and lines that do
// not read are skipped; a missing log gives none. Throws the Io AppError of a log that cannot be
// read as UTF-8 text.
std::vector<FiringRecord> recent_firings(std::size_t limit);

// Writes `hooks` as the hooks file (pretty, replaced atomically), then reloads. Throws the write's
// AppError, leaving the file and the registry as they were.
void save_hooks(const std::vector<Hook>& hooks);

// The registry as the settings screen lists it.
HooksState list_state();

// Tests: forgets the loaded registry, as at process start.
void reset_registry_for_test();

}  // namespace zorv::hooks
