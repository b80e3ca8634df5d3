/*
 * Adapts the stub's settings, active organisation and user to the types the registry's internals
 * use; a failed settings load becomes an empty result and its error is dropped.
 */
#include "registry/internal/outside.hpp"

#include "core/fsutil.hpp"
#include "registry/internal/workspace_stub.hpp"

namespace zorv::registry::internal {

std::optional<types::Settings> read_settings() {
  auto s = stub::get_settings();
  if (!s) return std::nullopt;
  return std::move(*s);
}

std::optional<std::string> active_org() { return stub::active_org_in(fsutil::data_root()); }

Actor current_actor() {
  stub::User u = stub::current_user();
  return Actor{std::move(u.id), std::move(u.name)};
}

}  // namespace zorv::registry::internal
