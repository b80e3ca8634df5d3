/*
 * Keeps a journal file so that a change to the MCP settings and secrets is either completed or
 * undone, even after a crash. A change first records the old state as prepared, then makes its
 * writes, then marks the journal committed and deletes it. A failure in the running process goes
 * to the roll-back; a journal found later goes to recovery, which undoes a prepared change and
 * merely deletes a committed journal. The file is the state these functions share and they take no
 * lock, so callers must run them one at a time.
 */
#include "app/mcp_config_transaction.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "account/secret_store.hpp"
#include "account/sign_out_journal.hpp"
#include "core/log.hpp"
#include "json/json.hpp"
#include "mcp_custom/transport_resolution.hpp"
#include "store/fsutil.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app::mcp_config_transaction_detail {

// One element of "secrets_before": the array [account, value or null].
struct JournalSecret {
  std::string account;
  // Null records that the account had no value, so restoring it means deleting whatever the change
  // stored.
  std::optional<std::string> value;
};

// The file's record; the settings travel as their public JSON value.
struct JournalFile {
  // Recovery compares this with kMcpConfigJournalVersion and refuses any other number.
  std::uint32_t version = 0;
  McpConfigTransactionPhase phase = McpConfigTransactionPhase::Prepared;
  nlohmann::json settings_before;
  std::vector<JournalSecret> secrets_before;
};

}  // namespace zorv::app::mcp_config_transaction_detail

// These words are stored in the file: if one is renamed, a journal left by a crash no longer
// reads.
template <> struct zorv::json::Describe<zorv::app::McpConfigTransactionPhase> {
  using E = zorv::app::McpConfigTransactionPhase;
  static constexpr std::pair<E, std::string_view> variants[] = {{E::Prepared, "prepared"},
                                                                {E::Committed, "committed"}};
};

template <> struct zorv::json::Describe<zorv::app::mcp_config_transaction_detail::JournalSecret> {
  using T = zorv::app::mcp_config_transaction_detail::JournalSecret;
  // Accepts exactly two elements. The number in an error is the length found, except that 3 stands
  // for anything longer than two: ["a"] fails with 1, and both three and five elements fail with
  // 3.
  static void read_json(Reader& r, T& out) {
    constexpr std::string_view kExpected = "a two-element array [account, value]";
    r.read_seq(kExpected, [&](Seq& s) {
      if (!s.next()) fail(msg::invalid_length(0, kExpected));
      read(s.reader(), out.account);
      if (!s.next()) fail(msg::invalid_length(1, kExpected));
      read(s.reader(), out.value);
      if (s.next()) fail(msg::invalid_length(3, kExpected));
    });
  }
  static void write_json(Writer& w, const T& v) {
    w.begin_array();
    w.write_string(v.account);
    // Null is written out and not left off, because the reader demands a second element.
    if (v.value) w.write_string(*v.value);
    else w.write_null();
    w.end_array();
  }
};

template <> struct zorv::json::Describe<zorv::app::mcp_config_transaction_detail::JournalFile> {
  using T = zorv::app::mcp_config_transaction_detail::JournalFile;
  static constexpr std::string_view name = "McpConfigTransactionJournal";
  static constexpr auto fields = ::zorv::json::field_table(
      field("version", &T::version), field("phase", &T::phase),
      field("settings_before", &T::settings_before), field("secrets_before", &T::secrets_before));
};

