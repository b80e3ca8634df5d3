#include "app/periodic.hpp"

#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "account/google_tokens.hpp"
#include "core/clock.hpp"
#include "json/json.hpp"
#include "net/http.hpp"
#include "net/url.hpp"
#include "platform/runtime.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"

namespace zorv::app {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;  // keeps the stored record's members in their order

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// A member that is a JSON integer within the signed 64-bit range; fractions are not integers.
std::optional<std::int64_t> int_member(const ojson& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(kMax)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::string> string_member(const ojson& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Saturating, so that absurd stored values give an answer rather than overflow.
std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMax : kMin;
  return r;
}

std::int64_t sat_mul(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) == (b < 0) ? kMax : kMin;
  return r;
}

std::int64_t now_millis() {
  const auto since = clock().now_utc().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}


// The stored record, read under an account write for `generation`; nothing when the write is
// refused or the secret is unreadable, missing or not a JSON object.
std::optional<ojson> read_record(const PeriodicServices& s, const fs::path& root,
                                 std::uint64_t generation) {
  if (!s.get_secret) return std::nullopt;
  auto write = account_boundary::begin_write(generation);
  if (!write) return std::nullopt;
  auto text = s.get_secret(root, kWorkspaceNamespace, kGoogleTokensSecret);
  if (!text || !*text) return std::nullopt;
  ojson record = zorv::json::parse_ordered_value_or_discarded(**text);
  if (record.is_discarded() || !record.is_object()) return std::nullopt;
  return record;
}

}  // namespace

RefreshOutcome refresh_google_ai_tokens_once(const PeriodicServices& s, const CancelToken& cancel) {
  const fs::path root = s.data_root.empty() ? fsutil::data_root() : s.data_root;
  const std::uint64_t generation = account_boundary::generation();
  const auto record = read_record(s, root, generation);
  if (!record) return RefreshOutcome::NoRecord;
  const auto refresh_token = string_member(*record, "refresh_token");
  if (!refresh_token) return RefreshOutcome::NoRecord;

  const std::int64_t expires_in =
      int_member(*record, "expires_in").value_or(kDefaultTokenLifetimeSecs);
  const std::int64_t obtained_at = int_member(*record, "obtained_at").value_or(0);
  const std::int64_t now = now_millis();
  if (sat_sub(now, obtained_at) < sat_mul(expires_in, 2000) / 3) return RefreshOutcome::NotDue;

  if (!s.server_base_url) return RefreshOutcome::NoServer;
  const auto base = s.server_base_url();
  if (!base) return RefreshOutcome::NoServer;
  std::string_view trimmed = *base;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  const auto target = url::parse(std::string(trimmed) + std::string(kGoogleRefreshPath));
  if (!target || !url::carries_bearer_safely(*target)) return RefreshOutcome::NoServer;

  http::ClientOptions options;
  options.connect_timeout = kRefreshConnectTimeout;
  options.total_timeout = kRefreshTimeout;
  // A redirect could carry the token's body to another host, or off https.
  options.follow_redirects = false;
  options.ca_file = s.ca_file;
  const http::Client client(options);
  http::Request request;
  request.method = "POST";
  request.url = std::string(target->href());
  request.headers = {{"Content-Type", "application/json"}};
  request.body = ojson{{"refresh_token", *refresh_token}}.dump();
  // The request may take a while; the pool puts a thread in this one's place meanwhile.
  runtime::declare_long_running();
  const auto reply = client.fetch(std::move(request), cancel);
  if (!reply || reply->status < 200 || reply->status > 299) return RefreshOutcome::RequestFailed;
  const ojson body = zorv::json::parse_outside_ordered_or_discarded(reply->body);
  if (body.is_discarded() || !body.is_object()) return RefreshOutcome::RequestFailed;
  const auto access_token = string_member(body, "access_token");
  if (!access_token) return RefreshOutcome::RequestFailed;
  const std::int64_t new_expires_in =
      int_member(body, "expires_in").value_or(kDefaultTokenLifetimeSecs);

  auto write = account_boundary::begin_write(generation);
  if (!write) return RefreshOutcome::Discarded;
  // The store and the delete of the tokens take the same lock: nothing changes the bundle between
  // the check below and the write.
  std::lock_guard tokens_lock(account::google_tokens_lock());
  // Read again: the tokens may have been deleted or replaced while the request was under way, and
  // writing the record read before it would bring them back.
  if (!s.get_secret) return RefreshOutcome::Discarded;
  auto text = s.get_secret(root, kWorkspaceNamespace, kGoogleTokensSecret);
  if (!text || !*text) return RefreshOutcome::Discarded;
  ojson current = zorv::json::parse_ordered_value_or_discarded(**text);
  if (current.is_discarded() || !current.is_object() ||
      string_member(current, "refresh_token") != refresh_token)
    return RefreshOutcome::Discarded;
  current["access_token"] = *access_token;
  current["expires_in"] = new_expires_in;
  current["obtained_at"] = now;
  // Stored compact with its members sorted by name (nlohmann::json keeps them in a sorted map).
  const nlohmann::json sorted = nlohmann::json::parse(current.dump());
  if (s.set_secret)
    (void)s.set_secret(root, kWorkspaceNamespace, kGoogleTokensSecret, sorted.dump());
  return RefreshOutcome::Stored;
}

void flush_research_outbox_once(const PeriodicServices& s, const CancelToken& cancel) {
  if (!s.flush_research_outbox) return;
  (void)s.flush_research_outbox(account_boundary::generation(), cancel);
}

// ---------------------------------------------------------------------------------------------

namespace periodic_detail {

// What the cycles share; the timers' jobs keep it alive.
struct Shared {
  PeriodicServices services;
  CancelSource cancel_source;
  CancelToken cancel = cancel_source.token();
};

}  // namespace periodic_detail

struct PeriodicTasks::State {
  std::mutex mu;
  std::shared_ptr<periodic_detail::Shared> shared;
  runtime::TimerHandle refresh;
  runtime::TimerHandle flush;
};

PeriodicTasks::PeriodicTasks(PeriodicTasks&&) noexcept = default;
PeriodicTasks& PeriodicTasks::operator=(PeriodicTasks&&) noexcept = default;
PeriodicTasks::~PeriodicTasks() = default;

void PeriodicTasks::stop() {
  if (!s_) return;
  std::lock_guard lk(s_->mu);
  s_->shared->cancel_source.cancel();
  s_->refresh.cancel();
  s_->flush.cancel();
}

PeriodicTasks start_periodic_tasks(runtime::Runtime& rt, PeriodicServices services) {
  auto shared = std::make_shared<periodic_detail::Shared>();
  shared->services = std::move(services);
  auto state = std::make_shared<PeriodicTasks::State>();
  state->shared = shared;
  // Each run is counted from the end of the one before, and the first comes at once.
  // A failure ends the cycle without a word, whatever a service throws.
  state->refresh = rt.timers().every(kTokenRefreshPeriod, rt.workers(), [shared] {
    if (shared->cancel.is_cancelled()) return;
    try {
      (void)refresh_google_ai_tokens_once(shared->services, shared->cancel);
    } catch (...) {
    }
  });
  state->flush = rt.timers().every(kResearchFlushPeriod, rt.workers(), [shared] {
    if (shared->cancel.is_cancelled()) return;
    try {
      flush_research_outbox_once(shared->services, shared->cancel);
    } catch (...) {
    }
  });
  state->refresh.detach();
  state->flush.detach();
  return PeriodicTasks(std::move(state));
}

}  // namespace zorv::app
