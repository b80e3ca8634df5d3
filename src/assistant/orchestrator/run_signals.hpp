#pragma once
// zorv::orchestrator::run_signals: the process-wide registry of running agent turns, keyed by
// turn key (a chat turn's request id), through which the steer command hands a running turn one
// pending steering text; and the event that tells the windows a steering text was applied.
// Any thread: the registry's lock is held only for one map operation.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::shell {
class AppHandle;
}

namespace zorv::orchestrator::run_signals {

inline constexpr std::size_t kSteerTextChars = 2000;
inline constexpr std::string_view kSteerEvent = "zorv://chat-steer";

// A pending steering instruction, trimmed and capped.
struct RunSignal {
  std::string text;
};

// Held by a running turn. Creating it registers the key with an empty slot (replacing an entry
// of that key, whose pending text is dropped); dropping it removes the entry, pending text and
// all, unless another registration has replaced it since.
class TurnRegistration {
 public:
  explicit TurnRegistration(std::string turn_key);
  ~TurnRegistration();
  TurnRegistration(const TurnRegistration&) = delete;
  TurnRegistration& operator=(const TurnRegistration&) = delete;

  const std::string& turn_key() const noexcept { return key_; }

 private:
  std::string key_;
  std::uint64_t serial_;
};

// Queues `text` for the running turn `request_id`: false for a blank text or a key that is not
// registered; else the trimmed text (cut to 2,000 characters plus "…") replaces any pending one.
bool steer(std::string_view request_id, std::string_view text);

// Takes the pending text out of the key's slot; nothing when unregistered or empty.
std::optional<RunSignal> drain(std::string_view turn_key);

// Emits kSteerEvent {"requestId": key, "status": "applied"} when a handle was set; best effort.
void emit_steer_applied(std::string_view turn_key);

// Keeps the first handle given for the life of the process; later calls change nothing.
void set_app_handle(const shell::AppHandle& app);
// The handle kept by set_app_handle, or nothing before it ran. For events of the tool side
// that are announced through the same handle.
std::optional<shell::AppHandle> app_handle();
// Tests: forget the handle, so that the next set_app_handle takes effect.
void reset_app_handle_for_testing();

}  // namespace zorv::orchestrator::run_signals
