/*
 * Signs the user in to OpenRouter through the browser with PKCE and stores the key that comes
 * back. begin() makes a verifier, opens a loopback listener and returns the address to open; the
 * listener passes the code from the browser's callback over a channel to finish(), which trades
 * code and verifier for the key. A PendingAuth slot links the two calls, so begin() must come
 * first and one successful begin() serves one finish(). Account generation and active workspace
 * are recorded at the start and checked again before the key is stored.
 */
#include "account/openrouter_auth.hpp"

#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "account/provider_keys.hpp"
#include "account/quiescing.hpp"
#include "account/secret_store.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "net/percent_encode.hpp"
#include "json/json.hpp"
#include "net/http.hpp"
#include "net/http_text.hpp"
#include "store/account_boundary.hpp"

namespace zorv::openrouter_auth {

namespace {

using OrderedJson = nlohmann::ordered_json;

std::string openrouter_b64url(hash::ByteSpan bytes) {
  return hash::base64_encode(bytes, hash::Base64::url_safe_no_pad);
}

// Missing and blank are the same here: "  " gives nullopt, so a result that holds a value is never
// empty. begin() relies on that when it compares with the active workspace.
std::optional<std::string> openrouter_trimmed_org(std::optional<std::string_view> org) {
  if (!org) return std::nullopt;
  std::string t(text::trim(*org));
  if (t.empty()) return std::nullopt;
  return t;
}

// Called by the listener's read handler with the raw request, which may have been cut at the
// buffer's limit. It runs at most once for an attempt: a request without a code also ends the
// sign-in, with 400 both on the page and in finish(). The page is written before the outcome is
// sent.
oauth_loopback::Verdict judge_openrouter_callback(std::string_view request) {
  if (auto code = parse_callback_code(text::from_utf8_lossy(request)))
    return {oauth_loopback::page_response("200 OK", "ZORV", "Connected to OpenRouter",
                                          "You can close this tab and return to ZORV.", "2"),
            std::move(*code)};
  return {oauth_loopback::page_response(
              "400 Bad Request", "ZORV", "Sign-in incomplete",
              "OpenRouter did not return an authorization code. Return to ZORV and try Connect "
              "again.",
              "2"),
          std::unexpected(AppError::client(400, std::string(kMissingCode)))};
}

}  // namespace

// Hashes the verifier's text, not the random bytes behind it, since the text is what finish()
// sends as code_verifier for the server to hash and compare.
std::string pkce_challenge(std::string_view verifier) {
  const hash::Digest256 digest = hash::sha256(verifier);
  return openrouter_b64url(hash::ByteSpan(digest.data(), digest.size()));
}

// 32 bytes are 256 bits, which at 6 bits a character make a verifier of 43 characters without
// padding. If no secure random bytes can be had it fails; there is no weaker source to fall back
// on.
std::expected<PkcePair, AppError> generate_pkce_pair() {
  std::array<unsigned char, 32> bytes{};
  if (!oauth_loopback::secure_random(bytes))
    return std::unexpected(AppError::client(500, std::string(kCsprngUnavailable)));
  PkcePair pair;
  pair.verifier = openrouter_b64url(hash::ByteSpan(bytes.data(), bytes.size()));
  pair.challenge = pkce_challenge(pair.verifier);
  return pair;
}

std::string percent_encode(std::string_view text) {
  return url::percent_encode_component(text);
}

// The callback is encoded because it brings its own ':' and '/'. The challenge is unpadded
// URL-safe base64, whose letters, digits, '-' and '_' can stand in a query as they are; web_base
// is used as given.
std::string authorize_url(std::string_view web_base, std::string_view callback_url,
                          std::string_view challenge) {
  std::string out(web_base);
  out += kAuthPath;
  out += "?callback_url=";
  out += percent_encode(callback_url);
  out += "&code_challenge=";
  out += challenge;
  out += "&code_challenge_method=S256";
  return out;
}

// Returns the first non-empty code parameter, decoded. In the query "state=1&code=ab%2Fc" the
// first pair is passed over, the second has its '=' at 4, and "ab/c" is returned. The name must
// match in full, so "xcode=1" does not count.
std::optional<std::string> parse_callback_code(std::string_view request) {
  const auto target = oauth_loopback::request_target(request);
  if (!target) return std::nullopt;
  const auto query = oauth_loopback::target_query(*target);
  if (!query) return std::nullopt;
  std::string_view rest = *query;
  for (;;) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == "code" && eq + 1 < pair.size())
      return oauth_loopback::urlencoding_decode(pair.substr(eq + 1));
    // Tested after the pair, so that the last one, with no '&' behind it, is still looked at.
    // Without this exit amp + 1 would wrap to 0, remove nothing and loop forever.
    if (amp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(amp + 1);
  }
}

