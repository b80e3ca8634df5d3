#pragma once
// Crash-report consent: the process-wide gate that says whether a crash report may be captured
// or sent now. Consent holds only while the settings file does not opt out, the front end has
// granted it for the current account generation with the current consent lease, and no revoke
// has come since. A grant lives in memory only: every process starts without one.
//
// Every event of the crash-report client passes the gate twice: before_send stamps it with the
// approval in force at capture, and the transport's dispatch_payload checks the stamp again
// before the upload.
//
// Threads: any. allow() and approved() never wait for the gate's lock (a busy gate answers
// false), so capture never blocks on consent; revoke() waits for it. Nothing here logs or
// throws: every failure is a refusal.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "crash_report/client.hpp"

namespace zorv::envelope {
struct Envelope;
}

namespace zorv::crash_privacy {

// The member of an event's extra data that carries the approval between capture and sending.
inline constexpr std::string_view kConsentStampKey = "_zorv_native_crash_consent";

// The consent under which a report was captured.
struct Approval {
  std::uint64_t generation = 0;
  std::string lease;  // hyphenated lower-case UUID
  friend bool operator==(const Approval&, const Approval&) = default;
};

// {"generation": N, "lease": "…"}.
nlohmann::json approval_to_json(const Approval& approval);
// The object form (other members ignored) or the two-element array [generation, lease]; a
// missing, duplicate or mistyped member, or a lease that is no UUID, is an error text.
std::expected<Approval, std::string> approval_from_json(const nlohmann::json& value);
// The same from JSON text, where a duplicate member can still be seen.
std::expected<Approval, std::string> approval_from_text(std::string_view text);

// Sees lease changes: each revoke publishes a new lease. A new receiver counts the current lease
// as seen.
class LeaseReceiver {
 public:
  // True when a revoke came since the last call (or since subscribing); marks it seen.
  bool has_changed();
  // Waits until a revoke comes or the time-out passes; true when one came.
  bool wait_changed(std::chrono::milliseconds timeout);

 private:
  friend LeaseReceiver subscribe_lease();

// Calls `on_revoke` after each revoke for its lifetime, on the revoking thread, with the gate's
// lock not held. The callback must be quick and must not touch the gate nor make or end a scope
// (cancelling a token is the intended use). Destruction waits for a call in progress, so whatever
// the callback uses may go right after the scope.
class LeaseCallbackScope {
 public:
  explicit LeaseCallbackScope(std::function<void()> on_revoke);
  ~LeaseCallbackScope();
  LeaseCallbackScope(const LeaseCallbackScope&) = delete;
  LeaseCallbackScope& operator=(const LeaseCallbackScope&) = delete;

 private:
  std::function<void()> on_revoke_;
};
  explicit LeaseReceiver(std::uint64_t seen) : seen_(seen) {}
  std::uint64_t seen_;
};

LeaseReceiver subscribe_lease();

// Calls `on_revoke` after each revoke for its lifetime, on the revoking thread, with the gate's
// lock not held. The callback must be quick and must not touch the gate nor make or end a scope
// (cancelling a token is the intended use). Destruction waits for a call in progress, so whatever
// the callback uses may go right after the scope.
class LeaseCallbackScope {
 public:
  explicit LeaseCallbackScope(std::function<void()> on_revoke);
  ~LeaseCallbackScope();
  LeaseCallbackScope(const LeaseCallbackScope&) = delete;
  LeaseCallbackScope& operator=(const LeaseCallbackScope&) = delete;

 private:
  std::function<void()> on_revoke_;
};

// The consent lease now in force (made on first use, replaced by every revoke).
std::string current_lease();

// Only the JSON value false of "telemetry_crash_opt_out" in the root's "settings.json" allows;
// an unreadable or unparsable file, another value or no member refuses.
bool persisted_allows(const std::filesystem::path& root);

// Grants consent for `generation` when `lease` is the current lease, the generation is current
// (an account-boundary write can open for it, held only for the check) and the settings allow.
// A refused allow leaves an earlier grant as it was.
bool allow(std::uint64_t generation, std::string_view lease);

// Clears the grant, replaces the lease and publishes the new one; answers it.
std::string revoke();

// True when `approval` is the grant in force, its generation still current and the settings
// of the grant's data root still allowing. The gate is never held while the boundary or the
// settings file is consulted.
bool approved(const Approval& approval);

// The approval to stamp on an event captured now, or none (no grant, a busy gate, or a grant
// that approved() rejects).
std::optional<Approval> capture_approval();

// The event (a JSON object) stamped with the approval in force under its extra data's
// kConsentStampKey (replacing what was there), or none: the event is dropped.
std::optional<nlohmann::ordered_json> prepare_event(nlohmann::ordered_json event);

// What one envelope may upload: the approval its events were captured under and the body.
struct Dispatch {
  Approval approval;
  std::string body;
};

// The envelope as it may leave, or none (drop): every event item must carry the same readable
// stamp, which is taken out; client reports are left out; any other kind of item, no event at
// all, or an approval that approved() rejects drops the whole envelope.
std::optional<Dispatch> dispatch_payload(const envelope::Envelope& envelope);

// The client's before-send hook: prepare_event (a dropped event ends there), then the event is
// scrubbed: its user record and server name removed, every breadcrumb whose category is not
// exactly "brain" removed, and the message, every exception value and every breadcrumb message
// cleared of secrets (redaction::redact_secrets).
std::optional<nlohmann::ordered_json> before_send(nlohmann::ordered_json event);

// The start-up set-up: with a DSN that is blank after trimming nothing starts and the guard is
// empty; otherwise the process's crash-report client with that DSN, the release, stack traces
// attached, before_send and the crash transport. Dropping the guard closes the client.
[[nodiscard]] client::Guard init_crash_reporting(std::string_view dsn, std::string release);

// For tests: holds the gate's lock while the returned guard lives.
std::unique_lock<std::mutex> hold_gate_for_test();

}  // namespace zorv::crash_privacy
