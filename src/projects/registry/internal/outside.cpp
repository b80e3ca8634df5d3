/*
 * Fetches the settings, active organisation and user afresh on each call; nothing is cached here.
 */
#include "registry/internal/outside.hpp"

#include "store/fsutil.hpp"
#include "store/identity.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::registry::internal {

std::optional<types::Settings> read_settings() {
  auto s = workspace::get_settings();
  // Whatever made the read fail is dropped here; callers see only nullopt.
  if (!s) return std::nullopt;
  return std::move(*s);
}

std::optional<std::string> active_org() { return workspace::active_org_in(fsutil::data_root()); }

Actor current_actor() {
  identity::User u = identity::current_user();
  return Actor{std::move(u.id), std::move(u.name)};
}

}  // namespace zorv::registry::internal
