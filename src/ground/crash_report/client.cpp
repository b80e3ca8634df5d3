/*
 * Builds events from messages and exceptions and hands them to the transport of the one bound
 * client. init() puts a shared client in the process-wide binding and installs a terminate
 * handler; the capture functions take a reference to that client, fill an Event and pass it to
 * capture_with, which turns it into JSON, runs the hook and sends an envelope. A client taken this
 * way outlives its unbinding until the capture ends, so Guard::reset can run beside captures.
 * Breadcrumbs are the client's only state that changes after init, and they have their own lock.
 */
#include "crash_report/client.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <typeinfo>
#include <utility>

#include "core/ids.hpp"
#include "core/time.hpp"
#include "crash_report/envelope.hpp"

namespace zorv::client {
namespace {

using Json = nlohmann::ordered_json;

constexpr int kMaxFrames = 64;

class NoopTransport final : public Transport {
 public:
  void send_envelope(envelope::Envelope) override {}
  bool flush(std::chrono::milliseconds) override { return true; }
  bool shutdown(std::chrono::milliseconds) override { return true; }
};

// The options, transport pointer and server name are set before the client is bound and only read
// afterwards, so captures use them without a lock; crumbs_mu guards the crumbs alone.
struct Client {
  ClientOptions options;
  std::unique_ptr<Transport> transport;
  std::string server_name;
  std::mutex crumbs_mu;
  std::deque<Breadcrumb> crumbs;
};

// The lock guards the client pointer and also covers the swaps of the terminate handler in init
// and Guard::reset, so the two cannot interleave.
struct Binding {
  std::mutex mu;
  std::shared_ptr<Client> client;
};

Binding& binding() {
  static Binding b;
  return b;
}

// The handler init replaced; the terminate handler calls it once it has reported.
std::atomic<std::terminate_handler> g_previous_terminate{nullptr};

// Answers a counted reference, taken under the lock and used after its release. A reset on another
// thread can therefore unbind the client without destroying it under a running capture.
std::shared_ptr<Client> bound() {
  Binding& b = binding();
  std::lock_guard lock(b.mu);
  return b.client;
}

std::string demangled(const char* name) {
  if (name == nullptr) return {};
  int status = 0;
  // The demangler allocates its result with malloc, so the owner must release it with free, not
  // delete.
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                  &std::free);
  // A name that does not demangle, such as that of a plain C function, is kept as written.
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

std::string host_name() {
  std::array<char, 256> buf{};
  // One byte less than the buffer is offered, so the last byte stays zero and a truncated name is
  // still terminated.
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return {};
  return std::string(buf.data());
}

std::string hex_address(std::uintptr_t address) {
  // Room for "0x", two digits for each byte and the terminator: 2 + 16 + 1 = 19 characters with
  // 8-byte pointers.
  std::array<char, 2 + 2 * sizeof(std::uintptr_t) + 1> buf{};
  std::snprintf(buf.data(), buf.size(), "0x%llx", static_cast<unsigned long long>(address));
  return std::string(buf.data());
}

Json frames_json(const std::vector<Frame>& frames) {
  Json out = Json::array();
  for (const Frame& f : frames) {
    Json frame{{"instruction_addr", hex_address(f.address)}};
    if (!f.function.empty()) frame["function"] = f.function;
    out.push_back(std::move(frame));
  }
  return Json{{"frames", std::move(out)}};
}

// Rethrows the exception to learn its dynamic type, so the pointer must not be null. A thrown int
// 42 gives the type "int" and an empty value, since only a std::exception has a what().
ExceptionInfo describe(const std::exception_ptr& error) {
  ExceptionInfo info;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    info.type = demangled(typeid(e).name());
    info.value = e.what();
  } catch (...) {
    // This answers for the exception being handled, so it has to be asked inside the catch block.
    const std::type_info* type = abi::__cxa_current_exception_type();
    info.type = type ? demangled(type->name()) : std::string("unknown");
  }
  return info;
}

// The common end of every capture. It swallows whatever is thrown on the way, including by the
// hook, and answers none; this is also what lets the terminate handler use it.
std::optional<std::string> capture_with(Client& c, Event event) {
  try {
    event.event_id = ids::uuid_v4();
    // Removing the four hyphens of the 36-character UUID leaves the 32 hex digits an event id has.
    std::erase(event.event_id, '-');
    event.timestamp = clock().now_utc();
    event.release = c.options.release;
    if (!event.server_name) event.server_name = c.server_name;
    {
      // The client's crumbs go before those the event brought along. The lock ends with this
      // block, so a hook that adds a breadcrumb does not deadlock.
      std::lock_guard lock(c.crumbs_mu);
      event.breadcrumbs.insert(event.breadcrumbs.begin(), c.crumbs.begin(), c.crumbs.end());
    }
    Json json = event_to_json(event);
    if (c.options.before_send) {
      std::optional<Json> kept = c.options.before_send(std::move(json));
      if (!kept) return std::nullopt;
      json = std::move(*kept);
    }
    envelope::Envelope out;
    out.headers["event_id"] = event.event_id;
    out.headers["sent_at"] = timefmt::rfc3339(clock().now_utc());
    out.items.push_back(envelope::event_item(json));
    c.transport->send_envelope(std::move(out));
    return event.event_id;
  } catch (...) {
    return std::nullopt;
  }
}

// One is added to skip for this function's own frame. With skip 1 from capture_exception,
// current_stack(2) leaves out exception_event and capture_exception, so the innermost frame kept
// is the caller's, provided nothing was inlined.
Event exception_event(const std::exception_ptr& error, int skip) {
  Event event;
  event.level = Level::Error;
  event.exception = describe(error);
  event.frames = current_stack(skip + 1);
  return event;
}

[[noreturn]] void on_terminate() noexcept {
  static std::atomic_flag entered = ATOMIC_FLAG_INIT;
  // A second terminate (from inside the capture, or another thread) goes straight on.
  if (!entered.test_and_set()) {
    try {
      // A terminate without an active exception gives a null pointer here and reports nothing.
      if (std::exception_ptr error = std::current_exception()) {
        if (std::shared_ptr<Client> c = bound()) {
          capture_with(*c, exception_event(error, 1));
          // The process is about to end and the transport only queues, so the event needs this
          // bounded wait to get out.
          c->transport->flush(kTerminateFlush);
        }
      }
    } catch (...) {
    }
  }
  // A terminate handler must not return; if the previous one does, or there was none, abort ends
  // the process.
  if (std::terminate_handler previous = g_previous_terminate.load()) previous();
  std::abort();
}

}  // namespace

