#pragma once
// The crash-report client: builds events (a message or an exception, the capturing thread's
// stack, the last breadcrumbs, the release and the host name), passes each through the
// before-send hook and hands what survives to its transport as an envelope. One client per
// process, bound by init() until its guard goes; while it is bound a std::terminate handler
// captures the exception that ends the process.
//
// Threads: every function may be called from any thread. Capture runs the hook on the calling
// thread and never waits for the network (the transport queues without waiting). Nothing here
// throws or logs: without a bound client, or when the hook drops an event, capture does nothing.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"

namespace zorv::envelope {
struct Envelope;
}

namespace zorv::client {

// How many breadcrumbs the client keeps (the oldest go first).
inline constexpr std::size_t kMaxBreadcrumbs = 100;
// How long the terminate handler waits for its event to leave.
inline constexpr std::chrono::milliseconds kTerminateFlush{2000};

enum class Level : std::uint8_t { Debug, Info, Warning, Error, Fatal };
// "debug", "info", "warning", "error", "fatal".
const char* level_name(Level level);

struct Breadcrumb {
  std::string category;  // empty: none
  std::string message;
  Level level = Level::Info;
  SystemTime timestamp{};  // zero: add_breadcrumb stamps it
};

// One stack frame: the return address and, where the dynamic symbol table names it, the
// demangled function.
struct Frame {
  std::uintptr_t address = 0;
  std::string function;
};

struct ExceptionInfo {
  std::string type;   // the demangled type name
  std::string value;  // what() of a std::exception, else empty
};

// An event as capture makes it; the client fills in the id, the time, the release, the host
// name, the breadcrumbs and (with attach_stacktrace) the frames.
struct Event {
  Level level = Level::Error;
  std::optional<std::string> message;
  std::optional<ExceptionInfo> exception;
  std::vector<Frame> frames;  // the capturing thread's stack, outermost first
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();
  nlohmann::ordered_json user;  // null: none
  std::optional<std::string> server_name;
  std::vector<Breadcrumb> breadcrumbs;
  std::string event_id;  // 32 lower-case hex digits
  SystemTime timestamp{};
  std::string release;
};

// The event in the service's JSON form: "event_id", "timestamp", "platform", "level",
// "release", "server_name", "message" {"formatted"}, "exception" {"values"} (the frames under
// its "stacktrace"), else "threads" with the frames, "extra", "user", "breadcrumbs" {"values"}.
nlohmann::ordered_json event_to_json(const Event& event);

// The stack of the calling thread, outermost frame first, without the innermost `skip` frames
// (nor this function's own).
std::vector<Frame> current_stack(int skip = 0);

// Where envelopes go, in the order of the client's transport slot. Called from any thread.
class Transport {
 public:
  virtual ~Transport() = default;
  // Takes the envelope without waiting, or drops it.
  virtual void send_envelope(envelope::Envelope envelope) = 0;
  // True when everything handed over before the call has been dealt with within the time-out.
  virtual bool flush(std::chrono::milliseconds timeout) = 0;
  // Flushes, then stops: later envelopes are dropped. Answers the flush.
  virtual bool shutdown(std::chrono::milliseconds timeout) = 0;
};

// The transport that discards everything.
std::unique_ptr<Transport> noop_transport();

// The hook every event passes before it is queued: the event's JSON form, possibly changed, or
// none to drop it. Runs on the capturing thread.
using BeforeSend = std::function<std::optional<nlohmann::ordered_json>(nlohmann::ordered_json event)>;

struct ClientOptions;
using TransportFactory = std::function<std::unique_ptr<Transport>(const ClientOptions&)>;

struct ClientOptions {
  std::string dsn;
  std::string release;
  bool attach_stacktrace = false;
  BeforeSend before_send;             // none: events go as made
  TransportFactory transport_factory;  // none (or a null transport): the no-op transport
  std::chrono::milliseconds shutdown_timeout{2000};
};

// Keeps the client bound; its destruction (or reset()) unbinds it, shuts its transport down with
// the shutdown time-out and puts back the terminate handler it replaced. Move-only; an empty
// guard holds nothing.
class Guard {
 public:
  Guard() = default;
  Guard(Guard&& other) noexcept;
  Guard& operator=(Guard&& other) noexcept;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard();

  bool active() const { return bound_; }
  void reset();

 private:
  friend Guard init(ClientOptions options);
  bool bound_ = false;
};

// Binds the process's client with a transport from the options' factory. While a client is bound
// a second init binds nothing and answers an empty guard.
[[nodiscard]] Guard init(ClientOptions options);

// Capture: the event id when the event went to the transport; none without a bound client or
// when the hook dropped it.
std::optional<std::string> capture_event(Event event);
std::optional<std::string> capture_message(std::string_view message, Level level = Level::Info);
// An error event of the exception (its type and what()) with the capturing thread's stack,
// whatever attach_stacktrace says; none for a null pointer too.
std::optional<std::string> capture_exception(const std::exception_ptr& error);

// Keeps the breadcrumb for later events (the last kMaxBreadcrumbs). Nothing without a client.
void add_breadcrumb(Breadcrumb crumb);

}  // namespace zorv::client
