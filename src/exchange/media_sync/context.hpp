#pragma once
// zorv::media_sync context: the snapshot that every media transfer runs in (the sync session,
// its account generation, the workspace it belongs to, the roots and a private scratch folder)
// and the phase lease that keeps asking whether the account and the workspace are still the
// ones the transfer started for. Also the resolution of a scope's workspace and the binding
// phase rule of two queue lines.
//
// Every refusal of a moved account or workspace is stale(): AppError Config "account or
// workspace changed while a media transfer was in flight"; the account boundary's own refusal
// passes through unchanged.
// Threads: a context belongs to one thread at a time (it may move between threads); the free
// functions run anywhere. No account write is held while a phase step runs.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "media_sync/services.hpp"
#include "store/account_boundary.hpp"

namespace zorv::media_sync {

namespace fs = std::filesystem;

struct PendingMediaUpload;

inline constexpr std::string_view kStale =
    "account or workspace changed while a media transfer was in flight";
inline constexpr std::string_view kShuttingDown =
    "media transfer stopped because the application is shutting down";
inline constexpr std::string_view kUnsafeServer =
    "media sync sends its session token only over https, or plain http to this machine";

// The folder under the cache root's media cache in which every context makes its scratch folder
// (not an organisation id: it starts with a dot).
inline constexpr std::string_view kScratchFolder = ".scratch";
inline constexpr std::string_view kScratchPrefix = "zorv-media-sync-";

// A private folder (mode 0700, made exclusively), removed with its contents when it goes.
class ScratchDir {
 public:
  // Makes "<parent>/zorv-media-sync-XXXXXX", creating `parent` first. Io on failure.
  static std::expected<ScratchDir, AppError> create(const fs::path& parent);
  ScratchDir(ScratchDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ScratchDir& operator=(ScratchDir&& other) noexcept;
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();
  const fs::path& path() const noexcept { return path_; }

 private:
  explicit ScratchDir(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// The folder that holds the scratch folders of `cache_root`.
fs::path scratch_parent(const fs::path& cache_root);
// Removes every scratch folder under the cache root's media cache: at start-up only, when no
// context of this process exists (the data-root lock keeps other processes out). Never fails.
void remove_scratch_leftovers(const fs::path& cache_root);

class MediaSyncContext {
 public:
  // For work the sync engine names the workspace of: any workspace the registry lists stays
  // current. The safe_segment error, the boundary's refusal, stale(), Config kUnsafeServer, or
  // Io when the scratch folder cannot be made.
  static std::expected<MediaSyncContext, AppError> from_config(const SyncConfig& config,
                                                               std::string_view workspace_id);
  // For work that starts locally on the active workspace, which must stay active. None (no
  // error) when there is no sync session; otherwise the errors of from_config.
  static std::expected<std::optional<MediaSyncContext>, AppError> capture(
      std::uint64_t expected_generation, std::string_view workspace_id);

  MediaSyncContext(MediaSyncContext&&) noexcept = default;
  MediaSyncContext& operator=(MediaSyncContext&&) noexcept = default;
  MediaSyncContext(const MediaSyncContext&) = delete;
  MediaSyncContext& operator=(const MediaSyncContext&) = delete;
  ~MediaSyncContext() = default;

  // An account write for one local step, after checking that the workspace is still current.
  [[nodiscard]] std::expected<account_boundary::AccountWrite, AppError> lease() const;
  // The one refusal of a moved account or workspace.
  static AppError stale();

  // Runs `step` with a token that ends when a new account generation is published or the
  // application shuts down. Nothing of the step runs unless the lease holds first; its output is
  // dropped (destroyed here) unless the lease still holds when it is done; a step still running
  // when the token ends must return soon, and its output is dropped as well. Blocks.
  template <class T>
  [[nodiscard]] std::expected<T, AppError> await_phase(
      std::move_only_function<T(const CancelToken&)> step) {
    std::optional<T> out;
    auto done = run_phase([&](const CancelToken& token) { out.emplace(step(token)); },
                          [&] { out.reset(); });
    if (!done) return std::unexpected(std::move(done.error()));
    return std::move(*out);
  }

  const SyncConfig& config() const noexcept { return config_; }
  const std::string& workspace_id() const noexcept { return workspace_id_; }
  const fs::path& data_root() const noexcept { return data_root_; }
  const fs::path& cache_root() const noexcept { return cache_root_; }
  const fs::path& scratch() const noexcept { return scratch_.path(); }
  bool require_active() const noexcept { return require_active_; }
  std::uint64_t generation() const noexcept { return config_.account_generation; }
  // cache root / "media-cache" / workspace id. Creates nothing.
  fs::path media_cache_dir() const;

 private:
  MediaSyncContext(SyncConfig config, std::string workspace_id, fs::path data_root,
                   fs::path cache_root, ScratchDir scratch,
                   account_boundary::GenerationReceiver rx, bool require_active);
  static std::expected<MediaSyncContext, AppError> build(const SyncConfig& config,
                                                         std::string_view workspace_id,
                                                         const fs::path& data_root,
                                                         bool require_active);
  std::expected<void, AppError> run_phase(std::move_only_function<void(const CancelToken&)> step,
                                          std::move_only_function<void()> drop);

  SyncConfig config_;
  std::string workspace_id_;
  fs::path data_root_;
  fs::path cache_root_;
  ScratchDir scratch_;
  account_boundary::GenerationReceiver generation_rx_;
  bool require_active_ = false;
};

// True when the workspace is the active organisation under `data_root`, or (when
// `require_active` is false) one the registry there lists. Unreadable files: false.
bool org_is_current(const fs::path& data_root, std::string_view workspace_id,
                    bool require_active);

// The workspace a scope (a project id, a workspace id, "client:<id>", "talent:<id>") belongs to,
// falling back to the active organisation. Never fails.
std::optional<std::string> resolve_sync_workspace_id(std::string_view scope);
// The settings' active organisation, else the registry's first. Never fails.
std::optional<std::string> active_org_fallback();
// Whether two queue lines can be one upload intent before and after its binding was resolved.
bool workspace_phases_compatible(const PendingMediaUpload& a, const PendingMediaUpload& b);

}  // namespace zorv::media_sync
