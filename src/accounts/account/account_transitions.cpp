#include "account/account_transitions.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "account/quiescing.hpp"
#include "account/secret_purge.hpp"
#include "account/secret_store.hpp"
#include "account/sign_out_journal.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "json/json.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "store/identity.hpp"
#include "types/settings.hpp"

namespace zorv::account {

namespace account_transitions_detail {

std::shared_ptr<spdlog::logger> transitions_log() { return log::logger("zorv_lib"); }

// ACCOUNT_TRANSITION: two session stores run one after the other.
std::mutex& session_store_lock() {
  static std::mutex lock;
  return lock;
}

template <class T>
AccountStatus status_of(const std::expected<T, AppError>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// The transition that every sign-out and reset share: the lock is held by the caller; the
// transition begins, the old account's work stops, a pending MCP configuration change is put
// right, a sign-out that stopped before its end is finished, and the MCP secret accounts of the
// current settings are collected.
struct Quiesced {
  account_boundary::AccountTransition transition;
  std::vector<std::string> mcp_accounts;
};

std::expected<std::vector<std::string>, AppError> current_mcp_accounts() {
  auto settings = transition_get_settings();
  if (!settings) return std::unexpected(std::move(settings.error()));
  return settings_secret_accounts(*settings);
}

std::expected<Quiesced, AppError> begin_quiesced_transition(
    std::optional<std::uint64_t> expected_generation) {
  auto transition = account_boundary::begin_transition_matching(expected_generation);
  if (!transition) return std::unexpected(std::move(transition.error()));
  drop_account_caches();
  if (auto stopped = run_quiescing_sequence(transition->generation(), kKillReasonAccountTransition);
      !stopped)
    return std::unexpected(std::move(stopped.error()));
  // Before an archive snapshots the credentials, or a sign-in stores a session.
  if (auto finished = finish_interrupted_account_changes(); !finished)
    return std::unexpected(std::move(finished.error()));
  auto accounts = current_mcp_accounts();
  if (!accounts) return std::unexpected(std::move(accounts.error()));
  return Quiesced{std::move(*transition), std::move(*accounts)};
}

// Resets the account data after an archive began: preferences, credentials, verification.
AccountStatus clear_purge_verify(const std::vector<std::string>& mcp_accounts) {
  if (auto cleared = clear_account_scoped_settings(); !cleared) return cleared;
  if (auto purged = purge_account_secrets(mcp_accounts); !purged)
    return std::unexpected(std::move(purged.error()));
  return verify_account_secrets_purged();
}

std::string outcome_text(const AccountStatus& status) {
  return status ? std::string("ok") : status.error().message();
}

}  // namespace account_transitions_detail

AccountStatus validate_active_org_selection(std::optional<std::string_view> org_id) {
  if (!org_id) return {};
  if (auto ok = fsutil::safe_segment(*org_id); !ok) return ok;
  auto orgs = transition_list_orgs();
  if (!orgs) return std::unexpected(std::move(orgs.error()));
  for (const auto& org : *orgs) {
    if (org.id == *org_id) return {};
  }
  return std::unexpected(AppError::client(404, std::string(kWorkspaceNotFound)));
}

std::optional<std::string> session_user_id(std::string_view session) {
  const nlohmann::json doc = zorv::json::parse_outside_or_discarded(session);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto it = doc.find("user_id");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  std::string id = it->get<std::string>();
  if (text::trim(id).empty()) return std::nullopt;
  return id;
}

AppError rollback_account_archive(fsutil::AccountArchiveTransaction&& archive, AppError failure) {
  if (auto undone = std::move(archive).rollback(); !undone)
    return AppError::config("account transition failed (" + failure.message() +
                            "); account data rollback failed (" + undone.error().message() + ")");
  return failure;
}

AccountStatus switch_active_org_with(std::optional<std::string_view> org_id) {
  auto settings = transition_get_settings();
  if (!settings) return std::unexpected(std::move(settings.error()));
  settings->active_org_id =
      org_id ? std::optional<std::string>(std::string(*org_id)) : std::nullopt;
  return transition_save_settings(*settings);
}

AccountStatus finish_interrupted_account_changes() {
  if (auto recovered = recover_pending_mcp_config_transaction(); !recovered) return recovered;
  return recover_pending_sign_out();
}

std::expected<account_boundary::AccountTransition, AppError> begin_transition_finishing_sign_out(
    std::uint64_t expected_generation) {
  auto quiesced = account_transitions_detail::begin_quiesced_transition(expected_generation);
  if (!quiesced) return std::unexpected(std::move(quiesced.error()));
  return std::move(quiesced->transition);
}

AccountStatus persist_active_org_after_quiescing_with(
    std::uint64_t generation, std::string_view kill_reason,
    const std::function<AccountStatus()>& persist) {
  if (auto stopped = run_quiescing_sequence(generation, kill_reason); !stopped) return stopped;
  if (auto finished = finish_interrupted_account_changes(); !finished) return finished;
  return persist();
}

std::expected<std::uint64_t, AppError> switch_active_org(std::optional<std::string_view> org_id,
                                                         std::uint64_t expected_generation) {
  if (auto valid = validate_active_org_selection(org_id); !valid)
    return std::unexpected(std::move(valid.error()));
  std::lock_guard settings_lock(settings_command_lock());

  std::optional<std::string> stored;
  {
    auto write = account_boundary::begin_write(expected_generation);
    if (!write) return std::unexpected(std::move(write.error()));
    if (auto recovered = recover_pending_mcp_config_transaction(); !recovered)
      return std::unexpected(std::move(recovered.error()));
    auto settings = transition_get_settings();
    if (!settings) return std::unexpected(std::move(settings.error()));
    stored = settings->active_org_id;
  }

  const bool unchanged = org_id ? (stored && *stored == *org_id) : !stored.has_value();
  if (unchanged) {
    if (auto valid = validate_active_org_selection(org_id); !valid)
      return std::unexpected(std::move(valid.error()));
    auto write = account_boundary::begin_write(expected_generation);
    if (!write) return std::unexpected(std::move(write.error()));
    return write->generation();
  }

  auto transition = account_boundary::begin_transition_matching(expected_generation);
  if (!transition) return std::unexpected(std::move(transition.error()));
  drop_account_caches();
  if (auto valid = validate_active_org_selection(org_id); !valid)
    return std::unexpected(std::move(valid.error()));
  if (auto persisted = persist_active_org_after_quiescing_with(
          transition->generation(), kKillReasonAccountTransition,
          [&] { return switch_active_org_with(org_id); });
      !persisted)
    return std::unexpected(std::move(persisted.error()));
  return transition->generation();
}

AccountStatus persist_account_session(std::string_view session,
                                      std::uint64_t expected_generation) {
  namespace detail = account_transitions_detail;
  std::lock_guard session_lock(detail::session_store_lock());

  const std::optional<std::string> new_user = session_user_id(session);
  if (!new_user) return std::unexpected(AppError::config(std::string(kSessionMissingUserId)));
  const std::optional<std::string> owner = identity::local_account_owner();
  auto stored = get_secret(kSessionAccount);
  if (!stored) return std::unexpected(std::move(stored.error()));
  const std::optional<std::string> stored_user =
      *stored ? session_user_id(**stored) : std::nullopt;

  std::optional<std::string> previous;
  if (owner) {
    previous = owner;
  } else if (stored_user && *stored_user != *new_user) {
    previous = stored_user;
  }

  // The guard: a transition when the account changes or a sign-out is still to be finished,
  // else one account-scoped write. Both are released before the settings command lock
  // (declaration order), and that before the session store's own lock.
  std::unique_lock<std::mutex> settings_lock(settings_command_lock(), std::defer_lock);
  std::optional<account_boundary::AccountTransition> transition;
  std::optional<account_boundary::AccountWrite> write;
  std::vector<std::string> mcp_accounts;
  if (!(previous && *previous != *new_user)) {
    auto opened = account_boundary::begin_write(expected_generation);
    if (!opened) return std::unexpected(std::move(opened.error()));
    // Looked at under the write: no sign-out can begin or end while it is open, so a journal
    // that a failing sign-out leaves is either seen here or comes after this session is stored
    // (and then lists it, as the sign-out's to remove).
    if (!sign_out_pending()) write.emplace(std::move(*opened));
  }
  if (!write) {
    settings_lock.lock();
    auto quiesced = detail::begin_quiesced_transition(expected_generation);
    if (!quiesced) return std::unexpected(std::move(quiesced.error()));
    transition.emplace(std::move(quiesced->transition));
    mcp_accounts = std::move(quiesced->mcp_accounts);
  }

  const std::string user(text::trim(*new_user));
  if (user.empty()) return std::unexpected(AppError::config(std::string(kSessionMissingUserId)));

  if (previous && *previous == user) return set_secret(kSessionAccount, session);

  std::optional<fsutil::AccountArchiveTransaction> archive;
  if (previous) {
    detail::transitions_log()->warn(
        "account isolation: local data owner changed, archiving previous account's tree");
    if (auto copied = materialize_account_secrets_for_transition(mcp_accounts); !copied)
      return copied;
    auto begun = fsutil::begin_account_archive(*previous);
    if (!begun) return std::unexpected(std::move(begun.error()));
    archive.emplace(std::move(*begun));
    if (auto reset = detail::clear_purge_verify(mcp_accounts); !reset)
      return std::unexpected(rollback_account_archive(std::move(*archive), std::move(reset.error())));
  }

  if (auto owned = identity::set_local_account_owner(user); !owned) {
    if (archive)
      return std::unexpected(rollback_account_archive(std::move(*archive), std::move(owned.error())));
    return owned;
  }

  if (auto stored_session = set_secret(kSessionAccount, session); !stored_session) {
    const AccountStatus owner_rollback =
        identity::set_local_account_owner(previous ? std::string_view(*previous) : "");
    AccountStatus data_rollback;
    if (archive) data_rollback = std::move(*archive).rollback();
    if (owner_rollback && data_rollback) return stored_session;
    return std::unexpected(AppError::config(
        "account session write failed (" + stored_session.error().message() +
        "); owner rollback: " + detail::outcome_text(owner_rollback) +
        "; account data rollback: " + detail::outcome_text(data_rollback)));
  }

  if (archive) {
    auto report = std::move(*archive).commit();
    if (!report) return std::unexpected(std::move(report.error()));
    detail::transitions_log()->info("account isolation: archived previous account's tree");
  }
  return {};
}

AccountStatus clear_account_scoped_settings() {
  auto current = transition_get_settings();
  if (!current) return std::unexpected(std::move(current.error()));

  nlohmann::json defaults;
  nlohmann::json edited;
  try {
    defaults = types::settings_value_with_secrets(types::default_settings());
    edited = types::settings_value_with_secrets(*current);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(AppError::json(e.what()));
  }
  if (!defaults.is_object())
    return std::unexpected(
        AppError::config("Settings::default() did not serialize as an object"));
  if (!edited.is_object())
    return std::unexpected(AppError::config("settings did not serialize as an object"));
  for (std::string_view key : kAccountPreferenceKeys) {
    const auto it = defaults.find(key);
    if (it == defaults.end())
      return std::unexpected(AppError::config("account preference " + std::string(key) +
                                              " is missing from Settings::default()"));
    edited[std::string(key)] = *it;
  }

  auto record = types::settings_from_value(edited);
  if (!record) return std::unexpected(AppError::json(record.error().message()));
  record->user_id.reset();
  record->offline_ready_ok = false;
  record->provider_key_sources.reset();
  return transition_save_settings_clearing_openrouter_sources(*record);
}

std::expected<std::size_t, AppError> sign_out_local() {
  namespace detail = account_transitions_detail;
  std::lock_guard settings_lock(settings_command_lock());
  auto quiesced = detail::begin_quiesced_transition(std::nullopt);
  if (!quiesced) return std::unexpected(std::move(quiesced.error()));
  auto removed = purge_account_secrets_journaled(quiesced->mcp_accounts);
  if (!removed) return removed;
  detail::transitions_log()->info("sign-out: purged stored credentials");
  return removed;
}

std::expected<fsutil::AccountResetReport, AppError> reset_local_account_data(
    const std::optional<std::string>& owner) {
  namespace detail = account_transitions_detail;
  std::lock_guard settings_lock(settings_command_lock());
  auto quiesced = detail::begin_quiesced_transition(std::nullopt);
  if (!quiesced) return std::unexpected(std::move(quiesced.error()));
  if (auto copied = materialize_account_secrets_for_transition(quiesced->mcp_accounts); !copied)
    return std::unexpected(std::move(copied.error()));

  std::optional<std::string> archive_owner =
      owner ? owner : identity::local_account_owner_in(fsutil::data_root());
  if (archive_owner && text::trim(*archive_owner).empty()) archive_owner.reset();

  auto archive = fsutil::begin_account_archive(
      archive_owner ? std::optional<std::string_view>(*archive_owner) : std::nullopt);
  if (!archive) return std::unexpected(std::move(archive.error()));
  AccountStatus reset = detail::clear_purge_verify(quiesced->mcp_accounts);
  if (reset) reset = identity::set_local_account_owner("");
  if (!reset)
    return std::unexpected(rollback_account_archive(std::move(*archive), std::move(reset.error())));
  return std::move(*archive).commit();
}

}  // namespace zorv::account
