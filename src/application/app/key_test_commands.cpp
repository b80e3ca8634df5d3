// test_provider_key_cmd and test_api_key: one small request to the provider with the key, then
// the key stored when the provider accepted it. A rejected key is an answer, not an error.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "account/secret_store.hpp"
#include "app/command_guards.hpp"
#include "app/dispatcher.hpp"
#include "app/sign_in_commands.hpp"
#include "chat/model_catalogue.hpp"
#include "core/test_override.hpp"
#include "core/text.hpp"
#include "json/json.hpp"
#include "llm/client.hpp"
#include "llm/keys.hpp"
#include "llm/provider.hpp"
#include "net/http.hpp"
#include "orchestrator/orchestrator.hpp"
#include "platform/runtime.hpp"
#include "store/account_boundary.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app {

namespace key_test_detail {

using OrderedJson = nlohmann::ordered_json;

// Limit for the whole probe request; g_probe_timeout takes its place when it holds a value.
inline constexpr std::chrono::seconds kProbeTimeout{20};
inline constexpr std::string_view kZhipuProbeModel = "glm-5.3-flash";
inline constexpr std::string_view kKeyAccepted = "Connected — key saved securely.";
inline constexpr std::string_view kKeyRejected =
    "That key was rejected — double-check it and try again.";
inline constexpr std::string_view kOriginChanged =
    "account or workspace changed while provider key was being tested";

constinit TestOverride<std::chrono::milliseconds> g_probe_timeout;

// The answer of both commands. The provider test leaves models_available empty, and only
// test_api_key fills it.
struct ApiTestResult {
  bool success = false;
  std::string message;
  std::vector<std::string> models_available;

  // An ordered object keeps the keys in the order they are set here.
  OrderedJson to_json() const {
    OrderedJson j;
    j["success"] = success;
    j["message"] = message;
    j["models_available"] = models_available;
    return j;
  }
};

// Makes missing, empty and blank ids the same thing, none, and strips the rest: " org1 " becomes
// "org1". Ids must pass through here before they are compared.
std::optional<std::string> key_test_trimmed(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string t(text::trim(*value));
  if (t.empty()) return std::nullopt;
  return t;
}

void throw_if_failed(std::expected<void, AppError> r) {
  if (!r) throw std::move(r.error());
}

}  // namespace key_test_detail

// Reaches only probe_provider_key. The request of test_api_key goes through the orchestrator's
// client and keeps that client's own limits.
void set_key_test_timeout_for_testing(std::optional<std::chrono::milliseconds> timeout) {
  key_test_detail::g_probe_timeout.replace(timeout);
}

