/*
 * Keeps the consent for crash reports in one process-wide gate and applies it to events and
 * envelopes. allow() stores a grant tied to an account generation, a lease and a data root;
 * revoke() clears it, replaces the lease and tells receivers and callbacks. At capture,
 * before_send stamps the event with the grant and scrubs it; at sending, dispatch_payload takes
 * the stamp out and checks it again, so a revoke between the two stops the report. The gate's main
 * lock is taken before the watch lock and never held while files are read or callbacks run.
 */
#include "crash_report/crash_privacy.hpp"

#include <condition_variable>
#include <algorithm>
#include <set>
#include <vector>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/ids.hpp"
#include "core/redaction.hpp"
#include "core/text.hpp"
#include "crash_report/envelope.hpp"
#include "crash_report/transport.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"

namespace zorv::crash_privacy {
namespace {

using Json = nlohmann::json;

struct Grant {
  std::filesystem::path root;
  std::string lease;
  std::uint64_t generation = 0;
};

// mu guards the lease and the grant, watch_mu the version, and callbacks_mu the list. Only
// revoke() holds two at once, mu and then watch_mu; code that nests them the other way round could
// deadlock.
struct Gate {
  std::mutex mu;
  std::string lease = ids::uuid_v4();
  std::optional<Grant> grant;
  // The lease change notification: a version moved on by every revoke.
  std::mutex watch_mu;
  std::condition_variable watch_cv;
  std::uint64_t version = 0;
  // The revoke callbacks, held while they run (a scope's end waits for a call in progress).
  std::mutex callbacks_mu;
  // Points at the functions inside live LeaseCallbackScope objects, which cannot be copied or
  // moved, so the addresses hold until the destructor takes them out.
  std::vector<const std::function<void()>*> callbacks;
};

Gate& gate() {
  static Gate g;
  return g;
}

std::uint64_t lease_version() {
  Gate& g = gate();
  std::lock_guard lock(g.watch_mu);
  return g.version;
}

std::expected<Approval, std::string> approval_from_parts(const Json* generation, const Json* lease) {
  if (generation == nullptr) return std::unexpected(std::string("missing field `generation`"));
  if (lease == nullptr) return std::unexpected(std::string("missing field `lease`"));
  // Parsed JSON such as -1, 1.0 or "1" is refused here; only a non-negative whole number counts as
  // unsigned.
  if (!generation->is_number_unsigned()) {
    return std::unexpected(std::string("`generation` is not an unsigned integer"));
  }
  if (!lease->is_string() || !ids::is_uuid(lease->get_ref<const std::string&>())) {
    return std::unexpected(std::string("`lease` is not a UUID"));
  }
  // Leases are compared as plain strings, so upper-case digits are lowered here to match the
  // stored form.
  return Approval{generation->get<std::uint64_t>(),
                  text::to_ascii_lowercase(lease->get_ref<const std::string&>())};
}

}  // namespace

Json approval_to_json(const Approval& approval) {
  return Json{{"generation", approval.generation}, {"lease", approval.lease}};
}

std::expected<Approval, std::string> approval_from_json(const Json& value) {
  if (value.is_array()) {
    if (value.size() != 2) return std::unexpected(std::string("an approval array holds two elements"));
    return approval_from_parts(&value[0], &value[1]);
  }
  if (!value.is_object()) return std::unexpected(std::string("an approval is an object or an array"));
  auto member = [&](const char* key) -> const Json* {
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
  };
  return approval_from_parts(member("generation"), member("lease"));
}

// A parsed object holds only one value per key, so repeats have to be noticed during the parse.
// Text with "generation" twice gives the duplicate error, whatever the two values are.
std::expected<Approval, std::string> approval_from_text(std::string_view text) {
  std::set<std::string> seen;
  std::optional<std::string> duplicate;
  auto watch_keys = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // Depth 1 means the keys of the outermost object; the same names deeper down, or other
    // repeated keys, do not count.
    if (depth == 1 && event == Json::parse_event_t::key && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if ((key == "generation" || key == "lease") && !seen.insert(key).second && !duplicate) duplicate = key;
    }
    return true;
  };
  Json value = Json::parse(text, watch_keys, false);
  if (value.is_discarded()) return std::unexpected(std::string("the approval is not JSON"));
  if (duplicate) return std::unexpected("duplicate field `" + *duplicate + "`");
  return approval_from_json(value);
}

// Several revokes between two calls show as one change. seen_ has no lock, so a receiver must not
// be used by two threads at once.
bool LeaseReceiver::has_changed() {
  const std::uint64_t now = lease_version();
  const bool changed = now != seen_;
  seen_ = now;
  return changed;
}

bool LeaseReceiver::wait_changed(std::chrono::milliseconds timeout) {
  Gate& g = gate();
  std::unique_lock lock(g.watch_mu);
  // Comparing with seen_ rather than waiting for a signal means a revoke that came before the call
  // answers at once, and a spurious wake-up goes on waiting.
  const bool changed = g.watch_cv.wait_for(lock, timeout, [&] { return g.version != seen_; });
  seen_ = g.version;
  return changed;
}