const char* level_name(Level level) {
  switch (level) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warning: return "warning";
    case Level::Error: return "error";
    case Level::Fatal: return "fatal";
  }
  return "error";
}

Json event_to_json(const Event& event) {
  Json j;
  j["event_id"] = event.event_id;
  j["timestamp"] = timefmt::rfc3339(event.timestamp);
  j["platform"] = "native";
  j["level"] = level_name(event.level);
  if (!event.release.empty()) j["release"] = event.release;
  if (event.server_name) j["server_name"] = *event.server_name;
  if (event.message) j["message"] = Json{{"formatted", *event.message}};
  // The frames are written once: under the exception when there is one, otherwise as the current
  // thread's stack.
  if (event.exception) {
    Json value{{"type", event.exception->type}, {"value", event.exception->value}};
    if (!event.frames.empty()) value["stacktrace"] = frames_json(event.frames);
    j["exception"] = Json{{"values", Json::array({std::move(value)})}};
  } else if (!event.frames.empty()) {
    j["threads"] = Json{{"values", Json::array({Json{{"current", true}, {"stacktrace", frames_json(event.frames)}}})}};
  }
  j["extra"] = event.extra.is_object() ? event.extra : Json::object();
  if (!event.user.is_null()) j["user"] = event.user;
  if (!event.breadcrumbs.empty()) {
    Json values = Json::array();
    for (const Breadcrumb& b : event.breadcrumbs) {
      Json crumb{{"timestamp", timefmt::rfc3339(b.timestamp)}, {"type", "default"}};
      if (!b.category.empty()) crumb["category"] = b.category;
      crumb["level"] = level_name(b.level);
      crumb["message"] = b.message;
      values.push_back(std::move(crumb));
    }
    j["breadcrumbs"] = Json{{"values", std::move(values)}};
  }
  return j;
}