// ---------------------------------------------------------------------------------------------

struct OpenRouterConnect::PendingAuth {
  std::string verifier;
  std::optional<std::string> org_at_begin;
  std::optional<std::string> requested_org;
  oauth_loopback::Receiver receiver;
  std::uint64_t generation = 0;
  std::shared_ptr<oauth_loopback::ListenerTask> listener;
};

OpenRouterConnect::OpenRouterConnect(oauth_loopback::TaskRuntime rt, ConnectOptions options)
    : rt_(std::move(rt)), options_(std::move(options)) {}

// Takes both pointers out under their locks and aborts outside them, because abort() waits for the
// serving task to end. listener_ is needed beside pending_: once finish() has taken the slot, it
// still reaches a listener that is running. Aborting the same task twice is harmless, as an ended
// one returns at once.
OpenRouterConnect::~OpenRouterConnect() {
  std::unique_ptr<PendingAuth> pending;
  std::shared_ptr<oauth_loopback::ListenerTask> listener;
  {
    std::lock_guard lk(slot_mu_);
    pending = std::move(pending_);
  }
  {
    std::lock_guard lk(listener_mu_);
    listener = std::move(listener_);
  }
  if (listener) listener->abort();
  if (pending && pending->listener) pending->listener->abort();
}

std::expected<std::string, AppError> OpenRouterConnect::begin(
    std::optional<std::uint64_t> timeout_secs, std::optional<std::string_view> org,
    std::uint64_t expected_generation) {
  const std::uint64_t secs = timeout_secs.value_or(
      static_cast<std::uint64_t>(options_.default_listen_timeout.count()));
  // Before anything is bound: without a verifier there is nothing to start.
  auto pkce = generate_pkce_pair();
  if (!pkce) return std::unexpected(std::move(pkce.error()));

  // The earlier attempt is over: its listener goes now, so that it frees the callback port
  // instead of holding it until its time-out (its result would be dropped anyway).
  std::shared_ptr<oauth_loopback::ListenerTask> earlier;
  {
    std::lock_guard lk(listener_mu_);
    earlier = std::move(listener_);
  }
  if (earlier) earlier->abort();

  // The preferred port may be taken; port 0 lets the system choose a free one. The callback
  // address is therefore built from the port read back, which must happen before the listener is
  // moved into its task.
  auto listener = oauth_loopback::Listener::bind(options_.preferred_port);
  if (!listener) {
    listener = oauth_loopback::Listener::bind(0);
    if (!listener)
      return std::unexpected(AppError::client(
          500, "Could not listen on 127.0.0.1 for the sign-in callback: " + listener.error()));
  }
  const auto port = listener->local_port();
  if (!port)
    return std::unexpected(
        AppError::client(500, "Loopback listener has no address: " + port.error()));
  auto [sender, receiver] = oauth_loopback::make_channel();

  // Kept until return, so the workspace check, the start of the listener and the filling of the
  // slot all happen within one write for this generation.
  auto write = account_boundary::begin_write(expected_generation);
  if (!write) return std::unexpected(std::move(write.error()));
  if (!options_.active_org)
    return std::unexpected(AppError::config("OpenRouter sign-in is not wired to the settings"));
  auto active = options_.active_org();
  if (!active) return std::unexpected(std::move(active.error()));
  std::optional<std::string> requested = openrouter_trimmed_org(org);
  // Without an active workspace the comparison is with "", which a trimmed request never equals,
  // so that ends in 403 as well. A call that names no workspace passes under whichever is active.
  if (requested && *requested != active->value_or(std::string()))
    return std::unexpected(AppError::client(403, std::string(kOnlyActiveWorkspace)));
  if (requested && !*active)
    return std::unexpected(AppError::client(403, std::string(kOnlyActiveWorkspace)));

  auto task = oauth_loopback::ListenerTask::start(
      rt_, std::move(*listener), judge_openrouter_callback, oauth_loopback::wait_of_seconds(secs),
      AppError::client(408, "Timed out waiting for OpenRouter sign-in (" + std::to_string(secs) +
                                "s). Try again."),
      std::move(sender));
  auto pending = std::make_unique<PendingAuth>();
  pending->verifier = pkce->verifier;
  pending->org_at_begin = std::move(*active);
  pending->requested_org = std::move(requested);
  pending->receiver = std::move(receiver);
  pending->generation = expected_generation;
  pending->listener = task;
  std::unique_ptr<PendingAuth> replaced;
  {
    std::lock_guard lk(slot_mu_);
    replaced = std::move(pending_);
    pending_ = std::move(pending);
  }
  // No lock is held between taking the earlier listener out and this point, so another begin() may
  // have put its own in; the last to get here stays and the other is stopped.
  std::shared_ptr<oauth_loopback::ListenerTask> other;
  {
    std::lock_guard lk(listener_mu_);
    other = std::exchange(listener_, task);
  }
  if (other) other->abort();
  if (replaced && replaced->listener) replaced->listener->abort();

  const std::string callback =
      "http://127.0.0.1:" + std::to_string(*port) + std::string(kCallbackPath);
  return authorize_url(options_.web_base, callback, pkce->challenge);
}