// A caller that also needs the lease should subscribe before calling current_lease(): a revoke
// between the two then shows as a change, whereas in the other order it would count as seen.
LeaseReceiver subscribe_lease() { return LeaseReceiver(lease_version()); }

LeaseCallbackScope::LeaseCallbackScope(std::function<void()> on_revoke) : on_revoke_(std::move(on_revoke)) {
  Gate& g = gate();
  std::lock_guard lock(g.callbacks_mu);
  g.callbacks.push_back(&on_revoke_);
}

LeaseCallbackScope::~LeaseCallbackScope() {
  Gate& g = gate();
  std::lock_guard lock(g.callbacks_mu);
  std::erase(g.callbacks, &on_revoke_);
}

std::string current_lease() {
  Gate& g = gate();
  std::lock_guard lock(g.mu);
  return g.lease;
}

bool persisted_allows(const std::filesystem::path& root) {
  auto bytes = fsutil::read_file_bytes(root / "settings.json");
  if (!bytes) return false;
  // Parsing without exceptions gives a discarded value for broken text, which the object test
  // below refuses.
  Json doc = Json::parse(*bytes, nullptr, false);
  if (!doc.is_object()) return false;
  auto it = doc.find("telemetry_crash_opt_out");
  return it != doc.end() && it->is_boolean() && !it->get<bool>();
}

bool allow(std::uint64_t generation, std::string_view lease) {
  if (!ids::is_uuid(lease)) return false;
  const std::string wanted = text::to_ascii_lowercase(lease);
  // Stays open until the function returns, so the settings check and the storing of the grant both
  // happen under it.
  auto write = account_boundary::try_begin_write(generation);
  if (!write) return false;
  std::filesystem::path root = fsutil::data_root();
  if (!persisted_allows(root)) return false;
  Gate& g = gate();
  // The lease is compared under the same lock that stores the grant. A revoke during the settings
  // read has replaced the lease by then, so a late allow cannot bring the consent back.
  std::unique_lock lock(g.mu, std::try_to_lock);
  if (!lock.owns_lock() || wanted != g.lease) return false;
  g.grant = Grant{std::move(root), wanted, generation};
  return true;
}

std::string revoke() {
  Gate& g = gate();
  std::string lease;
  {
    // Waits for the lock, unlike allow() and approved(), because a revoke must not be lost to a
    // busy gate.
    std::lock_guard lock(g.mu);
    g.lease = ids::uuid_v4();
    g.grant.reset();
    // Copied under the lock, since another revoke may replace the gate's lease before this call
    // returns.
    lease = g.lease;
    // Published under the gate's lock, so that the versions follow the leases in order.
    std::lock_guard watch(g.watch_mu);
    ++g.version;
  }
  g.watch_cv.notify_all();
  {
    // By now the grant is gone, so work cancelled by a callback cannot be approved again under the
    // old lease. The lock is held through the calls, which is what makes a scope's destructor
    // wait.
    std::lock_guard callbacks(g.callbacks_mu);
    for (const std::function<void()>* on_revoke : g.callbacks) (*on_revoke)();
  }
  return lease;
}

// Checks the grant twice, with the slow checks between and the gate unlocked meanwhile. The first
// look rejects a mismatch cheaply and copies the data root.
bool approved(const Approval& approval) {
  Gate& g = gate();
  std::filesystem::path root;
  {
    std::unique_lock lock(g.mu, std::try_to_lock);
    if (!lock.owns_lock() || !g.grant) return false;
    if (g.grant->generation != approval.generation || g.grant->lease != approval.lease) return false;
    root = g.grant->root;
  }
  auto write = account_boundary::try_begin_write(approval.generation);
  if (!write) return false;
  if (!persisted_allows(root)) return false;
  // A revoke may have come while the settings were read, so the grant must still be there and
  // still match.
  std::unique_lock lock(g.mu, std::try_to_lock);
  return lock.owns_lock() && g.grant && g.grant->generation == approval.generation &&
         g.grant->lease == approval.lease;
}

std::optional<Approval> capture_approval() {
  Gate& g = gate();
  Approval approval;
  {
    std::unique_lock lock(g.mu, std::try_to_lock);
    if (!lock.owns_lock() || !g.grant) return std::nullopt;
    approval = {g.grant->generation, g.grant->lease};
  }
  // The block above has released the gate, as it must: approved() tries the same lock, and a
  // std::mutex may not be tried again by the thread that holds it.
  if (!approved(approval)) return std::nullopt;
  return approval;
}

std::optional<nlohmann::ordered_json> prepare_event(nlohmann::ordered_json event) {
  if (!event.is_object()) return std::nullopt;
  const std::optional<Approval> approval = capture_approval();
  if (!approval) return std::nullopt;
  // Creates a null member when the event has no extra data, which the next line turns into an
  // object.
  nlohmann::ordered_json& extra = event["extra"];
  if (!extra.is_object()) extra = nlohmann::ordered_json::object();
  extra[std::string(kConsentStampKey)] = nlohmann::ordered_json::parse(approval_to_json(*approval).dump());
  return event;
}