namespace zorv::app {

namespace mcp_config_transaction_detail {

std::shared_ptr<spdlog::logger> transaction_log() { return log::logger("zorv_lib"); }

std::string journal_text(const McpConfigTransactionJournal& journal) {
  JournalFile file;
  file.version = journal.version;
  file.phase = journal.phase;
  // Recovery turns this value back with settings_from_value, so the two conversions have to agree.
  file.settings_before = types::settings_public_value(journal.settings_before);
  file.secrets_before.reserve(journal.secrets_before.size());
  for (const auto& [account, value] : journal.secrets_before)
    file.secrets_before.push_back({account, value});
  return json::to_compact(file);
}

std::expected<JournalFile, AppError> parse_journal(std::string_view text) {
  auto file = json::from_text<JournalFile>(text);
  if (!file) return std::unexpected(file.error().to_app_error());
  return std::move(*file);
}

// Writes one journaled value back: null deletes the account. So does a value of an account that
// a pending sign-out removes: written back, it would be a new file, which the sign-out journal
// does not list and so would leave behind.
McpConfigStatus restore_secret(const std::string& account, const std::optional<std::string>& value,
                               const std::optional<account::PendingSignOutRemoval>& signed_out) {
  if (value && signed_out && signed_out->removes(account)) {
    transaction_log()->info("MCP restore: {} stays removed, a pending sign-out removes it", account);
    return account::delete_secret(account);
  }
  if (!value) return account::delete_secret(account);
  // Writes to the workspace namespace under the data root by name, without asking which account is
  // active.
  return account::set_secret_ns_in(fsutil::data_root(), account::kWorkspaceNamespace, account,
                                   *value);
}

}  // namespace mcp_config_transaction_detail

std::filesystem::path mcp_config_journal_path() {
  return fsutil::data_root() / kMcpConfigJournalName;
}

std::expected<McpConfigTransactionJournal, AppError> begin_mcp_config_transaction(
    const types::Settings& settings, account::SecretSnapshot snapshot) {
  struct stat st {};
  // lstat also sees a dangling link, which counts as a journal too. An existing journal is not
  // overwritten, since it may hold the only record of the state before an interrupted change.
  if (::lstat(mcp_config_journal_path().c_str(), &st) == 0)
    return std::unexpected(
        AppError::config("an earlier MCP configuration transaction still requires recovery"));
  McpConfigTransactionJournal journal;
  journal.settings_before = settings;
  journal.secrets_before = std::move(snapshot);
  // The caller may change settings and secrets only after this has succeeded; until then a crash
  // would leave nothing to restore from.
  if (auto written = write_mcp_config_transaction(journal); !written)
    return std::unexpected(std::move(written.error()));
  return journal;
}

McpConfigStatus write_mcp_config_transaction(const McpConfigTransactionJournal& journal) {
  const std::filesystem::path path = mcp_config_journal_path();
  if (auto written = fsutil::write_atomic(path, mcp_config_transaction_detail::journal_text(journal));
      !written)
    return written;
  std::error_code ec;
  // The journal contains secret values, so only the owner may read or write it.
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
      std::filesystem::perm_options::replace, ec);
  if (ec) return std::unexpected(AppError::from_error_code(ec));
  // Syncing the directory makes the file's entry durable, not just its contents, before the caller
  // goes on.
  return sync_mcp_transaction_parent(path);
}

McpConfigStatus commit_mcp_config_transaction(McpConfigTransactionJournal& journal) {
  journal.phase = McpConfigTransactionPhase::Committed;
  // This write is the point of no return: a crash before it makes recovery restore the old state,
  // a crash after it keeps the new one.
  if (auto written = write_mcp_config_transaction(journal); !written) return written;
  // Only a warning, because the change already stands: the next recovery finds the committed phase
  // and deletes the file.
  if (auto removed = remove_mcp_config_transaction(); !removed)
    mcp_config_transaction_detail::transaction_log()->warn(
        "committed MCP transaction journal cleanup failed: {}", removed.error().message());
  return {};
}

