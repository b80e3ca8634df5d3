/*
 * Pins the session, workspace and folders of a media transfer, then lets its steps run only while
 * account generation and workspace still match that snapshot. Both factories check under an
 * account write, build the context, release the write and compare the generation once more, as it
 * may have moved meanwhile. Later work takes a lease for short local steps, or goes through
 * run_phase for steps that wait. The free functions find the workspace of a scope and compare the
 * binding phases of two queue lines.
 */
#include "media_sync/context.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/text.hpp"
#include "media_sync/queue.hpp"
#include "net/url.hpp"
#include "registry/orgs.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::media_sync {

namespace {

auto context_log() { return log::logger("media_sync::context"); }

bool non_empty(const std::optional<std::string>& v) { return v && !v->empty(); }

bool safe_server(std::string_view base_url) {
  auto u = url::parse(base_url);
  return u && url::carries_bearer_safely(*u);
}

}  // namespace

// ---- scratch folders ------------------------------------------------------------------------

std::expected<ScratchDir, AppError> ScratchDir::create(const fs::path& parent) {
  std::error_code ec;
  fsutil::create_private_dirs(parent, ec);
  if (ec) return std::unexpected(AppError::from_error_code(ec));
  // mkdtemp writes the random letters over the six X in place, so the template must be a mutable
  // string; after success it holds the real folder name.
  std::string templ = (parent / (std::string(kScratchPrefix) + "XXXXXX")).native();
  if (::mkdtemp(templ.data()) == nullptr) return std::unexpected(AppError::from_errno(errno));
  return ScratchDir(fs::path(templ));
}