std::vector<Frame> current_stack(int skip) {
  std::array<void*, kMaxFrames> addresses{};
  const int n = ::backtrace(addresses.data(), kMaxFrames);
  std::vector<Frame> frames;
  // backtrace lists the innermost frame first, with this function at index 0, so walking down
  // gives outermost first. With n = 10 and skip = 1 the indices run from 9 to 2, which makes eight
  // frames; a skip beyond the depth gives none, and a negative one counts as 0.
  for (int i = n - 1; i >= 1 + std::max(skip, 0); --i) {
    Frame f;
    f.address = reinterpret_cast<std::uintptr_t>(addresses[static_cast<std::size_t>(i)]);
    Dl_info info{};
    if (::dladdr(addresses[static_cast<std::size_t>(i)], &info) != 0 && info.dli_sname != nullptr)
      f.function = demangled(info.dli_sname);
    frames.push_back(std::move(f));
  }
  return frames;
}

std::unique_ptr<Transport> noop_transport() { return std::make_unique<NoopTransport>(); }

Guard::Guard(Guard&& other) noexcept : bound_(std::exchange(other.bound_, false)) {}

Guard& Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // The binding this guard already holds is closed before it takes over the other's.
    reset();
    bound_ = std::exchange(other.bound_, false);
  }
  return *this;
}

Guard::~Guard() { reset(); }

void Guard::reset() {
  // Clearing the flag first makes a second reset, or the destructor after a reset, do nothing.
  if (!std::exchange(bound_, false)) return;
  std::shared_ptr<Client> c;
  {
    Binding& b = binding();
    std::lock_guard lock(b.mu);
    c = std::move(b.client);
    // The old handler goes back only if ours is still on top; one installed later by other code is
    // left in place.
    if (std::get_terminate() == &on_terminate) std::set_terminate(g_previous_terminate.load());
  }
  // The shutdown may take its whole time-out, so it runs after the lock is released; captures
  // meanwhile find no client and return at once.
  if (c) c->transport->shutdown(c->options.shutdown_timeout);
}

Guard init(ClientOptions options) {
  Binding& b = binding();
  std::lock_guard lock(b.mu);
  if (b.client) return Guard();
  auto c = std::make_shared<Client>();
  // The factory runs with the binding's lock held, so it must not call init, capture or
  // add_breadcrumb. It sees the options before they are moved into the client below.
  if (options.transport_factory) c->transport = options.transport_factory(options);
  if (!c->transport) c->transport = noop_transport();
  c->server_name = host_name();
  c->options = std::move(options);
  b.client = std::move(c);
  g_previous_terminate.store(std::set_terminate(&on_terminate));
  Guard guard;
  guard.bound_ = true;
  return guard;
}

std::optional<std::string> capture_event(Event event) {
  std::shared_ptr<Client> c = bound();
  if (!c) return std::nullopt;
  // Frames the caller supplied are kept; otherwise the skip of 1 leaves out this function.
  if (c->options.attach_stacktrace && event.frames.empty()) event.frames = current_stack(1);
  return capture_with(*c, std::move(event));
}

std::optional<std::string> capture_message(std::string_view message, Level level) {
  std::shared_ptr<Client> c = bound();
  if (!c) return std::nullopt;
  Event event;
  event.level = level;
  event.message = std::string(message);
  if (c->options.attach_stacktrace) event.frames = current_stack(1);
  return capture_with(*c, std::move(event));
}

std::optional<std::string> capture_exception(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  std::shared_ptr<Client> c = bound();
  if (!c) return std::nullopt;
  return capture_with(*c, exception_event(error, 1));
}

void add_breadcrumb(Breadcrumb crumb) {
  std::shared_ptr<Client> c = bound();
  if (!c) return;
  if (crumb.timestamp == SystemTime{}) crumb.timestamp = clock().now_utc();
  std::lock_guard lock(c->crumbs_mu);
  c->crumbs.push_back(std::move(crumb));
  while (c->crumbs.size() > kMaxBreadcrumbs) c->crumbs.pop_front();
}

}  // namespace zorv::client
