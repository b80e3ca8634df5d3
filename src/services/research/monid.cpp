/*
 * Runs social-research tool calls over two routes and works out which key and base address the
 * second one uses. A call first gets a context, so that key and base are read under one account
 * snapshot, then tries the signed-in service. If that is unavailable or refuses the sign-in, and a
 * key is held, the call goes to the API directly: the tool name picks a request, and a waited run
 * is read again until it ends. Exchanges and waits go through the research context, which ends
 * them on an account change. Calls share the kept password-manager key, behind a mutex, and an
 * atomic flag that limits a warning.
 */
#include "research/monid.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "account/secret_store.hpp"
#include "build_config/research_hosts.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "net/http.hpp"
#include "net/http_text.hpp"
#include "net/percent_encode.hpp"
#include "net/url.hpp"
#include "platform/process.hpp"
#include "json/json.hpp"
#include "research/brelm_outbox.hpp"
#include "research/fastmoss.hpp"
#include "research/internal/workspace_token.hpp"
#include "research/monid_persist.hpp"
#include "research/research_proxy.hpp"
#include "store/fsutil.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::research::monid {
namespace {

using Json = nlohmann::json;

// This wait can fall inside a context capture: read_key_and_base runs there and may get as far as
// env_key, so a longer limit would hold up the capture as well.
constexpr std::chrono::milliseconds kOpTimeout{2000};
// 64 << 10 is 65536 bytes.
constexpr std::size_t kOpCaptureBytes = std::size_t{64} << 10;

// The password manager's first accepted key: set once, then kept.
struct KeptKey {
  // Guards `value` and is held just long enough to copy or set it, not while `op` runs, so a slow
  // read in one thread does not block another that wants the kept key.
  std::mutex mutex;
  std::optional<std::string> value;
};
KeptKey& kept_key() {
  static KeptKey* kept = new KeptKey();  // used until exit, never destroyed
  return *kept;
}

// Returns a copy, so the caller holds nothing that depends on the lock once it is released.
std::optional<std::string> kept_value() {
  KeptKey& kept = kept_key();
  std::lock_guard lock(kept.mutex);
  return kept.value;
}

std::atomic<bool> g_unsafe_base_warned{false};

// A variable that is set, UTF-8 and not blank, trimmed.
std::optional<std::string> env_text(const char* name) {
  // The trimmed view points into the environment's own storage, which is why the result is copied
  // into a string before it leaves.
  const char* raw = std::getenv(name);
  if (raw == nullptr || !text::is_valid_utf8(raw)) return std::nullopt;
  const std::string_view trimmed = text::trim(raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The key rides as a bearer token: only over https, or plain http to this machine.
std::optional<std::string> key_for_base(std::optional<std::string> key, std::string_view base) {
  // A missing key returns before the base is looked at, so a call that had no key to lose does not
  // use up the single warning below.
  if (!key) return key;
  const auto parsed = url::parse(base);
  if (parsed && url::carries_bearer_safely(*parsed)) return key;
  // exchange hands back the former value, so of several threads arriving together exactly one sees
  // false and logs; the key is still withheld from all of them.
  if (!g_unsafe_base_warned.exchange(true)) {
    log::logger("research")
        ->warn("social research runs without its key: {} takes no key over plain http",
               http::loggable_url(base));
  }
  return std::nullopt;
}

// Read together by one callback, so that a key cannot be paired with a base read under another
// account snapshot.
struct KeyAndBase {
  std::optional<std::string> key;
  std::string base;
};

KeyAndBase read_key_and_base() {
  KeyAndBase out;
  out.key = token_for_active();
  out.base = api_base();
  return out;
}

// The key is checked against read.base before that string is moved into the context; in the other
// order the check would see a moved-from base.
MonidContext context_of(ResearchContext research, KeyAndBase read) {
  std::optional<std::string> key = key_for_base(std::move(read.key), read.base);
  return MonidContext{std::move(research), std::move(key), std::move(read.base)};
}

// Compared exactly, case included. Any other status, such as "completed" or "RUNNING", counts as
// still going and keeps poll_run reading up to its limit.
constexpr std::string_view kEndStates[] = {"COMPLETED", "FAILED", "BLOCKED", "STOPPED", "TIME_OUT"};

// A token without a reason is reported as Cancelled, so the exception does not carry None.
[[noreturn]] void throw_stop(const CancelToken& caller) {
  const CancelReason reason = caller.reason();
  throw Cancelled(reason == CancelReason::None ? CancelReason::Cancelled : reason);
}

// Sorts an answer by status first: 401 becomes a sign-in error that callers can tell from the
// rest, any other status outside 200 to 299 a protocol error, and just a 2xx body is parsed.
std::expected<Json, AppError> result_of(const research_proxy::ServiceAnswer& answer) {
  if (answer.status == 401)
    return std::unexpected(AppError(app_error::McpAuthRequired{research_proxy::quoted_body(answer.body)}));
  if (answer.status < 200 || answer.status > 299) {
    return std::unexpected(AppError(app_error::McpProtocol{fmt::format(
        "HTTP {}: {}", http::status_text(answer.status), research_proxy::quoted_body(answer.body))}));
  }
  Json value = json::parse_outside_or_discarded(answer.body);
  // The wrapper object has no "id" or "runId", so poll_run hands such an answer straight back
  // instead of waiting on it.
  if (value.is_discarded()) return Json{{"raw", research_proxy::raw_body(answer.body)}};
  return value;
}

// "runId" is consulted when "id" is absent, not when it is unusable: {"id": 7, "runId": "r1"}
// gives none, while {"runId": "r1"} gives "r1".
std::optional<std::string> run_id_of(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto it = answer.find("id");
  if (it == answer.end()) it = answer.find("runId");
  if (it == answer.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return std::nullopt;
  return it->get<std::string>();
}

// A state without a string "status" counts as not ended, so an odd reading costs another wait
// rather than ending the poll early.
bool has_ended(const Json& state) {
  if (!state.is_object()) return false;
  const auto it = state.find("status");
  if (it == state.end() || !it->is_string()) return false;
  return std::ranges::find(kEndStates, it->get_ref<const std::string&>()) != std::end(kEndStates);
}

// An explicit true is needed here. With "wait" absent the direct route returns the first answer,
// although call_tool_with passes true to the signed-in route in that case.
bool waits(const Json& arguments) {
  if (!arguments.is_object()) return false;
  const auto it = arguments.find("wait");
  return it != arguments.end() && it->is_boolean() && it->get<bool>();
}

std::string label_or(const Json& arguments, const char* name, std::string_view fallback) {
  if (arguments.is_object()) {
    const auto it = arguments.find(name);
    if (it != arguments.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

// The run's input: "body", then "query" (else "queryParams"), then "path" (else "pathParams"),
// each only when an object; a present non-object suppresses its alternative.
Json run_input(const Json& arguments) {
  // For example, {"query": "cats", "queryParams": {"q": "cats"}} yields an empty object: "query"
  // is present, so the alternative is not looked up, and a string is not copied.
  Json input = Json::object();
  const auto member = [&](const char* name) -> const Json* {
    const auto it = arguments.find(name);
    return it == arguments.end() ? nullptr : &*it;
  };
  if (const Json* body = member("body"); body != nullptr && body->is_object()) input["body"] = *body;
  const Json* query = member("query");
  if (query == nullptr) query = member("queryParams");
  if (query != nullptr && query->is_object()) input["queryParams"] = *query;
  const Json* path = member("path");
  if (path == nullptr) path = member("pathParams");
  if (path != nullptr && path->is_object()) input["pathParams"] = *path;
  return input;
}

std::expected<Json, AppError> call_direct(const MonidContext& context, std::string_view tool,
                                          const Json& arguments, const CancelToken& cancel) {
  static constexpr std::string_view kTools[] = {"discover", "inspect", "run",
                                                "runs_get", "runs_stop", "balance"};
  // The name is checked before the key, so an unknown tool is reported as such even when no key is
  // held.
  if (std::ranges::find(kTools, tool) == std::end(kTools)) {
    return std::unexpected(
        AppError::config(fmt::format("unknown social research tool \"{}\"", tool)));
  }
  auto key = require_key(context);
  if (!key) return std::unexpected(std::move(key.error()));
  // Anything but an object is treated as an object without members, so tools with required
  // arguments answer "... required" and balance still works.
  const Json args = arguments.is_object() ? arguments : Json::object();
  if (tool == "discover") {
    const auto query = args.find("query");
    const std::string_view text =
        query != args.end() && query->is_string() ? text::trim(query->get_ref<const std::string&>())
                                                  : std::string_view();
    if (text.empty()) return std::unexpected(AppError::config("query required"));
    // A braced list whose elements are all pairs starting with a string becomes a JSON object,
    // here {"query": text}; the inner braces are needed for that.
    Json body = {{"query", std::string(text)}};
    // Copied as given, with no check of type or range; an absent one is left out rather than sent
    // as null.
    for (const char* copied : {"limit", "minScore"}) {
      if (const auto it = args.find(copied); it != args.end()) body[copied] = *it;
    }
    return request(context, *key, "POST", "/v1/discover", body, cancel);
  }
  if (tool == "inspect" || tool == "run") {
    auto provider = arg_str(args, "provider");
    if (!provider) return std::unexpected(std::move(provider.error()));
    auto endpoint = arg_str(args, "endpoint");
    if (!endpoint) return std::unexpected(std::move(endpoint.error()));
    // Both strings are moved out here, so `provider` and `endpoint` must not be read after this
    // line.
    Json body = {{"provider", std::move(*provider)}, {"endpoint", std::move(*endpoint)}};
    if (tool == "inspect") return request(context, *key, "POST", "/v1/inspect", body, cancel);
    // "input" is left out of the body when no usable part was given, instead of being sent as {}.
    if (Json input = run_input(args); !input.empty()) body["input"] = std::move(input);
    auto started = request(context, *key, "POST", "/v1/run", body, cancel);
    // A failed start is returned as it is; polling needs both a started run and a caller who asked
    // to wait.
    if (!started || !waits(args)) return started;
    return poll_run(context, *key, *started, cancel);
  }
  if (tool == "runs_get" || tool == "runs_stop") {
    auto run_id = arg_str(args, "run_id");
    if (!run_id) return std::unexpected(std::move(run_id.error()));
    // Encoding keeps the id within one path segment: "a/b" becomes "a%2Fb" and cannot reach
    // another path.
    const std::string path = "/v1/runs/" + urlencoding_lite(*run_id);
    if (tool == "runs_stop") return request(context, *key, "POST", path + "/stop", std::nullopt, cancel);
    auto read = request(context, *key, "GET", path, std::nullopt, cancel);
    if (!read || !waits(args)) return read;
    // The first reading is passed on, so a run that has already ended is returned without a wait
    // or a second request.
    return poll_run(context, *key, *read, cancel);
  }
  // "balance" is the one name left at this point. A name added to kTools without its own branch
  // would also end up here and return the balance.
  return request(context, *key, "GET", "/v1/wallet/balance", std::nullopt, cancel);
}

}  // namespace

bool is_monid_id(std::string_view server_id) {
  if (server_id.empty()) return false;
  const std::string lower = text::to_ascii_lowercase(server_id);
  return lower == "monid" || lower == "social" || lower == "zorv-social" || lower == "zorv_social";
}

std::expected<MonidContext, AppError> MonidContext::capture(std::uint64_t expected) {
  auto captured = ResearchContext::capture_with(expected, read_key_and_base);
  if (!captured) return std::unexpected(std::move(captured.error()));
  return context_of(std::move(captured->first), std::move(captured->second));
}

// The held context is copied into the result, while key and base are read anew and not taken from
// an earlier call.
std::expected<MonidContext, AppError> MonidContext::within(const ResearchContext& context) {
  auto read = context.with_current(read_key_and_base);
  if (!read) return std::unexpected(std::move(read.error()));
  return context_of(context, std::move(*read));
}

// Tries the sources from narrowest to widest and stops at the first that has a key. The
// organisation's own account comes first, so a shared or environment key cannot override it.
std::optional<std::string> token_for_active() {
  const std::optional<std::string> active = workspace::active_org_in(fsutil::data_root());
  // `org` is a view into `active`, which therefore has to stay alive and unchanged for as long as
  // `org` is used.
  const std::string_view org = active ? text::trim(*active) : std::string_view();
  // An active id of " acme " gives "mcp_token_acme_monid". key_account_for_active must build the
  // same name, or a key stored through it would not be found here.
  const std::string own =
      org.empty() ? std::string(kSharedKeyAccount) : "mcp_token_" + std::string(org) + "_monid";
  if (auto value = internal::stored_token(own)) return value;
  // Without an organisation the shared key was the one just read; the environment decides.
  if (org.empty()) return env_key();
  const std::vector<std::string> staff = fastmoss::extra_staff_ids();
  // Other organisations stop here, before the shared key and the environment, so they do not work
  // with a key that is not theirs.
  if (!fastmoss::is_staff_workspace(org, fastmoss::org_name_for(*active), staff))
    return std::nullopt;
  if (std::optional<std::string> shared = internal::stored_token(kSharedKeyAccount)) {
    // The shared key is returned whatever becomes of the adoption; if it does not move, the next
    // call finds it here again.
    internal::adopt_older_token(kSharedKeyAccount, own, *active, *shared);
    return shared;
  }
  return env_key();
}

std::string key_account_for_active() {
  const std::optional<std::string> active = workspace::active_org_in(fsutil::data_root());
  const std::string_view org = active ? text::trim(*active) : std::string_view();
  return org.empty() ? std::string(kSharedKeyAccount) : "mcp_token_" + std::string(org) + "_monid";
}

std::optional<std::string> stored_key_for_active() {
  if (auto own = internal::stored_token(key_account_for_active())) return own;
  const std::optional<std::string> active = workspace::active_org_in(fsutil::data_root());
  const std::string_view org = active ? text::trim(*active) : std::string_view();
  // Without an organisation the account read above was the shared one already, so there is nothing
  // further to look up.
  if (org.empty()) return std::nullopt;
  const std::vector<std::string> staff = fastmoss::extra_staff_ids();
  if (!fastmoss::is_staff_workspace(org, fastmoss::org_name_for(*active), staff)) return std::nullopt;
  return internal::stored_token(kSharedKeyAccount);
}

std::expected<void, AppError> set_key_for_active(std::string_view value) {
  const std::string account = key_account_for_active();
  const std::string_view key = text::trim(value);
  // A value of spaces alone trims to empty and therefore clears the stored key instead of storing
  // a blank one.
  if (key.empty()) return account::delete_secret(account);
  return account::set_secret_ns_in(fsutil::data_root(), account::kWorkspaceNamespace, account, key);
}

std::expected<void, AppError> move_server_named_keys() {
  // The target names the active workspace, which reads the registry: only worked out when there
  // is a key to move, since this runs at every start.
  std::optional<std::string> target;
  // Table order decides between several old keys: the first one found fills an empty target, and
  // later ones then find it filled and are just deleted.
  for (const std::string_view older : kServerNamedAccounts) {
    const std::optional<std::string> key = internal::stored_token(older);
    if (!key) continue;
    if (!target) target = key_account_for_active();
    // Read again for each old key, since an earlier pass of this loop may have filled the target.
    if (!internal::stored_token(*target)) {
      if (auto written = account::set_secret_ns_in(fsutil::data_root(), account::kWorkspaceNamespace,
                                                   *target, *key);
          !written)
        return written;
      log::logger("research")->info("the social-research key stored as {} moved to {}", older, *target);
    }
    // Deleting comes after the write has succeeded; the other way round, a failed write would lose
    // the key.
    if (auto deleted = account::delete_secret(older); !deleted) return deleted;
  }
  return {};
}

// The plain variables precede the kept key, so they win even after a password-manager read. Only
// an accepted key is kept, so after a failed read the next call that gets this far runs `op`
// again.
std::optional<std::string> env_key() {
  if (auto key = env_text("MONID_API_KEY")) return key;
  if (auto key = env_text("ZORV_MONID_API_KEY")) return key;
  if (auto kept = kept_value()) return kept;
  const std::optional<std::string> ref = env_text("OP_MONID_SECRET_REF");
  if (!ref) return std::nullopt;
  return onepassword_monid(*ref);
}

std::optional<std::string> onepassword_monid(std::string_view ref) {
  process::Options options;
  options.args = {"read", std::string(ref), "--no-newline"};
  options.timeout = kOpTimeout;
  // The whole group goes at the time-out: nothing of the read outlives the wait.
  options.kill_grace = std::chrono::milliseconds(0);
  options.max_capture_bytes = kOpCaptureBytes;
  auto run = process::run("op", options);
  if (!run || !run->ok() || !text::is_valid_utf8(run->out)) return std::nullopt;
  const std::string_view key = text::trim(run->out);
  if (key.empty() || key.front() == '[') return std::nullopt;
  // The lock is taken once `op` has finished, so two threads may both have read a key. The first
  // to arrive is kept, yet each caller gets the key it read itself.
  KeptKey& kept = kept_key();
  std::lock_guard lock(kept.mutex);
  if (!kept.value) kept.value = std::string(key);
  return std::string(key);
}

std::string api_base() {
  if (std::optional<std::string> base = env_text("MONID_API_BASE_URL")) {
    while (base->ends_with('/')) base->pop_back();
    // Request paths begin with "/", so a slash left on the base would double it. A value of "///"
    // is stripped to nothing and falls through to the default.
    if (!base->empty()) return std::move(*base);
  }
  return std::string(build::kMonidDefaultApiBase);
}

std::expected<std::string, AppError> require_key(const MonidContext& context) {
  if (context.key) return *context.key;
  return std::unexpected(AppError(app_error::McpAuthRequired{std::string(kSignInText)}));
}

std::expected<std::string, AppError> arg_str(const Json& arguments, std::string_view name) {
  if (arguments.is_object()) {
    const auto it = arguments.find(name);
    if (it != arguments.end() && it->is_string()) {
      const std::string_view trimmed = text::trim(it->get_ref<const std::string&>());
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  // Missing, not a string and blank all give this same error, so callers need no check of their
  // own for an empty value.
  return std::unexpected(AppError::config(std::string(name) + " required"));
}

std::string urlencoding_lite(std::string_view text) { return url::percent_encode_component(text); }

mcp_client::McpTool tool(std::string name, std::string description, Json schema) {
  return mcp_client::McpTool{std::move(name), std::move(description),
                             types::FreeJson(std::move(schema))};
}

std::expected<Json, AppError> request(const MonidContext& context, std::string_view key,
                                      std::string_view method, std::string_view path,
                                      const std::optional<Json>& body, const CancelToken& cancel) {
  auto client = research_proxy::service_client(kRequestTimeout);
  if (!client) return std::unexpected(AppError(app_error::McpUnreachable{std::move(client.error())}));
  if (method != "GET" && method != "POST")
    return std::unexpected(AppError::config(fmt::format("unsupported method {}", method)));
  http::Request req;
  req.method = std::string(method);
  // Plain joining: `path` must start with "/" and arrive already encoded, as the run id does in
  // its callers.
  req.url = context.api_base + std::string(path);
  req.headers.push_back({"Authorization", "Bearer " + std::string(key), true});
  req.headers.push_back({"Content-Type", "application/json", false});
  req.headers.push_back({"X-Monid-Client", "zorv", false});
  if (body) req.body = json::dump_compact(*body);
  // The lambda moves `req` away, so the exchange can be made once per call. It is given two
  // tokens, the one from await_while_current and the caller's own.
  auto answer = context.research.await_while_current(
      [&](const CancelToken& token) {
        // A 404 is an ordinary failed status here: its body is quoted like any other.
        return research_proxy::exchange(*client, std::move(req), token, cancel, true);
      },
      cancel);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return result_of(*answer);
}

std::expected<Json, AppError> poll_run(const MonidContext& context, std::string_view key,
                                       const Json& answer, const CancelToken& cancel) {
  const std::optional<std::string> id = run_id_of(answer);
  if (!id) return answer;
  const std::string path = "/v1/runs/" + urlencoding_lite(*id);
  // Starting from the given answer means the loop tests it first, so a run that is already over
  // costs no wait.
  Json current = answer;
  // 24 waits of 5 seconds make 2 minutes; with every request taking its full 30 seconds the loop
  // lasts about 14 minutes.
  for (int readings = 0; readings < kMaxPollReadings; ++readings) {
    if (has_ended(current)) return current;
    auto waited = context.research.await_while_current(
        [&](const CancelToken& token) -> std::expected<void, AppError> {
          (void)token.wait_for(kPollInterval);
          // Checked after a full wait or one cut short: the caller's stop leaves as an exception,
          // whereas a context error comes back through `waited`.
          if (cancel.is_cancelled()) throw_stop(cancel);
          return {};
        },
        cancel);
    if (!waited) return std::unexpected(std::move(waited.error()));
    auto read = request(context, key, "GET", path, std::nullopt, cancel);
    // One failed reading ends the poll with its error, and the last good state is dropped; there
    // is no retry.
    if (!read) return read;
    current = std::move(*read);
  }
  return current;
}

std::expected<Json, AppError> call_tool_at(std::string_view tool, const Json& arguments,
                                           std::uint64_t expected_generation,
                                           const CancelToken& cancel) {
  auto context = MonidContext::capture(expected_generation);
  if (!context) return std::unexpected(std::move(context.error()));
  return call_tool_with(*context, tool, arguments, cancel);
}

std::expected<Json, AppError> call_tool_with_research(const ResearchContext& research,
                                                      std::string_view tool, const Json& arguments,
                                                      const CancelToken& cancel) {
  auto context = MonidContext::within(research);
  if (!context) return std::unexpected(std::move(context.error()));
  return call_tool_with(*context, tool, arguments, cancel);
}

// Tries the signed-in route, then decides from the kind of error whether the direct route may
// follow. Arguments go to both unchanged, so each route applies its own rules to them.
std::expected<Json, AppError> call_tool_with(const MonidContext& context, std::string_view tool,
                                             const Json& arguments, const CancelToken& cancel) {
  bool wait = true;
  if (arguments.is_object()) {
    if (const auto it = arguments.find("wait"); it != arguments.end() && it->is_boolean())
      wait = it->get<bool>();
  }
  auto served = research_proxy::call_research(context.research, research_proxy::kSocialCallPath,
                                              tool, arguments, wait, cancel);
  if (served) {
    // The account may have changed while the service answered; then the stale error replaces the
    // answer, which belongs to the former account.
    if (auto current = context.research.ensure_current(); !current)
      return std::unexpected(std::move(current.error()));
    brelm_outbox::kick(context.research);
    return served;
  }
  const AppError& error = served.error();
  const bool unavailable = error.is_brelm_unavailable();
  // Other failures are returned as they are, so the tool is not run a second time with the held
  // key.
  if (!unavailable && !error.is<app_error::McpAuthRequired>()) return served;
  if (!context.key) {
    if (unavailable) return served;
    return std::unexpected(AppError(app_error::McpAuthRequired{std::string(kSignInText)}));
  }
  auto result = call_direct(context, tool, arguments, cancel);
  if (!result) return result;
  // Reached after a direct success alone. A discover call without these arguments is labelled
  // "catalog" and "discover"; a run carries its own provider and endpoint.
  monid_persist::emit_from_run(context.research, label_or(arguments, "provider", "catalog"),
                               label_or(arguments, "endpoint", tool), arguments, *result, true);
  return result;
}

// An `op` read still under way in another thread can store its key after this returns, so a test
// should have none running.
void reset_for_testing() {
  KeptKey& kept = kept_key();
  {
    std::lock_guard lock(kept.mutex);
    kept.value.reset();
  }
  g_unsafe_base_warned.store(false);
}

std::optional<std::string> kept_onepassword_key_for_testing() { return kept_value(); }

}  // namespace zorv::research::monid