ScratchDir& ScratchDir::operator=(ScratchDir&& other) noexcept {
  if (this != &other) {
    // The folder held so far moves into a local whose destructor removes it at the end of this
    // block; overwriting path_ alone would leave that folder on disk.
    ScratchDir gone(std::move(*this));
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

ScratchDir::~ScratchDir() {
  // A moved-from object has an empty path and owns nothing.
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path scratch_parent(const fs::path& cache_root) {
  return cache_root / "media-cache" / std::string(kScratchFolder);
}

void remove_scratch_leftovers(const fs::path& cache_root) {
  const fs::path parent = scratch_parent(cache_root);
  std::error_code ec;
  for (auto it = fs::directory_iterator(parent, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().native();
    // rm is kept apart from ec so that one folder that cannot be removed does not end the loop
    // over the others.
    if (!name.starts_with(kScratchPrefix)) continue;
    std::error_code rm;
    fs::remove_all(it->path(), rm);
    if (rm) context_log()->warn("media_sync: could not remove a scratch folder left behind: {}", rm.message());
  }
}

// ---- the context ----------------------------------------------------------------------------

MediaSyncContext::MediaSyncContext(SyncConfig config, std::string workspace_id, fs::path data_root,
                                   fs::path cache_root, ScratchDir scratch,
                                   account_boundary::GenerationReceiver rx, bool require_active)
    : config_(std::move(config)),
      workspace_id_(std::move(workspace_id)),
      data_root_(std::move(data_root)),
      cache_root_(std::move(cache_root)),
      scratch_(std::move(scratch)),
      generation_rx_(rx),
      require_active_(require_active) {}

AppError MediaSyncContext::stale() { return AppError::config(std::string(kStale)); }

std::expected<MediaSyncContext, AppError> MediaSyncContext::build(const SyncConfig& config,
                                                                  std::string_view workspace_id,
                                                                  const fs::path& data_root,
                                                                  bool require_active) {
  if (!safe_server(config.base_url)) return std::unexpected(AppError::config(std::string(kUnsafeServer)));
  auto rx = account_boundary::subscribe_generation();
  const fs::path cache = fsutil::cache_root();
  auto scratch = ScratchDir::create(scratch_parent(cache));
  if (!scratch) return std::unexpected(std::move(scratch.error()));
  return MediaSyncContext(config, std::string(workspace_id), data_root, cache,
                          std::move(*scratch), rx, require_active);
}

std::expected<MediaSyncContext, AppError> MediaSyncContext::from_config(
    const SyncConfig& config, std::string_view workspace_id) {
  if (auto ok = fsutil::safe_segment(workspace_id); !ok) return std::unexpected(ok.error());
  auto write = account_boundary::begin_write(config.account_generation);
  if (!write) return std::unexpected(std::move(write.error()));
  const fs::path root = fsutil::data_root();
  if (!org_is_current(root, workspace_id, false)) return std::unexpected(stale());
  auto ctx = build(config, workspace_id, root, false);
  write->release();
  if (!ctx) return ctx;
  // With the write released, a new generation may have been published while build finished, and
  // the config would then belong to the former account. Returning stale() destroys ctx and its new
  // scratch folder with it.
  if (ctx->generation_rx_.current() != config.account_generation) return std::unexpected(stale());
  return ctx;
}

std::expected<std::optional<MediaSyncContext>, AppError> MediaSyncContext::capture(
    std::uint64_t expected_generation, std::string_view workspace_id) {
  if (auto ok = fsutil::safe_segment(workspace_id); !ok) return std::unexpected(ok.error());
  auto write = account_boundary::begin_write(expected_generation);
  if (!write) return std::unexpected(std::move(write.error()));
  const fs::path root = fsutil::data_root();
  const auto active = workspace::active_org_in(root);
  if (!active || *active != workspace_id) return std::unexpected(stale());
  const auto config = services().config();
  // No session is a success that holds nothing, so callers have to test both the expected and the
  // optional.
  if (!config) return std::optional<MediaSyncContext>();
  // The session may have been replaced since the caller read its generation: with 7 expected and 8
  // in the config, the transfer would run under another account.
  if (config->account_generation != expected_generation) return std::unexpected(stale());
  auto ctx = build(*config, workspace_id, root, true);
  write->release();
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  if (ctx->generation_rx_.current() != expected_generation) return std::unexpected(stale());
  return std::optional<MediaSyncContext>(std::move(*ctx));
}

std::expected<account_boundary::AccountWrite, AppError> MediaSyncContext::lease() const {
  auto write = account_boundary::begin_write(config_.account_generation);
  if (!write) return write;
  // The workspace is looked up while the write is held. On a mismatch this return destroys the
  // write, so the caller gets one only for a workspace that is still current.
  if (!org_is_current(data_root_, workspace_id_, require_active_)) return std::unexpected(stale());
  return write;
}

fs::path MediaSyncContext::media_cache_dir() const {
  return cache_root_ / "media-cache" / workspace_id_;
}

// Checks on both sides of the step, so a result survives only when the lease held before and after
// it. drop must undo whatever step stored; it is called on each refusal after step has run, and
// not on those before.
std::expected<void, AppError> MediaSyncContext::run_phase(
    std::move_only_function<void(const CancelToken&)> step, std::move_only_function<void()> drop) {
  if (auto before = lease(); !before) return std::unexpected(std::move(before.error()));
  // The lease answered and is gone here: no account write is held while the step waits.
  if (generation_rx_.current() != config_.account_generation) return std::unexpected(stale());
  const CancelToken shutdown = services().shutdown;
  CancelSource phase(shutdown);
  // Declared after phase, so it is destroyed first and the registration ends before the source its
  // callback refers to.
  account_boundary::GenerationCallbackScope on_transition([&phase] { phase.cancel(); });
  // A transition published between the check above and the registration is seen here.
  if (generation_rx_.current() != config_.account_generation) return std::unexpected(stale());
  step(phase.token());
  // A step that finished in the same moment as a transition is dropped too.
  if (generation_rx_.current() != config_.account_generation) {
    drop();
    return std::unexpected(stale());
  }
  // Asks the shutdown token and not the phase token, because a transition cancels the phase as
  // well and the two cases have different errors.
  if (shutdown.is_cancelled()) {
    drop();
    return std::unexpected(AppError::config(std::string(kShuttingDown)));
  }
  // The generation can be unchanged while the active workspace is another one, which only a full
  // lease finds.
  if (auto after = lease(); !after) {
    drop();
    return std::unexpected(std::move(after.error()));
  }
  return {};
}

// ---- free functions -------------------------------------------------------------------------

bool org_is_current(const fs::path& data_root, std::string_view workspace_id,
                    bool require_active) {
  const auto active = workspace::active_org_in(data_root);
  if (active && *active == workspace_id) return true;
  if (require_active) return false;
  try {
    for (const auto& org : registry::list_orgs()) {
      if (org.id == workspace_id) return true;
    }
  } catch (const AppError&) {
  }
  return false;
}

std::optional<std::string> active_org_fallback() {
  if (auto settings = workspace::get_settings(); settings && non_empty(settings->active_org_id)) {
    return settings->active_org_id;
  }
  try {
    auto orgs = registry::list_orgs();
    if (!orgs.empty()) return orgs.front().id;
  } catch (const AppError&) {
  }
  return std::nullopt;
}

std::optional<std::string> resolve_sync_workspace_id(std::string_view scope) {
  const std::string_view s = text::trim(scope);
  if (s.empty()) return std::nullopt;
  auto entity_org = [&](const auto& rows, std::string_view id) -> std::optional<std::string> {
    for (const auto& row : rows) {
      if (row.id != id) continue;
      if (non_empty(row.org_id)) return row.org_id;
      break;
    }
    return active_org_fallback();
  };
  const bool client = s.size() >= 7 && s.starts_with("client:");
  const bool talent = s.size() >= 7 && s.starts_with("talent:");
  if (client || talent) {
    std::shared_ptr<const types::Registry> reg;
    try {
      reg = registry::load_registry_shared();
    } catch (const AppError&) {
      return active_org_fallback();
    }
    return client ? entity_org(reg->clients, s.substr(7)) : entity_org(reg->talents, s.substr(7));
  }
  // A plain id is tried as a project first, so its organisation wins over a workspace with the
  // same id. An unknown project, or one without an organisation, goes on to the workspace list.
  try {
    const types::Project p = registry::get_project(s);
    if (non_empty(p.org_id)) return p.org_id;
  } catch (const AppError&) {
  }
  try {
    for (const auto& org : registry::list_orgs()) {
      if (org.id == s) return std::string(s);
    }
  } catch (const AppError&) {
  }
  return active_org_fallback();
}

bool workspace_phases_compatible(const PendingMediaUpload& a, const PendingMediaUpload& b) {
  if (a.workspace_binding_origin != b.workspace_binding_origin) return false;
  enum class Phase { Legacy, Pending, Bound, Invalid };
  auto phase = [](const PendingMediaUpload& u) {
    // An identity that is still marked pending contradicts itself; such a line matches nothing,
    // not even an equal one.
    if (u.workspace_identity) return u.workspace_binding_pending ? Phase::Invalid : Phase::Bound;
    return u.workspace_binding_pending ? Phase::Pending : Phase::Legacy;
  };
  const Phase pa = phase(a);
  const Phase pb = phase(b);
  if (pa == Phase::Invalid || pb == Phase::Invalid) return false;
  // Legacy pairs only with Legacy. What remains is Pending and Bound: two Bound lines need equal
  // identities, while Pending passes with Pending or Bound, since a pending line has no identity
  // to compare yet.
  if (pa == Phase::Legacy || pb == Phase::Legacy) return pa == pb;
  if (pa == Phase::Bound && pb == Phase::Bound) return *a.workspace_identity == *b.workspace_identity;
  return true;
}

}  // namespace zorv::media_sync
