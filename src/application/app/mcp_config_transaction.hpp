#pragma once
// The write-ahead journal that makes a change of the MCP server list and its secrets crash-safe:
// "<data root>/.pending-mcp-config-transaction.json" records the settings and the previous value
// of every secret account a change may touch before anything is written; a failure or the next
// recovery writes that state back. Also the set of secret accounts a server's transport declares.
//
// Protocol (mcp_config_commands follows it): under settings_command_lock() and an account write,
// recover, read and validate, snapshot the affected accounts, kill the stdio pool when the change
// matters, begin, apply the secret and settings writes, then commit, or roll back with the first
// failure. A journal left on disk blocks every new transaction until a recovery succeeds.
//
// The journal holds previous secret values in plain text: it is created with mode 0600 (the
// atomic write's temporary file already is) and lives only until the transaction ends. The
// settings copy is the record's public form, without the in-memory sync and session tokens,
// which an MCP change never touches (the settings save leaves an absent token where it is).
//
// Threads: no lock of its own; callers hold settings_command_lock() (or run at start-up before
// any command is served). Every function blocks the calling thread on file input and output.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "account/secret_snapshot.hpp"
#include "core/error.hpp"
#include "types/settings.hpp"

namespace zorv::app {

inline constexpr std::string_view kMcpConfigJournalName = ".pending-mcp-config-transaction.json";
inline constexpr std::uint32_t kMcpConfigJournalVersion = 1;

enum class McpConfigTransactionPhase : std::uint8_t {
  Prepared,   // the change may be partly applied: recovery restores the previous state
  Committed,  // the change is complete: recovery only removes the journal
};

struct McpConfigTransactionJournal {
  std::uint32_t version = kMcpConfigJournalVersion;
  McpConfigTransactionPhase phase = McpConfigTransactionPhase::Prepared;
  types::Settings settings_before;
  // (account, value before or none), in the snapshot's order.
  account::SecretSnapshot secrets_before;
};

using McpConfigStatus = std::expected<void, AppError>;

// data_root() / kMcpConfigJournalName.
std::filesystem::path mcp_config_journal_path();

// Writes a prepared journal of `settings` and `snapshot`. Config "an earlier MCP configuration
// transaction still requires recovery" when a journal exists (nothing is written then).
[[nodiscard]] std::expected<McpConfigTransactionJournal, AppError> begin_mcp_config_transaction(
    const types::Settings& settings, account::SecretSnapshot snapshot);
// Compact JSON through write_atomic, mode 0600, then the folder flush. A failure may leave the
// new journal in place; the recovery then rewrites the values it holds.
[[nodiscard]] McpConfigStatus write_mcp_config_transaction(
    const McpConfigTransactionJournal& journal);
// Rewrites the journal as committed (its failure is answered: roll back), then removes it; a
// failed removal is only a warning, the next recovery deletes it.
[[nodiscard]] McpConfigStatus commit_mcp_config_transaction(McpConfigTransactionJournal& journal);
// Writes back the settings, then the secrets in order (stopping at the first failure), then
// removes the journal. A secret that a pending sign-out removes is deleted instead of written
// back (also in the recovery below). Answers `failure` when all of it worked; otherwise Config "MCP update
// failed ({failure}); durable rollback failed ({problems})" and the journal stays.
AppError rollback_mcp_config_transaction(const McpConfigTransactionJournal& journal,
                                         AppError failure);
// Deletes the journal durably; an absent journal is success.
[[nodiscard]] McpConfigStatus remove_mcp_config_transaction();
// Finishes a journal left on disk: a committed one is removed, a prepared one restored (settings,
// then secrets; the first failure is answered and the journal stays), then removed. No journal:
// success. Io, Json, or Config "unsupported MCP configuration transaction version {n}"; the
// journal stays on every failure.
[[nodiscard]] McpConfigStatus recover_pending_mcp_config_transaction();
// Flushes the folder that holds `path`; a path without a parent succeeds at once.
[[nodiscard]] McpConfigStatus sync_mcp_transaction_parent(const std::filesystem::path& path);
// The accounts named by the server's transport alone (header entries of HTTP, env entries of
// stdio), sorted; empty without a transport. The first invalid id or key is answered.
[[nodiscard]] std::expected<std::set<std::string>, AppError> mcp_transport_secret_accounts(
    const types::McpServerConfig& server);

}  // namespace zorv::app