// Returns the error to report. After a full roll-back that is the original failure; otherwise both
// are joined, as in "MCP update failed (x); durable rollback failed (settings: y; credentials:
// z)".
AppError rollback_mcp_config_transaction(const McpConfigTransactionJournal& journal,
                                         AppError failure) {
  std::vector<std::string> problems;
  // A failure here does not stop the credentials from being restored; the problems are collected.
  if (auto saved = workspace::save_settings(journal.settings_before); !saved)
    problems.push_back("settings: " + saved.error().message());
  const auto signed_out = account::pending_sign_out_removal();
  for (const auto& [account, value] : journal.secrets_before) {
    if (auto restored = mcp_config_transaction_detail::restore_secret(account, value, signed_out);
        !restored) {
      problems.push_back("credentials: " + restored.error().message());
      break;
    }
  }
  // The journal is deleted only when everything was restored. If anything failed it stays, so that
  // a later recovery can try again.
  if (problems.empty()) {
    if (auto removed = remove_mcp_config_transaction(); !removed)
      problems.push_back("journal cleanup: " + removed.error().message());
  }
  if (problems.empty()) return failure;
  return AppError::config(fmt::format("MCP update failed ({}); durable rollback failed ({})",
                                      failure.message(), fmt::join(problems, "; ")));
}

McpConfigStatus remove_mcp_config_transaction() {
  const std::filesystem::path path = mcp_config_journal_path();
  if (auto removed = fsutil::remove_file_durable(path); !removed) {
    // A missing file counts as removed, so calling this twice does no harm.
    if (removed.error().io_kind() == IoKind::NotFound) return {};
    return removed;
  }
  return {};
}

McpConfigStatus recover_pending_mcp_config_transaction() {
  namespace detail = mcp_config_transaction_detail;
  const std::filesystem::path path = mcp_config_journal_path();
  auto bytes = fsutil::read_file_bytes(path);
  if (!bytes) {
    // No journal is the normal case: the last change ended properly.
    if (bytes.error().io_kind() == IoKind::NotFound) return {};
    return std::unexpected(std::move(bytes.error()));
  }
  auto file = detail::parse_journal(*bytes);
  if (!file) return std::unexpected(std::move(file.error()));
  // Checked before the phase and the contents are acted on, so a journal of another version
  // changes nothing and stays in place.
  if (file->version != kMcpConfigJournalVersion)
    return std::unexpected(AppError::config(
        fmt::format("unsupported MCP configuration transaction version {}", file->version)));
  // The new settings and secrets were all written before this phase was recorded, so only the file
  // is left to clear.
  if (file->phase == McpConfigTransactionPhase::Committed) return remove_mcp_config_transaction();

  auto settings = types::settings_from_value(file->settings_before);
  if (!settings) return std::unexpected(settings.error().to_app_error());
  if (auto saved = workspace::save_settings(*settings); !saved) return saved;
  const auto signed_out = account::pending_sign_out_removal();
  for (const auto& secret : file->secrets_before) {
    // Stops at the first failure with the journal still there. The next recovery starts again from
    // the settings, which works because restoring the same values twice gives the same state.
    if (auto restored = detail::restore_secret(secret.account, secret.value, signed_out); !restored)
      return restored;
  }
  // Has to come last: deleted earlier, a crash during the restore would leave a half-restored
  // state with no record.
  if (auto removed = remove_mcp_config_transaction(); !removed) return removed;
  detail::transaction_log()->info("restored the MCP configuration of an interrupted change");
  return {};
}

McpConfigStatus sync_mcp_transaction_parent(const std::filesystem::path& path) {
  // A bare file name has no parent part to sync and counts as success.
  if (!path.has_parent_path()) return {};
  return fsutil::sync_parent_directory(path);
}

std::expected<std::set<std::string>, AppError> mcp_transport_secret_accounts(
    const types::McpServerConfig& server) {
  std::set<std::string> accounts;
  // No transport means no accounts. In a save this drops all the secrets of the stored transport
  // and refuses every mutation.
  if (!server.transport) return accounts;
  const auto* http = server.transport->http();
  // When http() is null the transport is taken to be stdio, and stdio() is dereferenced without a
  // check. A third kind of transport would need its own branch here.
  const auto& entries = http ? http->headers : server.transport->stdio()->env;
  for (const auto& entry : entries) {
    auto account = mcp_custom::secret_account(server.id, http ? "header" : "env", entry.key);
    if (!account) return std::unexpected(std::move(account.error()));
    // Being a set, it holds an account once even if two entries lead to it.
    accounts.insert(std::move(*account));
  }
  return accounts;
}

}  // namespace zorv::app
