/*
 * Saves and removes user-configured MCP servers together with their secrets, and sets or reports
 * connector tokens. A save or a removal takes the hold, reads the settings, snapshots the secrets
 * it may touch, ends the pooled sessions where needed, writes the journal, makes its changes, and
 * commits or rolls back in finish. The hold finishes a leftover journal first, because a new
 * transaction refuses to begin while one exists. A token write takes the same hold but keeps no
 * journal of its own. Errors travel as std::expected and become exceptions in the command
 * handlers.
 */
#include "app/mcp_config_commands.hpp"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "account/account_transitions.hpp"
#include "account/quiescing.hpp"
#include "account/secret_snapshot.hpp"
#include "account/secret_store.hpp"
#include "account/sign_out_journal.hpp"
#include "app/dispatcher.hpp"
#include "app/mcp_config_transaction.hpp"
#include "core/text.hpp"
#include "mcp_custom/stdio.hpp"
#include "mcp_custom/transport_resolution.hpp"
#include "research/connectors.hpp"
#include "store/account_boundary.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app {

namespace mcp_config_commands_detail {

using Status = std::expected<void, AppError>;
using OJson = nlohmann::ordered_json;

// A mutation's account and its trimmed value.
struct SecretChange {
  // The name mcp_custom::secret_account builds from the server id, the kind and the key.
  std::string account;
  // Empty means that the account is to be deleted.
  std::string value;
};

// The comparison is exact and the first match wins; end() means that no server has the id. The
// iterator is lost when the vector grows or is moved from.
std::vector<types::McpServerConfig>::iterator first_with_id(
    std::vector<types::McpServerConfig>& servers, std::string_view id) {
  return std::ranges::find_if(servers,
                              [&](const types::McpServerConfig& s) { return s.id == id; });
}

// Two kinds of absence differ here: a null pointer means the snapshot does not cover the account,
// a pointer to an empty optional means the account had no value. The pointer is good only while
// the snapshot lives.
const std::optional<std::string>* snapshot_value(const account::SecretSnapshot& snapshot,
                                                 std::string_view account) {
  for (const auto& [name, value] : snapshot)
    if (name == account) return &value;
  return nullptr;
}

// Tells whether the change would alter what is stored. With "abc" stored, "abc" gives false, while
// "abd" or an empty value gives true; with nothing stored, an empty value gives false and "abc"
// gives true.
bool changes_stored_value(const SecretChange& change, const account::SecretSnapshot& snapshot) {
  const auto* before = snapshot_value(snapshot, change.account);
  const bool stored = before && *before;
  if (change.value.empty()) return stored;
  return !stored || **before != change.value;
}

// The writes of a save: the secrets first, then the settings; the first failure answered.
Status apply_save(const std::set<std::string>& dropped, const std::vector<SecretChange>& changes,
                  const types::McpServerConfig& server, types::Settings& settings) {
  // No change names a dropped account: the save admits changes for submitted accounts, and dropped
  // holds those that are stored but not submitted. So these deletions cannot undo a write of the
  // next loop.
  for (const auto& account : dropped)
    if (auto deleted = account::delete_secret(account); !deleted) return deleted;
  // Applied in the order received, so the last of two changes to one account decides its value.
  for (const auto& change : changes) {
    auto written = change.value.empty() ? account::delete_secret(change.account)
                                        : account::set_secret(change.account, change.value);
    if (!written) return written;
  }
  // An edited server keeps its place in the list and a new one goes to the end. The caller's
  // settings are changed in place, because finish later prunes against that same list.
  if (auto it = first_with_id(settings.mcp_servers, server.id); it != settings.mcp_servers.end())
    *it = server;
  else
    settings.mcp_servers.push_back(server);
  return workspace::save_settings(settings);
}

// Commits, or rolls back with the first failure of `applied` or of the commit; prunes the pool
// against the saved list on success.
Status finish(McpConfigTransactionJournal& journal, Status applied,
              const std::vector<types::McpServerConfig>& servers) {
  // A failed commit takes the same way back as a failed write, so a change whose commit was not
  // recorded is undone.
  if (applied) applied = commit_mcp_config_transaction(journal);
  if (!applied)
    return std::unexpected(rollback_mcp_config_transaction(journal, std::move(applied.error())));
  mcp_custom::stdio::prune_stdio_sessions(servers);
  return {};
}

// The settings command lock and an account write for the whole command, taken in that order,
// with a journal that a crash left behind finished first. While a sign-out is pending the write
// gives way to a transition that finishes the sign-out first: a snapshot taken before it would
// hold credentials of the signed-out account, and a roll-back or recovery would write them
// back as files its journal does not list. Both are released before the lock.
struct ConfigChangeHold {
  // Must stay the first member: members are destroyed in reverse order, which is what makes the
  // lock outlive the write and the transition.
  std::unique_lock<std::mutex> lock;
  // A hold that is returned has either the write or the transition, not both.
  std::optional<account_boundary::AccountWrite> write;
  std::optional<account_boundary::AccountTransition> transition;
};

std::expected<ConfigChangeHold, AppError> hold_for_config_change(std::uint64_t generation) {
  ConfigChangeHold hold{std::unique_lock(account::settings_command_lock()), {}, {}};
  auto write = account_boundary::begin_write(generation);
  if (!write) return std::unexpected(std::move(write.error()));
  // Looked at under the write: no sign-out begins or ends while it is open.
  if (!account::sign_out_pending()) {
    hold.write.emplace(std::move(*write));
  } else {
    // An account transition waits for open writes, so keeping this one would make the command wait
    // for itself.
    write->release();
    auto transition = account::begin_transition_finishing_sign_out(generation);
    if (!transition) return std::unexpected(std::move(transition.error()));
    hold.transition.emplace(std::move(*transition));
  }
  // Runs under the lock and the write or transition just taken, and before the caller reads the
  // settings, so the caller sees the restored state. A failed recovery ends the command.
  if (auto recovered = account::recover_pending_mcp_config_transaction(); !recovered)
    return std::unexpected(std::move(recovered.error()));
  return hold;
}

// Takes no lock and answers whether a token exists, not the token. The id is trimmed as in
// set_mcp_token, so both look at the same entry.
bool mcp_token_status(std::string_view server_id) {
  return research::builtin_connectors()->token_for_active(text::trim(server_id)).has_value();
}

Status set_mcp_token(std::string_view server_id, std::string_view value,
                     std::uint64_t expected_generation) {
  // A journal left by a crash names token accounts too: restored after this write, it would
  // put the old token back over the new one.
  auto hold = hold_for_config_change(expected_generation);
  // The hold is not used again, but it has to live until the token is stored.
  if (!hold) return std::unexpected(std::move(hold.error()));
  return research::builtin_connectors()->set_active_token(text::trim(server_id),
                                                              text::trim(value));
}

void ok_or_throw(Status status) {
  if (!status) throw std::move(status.error());
}

}  // namespace mcp_config_commands_detail

