#pragma once
// The two background tasks that run for the life of the process: the Google token refresh (one
// cycle at once, then one 900 seconds after the end of each) and the research outbox flush (at
// once, then 60 seconds after the end of each). Neither reports or logs anything: a failure ends
// its cycle and the next one comes after the usual wait.
//
// The services they call belong to other modules (the secret store, the sync server's address,
// the research outbox) and are handed in as PeriodicServices; a service that is not set ends
// every cycle that needs it.
//
// Threads: cycles run on the runtime's worker pool, one at a time per task. The token refresh
// holds an account write only while it reads the stored record and while it writes it back,
// never across the request.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/error.hpp"

namespace zorv::runtime { class Runtime; }

namespace zorv::app {

inline constexpr std::chrono::seconds kTokenRefreshPeriod{900};
inline constexpr std::chrono::seconds kResearchFlushPeriod{60};
inline constexpr std::int64_t kDefaultTokenLifetimeSecs = 3600;
// Bounds of the refresh request, which would otherwise hold its cycle as long as a server stalls.
inline constexpr std::chrono::seconds kRefreshConnectTimeout{20};
inline constexpr std::chrono::seconds kRefreshTimeout{60};

inline constexpr std::string_view kGoogleTokensSecret = "google_ai_tokens";
inline constexpr std::string_view kWorkspaceNamespace = "workspace";
inline constexpr std::string_view kGoogleRefreshPath = "/auth/google/refresh";

struct PeriodicServices {
  // The secret store: read a secret (absent: none stored) and write one.
  std::function<std::expected<std::optional<std::string>, AppError>(
      const std::filesystem::path& root, std::string_view ns, std::string_view name)>
      get_secret;
  std::function<std::expected<void, AppError>(const std::filesystem::path& root,
                                              std::string_view ns, std::string_view name,
                                              std::string_view value)>
      set_secret;
  // The maker's sync server, e.g. "https://sync.example.com".
  std::function<std::expected<std::string, AppError>()> server_base_url;
  // Captures the research context for the account generation (failing while an account
  // transition is under way) and flushes the research outbox with it; `cancel` ends a flush
  // under way (the tasks' token, cancelled by stop()).
  std::function<std::expected<void, AppError>(std::uint64_t generation, const CancelToken& cancel)>
      flush_research_outbox;
  // The data root the secrets are under; data_root() when empty.
  std::filesystem::path data_root;
  // Trusted certificate authorities for the refresh request instead of the system's (tests).
  std::optional<std::string> ca_file;
};

// How one refresh cycle ended, for tests; the tasks themselves ignore it.
enum class RefreshOutcome : std::uint8_t {
  NoRecord,        // refused account write, unreadable or missing secret, not JSON, no token
  NotDue,
  NoServer,        // no base URL, or one that would send the token in the clear
  RequestFailed,   // transport error, non-2xx status, or a reply without an access token
  Discarded,       // the account changed, or the stored tokens changed or went, meanwhile
  Stored,          // the new access token was written (or the write failed silently)
};

// One cycle of the token refresh. `cancel` ends a request under way (at shutdown).
RefreshOutcome refresh_google_ai_tokens_once(const PeriodicServices& services,
                                             const CancelToken& cancel = CancelToken::never());

// One cycle of the research outbox flush, for the current account generation. `cancel` ends a
// flush under way (at shutdown).
void flush_research_outbox_once(const PeriodicServices& services,
                                const CancelToken& cancel = CancelToken::never());

// The running tasks. Nothing waits for them; stop() is for the end of the process, so that a
// refresh request under way does not hold up the runtime's shutdown.
class PeriodicTasks {
 public:
  PeriodicTasks(PeriodicTasks&&) noexcept;
  PeriodicTasks& operator=(PeriodicTasks&&) noexcept;
  ~PeriodicTasks();  // does not stop the tasks
  // No cycle starts after this, and a request or flush under way ends. Any thread.
  void stop();

  struct State;

 private:
  friend PeriodicTasks start_periodic_tasks(runtime::Runtime&, PeriodicServices);
  explicit PeriodicTasks(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Starts both tasks on `rt`'s timers and worker pool, the token refresh first. They run until
// stop() or the runtime's shutdown; the runtime must outlive them.
[[nodiscard]] PeriodicTasks start_periodic_tasks(runtime::Runtime& rt, PeriodicServices services);

}  // namespace zorv::app