std::optional<Dispatch> dispatch_payload(const envelope::Envelope& in) {
  envelope::Envelope out;
  out.headers = in.headers;
  std::optional<Approval> stamp;
  for (const envelope::EnvelopeItem& item : in.items) {
    switch (item.type()) {
      case envelope::ItemType::ClientReport:
        // Left out without touching the stamp, so an envelope of client reports alone ends with no
        // stamp and is dropped.
        continue;
      case envelope::ItemType::Event:
        break;
      default:
        return std::nullopt;
    }
    nlohmann::ordered_json event = nlohmann::ordered_json::parse(item.payload, nullptr, false);
    if (!event.is_object()) return std::nullopt;
    auto extra = event.find("extra");
    if (extra == event.end() || !extra->is_object()) return std::nullopt;
    auto found = extra->find(std::string(kConsentStampKey));
    if (found == extra->end()) return std::nullopt;
    // The stamp is read before the erase, which invalidates the iterator.
    auto approval = approval_from_text(found->dump());
    extra->erase(found);
    // The first event sets the stamp and later ones must equal it: events stamped with generations
    // 3 and 4 drop the whole envelope.
    if (!approval || (stamp && *stamp != *approval)) return std::nullopt;
    stamp = std::move(*approval);
    envelope::EnvelopeItem kept;
    kept.headers = item.headers;
    // Invalid UTF-8 is replaced, where the default handler would throw.
    kept.payload = event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    out.items.push_back(std::move(kept));
  }
  // Checked once all items are read, so consent is judged as late as possible before the body is
  // written.
  if (!stamp || !approved(*stamp)) return std::nullopt;
  return Dispatch{std::move(*stamp), envelope::write_envelope(out)};
}

namespace {

using OJson = nlohmann::ordered_json;

// A missing member or one that is not a string is left as it is.
void redact_member(OJson& holder, const char* key) {
  auto it = holder.find(key);
  if (it != holder.end() && it->is_string()) *it = redaction::redact_secrets(it->get_ref<const std::string&>());
}

// The values of a list the protocol writes either bare or as {"values": [...]}.
OJson* values_of(OJson& member) {
  if (member.is_array()) return &member;
  if (member.is_object()) {
    auto it = member.find("values");
    if (it != member.end() && it->is_array()) return &*it;
  }
  return nullptr;
}

}  // namespace

std::optional<nlohmann::ordered_json> before_send(nlohmann::ordered_json event) {
  std::optional<OJson> prepared = prepare_event(std::move(event));
  if (!prepared) return std::nullopt;
  OJson& e = *prepared;
  e.erase("user");
  e.erase("server_name");
  // Every section looks its member up afresh, because ordered_json stores members in a vector and
  // an erase shifts the later ones.
  if (auto crumbs = e.find("breadcrumbs"); crumbs != e.end()) {
    if (OJson* values = values_of(*crumbs)) {
      OJson kept = OJson::array();
      for (OJson& crumb : *values) {
        if (!crumb.is_object()) continue;
        auto category = crumb.find("category");
        // A category that is not a string differs from "brain" too. Of the categories brain, http,
        // brain the first and third crumbs stay, in that order.
        if (category == crumb.end() || *category != "brain") continue;
        redact_member(crumb, "message");
        kept.push_back(std::move(crumb));
      }
      *values = std::move(kept);
    } else {
      // Breadcrumbs in neither list form cannot be filtered one by one, so the whole member goes.
      e.erase(crumbs);
    }
  }
  if (auto message = e.find("message"); message != e.end()) {
    if (message->is_string()) {
      *message = redaction::redact_secrets(message->get_ref<const std::string&>());
    } else if (message->is_object()) {
      redact_member(*message, "formatted");
      redact_member(*message, "message");
    }
  }
  if (auto exception = e.find("exception"); exception != e.end()) {
    if (OJson* values = values_of(*exception)) {
      for (OJson& value : *values)
        if (value.is_object()) redact_member(value, "value");
    }
  }
  return prepared;
}

// Binding the client needs no consent: until allow() stores a grant, before_send drops each event.
client::Guard init_crash_reporting(std::string_view dsn, std::string release) {
  const std::string_view trimmed = text::trim(dsn);
  if (trimmed.empty()) return client::Guard();
  client::ClientOptions options;
  options.dsn = std::string(trimmed);
  options.release = std::move(release);
  options.attach_stacktrace = true;
  options.before_send = [](OJson event) { return before_send(std::move(event)); };
  options.transport_factory = transport::CrashTransportFactory{};
  return client::init(std::move(options));
}

// While it is held, allow() and approved() refuse and revoke() waits. Those calls have to come
// from another thread, as the holder may not lock the mutex again.
std::unique_lock<std::mutex> hold_gate_for_test() { return std::unique_lock(gate().mu); }

}  // namespace zorv::crash_privacy