// Every refusal before the journal is written leaves the submitted change unapplied: a bad id or a
// built-in server, a stored built-in with the same id, a secret outside the transport, a failed
// snapshot or a failed kill. After that point each outcome has to go through finish, or the
// journal stays behind.
std::expected<void, AppError> save_mcp_server_with(const types::McpServerConfig& server,
                                                   const std::vector<McpSecretMutation>& mutations,
                                                   std::uint64_t expected_generation,
                                                   const McpPoolKill& kill) {
  namespace detail = mcp_config_commands_detail;
  // The id as submitted, not trimmed: one with white space around it could be saved but never
  // found again by the commands that look servers up by the trimmed id.
  if (server.builtin || !mcp_custom::valid_secret_key(server.id))
    return std::unexpected(AppError::client(400, "Invalid custom MCP server"));

  auto hold = detail::hold_for_config_change(expected_generation);
  if (!hold) return std::unexpected(std::move(hold.error()));
  auto settings = workspace::get_settings();
  if (!settings) return std::unexpected(std::move(settings.error()));

  const auto stored_it = detail::first_with_id(settings->mcp_servers, server.id);
  // Points into settings, so it must not be used once settings has been moved into next further
  // down.
  const types::McpServerConfig* stored =
      stored_it == settings->mcp_servers.end() ? nullptr : &*stored_it;
  if (stored && stored->builtin)
    return std::unexpected(AppError::client(403, "Built-in MCP servers cannot be edited"));

  // With stored entries A and B and submitted entries B and C, the snapshot covers A, B and C, and
  // A is later dropped. Changing from HTTP to stdio drops the header accounts in the same way.
  auto submitted = mcp_transport_secret_accounts(server);
  if (!submitted) return std::unexpected(std::move(submitted.error()));
  std::set<std::string> stored_accounts;
  if (stored) {
    auto accounts = mcp_transport_secret_accounts(*stored);
    if (!accounts) return std::unexpected(std::move(accounts.error()));
    stored_accounts = std::move(*accounts);
  }
  std::set<std::string> affected = *submitted;
  affected.insert(stored_accounts.begin(), stored_accounts.end());

  std::vector<detail::SecretChange> changes;
  for (const auto& mutation : mutations) {
    auto account = mcp_custom::secret_account(server.id, text::trim(mutation.kind),
                                              text::trim(mutation.key));
    if (!account) return std::unexpected(std::move(account.error()));
    // Without this check a mutation could write back an account that the save drops, or touch one
    // that the snapshot does not cover and a roll-back could not restore.
    if (!submitted->contains(*account))
      return std::unexpected(
          AppError::client(400, "MCP secret does not belong to the submitted transport"));
    changes.push_back({std::move(*account), std::string(text::trim(mutation.value))});
  }

  auto snapshot = account::snapshot_secrets(affected);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));

  // A save that alters nothing leaves running sessions alone: the same server with its stored
  // secret sent again does not kill. A new server, any difference in the record or a secret that
  // really changes does.
  const bool must_kill = !stored || !(*stored == server) ||
                         std::ranges::any_of(changes, [&](const detail::SecretChange& c) {
                           return detail::changes_stored_value(c, *snapshot);
                         });
  if (must_kill) {
    // Done before the journal and the first write, so when the sessions cannot be ended there is
    // nothing to roll back.
    if (auto killed = kill(); !killed) return killed;
  }

  auto journal = begin_mcp_config_transaction(*settings, std::move(*snapshot));
  if (!journal) return std::unexpected(std::move(journal.error()));

  std::set<std::string> dropped;
  std::ranges::set_difference(stored_accounts, *submitted,
                              std::inserter(dropped, dropped.end()));
  // Moved only now, because the journal above needed the old settings.
  types::Settings next = std::move(*settings);
  auto applied = detail::apply_save(dropped, changes, server, next);
  return detail::finish(*journal, std::move(applied), next.mcp_servers);
}

