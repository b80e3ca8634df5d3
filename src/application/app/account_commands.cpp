/*
 * Puts the secret, organisation, generation and sign-out operations behind front-end commands,
 * turning each failed result into a thrown AppError. Secret values live in the workspace namespace
 * under the data root, and a blank value means deletion. Most secret writes open an account write
 * for the generation the caller expects and hold it until the handler returns. A new session value
 * takes another path: the account layer receives the generation and does the storing, and sync is
 * resumed afterwards if the account changed.
 */
#include "app/account_commands.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "account/account_transitions.hpp"
#include "account/secret_snapshot.hpp"
#include "account/secret_store.hpp"
#include "app/command_guards.hpp"
#include "app/dispatcher.hpp"
#include "app/record_answer.hpp"
#include "core/text.hpp"
#include "store/account_archive.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "store/identity.hpp"
#include "sync/session.hpp"

namespace zorv::app {

namespace account_commands_detail {

using nlohmann::ordered_json;

// Moves the error out and throws it, so a refusal leaves the handler as an exception and unwinds
// whatever account write the handler holds.
template <class T>
T value_or_throw(std::expected<T, AppError> r) {
  if (!r) throw std::move(r.error());
  return std::move(*r);
}

inline void ok_or_throw(std::expected<void, AppError> r) {
  if (!r) throw std::move(r.error());
}

// An empty optional means that no value is stored; a failed read throws instead, so callers cannot
// mistake it for absence.
std::optional<std::string> read_workspace_secret(std::string_view account) {
  return value_or_throw(
      account::get_secret_ns_in(fsutil::data_root(), account::kWorkspaceNamespace, account));
}

// Stores a trimmed non-blank value, or deletes every stored copy for a blank one.
void store_or_delete(std::string_view account, std::string_view value) {
  // Trimming happens here because the render and Brave handlers pass their argument raw: " abc "
  // is stored as "abc", while a value of spaces alone takes the delete branch.
  const std::string trimmed(text::trim(value));
  if (trimmed.empty()) {
    ok_or_throw(account::delete_secret(account));
  } else {
    ok_or_throw(account::set_secret_ns_in(fsutil::data_root(), account::kWorkspaceNamespace,
                                          account, trimmed));
  }
}

// Handles both front-end accounts. Deleting either one, or storing the sync token, is a plain
// secret write; only a non-blank session value goes on to the session path below.
ordered_json set_secret(const std::string& account, const std::string& value,
                        std::uint64_t expected_generation) {
  ok_or_throw(account::require_front_end_account(account));
  const std::string trimmed(text::trim(value));
  if (trimmed.empty() || account == account::kSyncTokenAccount) {
    // The write has to stay in a named local: it is held until the block returns, so the store or
    // delete runs under it.
    AccountWrite write = opened(account_boundary::begin_write(expected_generation));
    store_or_delete(account, trimmed);
    return nullptr;
  }
  // A new session: an unreadable previous one counts as none.
  auto stored = account::get_secret_ns_in(fsutil::data_root(), account::kWorkspaceNamespace,
                                          account::kSessionAccount);
  // Must be taken before the new session is persisted, because the comparison below needs the
  // value that was stored until then.
  const std::optional<std::string> previous = stored ? *stored : std::nullopt;
  // No account write is open at this point; the expected generation is handed on with the value. A
  // refusal throws here, so sync is not resumed for a session that was not stored.
  ok_or_throw(account::persist_account_session(trimmed, expected_generation));
  if (sync::session_account_changed(
          previous ? std::optional<std::string_view>(*previous) : std::nullopt, trimmed))
    sync::resume_all_workspaces();
  return nullptr;
}

}  // namespace account_commands_detail

void register_account_commands(Dispatcher& dispatcher) {
  namespace detail = account_commands_detail;
  using nlohmann::ordered_json;

  dispatcher.register_handler("get_secret_cmd", [](const Args& args) -> ordered_json {
    detail::ok_or_throw(account::require_front_end_account(args.text(0)));
    auto value = detail::read_workspace_secret(args.text(0));
    // No stored secret answers JSON null, which the front end can tell apart from any string.
    return value ? ordered_json(*value) : ordered_json();
  });
  dispatcher.register_handler("set_secret_cmd", [](const Args& args) {
    return detail::set_secret(args.text(0), args.text(1), args.unsigned_int(2));
  });
  dispatcher.register_handler("delete_secret_cmd", [](const Args& args) -> ordered_json {
    // The generation is checked before the account name here, so a stale caller gets the
    // generation refusal even when the name is wrong too.
    AccountWrite write = opened(account_boundary::begin_write(args.unsigned_int(1)));
    detail::ok_or_throw(account::require_front_end_account(args.text(0)));
    detail::ok_or_throw(account::delete_secret(args.text(0)));
    return nullptr;
  });
  dispatcher.register_handler("set_render_secret_cmd", [](const Args& args) -> ordered_json {
    AccountWrite write = opened(account_boundary::begin_write(args.unsigned_int(2)));
    // The caller gives a short name; the account it maps to is what gets stored or deleted, and a
    // name without a mapping throws before the store is touched.
    const std::string name = detail::value_or_throw(account::secret_account(args.text(0)));
    detail::store_or_delete(name, args.text(1));
    return nullptr;
  });
  dispatcher.register_handler("render_secret_status_cmd", [](const Args& args) {
    const std::string name = detail::value_or_throw(account::secret_account(args.text(0)));
    // Answers only whether a value exists, not the value itself. An unreadable store is an error
    // and does not answer false.
    return ordered_json(detail::read_workspace_secret(name).has_value());
  });
  dispatcher.register_handler("set_brave_search_key_cmd", [](const Args& args) -> ordered_json {
    AccountWrite write = opened(account_boundary::begin_write(args.unsigned_int(1)));
    detail::store_or_delete(account::kBraveSearchAccount, args.text(0));
    return nullptr;
  });
  dispatcher.register_handler("brave_search_key_status_cmd", [](const Args&) {
    return ordered_json(detail::read_workspace_secret(account::kBraveSearchAccount).has_value());
  });
  dispatcher.register_handler("switch_active_org_cmd", [](const Args& args) {
    const std::optional<std::string> org = args.opt_text(0);
    // The view refers to the text held by org, so that local has to live until the switch returns.
    return ordered_json(detail::value_or_throw(
        account::switch_active_org(view(org), args.unsigned_int(1))));
  });
  dispatcher.register_handler("account_generation_cmd", [](const Args&) {
    return ordered_json(account_boundary::generation());
  });
  dispatcher.register_handler("get_current_user_cmd", [](const Args&) {
    return record_answer(identity::current_user());
  });
  dispatcher.register_handler("sign_out_local_cmd", [](const Args&) {
    return ordered_json(detail::value_or_throw(account::sign_out_local()));
  });
  dispatcher.register_handler("reset_local_account_data_cmd", [](const Args& args) {
    return fsutil::to_json(
        detail::value_or_throw(account::reset_local_account_data(args.opt_text(0))));
  });
}

}  // namespace zorv::app