namespace key_test_detail {

// The organisation the test began in must still be the active one.
std::expected<void, AppError> validate_provider_test_origin(
    const std::optional<std::string>& origin_org) {
  auto settings = workspace::get_settings();
  if (!settings) return std::unexpected(std::move(settings.error()));
  const auto active = key_test_detail::key_test_trimmed(settings->active_org_id);
  const auto origin = key_test_detail::key_test_trimmed(origin_org);
  // With "a" active, an origin of "a" passes, a missing one gets the error that names the id, and
  // "b" gets the changed error. An origin of "a" with no workspace active is a change too, while
  // none on both sides passes.
  if (active == origin) return {};
  // Nothing changed: the caller left out which workspace it tests for.
  if (!origin && active) {
    return std::unexpected(AppError::config(
        "test_provider_key_cmd needs originOrg, the active workspace's id (\"" + *active + "\"), once a workspace is active"));
  }
  return std::unexpected(AppError::config(std::string(key_test_detail::kOriginChanged)));
}

// The probe: the status of one small authenticated request (the body is never read).
ApiTestResult probe_provider_key(llm::Provider provider, const std::string& key) {
  http::ClientOptions options;
  options.total_timeout = g_probe_timeout.value_or(kProbeTimeout);
  // The key must reach no other host than the provider's.
  options.cross_origin_redirects = false;
  const http::Client client(options);
  http::Request request;
  // Zhipu is probed with a chat request of one short message, the other providers by asking for
  // their model list. The key is applied after the branch, so both forms carry it in the
  // provider's own way.
  if (provider == llm::Provider::Zhipu) {
    auto url = provider.chat_url();
    if (!url) throw std::move(url.error());
    request.method = "POST";
    request.url = std::move(*url);
    request.headers.push_back({"Content-Type", "application/json"});
    OrderedJson message;
    message["role"] = "user";
    message["content"] = "hi";
    OrderedJson body;
    body["model"] = kZhipuProbeModel;
    body["messages"] = OrderedJson::array({message});
    // One token is enough, since only the status is looked at.
    body["max_tokens"] = 1;
    request.body = body.dump();
  } else {
    auto url = provider.models_url();
    if (!url) throw std::move(url.error());
    request.url = std::move(*url);
  }
  provider.apply_auth(request, key);
  // Declared ahead of the send, which may block for as long as the timeout allows.
  runtime::declare_long_running();
  auto response = client.send(std::move(request));
  // No response at all is thrown as an error; it says nothing about the key and must not read as a
  // rejection.
  if (!response) throw http::to_app_error(response.error());
  const int status = response->status();
  ApiTestResult result;
  // Any status outside 200 to 299 gives the rejected message: 204 is a success, 302 and 401 are
  // not.
  result.success = status >= 200 && status <= 299;
  result.message = std::string(result.success ? kKeyAccepted : kKeyRejected);
  return result;
}

// Checks the account and workspace, probes without holding a write, then opens the write again to
// store the key. The caller's generation is used both times, so both writes refer to the account
// the test was asked for.
OrderedJson test_provider_key(const Args& args) {
  const std::string provider_arg = args.text(0);
  const std::string key = args.text(1);
  const std::optional<std::string> org_arg = args.opt_text(2);
  const std::uint64_t expected = args.unsigned_int(3);
  const std::optional<std::string> origin_org = args.opt_text(4);
  {
    // The block ends this write before the probe, so it is not held during a network call that can
    // take 20 seconds.
    AccountWrite write = opened(account_boundary::begin_write(expected));
    throw_if_failed(validate_provider_test_origin(origin_org));
  }
  const llm::Provider provider = llm::Provider::from_str(provider_arg);
  ApiTestResult result = probe_provider_key(provider, key);

  // complete_api_key_test_at
  AccountWrite write = opened(account_boundary::begin_write(expected));
  // Returned only after the write was opened again, so a rejected key goes through the same
  // begin_write step as an accepted one. Nothing is stored for it.
  if (!result.success) return result.to_json();
  // Checked a second time because the active workspace can change while the probe runs, and the
  // key would then be stored for a test begun elsewhere.
  throw_if_failed(validate_provider_test_origin(origin_org));
  const std::optional<std::string> org = key_test_trimmed(org_arg);
  // The view borrows from org, which has to outlive the storing call below.
  const std::optional<std::string_view> org_view =
      org ? std::optional<std::string_view>(*org) : std::nullopt;
  if (provider == llm::Provider::OpenRouter)
    throw_if_failed(account::set_local_openrouter_key(org_view, key));
  else
    throw_if_failed(account::set_secret(llm::provider_slot(provider, org_view), key));
  return result.to_json();
}

OrderedJson test_api_key(const Args& args) {
  // Taken before the request and given to begin_write after it, which ties the storing to the
  // account that was current at the start. Reading it later would lose that link.
  const std::uint64_t generation = account_boundary::generation();
  const std::string& api_key = args.text(0);
  const auto orchestrator =
      std::static_pointer_cast<orchestrator::Orchestrator>(args.context().orchestrator);
  // The context may hold no orchestrator, and the client used below is reached through it.
  if (!orchestrator) throw AppError::config("The language-model client is not available.");
  // The built-in address: a key is tested against OpenRouter itself, never an override.
  const std::string url = llm::default_bases()[llm::Provider::OpenRouter] + "/models";
  runtime::declare_long_running();
  auto got = orchestrator->llm().raw_get(api_key, url);
  // Thrown only when the request itself failed; an HTTP refusal comes back as a result and is
  // answered with its status further down.
  if (!got) throw std::move(got.error());
  ApiTestResult result;
  if (got->success) {
    auto parsed = json::parse_value(got->body);
    // A successful status with a body that is not JSON ends the call here, before the key is
    // stored.
    if (!parsed) throw parsed.error().to_app_error();
    // A body without a "data" array still counts as a valid key, with 0 models in the message.
    // Elements that are no objects or have no text id are skipped one by one.
    if (parsed->is_object()) {
      if (auto it = parsed->find("data"); it != parsed->end() && it->is_array()) {
        const auto& catalogue = chat::models();
        for (const auto& element : *it) {
          if (!element.is_object()) continue;
          const auto id = element.find("id");
          if (id == element.end() || !id->is_string()) continue;
          const auto& text = id->get_ref<const std::string&>();
          // Keeps the ids the catalogue also has, in the order the provider lists them. The break
          // adds an id once even if several catalogue rows share it.
          for (const auto& row : catalogue) {
            if (row.id == text) {
              result.models_available.push_back(text);
              break;
            }
          }
        }
      }
    }
    result.success = true;
    result.message = "Valid! " + std::to_string(result.models_available.size()) +
                     " configured models available.";
  } else {
    result.message =
        "HTTP " + std::to_string(got->status) + ": Invalid API key or network error";
  }
  AccountWrite write = opened(account_boundary::begin_write(generation));
  // Stored without an organisation, unlike in test_provider_key, which passes the one from its
  // arguments.
  if (result.success) throw_if_failed(account::set_local_openrouter_key(std::nullopt, api_key));
  return result.to_json();
}

}  // namespace key_test_detail

void register_key_test_commands(Dispatcher& dispatcher) {
  dispatcher.register_handler("test_provider_key_cmd", key_test_detail::test_provider_key);
  dispatcher.register_handler("test_api_key", key_test_detail::test_api_key);
}

}  // namespace zorv::app
