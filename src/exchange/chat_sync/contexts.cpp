/*
 * Maps a chat context id to the folder holding its chat files and to the organisation that owns
 * it. Project ids pass a name check before any path is built from them, and ownership is read from
 * the registry or, for home, from the active organisation. Two resolvers add an ownership test:
 * the strict one throws on a mismatch, while the one for pulled changes answers most mismatches
 * with a kind. The chat store lock is independent of the resolvers and pairs one process-wide
 * mutex with a per-thread flag.
 */
#include "chat_sync/contexts.hpp"

#include <stdexcept>

#include "core/error.hpp"
#include "core/text.hpp"
#include "registry/orgs.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "store/account_archive.hpp"
#include "store/fsutil.hpp"
#include "workspace/paths.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::chat_sync {

namespace {

constexpr std::string_view kClientPrefix = "client:";
constexpr std::string_view kTalentPrefix = "talent:";
// Equal lengths let one offset strip either prefix: substr(7) turns both "client:42" and
// "talent:42" into "42". A prefix of another length would break every such cut in this file.
static_assert(kClientPrefix.size() == kTalentPrefix.size());

template <class T> T contexts_value_or_throw(std::expected<T, AppError> v) {
  if (!v) throw std::move(v.error());
  return std::move(*v);
}

void contexts_check(const fsutil::Status& s) {
  if (!s) throw s.error();
}

AppError invalid_name(std::string_view name) {
  return AppError::io(IoKind::InvalidInput, "Invalid name: " + text::debug_quote_bytes(name));
}

// A project id must not reach an entry of the data root itself (a store, a document, a dot
// name): the first chat write would create chats/ inside it. Compared without ASCII case, as the
// data root may sit on a case-insensitive file system.
void check_project_context_id(std::string_view id) {
  contexts_check(fsutil::safe_segment(id));
  if (fsutil::is_data_root_own_name(text::to_ascii_lowercase(id))) throw invalid_name(id);
}

// An empty organisation id counts as no owner, so callers have to test only the optional.
std::optional<std::string> non_empty(const std::optional<std::string>& v) {
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::mutex& chat_store_mutex() {
  // Never destroyed: a thread finishing a chat change while the process exits keeps a live lock.
  alignas(std::mutex) static unsigned char storage[sizeof(std::mutex)];
  // A function-local static is initialised once even when several threads arrive together, so the
  // mutex is constructed exactly once. The static is only a pointer, so no mutex destructor runs
  // at exit.
  static std::mutex* const instance = ::new (static_cast<void*>(storage)) std::mutex();
  return *instance;
}

thread_local bool t_chat_store_held = false;

}  // namespace

fs::path context_dir(std::string_view context_id) {
  // The explicit test for home keeps that id out of the project branch, whatever scope it yields.
  if (context_id == kHomeContext || Scope::of(context_id) != Scope::Project) {
    const fs::path root = contexts_value_or_throw(workspace::workspaces_root());
    return contexts_value_or_throw(workspace::chat_scope_dir_in(root, context_id));
  }
  check_project_context_id(context_id);
  return workspace::workspace_dir_path(context_id);
}

void check_context_id(std::string_view context_id) {
  if (context_id == kHomeContext) return;
  if (Scope::of(context_id) != Scope::Project) {
    // Only the entity part is checked: for "client:42" that is "42".
    contexts_check(fsutil::safe_segment(context_id.substr(kClientPrefix.size())));
    return;
  }
  check_project_context_id(context_id);
}

fs::path context_dir_for(Scope scope, std::string_view context_id) {
  if (Scope::of(context_id) != scope) {
    throw AppError::config("chat scope " + std::string(scope.word()) +
                           " does not match context id " + std::string(context_id));
  }
  return context_dir(context_id);
}

std::optional<std::string> resolve_context_org(std::string_view context_id) {
  if (context_id == kHomeContext) {
    const fs::path root = fsutil::data_root();
    return non_empty(workspace::active_org_in(root));
  }
  if (Scope::of(context_id) != Scope::Project) return resolve_entity_org(context_id.substr(7));
  try {
    // An AppError from this lookup becomes "no owner", so callers cannot tell a failed lookup from
    // a project without an organisation. The home and client or talent branches have no such catch
    // and let errors through.
    return non_empty(registry::get_project(context_id).org_id);
  } catch (const AppError&) {
    return std::nullopt;
  }
}

fs::path context_dir_for_org(std::string_view context_id, std::string_view org_id) {
  const std::string org(text::trim(org_id));
  // The trimmed id becomes a folder name under home/ below, so it must pass as a path segment
  // first.
  contexts_check(fsutil::safe_segment(org));
  bool listed = false;
  for (const auto& o : registry::list_orgs()) listed = listed || o.id == org;
  if (!listed) throw AppError::config("chat workspace " + org + " is not available");
  if (context_id == kHomeContext) {
    // Built from the named organisation instead of through context_dir, whose home folder follows
    // the active organisation.
    const fs::path dir = fsutil::data_root() / "home" / org;
    std::error_code ec;
    fsutil::create_private_dirs(dir, ec);
    if (ec) throw AppError::from_error_code(ec);
    return dir;
  }
  const std::optional<std::string> owner = resolve_context_org(context_id);
  if (!owner) {
    throw AppError::config("chat context " + std::string(context_id) + " has no workspace owner");
  }
  if (*owner != org) {
    throw AppError::config("chat context " + std::string(context_id) + " belongs to workspace " +
                           *owner + ", not " + org);
  }
  return context_dir(context_id);
}

// Invalid means the id does not fit the scope or cannot be a folder name, NotYet that the registry
// lacks the entity or its owner, and OtherOrg that a different owner is recorded. A home id with a
// non-project scope throws instead of answering Invalid.
PulledContextDir context_dir_for_pulled_org(Scope scope, std::string_view context_id,
                                            std::string_view org_id) {
  if (context_id == kHomeContext) {
    if (scope != Scope::Project) {
      throw AppError::config("chat scope " + std::string(scope.word()) +
                             " does not match context id home");
    }
    for (const auto& o : registry::list_orgs()) {
      if (o.id == org_id) return {PulledContextDir::Ready, context_dir_for_org(context_id, org_id)};
    }
    return {PulledContextDir::NotYet, {}};
  }
  if (Scope::of(context_id) != scope) return {PulledContextDir::Invalid, {}};
  if (!fsutil::safe_segment(context_id)) return {PulledContextDir::Invalid, {}};
  // The same rule as check_project_context_id, answered as a kind rather than thrown.
  if (scope == Scope::Project &&
      fsutil::is_data_root_own_name(text::to_ascii_lowercase(context_id)))
    return {PulledContextDir::Invalid, {}};

  // One loaded registry answers both whether the entity exists and who owns it, so the two answers
  // cannot come from different states.
  const types::Registry reg = registry::load_registry();
  std::optional<std::string> owner;
  bool found = false;
  if (scope == Scope::Project) {
    for (const auto& p : reg.projects) {
      if (p.id != context_id) continue;
      found = true;
      owner = non_empty(p.org_id);
      break;
    }
  } else {
    const std::string_view entity = context_id.substr(7);
    for (const auto& c : reg.clients) {
      if (c.id != entity) continue;
      found = true;
      owner = non_empty(c.org_id);
      break;
    }
    // Talents are searched only when no client has the id, so a client wins if both lists hold it.
    if (!found) {
      for (const auto& t : reg.talents) {
        if (t.id != entity) continue;
        found = true;
        owner = non_empty(t.org_id);
        break;
      }
    }
  }
  // An entity that is listed without an organisation waits just like one that is not listed.
  if (!found || !owner) return {PulledContextDir::NotYet, {}};
  if (*owner != org_id) return {PulledContextDir::OtherOrg, {}};
  return {PulledContextDir::Ready, context_dir_for(scope, context_id)};
}

fs::path threads_path(const fs::path& folder) { return folder / workspace::kChatsDir / ".threads.json"; }

void check_thread_id(std::string_view thread_id) {
  contexts_check(fsutil::safe_segment(thread_id));
  // Dot names are the store's own files: ".threads" would make the index a transcript.
  if (thread_id.starts_with('.')) throw invalid_name(thread_id);
}

fs::path thread_path(const fs::path& folder, std::string_view thread_id) {
  check_thread_id(thread_id);
  return folder / workspace::kChatsDir / (std::string(thread_id) + ".json");
}

ChatStoreLock::ChatStoreLock() {
#ifndef NDEBUG
  // Tested before locking, because std::mutex is not recursive and a second lock on this thread
  // would never report the mistake.
  if (t_chat_store_held) throw std::logic_error("chat store lock taken twice on one thread");
#endif
  lock_ = std::unique_lock(chat_store_mutex());
  t_chat_store_held = true;
}

// The body runs before lock_ is destroyed, so the flag is cleared while the mutex is still held.
// The flag belongs to the thread, so the object must be destroyed on the thread that created it.
ChatStoreLock::~ChatStoreLock() { t_chat_store_held = false; }


}  // namespace zorv::chat_sync
