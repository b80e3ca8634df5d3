#include "account/sign_out_journal.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <spdlog/spdlog.h>

#include "account/secret_store.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "json/json.hpp"
#include "store/fsutil.hpp"

namespace zorv::account {

namespace sign_out_journal_detail {

// Version 1 (written by earlier builds) names the accounts only: finishing it purges every
// credential file there is. Version 2 also lists the files the sign-out found, and finishing it
// removes exactly those that are still the same files; `whole` says the files could not be
// listed one by one, and finishing it purges them all as version 1 does.
inline constexpr std::uint8_t kJournalVersion = 2;

struct SignOutJournal {
  std::uint8_t version = kJournalVersion;
  // The extra secret accounts of the purge; the built-in accounts are always purged.
  std::vector<std::string> extra_accounts;
  std::vector<SecretFileId> files;
  bool whole = false;
};

}  // namespace sign_out_journal_detail

}  // namespace zorv::account

template <>
struct zorv::json::Describe<zorv::account::SecretFileId> {
  using F = zorv::account::SecretFileId;
  static constexpr std::string_view name = "SecretFileId";
  static constexpr auto fields =
      ::zorv::json::field_table(field("folder", &F::folder), field("path", &F::path), field("device", &F::device),
                                field("inode", &F::inode), field("size", &F::size), field("modified", &F::modified));
};

template <>
struct zorv::json::Describe<zorv::account::sign_out_journal_detail::SignOutJournal> {
  using J = zorv::account::sign_out_journal_detail::SignOutJournal;
  static constexpr std::string_view name = "SignOutJournal";
  static constexpr auto fields =
      ::zorv::json::field_table(field("version", &J::version), field("extra_accounts", &J::extra_accounts),
                                field("files", &J::files, Default()), field("whole", &J::whole, Default()));
};

