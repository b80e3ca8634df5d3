#pragma once
// The automation inbox and the settings watcher: two threads for the life of the process. The
// inbox thread turns JSON request files dropped into "<data root>/inbox" into front-end events
// (a prompt, an export) or built-in tool calls (inbox_calls); the settings thread tells outside
// edits of "settings.json" from the application's own writes by their SHA-256, writes a changed
// `active_org_id` back to the application's organisation, and announces the new settings.
//
// Threads: spawn() from the setup step (once; a second call first stops the running threads).
// process_inbox_file and process_settings_change run on their watcher threads (tests call them
// directly). note_own_settings_write from any thread. Both threads are joined when the process
// ends, or by stop_for_testing(); the runtime's shutdown stops them earlier.
//
// Locks: SettingsWatchState is taken alone and briefly, never while waiting for another lock or
// for file input and output. The settings persistence lock, when needed, is taken first.
//
// Failures: nothing here fails to a caller; problems are warnings (errors for a failed settings
// repair) on the log target "zorv_lib::watchers".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "store/account_boundary.hpp"

namespace zorv::shell {
class AppHandle;
}

namespace zorv::watchers {

inline constexpr std::string_view kLogTarget = "zorv_lib::watchers";
inline constexpr std::string_view kInboxDirName = "inbox";
inline constexpr std::string_view kInboxPromptEvent = "zorv://inbox-prompt";
inline constexpr std::string_view kInboxExportEvent = "zorv://inbox-export";
inline constexpr std::string_view kSettingsChangeEvent = "zorv://settings-external-change";
// A path is handled once no event has come for it for this long.
inline constexpr std::chrono::milliseconds kDebounceWindow{300};
// The longest a watcher thread waits for events before it looks at what is ready.
inline constexpr std::chrono::milliseconds kWaitRound{100};
// Larger request files are not read: the inbox reads a request whole on every event.
inline constexpr std::uint64_t kMaxRequestBytes = 8ull * 1024 * 1024;

// The latest event instant per path. One per watcher thread, owned by it.
class Debounce {
 public:
  void record(const std::filesystem::path& path, MonoTime now);
  // Removes and answers every path whose latest event is at least the window before `now`, in
  // no particular order.
  std::vector<std::filesystem::path> ready(MonoTime now);
  std::size_t pending() const { return pending_.size(); }

 private:
  struct PathHash {
    std::size_t operator()(const std::filesystem::path& p) const {
      return std::filesystem::hash_value(p);
    }
  };
  std::unordered_map<std::filesystem::path, MonoTime, PathHash> pending_;
};

// The filters of the two threads. A request is a direct child of `inbox` (compared component by
// component) whose extension is exactly ".json"; the settings thread keeps a path named exactly
// "settings.json".
bool is_inbox_request(const std::filesystem::path& path, const std::filesystem::path& inbox);
bool is_settings_file(const std::filesystem::path& path);

// What the settings thread knows of the file: the SHA-256 (64 lowercase hex digits) of the
// content the application last wrote or accepted, and the `active_org_id` of the last content
// the application wrote itself that read as a settings record.
struct SettingsWatchState {
  std::optional<std::string> last_digest;
  std::optional<std::string> own_org_id;
};

// The process-wide state, locked while the guard lives. Hold it briefly, taking no other lock.
class [[nodiscard]] SettingsWatchStateGuard {
 public:
  SettingsWatchState* operator->() { return &state_; }
  SettingsWatchState& operator*() { return state_; }

 private:
  friend SettingsWatchStateGuard settings_watch_state();
  SettingsWatchStateGuard(std::mutex& mu, SettingsWatchState& state) : lock_(mu), state_(state) {}
  std::unique_lock<std::mutex> lock_;
  SettingsWatchState& state_;
};
SettingsWatchStateGuard settings_watch_state();

// Held while one inbox file or one settings change is handled: an account transition waits for
// it, and handling does not start while one runs.
struct WatcherAccountLease {
  std::optional<std::string> org_id;  // the organisation in force for this handling
  std::uint64_t generation = 0;       // the account generation read when it began
  account_boundary::AccountWrite write;
};

// Creates the inbox folder, notes the settings file as found as the application's own, then
// starts the settings thread and the inbox thread over data_root(). Returns at once.
void spawn(const shell::AppHandle& app);

// The settings writer's hook: `bytes` were just written to the settings file by the application.
void note_own_settings_write(std::string_view bytes);

// Handles one request file (inbox thread). `cancel` reaches a requested tool call.
void process_inbox_file(const shell::AppHandle& app, const std::filesystem::path& path,
                        const CancelToken& cancel = CancelToken::never());

// {"accountGeneration", "orgId" (null when none), "text"}.
nlohmann::json inbox_prompt_payload(std::string_view text, const WatcherAccountLease& lease);

// Handles one change of the settings file (settings thread).
void process_settings_change(const shell::AppHandle& app, const std::filesystem::path& settings_path);

// Test support: stops and joins both threads (nothing when none runs).
void stop_for_testing();
// Test support: empties SettingsWatchState.
void reset_settings_watch_state_for_testing();

}  // namespace zorv::watchers
