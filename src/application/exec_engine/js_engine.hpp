#pragma once
// The one adapter over SpiderMonkey 102: the engine started once per process, one context per run
// (self-hosted code, a global with the standard classes, its realm entered), and the conversions
// the sandbox needs between script values, UTF-8 text and JSON text. Only the engine module's
// files include this header: the engine's headers are heavy, and only the module links it.
//
// Threads: a Context and every value of it belong to the thread that created it; only
// request_stop() may be called from another thread.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <jsapi.h>
#include <js/CallAndConstruct.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/GCVector.h>
#include <js/GlobalObject.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/JSON.h>
#include <js/MemoryCallbacks.h>
#include <js/Modules.h>
#include <js/Promise.h>
#include <js/PropertyAndElement.h>
#include <js/Realm.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <js/String.h>

namespace zorv::exec_sandbox::js_engine {

// Heap limit of a context (JSGC_MAX_BYTES). Strings and array elements lie outside it.
inline constexpr std::uint32_t kMaxGcBytes = 256u << 20;

// The text of the error that `import()` rejects with: a run has no module loader.
inline constexpr std::string_view kNoModules = "modules are not available in the sandbox";

class JobQueue;

class Context {
 public:
  // A new context on this thread, or the reason it could not be made. Starts the engine on the
  // first call in the process.
  static std::unique_ptr<Context> create(std::string& error);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  JSContext* cx() const { return cx_; }
  JS::HandleObject global() const { return *global_; }

  // Any thread: makes the running evaluation end at its next interrupt check, uncatchably.
  void request_stop();
  bool stop_requested() const { return stop_.load(std::memory_order_acquire); }

  // Runs the queued promise jobs in order, and the jobs they queue, until none is left. False
  // when a job failed outright (an uncatchable end, with the stop requested, or an exception
  // pending); the jobs still queued then never run. A job checks the stop flag before it starts.
  bool drain_jobs();

  // True once the engine has run out of memory in this context, caught by the script or not. A
  // promise settled at that moment may have lost the jobs of its reactions (the engine settles it
  // before it queues them), so a chain waiting on it never goes on.
  bool ran_out_of_memory() const { return out_of_memory_; }

 private:
  Context() = default;
  static bool on_interrupt(JSContext* cx);
  static void on_out_of_memory(JSContext* cx, void* self);

  JSContext* cx_ = nullptr;
  std::unique_ptr<JobQueue> jobs_;
  std::optional<JS::PersistentRootedObject> global_;
  std::optional<JSAutoRealm> realm_;
  std::atomic<bool> stop_{false};
  bool out_of_memory_ = false;
};

// The UTF-8 form of a script string; lone surrogate code units become "\uXXXX" escapes (lower-
// case hex), so the text is always valid UTF-8. False, with an exception pending, on failure.
bool to_utf8(JSContext* cx, JSString* str, std::string& out);
// JS::ToString of the value, then to_utf8. False, with an exception pending, on failure.
bool value_to_utf8(JSContext* cx, JS::HandleValue v, std::string& out);
// Throws a plain `Error` with this message into the script; always returns false.
bool throw_error(JSContext* cx, std::string_view message);
// The display text of the pending exception (JS::ToString of it) and clears it; nullopt when none
// is pending (an uncatchable end) or the conversion was stopped. A value whose ToString throws
// gives "uncaught exception".
std::optional<std::string> take_exception_text(JSContext* cx);
// JSON text to a fresh script value. False, with an exception pending, on failure.
bool parse_json(JSContext* cx, std::string_view utf8, JS::MutableHandleValue out);
// The value as JSON text (JS_Stringify); out is nullopt for a value with no JSON form. False, with
// an exception pending (or none, when stopped), on failure.
bool stringify(JSContext* cx, JS::MutableHandleValue v, std::optional<std::string>& out);
// Evaluates UTF-8 source as global code; `out` is its completion value.
bool evaluate(JSContext* cx, std::string_view utf8, const char* filename,
              JS::MutableHandleValue out);

}  // namespace zorv::exec_sandbox::js_engine