namespace {

// Runs after the browser wait and the key exchange, during which finish() holds no lock, so what
// begin() checked may have changed. The settings lock is taken before the account write, and both
// last until the key is stored.
std::expected<void, AppError> persist_connected_key(
    std::uint64_t generation, const std::optional<std::string>& org_at_begin,
    const std::optional<std::string>& requested_org, std::string_view key,
    const ConnectOptions& options) {
  std::lock_guard settings_lock(account::settings_command_lock());
  auto write = account_boundary::begin_write(generation);
  if (!write) return std::unexpected(std::move(write.error()));
  if (!options.active_org)
    return std::unexpected(AppError::config("OpenRouter sign-in is not wired to the settings"));
  auto active = options.active_org();
  if (!active) return std::unexpected(std::move(active.error()));
  // Compares the optionals themselves: going from none to "a" is a change just as going from "a"
  // to "b", and both give 409.
  if (*active != org_at_begin)
    return std::unexpected(AppError::client(409, std::string(kWorkspaceChanged)));
  const std::optional<std::string_view> org =
      requested_org ? std::optional<std::string_view>(*requested_org) : std::nullopt;
  return account::set_local_openrouter_key(org, key);
}

}  // namespace

// The slot is emptied before the wait, so a second call gets kNothingPending and a failure at a
// later step needs a new begin(). If begin() runs during the wait and no request has been answered
// yet, it aborts this listener, and the channel closed unsent leads to kListenerStopped.
std::expected<ConnectedKey, AppError> OpenRouterConnect::finish(
    std::optional<std::uint64_t> timeout_secs) {
  std::optional<std::chrono::nanoseconds> wait = options_.default_finish_wait;
  if (timeout_secs) {
    const auto extra = static_cast<std::uint64_t>(options_.finish_extra_wait.count());
    // Tested before adding, since an unsigned sum would wrap: with an extra of 5, a timeout of max
    // - 3 gives max instead of 1, and 60 gives 65.
    const std::uint64_t total = *timeout_secs > std::numeric_limits<std::uint64_t>::max() - extra
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : *timeout_secs + extra;
    wait = oauth_loopback::wait_of_seconds(total);
  }
  std::unique_ptr<PendingAuth> pending;
  {
    std::lock_guard lk(slot_mu_);
    pending = std::move(pending_);
  }
  if (!pending) return std::unexpected(AppError::client(500, std::string(kNothingPending)));

  auto got = pending->receiver.wait(wait);
  if (got.kind != oauth_loopback::Receiver::Received::Kind::Value) {
    // Given up on: the listener goes now rather than at its own time-out.
    pending->listener->abort();
    if (got.kind == oauth_loopback::Receiver::Received::Kind::TimedOut)
      return std::unexpected(AppError::client(408, std::string(kFinishTimedOut)));
    return std::unexpected(
        AppError::client(500, std::string(oauth_loopback::kListenerStopped)));
  }
  if (!*got.outcome) return std::unexpected(std::move(got.outcome->error()));
  const std::string code = std::move(**got.outcome);

  http::ClientOptions client_options;
  client_options.total_timeout = options_.exchange_timeout;
  // The code and verifier go to OpenRouter and nowhere else.
  client_options.cross_origin_redirects = false;
  client_options.ca_file = options_.ca_file;
  const http::Client client(client_options);
  http::Request request;
  request.method = "POST";
  request.url = options_.web_base + std::string(kKeyExchangePath);
  request.headers.push_back({"Content-Type", "application/json"});
  OrderedJson body;
  body["code"] = code;
  body["code_challenge_method"] = "S256";
  body["code_verifier"] = pending->verifier;
  request.body = body.dump();
  auto response = client.send(std::move(request));
  if (!response)
    return std::unexpected(AppError::network("OpenRouter key exchange: " + response.error().text));
  const int status = response->status();
  std::string text;
  // A redirect that was not followed is the final answer; its body is never delivered. Of a
  // refusal only the head is read, for its excerpt.
  if (status >= 200 && status <= 299) {
    auto raw = response->read_all();
    if (!raw)
      return std::unexpected(AppError::network("OpenRouter key exchange body: " + raw.error().text));
    text = text::from_utf8_lossy(*raw);
  } else if (status < 300 || status > 399) {
    text = http::error_body_text(*response);
  }
  // A 302 leaves text empty and so gets the fixed message, while a 403 with a readable body shows
  // an excerpt of it.
  if (status < 200 || status > 299) {
    const std::string excerpt =
        text::outside_error_text(text, {.max = kRefusalExcerptChars, .ellipsis = false});
    const auto st = static_cast<std::uint16_t>(status);
    if (excerpt.empty())
      return std::unexpected(
          AppError::client(st, "OpenRouter rejected the sign-in code — try again."));
    return std::unexpected(AppError::client(st, "OpenRouter sign-in failed: " + excerpt));
  }
  const auto parsed = zorv::json::parse_outside_or_discarded(text);
  // Text that does not parse is no object, so it ends in the same 502 as a missing, non-string or
  // blank key.
  const auto* key_value = parsed.is_object() && parsed.contains("key") ? &parsed["key"] : nullptr;
  if (!key_value || !key_value->is_string() ||
      text::trim(key_value->get_ref<const std::string&>()).empty())
    return std::unexpected(AppError(app_error::Server{502}));
  const std::string& key = key_value->get_ref<const std::string&>();

  if (auto stored = persist_connected_key(pending->generation, pending->org_at_begin,
                                          pending->requested_org, key, options_);
      !stored)
    return std::unexpected(std::move(stored.error()));
  return ConnectedKey{"openrouter", std::string(kSourceLabel),
                      account::mask_key(text::trim(key))};
}

