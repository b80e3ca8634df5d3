#pragma once
// The sign-out journal: makes the credential purge of a sign-out one recoverable step. The
// journal (".pending-sign-out" in the data root, JSON {"version":1,"extra_accounts":[...]})
// is written before the first removal and holds what the purge needs to run again; it is
// removed only once the purge and its verifications found nothing left. A journal still present
// is finished by the start-up recovery (right after the account archive recovery, before
// anything reads a secret) and by every account transition before it changes anything, so that
// a journal left by a failed sign-out never purges what a later sign-in stores.
//
// Callers run both operations inside an account transition, or on the start-up thread before
// any command exists; nothing here takes a lock. Failure: AppError; the texts name what is left
// (paths and keychain accounts), never a secret value. The journal holds account names only.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "account/secret_purge.hpp"
#include "core/error.hpp"

namespace zorv::account {

inline constexpr std::string_view kPendingSignOutMarker = ".pending-sign-out";

// True when a sign-out journal is present in the data root.
bool sign_out_pending();

// Writes the journal (with the extra accounts that are safe path segments), runs
// purge_account_secrets and verify_account_secrets_purged, then removes the journal; answers
// the number of removed files. When the journal cannot be written nothing is purged and the
// write's error is answered. When the purge or the verification fails, its error is answered
// and the journal stays for the next start. A journal that cannot be removed at the end is a
// warning (the next start finds nothing left to purge).
[[nodiscard]] std::expected<std::size_t, AppError> purge_account_secrets_journaled(
    const std::vector<std::string>& extra_accounts);

// Finishes a journal that is present: the purge with its accounts (with the built-in accounts
// only, and a warning, when it cannot be read), the verification, then the journal's removal,
// which must succeed too. No journal: success, nothing done. On failure the journal stays.
[[nodiscard]] PurgeStatus recover_pending_sign_out();

}  // namespace zorv::account
