#include "app/provider_key_commands.hpp"

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "account/provider_keys.hpp"
#include "account/secret_store.hpp"
#include "app/command_guards.hpp"
#include "app/dispatcher.hpp"
#include "backends/pi_keys.hpp"
#include "chat/model_catalogue.hpp"
#include "core/text.hpp"
#include "llm/keys.hpp"
#include "llm/provider.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"

namespace zorv::app {

namespace provider_key_commands_detail {

using OrderedJson = nlohmann::ordered_json;

inline void key_ok_or_throw(std::expected<void, AppError> r) {
  if (!r) throw std::move(r.error());
}

std::optional<std::string> trimmed_org(const std::optional<std::string>& org) {
  if (!org) return std::nullopt;
  std::string t(text::trim(*org));
  if (t.empty()) return std::nullopt;
  return t;
}

bool is_provider_id(std::string_view provider) {
  for (auto p : llm::kProviders)
    if (p.name() == provider) return true;
  return false;
}

OrderedJson set_provider_key(const std::string& provider_arg, const std::string& value_arg,
                             const std::optional<std::string>& org_arg, std::uint64_t expected,
                             bool workspace_cleanup) {
  AccountWrite write = opened(account_boundary::begin_write(expected));
  const std::string value(text::trim(value_arg));
  const std::string provider(text::trim(provider_arg));
  const std::optional<std::string> org = trimmed_org(org_arg);
  const std::optional<std::string_view> org_view = view(org);
  if (workspace_cleanup) {
    if (provider != "openrouter" || !value.empty())
      throw AppError::config("Invalid workspace key cleanup.");
    key_ok_or_throw(account::clear_workspace_openrouter_key(org_view));
    return nullptr;
  }
  if (!is_provider_id(provider))
    throw AppError::client(400, "Unknown provider '" + provider + "'");
  const std::string personal = provider + "_api_key";
  if (!org) {
    if (provider == "openrouter") {
      key_ok_or_throw(value.empty() ? account::delete_api_key() : account::set_api_key(value));
    } else {
      key_ok_or_throw(value.empty() ? account::delete_secret(personal)
                                    : account::set_secret(personal, value));
    }
    return nullptr;
  }
  const std::string slot = personal + "__" + *org;
  key_ok_or_throw(value.empty() ? account::delete_secret(slot)
                                : account::set_secret_ns_in(fsutil::data_root(),
                                                            account::kWorkspaceNamespace, slot,
                                                            value));
  return nullptr;
}

bool api_key_status() {
  AccountWrite write = opened(account_boundary::begin_write(account_boundary::generation()));
  (void)account::seed_missing_provider_keys();
  try {
    (void)llm::active_key();  // an empty key is the hosted proxy: usable as well
    return true;
  } catch (const AppError&) {
    return false;
  }
}

OrderedJson model_rows() {
  const bool own_key = llm::resolve_local_openrouter_key(/*only_when_active=*/true).has_value();
  OrderedJson rows = OrderedJson::array();
  for (const auto& row : chat::models()) {
    if (!own_key && llm::is_dorez_model(row.id)) continue;
    rows.push_back(OrderedJson::array({row.id, row.name, row.provider}));
  }
  return rows;
}

OrderedJson pi_slot_json(const backends::PiKeySlot& slot) {
  OrderedJson j;
  j["provider"] = slot.provider;
  j["title"] = slot.title;
  j["key_url"] = slot.key_url;
  j["stored"] = slot.stored;
  j["validity"] = slot.validity;
  j["detail"] = slot.detail;
  return j;
}

OrderedJson candidate_json(const account::KeyCandidate& c) {
  OrderedJson j;
  j["candidate_id"] = c.candidate_id;
  j["provider"] = c.provider;
  j["source"] = c.source;
  j["masked"] = c.masked;
  j["kind"] = c.kind;
  if (c.note) j["note"] = *c.note;
  return j;
}

}  // namespace provider_key_commands_detail

void register_provider_key_commands(Dispatcher& dispatcher) {
  namespace detail = provider_key_commands_detail;
  using detail::OrderedJson;

  dispatcher.register_handler("set_provider_key_cmd", [](const Args& args) {
    return detail::set_provider_key(args.text(0), args.text(1), args.opt_text(2),
                                    args.unsigned_int(3), args.opt_boolean(4).value_or(false));
  });
  dispatcher.register_handler("provider_key_status_cmd", [](const Args& args) {
    const auto org = detail::trimmed_org(args.opt_text(1));
    return OrderedJson(llm::stored_provider_key_present(llm::Provider::from_str(args.text(0)),
                                                        view(org)));
  });
  dispatcher.register_handler("get_api_key_status",
                              [](const Args&) { return OrderedJson(detail::api_key_status()); });
  dispatcher.register_handler("pi_provider_key_slots_cmd", [](const Args&) {
    OrderedJson out = OrderedJson::array();
    for (const auto& slot : backends::pi_key_slots()) out.push_back(detail::pi_slot_json(slot));
    return out;
  });
  dispatcher.register_handler("set_pi_provider_key_cmd", [](const Args& args) -> OrderedJson {
    AccountWrite write = opened(account_boundary::begin_write(args.unsigned_int(2)));
    detail::key_ok_or_throw(backends::set_pi_provider_key(args.text(0), args.text(1)));
    return nullptr;
  });
  dispatcher.register_handler("delete_pi_provider_key_cmd", [](const Args& args) -> OrderedJson {
    AccountWrite write = opened(account_boundary::begin_write(args.unsigned_int(1)));
    detail::key_ok_or_throw(backends::delete_pi_provider_key(args.text(0)));
    return nullptr;
  });
  dispatcher.register_handler("get_models", [](const Args&) { return detail::model_rows(); });
  dispatcher.register_handler("scan_provider_keys_cmd", [](const Args& args) {
    const auto provider = args.opt_text(0);
    auto rows = account::scan_provider_keys(view(provider), args.unsigned_int(1));
    if (!rows) throw std::move(rows.error());
    OrderedJson out = OrderedJson::array();
    for (const auto& row : *rows) out.push_back(detail::candidate_json(row));
    return out;
  });
  dispatcher.register_handler("adopt_provider_key_cmd", [](const Args& args) {
    auto adopted =
        account::adopt_provider_key(args.text(0), args.text(1), args.unsigned_int(2));
    if (!adopted) throw std::move(adopted.error());
    OrderedJson j;
    j["provider"] = adopted->provider;
    j["source"] = adopted->source;
    j["masked"] = adopted->masked;
    return j;
  });
}

}  // namespace zorv::app