// ---------------------------------------------------------------------------------------------
// The process's flow

namespace {

// mu guards the other members. A flow is released outside it, since its destructor can wait for a
// listener task to end.
struct OpenRouterProcessState {
  std::mutex mu;
  std::function<std::expected<std::optional<std::string>, AppError>()> reader;
  std::optional<ConnectOptions> options;
  std::shared_ptr<OpenRouterConnect> flow;
};

OpenRouterProcessState& openrouter_process() {
  static OpenRouterProcessState s;
  return s;
}

}  // namespace

void set_active_org_reader(
    std::function<std::expected<std::optional<std::string>, AppError>()> reader) {
  auto& p = openrouter_process();
  std::lock_guard lk(p.mu);
  p.reader = std::move(reader);
}

void set_options_for_testing(std::optional<ConnectOptions> options) {
  std::shared_ptr<OpenRouterConnect> old;
  {
    auto& p = openrouter_process();
    std::lock_guard lk(p.mu);
    p.options = std::move(options);
    old = std::move(p.flow);
  }
}

// Makes the flow on first use and returns the same one afterwards; without an installed runtime
// the result is null and the existing flow is let go. old is declared before the lock, so it is
// destroyed after the unlock.
std::shared_ptr<OpenRouterConnect> connect_flow() {
  auto rt = oauth_loopback::installed_task_runtime();
  std::shared_ptr<OpenRouterConnect> old;
  auto& p = openrouter_process();
  std::lock_guard lk(p.mu);
  // Made on a runtime that has stopped since: its listeners are gone with it.
  if (!rt) old = std::move(p.flow);
  if (!p.flow && rt) {
    ConnectOptions options = p.options.value_or(ConnectOptions{});
    // Copied once, when the flow is made: a reader set later does not reach an existing flow, and
    // one already in the options takes precedence.
    if (!options.active_org) options.active_org = p.reader;
    p.flow = std::make_shared<OpenRouterConnect>(*rt, std::move(options));
  }
  return p.flow;
}

// Callers that still hold the pointer keep the flow alive; its listener is aborted when the last
// reference goes. The next connect_flow() makes a new one if a runtime is installed.
void reset_connect_flow() {
  std::shared_ptr<OpenRouterConnect> old;
  {
    auto& p = openrouter_process();
    std::lock_guard lk(p.mu);
    old = std::move(p.flow);
  }
}

}  // namespace zorv::openrouter_auth