// Follows the steps of a save, but ends the pooled sessions every time, since the server is going
// away.
std::expected<void, AppError> remove_mcp_server_with(std::string_view server_id,
                                                     std::uint64_t expected_generation,
                                                     const McpPoolKill& kill) {
  namespace detail = mcp_config_commands_detail;
  auto hold = detail::hold_for_config_change(expected_generation);
  if (!hold) return std::unexpected(std::move(hold.error()));
  auto settings = workspace::get_settings();
  if (!settings) return std::unexpected(std::move(settings.error()));

  const auto found = detail::first_with_id(settings->mcp_servers, text::trim(server_id));
  if (found == settings->mcp_servers.end())
    return std::unexpected(AppError::client(404, "MCP server not found"));
  if (found->builtin)
    return std::unexpected(AppError::client(403, "Built-in MCP servers cannot be removed"));
  // A copy, because found points into settings, which is moved from before the server is last
  // used.
  const types::McpServerConfig server = *found;

  auto accounts = mcp_custom::server_secret_accounts(server);
  if (!accounts) return std::unexpected(std::move(accounts.error()));
  auto snapshot = account::snapshot_secrets(*accounts);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  if (auto killed = kill(); !killed) return killed;

  auto journal = begin_mcp_config_transaction(*settings, std::move(*snapshot));
  if (!journal) return std::unexpected(std::move(journal.error()));

  types::Settings next = std::move(*settings);
  // If the secrets cannot be deleted the settings are not saved, and finish rolls back whatever
  // was already deleted.
  auto applied = mcp_custom::delete_server_secrets(server);
  if (applied) {
    // Removes every entry with this id, so a duplicate further down the list goes as well.
    std::erase_if(next.mcp_servers,
                  [&](const types::McpServerConfig& s) { return s.id == server.id; });
    applied = workspace::save_settings(next);
  }
  return detail::finish(*journal, std::move(applied), next.mcp_servers);
}

void register_mcp_config_commands(Dispatcher& dispatcher) {
  namespace detail = mcp_config_commands_detail;
  dispatcher.register_record<types::McpServerConfig>("McpServerConfig");
  dispatcher.register_record<McpSecretMutation>("McpSecretMutation");
  dispatcher.register_handler("save_mcp_server_cmd", [](const Args& args) -> detail::OJson {
    // A value that does not read is rejected with the index of its argument, before any lock is
    // taken.
    auto server = json::from_value<types::McpServerConfig>(args.json(0));
    if (!server) args.reject(0, server.error().message());
    auto mutations = json::from_value<std::vector<McpSecretMutation>>(args.json(1));
    if (!mutations) args.reject(1, mutations.error().message());
    // The generation comes from the caller, so a command issued before an account change is
    // refused and does not write into the next account.
    detail::ok_or_throw(save_mcp_server_with(*server, *mutations, args.unsigned_int(2),
                                             mcp_custom::kill_all_for_config_change));
    return nullptr;
  });
  dispatcher.register_handler("remove_mcp_server_cmd", [](const Args& args) -> detail::OJson {
    detail::ok_or_throw(remove_mcp_server_with(args.text(0), args.unsigned_int(1),
                                               mcp_custom::kill_all_for_config_change));
    return nullptr;
  });
  dispatcher.register_handler("set_mcp_token_cmd", [](const Args& args) -> detail::OJson {
    detail::ok_or_throw(
        detail::set_mcp_token(args.text(0), args.text(1), args.unsigned_int(2)));
    return nullptr;
  });
  dispatcher.register_handler("mcp_token_status_cmd", [](const Args& args) -> detail::OJson {
    return detail::mcp_token_status(args.text(0));
  });
  dispatcher.register_handler("mcp_resolve_command_cmd", [](const Args& args) -> detail::OJson {
    return mcp_custom::command_resolvable(args.text(0));
  });
}

}  // namespace zorv::app
