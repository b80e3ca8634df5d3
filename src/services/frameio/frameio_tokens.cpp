// The Frame.io token bundle, its stored form, and the endpoints of the module.
#include "frameio/frameio.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/secret_store.hpp"
#include "core/clock.hpp"
#include "core/test_override.hpp"
#include "core/text.hpp"
#include "json/json.hpp"
#include "store/fsutil.hpp"

namespace zorv::frameio {

using OrderedJson = nlohmann::ordered_json;

namespace {

constinit TestOverride<Endpoints> g_endpoints;

std::int64_t tokens_now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(clock().now_utc().time_since_epoch()).count();
}

// Strict JSON parse that also refuses an object holding one key twice.
std::optional<OrderedJson> tokens_parse_unique_keys(std::string_view text) {
  std::vector<std::set<std::string>> seen;
  bool duplicate = false;
  OrderedJson::parser_callback_t cb = [&](int, OrderedJson::parse_event_t event, OrderedJson& parsed) {
    switch (event) {
      case OrderedJson::parse_event_t::object_start: seen.emplace_back(); break;
      case OrderedJson::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case OrderedJson::parse_event_t::key:
        if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second) duplicate = true;
        break;
      default: break;
    }
    return true;
  };
  if (zorv::json::nesting_error(text)) return std::nullopt;
  OrderedJson j = OrderedJson::parse(text, cb, false);
  if (j.is_discarded() || duplicate) return std::nullopt;
  return j;
}

bool tokens_read_fields(const OrderedJson* access, const OrderedJson* refresh,
                        const OrderedJson* expires, const OrderedJson* obtained,
                        const OrderedJson* client, FrameioTokenBundle& out) {
  if (!access || !access->is_string() || !obtained || !client || !client->is_string()) return false;
  if (!obtained->is_number_integer()) return false;
  if (obtained->is_number_unsigned() &&
      obtained->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return false;
  out.access_token = access->get<std::string>();
  out.obtained_at = obtained->get<std::int64_t>();
  out.client_id = client->get<std::string>();
  if (refresh && !refresh->is_null()) {
    if (!refresh->is_string()) return false;
    out.refresh_token = refresh->get<std::string>();
  }
  if (expires && !expires->is_null()) {
    if (!expires->is_number_unsigned() &&
        !(expires->is_number_integer() && expires->get<std::int64_t>() >= 0))
      return false;
    out.expires_in = expires->get<std::uint64_t>();
  }
  return true;
}

}  // namespace

void set_endpoints_for_testing(std::optional<Endpoints> e) { g_endpoints.replace(std::move(e)); }

Endpoints endpoints() { return g_endpoints.value_or(Endpoints{}); }

std::string bundle_to_stored(const FrameioTokenBundle& b) {
  OrderedJson j;
  j["access_token"] = b.access_token;
  j["refresh_token"] = b.refresh_token ? OrderedJson(*b.refresh_token) : OrderedJson(nullptr);
  j["expires_in"] = b.expires_in ? OrderedJson(*b.expires_in) : OrderedJson(nullptr);
  j["obtained_at"] = b.obtained_at;
  j["client_id"] = b.client_id;
  return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::optional<FrameioTokenBundle> bundle_from_stored(std::string_view text) {
  const auto j = tokens_parse_unique_keys(text);
  if (!j) return std::nullopt;
  FrameioTokenBundle b;
  if (j->is_object()) {
    const auto member = [&](const char* key) -> const OrderedJson* {
      const auto it = j->find(key);
      return it == j->end() ? nullptr : &*it;
    };
    if (!tokens_read_fields(member("access_token"), member("refresh_token"), member("expires_in"),
                            member("obtained_at"), member("client_id"), b))
      return std::nullopt;
    return b;
  }
  if (j->is_array() && j->size() == 5) {
    if (!tokens_read_fields(&(*j)[0], &(*j)[1], &(*j)[2], &(*j)[3], &(*j)[4], b)) return std::nullopt;
    return b;
  }
  return std::nullopt;
}

std::expected<FrameioTokenBundle, AppError> parse_token_response(std::string_view body,
                                                                std::string_view client_id,
                                                                const FrameioTokenBundle* previous) {
  auto read = zorv::json::parse_outside_ordered(body);
  if (!read) return std::unexpected(read.error().to_app_error());
  OrderedJson j = std::move(*read);
  FrameioTokenBundle b;
  const auto string_member = [&](const char* key) -> std::optional<std::string> {
    if (!j.is_object()) return std::nullopt;
    const auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    std::string trimmed(text::trim(it->get_ref<const std::string&>()));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
  };
  auto access = string_member("access_token");
  if (!access) return std::unexpected(AppError::config(std::string(kNoAccessToken)));
  b.access_token = std::move(*access);
  b.refresh_token = string_member("refresh_token");
  if (!b.refresh_token && previous) b.refresh_token = previous->refresh_token;
  const auto expires = j.find("expires_in");
  if (expires != j.end() && (expires->is_number_unsigned() ||
                             (expires->is_number_integer() && expires->get<std::int64_t>() >= 0))) {
    b.expires_in = expires->get<std::uint64_t>();
  } else if (previous) {
    b.expires_in = previous->expires_in;
  }
  b.obtained_at = tokens_now_secs();
  b.client_id = std::string(text::trim(client_id));
  return b;
}

bool bundle_expired(const FrameioTokenBundle& b) {
  if (!b.expires_in) return false;
  // Saturating: a lifetime beyond the signed range never ends.
  const auto life = static_cast<std::int64_t>(
      std::min<std::uint64_t>(*b.expires_in, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 2)));
  const std::int64_t obtained = std::max(b.obtained_at, std::numeric_limits<std::int64_t>::min() / 2);
  return tokens_now_secs() >= obtained + life - kExpiryMarginSecs;
}

std::expected<std::string_view, AppError> checked_bearer(std::string_view token) {
  const std::string_view t = text::trim(token);
  if (t.empty()) return std::unexpected(AppError::client(401, std::string(kMissingBearer)));
  return t;
}

std::mutex& token_lock() {
  static std::mutex mu;
  return mu;
}

std::expected<std::optional<FrameioTokenBundle>, AppError> load_bundle_at(std::uint64_t expected) {
  auto write = account_boundary::begin_write(expected);
  if (!write) return std::unexpected(std::move(write.error()));
  auto stored = account::get_secret_ns_in(fsutil::data_root(), kSecretNamespace, kTokensSecret);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::optional<FrameioTokenBundle>();
  auto bundle = bundle_from_stored(**stored);
  if (!bundle) return std::unexpected(AppError::config(std::string(kInvalidStoredBundle)));
  return bundle;
}

std::expected<void, AppError> persist_bundle_at(std::uint64_t expected, const FrameioTokenBundle& b) {
  std::lock_guard lk(token_lock());
  auto write = account_boundary::begin_write(expected);
  if (!write) return std::unexpected(std::move(write.error()));
  return account::set_secret(kTokensSecret, bundle_to_stored(b));
}

std::expected<bool, AppError> frameio_connection_status_cmd(std::uint64_t expected) {
  auto loaded = load_bundle_at(expected);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return loaded->has_value();
}

std::expected<void, AppError> frameio_disconnect_cmd(std::uint64_t expected) {
  std::lock_guard lk(token_lock());
  auto write = account_boundary::begin_write(expected);
  if (!write) return std::unexpected(std::move(write.error()));
  return account::delete_secret(kTokensSecret);
}

}  // namespace zorv::frameio
