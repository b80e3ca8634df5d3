#pragma once
// The sign-out journal: makes the credential purge of a sign-out one recoverable step. The
// journal (".pending-sign-out" in the data root, JSON {"version":2,"extra_accounts":[...],
// "files":[{"folder","path","device","inode","size","modified"}],"whole":false}) is written before the first
// removal and records what the purge removes: the accounts and every credential file there is
// then, by its identity. It is removed only once the purge and its verifications found nothing
// left. A journal still present is finished by the start-up recovery (right after the MCP
// configuration recovery, before anything reads a secret) and by every account transition
// before it changes anything (finish_interrupted_account_changes); finishing it removes exactly the recorded files that
// are still the same files, so a key saved after a failed sign-out (a secret command, a token
// refresh, a later sign-in) survives it. A journal of version 1, or one whose files could not be
// listed ("whole"), purges every credential file as the sign-out would have.
//
// Callers run both operations inside an account transition, or on the start-up thread before
// any command exists; nothing here takes a lock. Failure: AppError; the texts name what is left
// (paths and keychain accounts), never a secret value. The journal holds account names only.

#include <cstddef>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "account/secret_purge.hpp"
#include "core/error.hpp"

namespace zorv::account {

inline constexpr std::string_view kPendingSignOutMarker = ".pending-sign-out";

// True when a sign-out journal is present in the data root.
bool sign_out_pending();

// Writes the journal (with the extra accounts that are safe path segments and the credential
// files there are), runs purge_account_secrets and verify_account_secrets_purged, then removes
// the journal; answers the number of removed files. When the files cannot be listed or the
// journal cannot be written nothing is purged and that error is answered. When the purge or the verification fails, its error is answered
// and the journal stays for the next start. A journal that cannot be removed at the end is a
// warning (the next start finds nothing left to purge).
[[nodiscard]] std::expected<std::size_t, AppError> purge_account_secrets_journaled(
    const std::vector<std::string>& extra_accounts);

// The "workspace" accounts whose credentials a pending sign-out removes, for a restore that must
// not write one of them back as a new file, which the journal would not list: the built-in and
// extra accounts of the journal and the account of every listed file (".secrets/workspace/<a>",
// ".secret_<a>", ".api_key"); every account when the journal purges whole (version 1, "whole",
// or a journal that cannot be read).
struct PendingSignOutRemoval {
  bool every_account = false;
  std::set<std::string> accounts;
  [[nodiscard]] bool removes(std::string_view account) const {
    return every_account || accounts.contains(std::string(account));
  }
};
// None when no sign-out is pending.
std::optional<PendingSignOutRemoval> pending_sign_out_removal();

// Finishes a journal that is present: the purge of its files and accounts (every file and the
// built-in accounts only, with a warning, when it cannot be read), the verification, then the
// journal's removal, which must succeed too. No journal: success, nothing done. On failure the
// journal stays.
[[nodiscard]] PurgeStatus recover_pending_sign_out();

}  // namespace zorv::account
