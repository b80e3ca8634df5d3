/*
 * Reads workspace tokens from the secret store and moves an older shared one to a new account,
 * using stored_token both as the lookup and as the check before the move.
 */
#include "research/internal/workspace_token.hpp"

#include "account/secret_store.hpp"
#include "core/text.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::research::internal {

std::optional<std::string> stored_token(std::string_view account) {
  auto value =
      account::get_secret_ns_in(fsutil::data_root(), account::kWorkspaceNamespace, account);
  // Trimming serves only the blank test; the value is returned with any surrounding white space.
  if (!value || !*value || text::trim(**value).empty()) return std::nullopt;
  return std::move(**value);
}

void adopt_older_token(std::string_view older, std::string_view target,
                       std::string_view active_org, std::string_view value) {
  // An account archive moves ".secrets" only while no write is open.
  auto write = account_boundary::begin_current_write();
  if (!write) return;
  // Read again under the open write, since the organisation may have changed after the caller
  // looked.
  const std::optional<std::string> active = workspace::active_org_in(fsutil::data_root());
  if (!active || *active != active_org) return;
  // A missing older token compares unequal too, so nothing is written then.
  if (stored_token(older) != value) return;
  if (!account::set_secret(target, value)) return;
  (void)account::delete_secret(older);
}

}  // namespace zorv::research::internal
