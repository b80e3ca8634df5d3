#include "account/sign_out_journal.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <tuple>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "json/json.hpp"
#include "store/fsutil.hpp"

namespace zorv::account {

namespace sign_out_journal_detail {

struct SignOutJournal {
  std::uint8_t version = 1;
  // The extra secret accounts of the purge; the built-in accounts are always purged.
  std::vector<std::string> extra_accounts;
};

}  // namespace sign_out_journal_detail

}  // namespace zorv::account

template <>
struct zorv::json::Describe<zorv::account::sign_out_journal_detail::SignOutJournal> {
  using J = zorv::account::sign_out_journal_detail::SignOutJournal;
  static constexpr std::string_view name = "SignOutJournal";
  static constexpr auto fields =
      ::zorv::json::field_table(field("version", &J::version), field("extra_accounts", &J::extra_accounts));
};

namespace zorv::account {

namespace sign_out_journal_detail {

std::shared_ptr<spdlog::logger> journal_log() { return log::logger("zorv_lib"); }

fs::path journal_path() { return fsutil::data_root() / kPendingSignOutMarker; }

// The journaled accounts, or why they cannot be used. An account that is no safe path segment
// would make every purge report a refusal, and so every start fail.
std::expected<std::vector<std::string>, std::string> parse_journal(std::string_view text) {
  auto journal = json::from_text<SignOutJournal>(text);
  if (!journal) return std::unexpected(journal.error().message());
  if (journal->version != 1)
    return std::unexpected("unsupported version " + std::to_string(journal->version));
  for (const auto& account : journal->extra_accounts) {
    if (auto safe = fsutil::safe_segment(account); !safe)
      return std::unexpected(safe.error().message());
  }
  return std::move(journal->extra_accounts);
}

// The accounts a present journal names; the built-in accounts alone (with a warning) when it
// cannot be read or parsed: the user asked to sign out all the same.
std::vector<std::string> journaled_accounts(const fs::path& journal,
                                            const std::expected<std::string, AppError>& bytes) {
  std::string problem;
  if (!bytes) {
    problem = bytes.error().message();
  } else if (auto accounts = parse_journal(*bytes); accounts) {
    return std::move(*accounts);
  } else {
    problem = accounts.error();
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

PurgeStatus recover_pending_sign_out() {
  namespace detail = sign_out_journal_detail;
  const fs::path journal = detail::journal_path();
  auto bytes = fsutil::read_file_bytes(journal);
  if (!bytes && bytes.error().io_kind() == IoKind::NotFound) return {};

  const std::vector<std::string> accounts = detail::journaled_accounts(journal, bytes);
  auto removed = purge_account_secrets(accounts);
  if (!removed) return std::unexpected(std::move(removed.error()));
  if (auto verified = verify_account_secrets_purged(); !verified) return verified;
  if (auto gone = fsutil::remove_file_durable(journal); !gone)
    return std::unexpected(AppError::config("the sign-out journal " +
                                            text::from_utf8_lossy(journal.native()) +
                                            " could not be removed: " + gone.error().message()));
  detail::journal_log()->info("sign-out: finished an interrupted sign-out ({} file(s) removed)",
                              *removed);
  return {};
}

}  // namespace zorv::account
