#pragma once
// The per-workspace token accounts that both research connectors read: a stored value that is
// present and not blank, and the staff workspaces' adoption of an older shared account.

#include <optional>
#include <string>
#include <string_view>

namespace zorv::research::internal {

// The account's value in the secret store's namespace "workspace" under the data root, as the
// store answers it; none when missing, blank or unreadable.
std::optional<std::string> stored_token(std::string_view account);

// Moves `value` from the `older` account to `target` under an account write for the current
// generation, provided the active organisation is still `active_org` and `older` still holds
// `value` (so a transition that came in between never moves another account's token). A refused
// write moves nothing; the older account is deleted only once the new one was written. Failures
// are dropped.
void adopt_older_token(std::string_view older, std::string_view target,
                       std::string_view active_org, std::string_view value);

}  // namespace zorv::research::internal
