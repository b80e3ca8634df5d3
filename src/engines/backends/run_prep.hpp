#pragma once
// Preparing a coding-agent run: the options the settings page sends with a run and their
// normalised values, the login-type classes, the key and sign-in checks that every run passes
// before anything starts, and the prepared child of an agent dispatch (streaming JSON output,
// the default login type). Nothing here starts, writes or registers anything.
//
// Threads: any thread that may block (the checks read files, the environment and the secret
// store). No lock, no account guard: the caller opens the account write when it starts the
// child.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backends/catalogue.hpp"
#include "backends/child_run.hpp"
#include "core/error.hpp"
#include "json/json.hpp"
#include "store/outside_scratch.hpp"

namespace zorv::backends {

// The options of a run from the settings page. Every field may be absent or null; unknown keys
// are ignored.
struct BackendRunOptions {
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::string> login_type;
  std::optional<std::string> model;
  std::optional<std::string> run_id;
  bool operator==(const BackendRunOptions&) const = default;
};

inline constexpr std::chrono::milliseconds kMinRunTimeout{1000};
inline constexpr std::chrono::milliseconds kMaxRunTimeout{3'600'000};
inline constexpr std::chrono::milliseconds kDefaultRunTimeout{120'000};

// The given time-out clamped to 1000 ms … 3600000 ms, else 120000 ms.
std::chrono::milliseconds run_timeout(const BackendRunOptions& options);
// The trimmed login type when it is not empty, else the backend's default.
std::string run_login_type(const BackendRunOptions& options, const BackendSpec& spec);
// Client 400 "Login type '{}' is not supported by {title} (supported: {…})." unless
// `login_type` is one of the backend's own, compared exactly.
[[nodiscard]] std::expected<void, AppError> check_login_type(const BackendSpec& spec, std::string_view login_type);
// The trimmed model; none when absent or blank.
std::optional<std::string> run_model(const BackendRunOptions& options);
// The trimmed run id when it is not empty, else a fresh lower-case version-4 UUID.
std::string run_id_of(const BackendRunOptions& options);
// Client 400 "Backend run ids may be at most 256 bytes." past kMaxRunIdBytes.
[[nodiscard]] std::expected<void, AppError> check_run_id(std::string_view run_id);

// "aws-bedrock", "google-vertex", "microsoft-foundry": runs that skip the sign-in check.
bool is_cloud_login_type(std::string_view login_type);
// The backend has a key slot kept for exactly this login type (claude and codex "api-key").
bool login_type_requires_key(const BackendSpec& spec, std::string_view login_type);

// The key check, then the sign-in check, for a run of `spec` with `login_type`: the stored key
// (resolve_key; as stored, none when it cannot be read) when both pass. Config errors
// "The '{login}' login type needs an API key, and none is stored for {title}. Add it under
// Settings → AI models → BYOK." and "{title} is not signed in: {detail}" (check_auth with the
// home folder of account::environment_lookup(); skipped for a cloud login type).
[[nodiscard]] std::expected<std::optional<std::string>, AppError> check_run_credentials(
    const BackendSpec& spec, std::string_view login_type);

// The prepared child of an agent dispatch to the backend `backend_id` (trimmed; an unknown id is
// the unknown-backend error naming it as given): the streaming argument vector with the prompt
// as one argument (prompt_argument) and "--model", model last, the absolute path found on PATH
// (Config "The {title} CLI ('{binary}') is not on PATH, so it cannot be dispatched. Coding CLIs
// available right now: {installed ids, or none}. Install {binary} or re-dispatch on one of the
// available agents."), the default login type's checks (check_run_credentials), the pairs and
// scrub list of build_env (and of build_pi_slot_env for pi), both environment flags set.
[[nodiscard]] std::expected<PreparedChildRun, AppError> prepare_agent_run(std::string_view backend_id,
                                                                          std::string_view prompt,
                                                                          const std::optional<std::string>& model);

// The working folder of one run of a coding agent: a fresh empty folder
// "zorv-backend-run-{uuid}" of mode 0700 in the system's temporary folder (not the data root: an
// agent reads around its working folder), removed with all it holds when the object goes (links
// inside removed, never followed; folders the run made unreadable are opened up first). It is
// recorded as outside scratch (store/outside_scratch.hpp), so the next start removes it when a
// kill ends the run. Move-only.
class RunFolder {
 public:
  // Config error with the system's text when the folder cannot be made.
  [[nodiscard]] static std::expected<RunFolder, AppError> create();
  RunFolder(RunFolder&& other) noexcept = default;
  RunFolder& operator=(RunFolder&&) = delete;
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  ~RunFolder() = default;

  const std::filesystem::path& path() const noexcept { return scratch_.path(); }

 private:
  explicit RunFolder(fsutil::OutsideScratch scratch) : scratch_(std::move(scratch)) {}
  fsutil::OutsideScratch scratch_;
};

}  // namespace zorv::backends

template <> struct zorv::json::Describe<zorv::backends::BackendRunOptions> {
  using S = zorv::backends::BackendRunOptions;
  static constexpr std::string_view name = "BackendRunOptions";
  static constexpr auto fields =
      ::zorv::json::field_table(field("timeout_ms", &S::timeout_ms), field("login_type", &S::login_type),
                                field("model", &S::model), field("run_id", &S::run_id));
};