namespace zorv::account {

namespace sign_out_journal_detail {

std::shared_ptr<spdlog::logger> journal_log() { return log::logger("zorv_lib"); }

fs::path journal_path() { return fsutil::data_root() / kPendingSignOutMarker; }

// What finishing the journal removes: the accounts, and the files (none: every credential
// file there is).
struct JournaledPurge {
  std::vector<std::string> accounts;
  std::optional<std::vector<SecretFileId>> files;
};

// The journal's purge, or why it cannot be used. An account that is no safe path segment would
// make every purge report a refusal, and so every start fail; a listed path must stay below its
// folder.
std::expected<JournaledPurge, std::string> parse_journal(std::string_view text) {
  auto journal = json::from_text<SignOutJournal>(text);
  if (!journal) return std::unexpected(journal.error().message());
  if (journal->version != 1 && journal->version != kJournalVersion)
    return std::unexpected("unsupported version " + std::to_string(journal->version));
  for (const auto& account : journal->extra_accounts) {
    if (auto safe = fsutil::safe_segment(account); !safe)
      return std::unexpected(safe.error().message());
  }
  JournaledPurge purge{std::move(journal->extra_accounts), std::nullopt};
  if (journal->version == 1 || journal->whole) return purge;
  for (const auto& file : journal->files) {
    const fs::path path(file.path);
    if (path.empty() || path.is_absolute() || file.folder > 1)
      return std::unexpected("a listed file is outside the secret folders: " + file.path);
    for (const auto& part : path)
      if (auto safe = fsutil::safe_segment(part.native()); !safe)
        return std::unexpected(safe.error().message());
  }
  purge.files = std::move(journal->files);
  return purge;
}

// The purge a present journal names; the built-in accounts and every file (with a warning) when
// it cannot be read or parsed: the user asked to sign out all the same.
JournaledPurge journaled_purge(const fs::path& journal, const std::expected<std::string, AppError>& bytes) {
  std::string problem;
  if (!bytes) {
    problem = bytes.error().message();
  } else if (auto purge = parse_journal(*bytes); purge) {
    return std::move(*purge);
  } else {
    problem = purge.error();
  }
  journal_log()->warn(
      "sign-out: the journal {} cannot be read ({}); purging the built-in accounts only",
      text::from_utf8_lossy(journal.native()), problem);
  return {};
}

}  // namespace sign_out_journal_detail

bool sign_out_pending() {
  std::error_code ec;
  return fs::symlink_status(sign_out_journal_detail::journal_path(), ec).type() !=
         fs::file_type::not_found;
}

std::expected<std::size_t, AppError> purge_account_secrets_journaled(
    const std::vector<std::string>& extra_accounts) {
  namespace detail = sign_out_journal_detail;
  const fs::path journal = detail::journal_path();
  detail::SignOutJournal record;
  for (const auto& account : extra_accounts) {
    if (fsutil::safe_segment(account)) record.extra_accounts.push_back(account);
  }
  // What there is now: a credential saved after this sign-out failed is no part of it.
  auto files = list_account_secret_files();
  if (!files) return std::unexpected(std::move(files.error()));
  if (*files) {
    record.files = std::move(**files);
  } else {
    record.whole = true;
  }
  if (auto written = fsutil::write_atomic(journal, json::to_compact(record)); !written) {
    // A write that failed only in its final folder flush has put the journal in place: left
    // there, it would sign the user out at the next start although nothing was purged now.
    (void)fsutil::remove_file_durable(journal);
    return std::unexpected(std::move(written.error()));
  }

  auto removed = purge_account_secrets(extra_accounts);
  if (!removed) return removed;
  if (auto verified = verify_account_secrets_purged(); !verified)
    return std::unexpected(std::move(verified.error()));
  if (auto gone = fsutil::remove_file_durable(journal); !gone)
    detail::journal_log()->warn("sign-out: purged stored credentials, but the journal stays "
                                "until the next start: {}",
                                gone.error().message());
  return removed;
}

namespace sign_out_journal_detail {

// The "workspace" account a listed credential file holds, when it holds one.
std::optional<std::string> account_of_file(const SecretFileId& file) {
  const fs::path path(file.path);
  std::vector<std::string> parts;
  for (const auto& part : path) parts.push_back(part.native());
  if (parts.size() == 3 && parts[0] == kSecretsDir && parts[1] == kWorkspaceNamespace)
    return parts[2];
  if (parts.size() != 1) return std::nullopt;
  if (parts[0] == kFlatApiKeyFile) return std::string(kOpenRouterAccount);
  if (parts[0].starts_with(kFlatSecretPrefix) && parts[0].size() > kFlatSecretPrefix.size())
    return parts[0].substr(kFlatSecretPrefix.size());
  return std::nullopt;
}

}  // namespace sign_out_journal_detail

std::optional<PendingSignOutRemoval> pending_sign_out_removal() {
  namespace detail = sign_out_journal_detail;
  const fs::path journal = detail::journal_path();
  auto bytes = fsutil::read_file_bytes(journal);
  if (!bytes && bytes.error().io_kind() == IoKind::NotFound) return std::nullopt;
  const detail::JournaledPurge purge = detail::journaled_purge(journal, bytes);
  PendingSignOutRemoval removal;
  removal.every_account = !purge.files.has_value();
  removal.accounts = purge_working_set(purge.accounts, nullptr);
  if (purge.files)
    for (const SecretFileId& file : *purge.files)
      if (auto account = detail::account_of_file(file)) removal.accounts.insert(std::move(*account));
  return removal;
}

PurgeStatus recover_pending_sign_out() {
  namespace detail = sign_out_journal_detail;
  const fs::path journal = detail::journal_path();
  auto bytes = fsutil::read_file_bytes(journal);
  if (!bytes && bytes.error().io_kind() == IoKind::NotFound) return {};

  const detail::JournaledPurge purge = detail::journaled_purge(journal, bytes);
  auto removed = purge.files ? purge_listed_secret_files(*purge.files, purge.accounts)
                             : purge_account_secrets(purge.accounts);
  if (!removed) return std::unexpected(std::move(removed.error()));
  if (auto verified =
          purge.files ? verify_listed_secret_files_gone(*purge.files) : verify_account_secrets_purged();
      !verified)
    return verified;
  if (auto gone = fsutil::remove_file_durable(journal); !gone)
    return std::unexpected(AppError::config("the sign-out journal " +
                                            text::from_utf8_lossy(journal.native()) +
                                            " could not be removed: " + gone.error().message()));
  detail::journal_log()->info("sign-out: finished an interrupted sign-out ({} file(s) removed)",
                              *removed);
  return {};
}

}  // namespace zorv::account
