#include "exec_engine/js_engine.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace zorv::exec_sandbox::js_engine {

namespace {

// Rejects every dynamic import with kNoModules: the engine rejects the import's promise with the
// error this leaves pending.
bool refuse_import(JSContext* cx, JS::HandleValue, JS::HandleObject, JS::HandleObject) {
  return throw_error(cx, kNoModules);
}

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};

bool start_engine(std::string& error) {
  static std::once_flag once;
  static const char* failure = nullptr;
  // Shut down at exit, before the engine's own static objects go (registered after them, so run
  // before them): left running, its helper threads hold locks that those objects' destructors
  // then fail on. Every context of a run is gone by then.
  std::call_once(once, [] {
    failure = JS_InitWithFailureDiagnostic();
    if (!failure) std::atexit([] { JS_ShutDown(); });
  });
  if (failure) error = failure;
  return failure == nullptr;
}

// Stack the engine may use below the point where the context is made: three quarters of what is
// left of this thread's stack, so deep recursion is the engine's "too much recursion" error and
// not a crash.
std::size_t stack_quota() {
  constexpr std::size_t kFallback = 512u << 10;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return kFallback;
  void* low = nullptr;
  std::size_t size = 0;
  const int rc = pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  if (rc != 0 || !low) return kFallback;
  char here = 0;
  const auto sp = reinterpret_cast<std::uintptr_t>(&here);
  const auto bottom = reinterpret_cast<std::uintptr_t>(low);
  if (sp <= bottom) return kFallback;
  return std::min<std::size_t>((sp - bottom) / 4 * 3, 64u << 20);
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void append_utf16(std::string& out, const char16_t* s, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < n; ++i) {
    const char16_t u = s[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(s[i + 1]) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(u >> shift) & 0xF];
    } else {
      append_utf8(out, u);
    }
  }
}

struct StringifyBuffer {
  std::u16string text;
};

bool on_stringify_chunk(const char16_t* buf, std::uint32_t len, void* data) {
  static_cast<StringifyBuffer*>(data)->text.append(buf, len);
  return true;
}

}  // namespace

// The promise job queue of one context: first in, first out, run only by Context::drain_jobs,
// so reactions run where the run asks for them and a stopped run starts none of them.
class JobQueue final : public JS::JobQueue {
 public:
  explicit JobQueue(JSContext* cx) { queue_.emplace(cx); }
  // Before the context goes: the roots must be gone first.
  void release() { queue_.reset(); }

  JSObject* getIncumbentGlobal(JSContext* cx) override { return JS::CurrentGlobalOrNull(cx); }
  bool enqueuePromiseJob(JSContext* cx, JS::HandleObject, JS::HandleObject job, JS::HandleObject,
                         JS::HandleObject) override {
    if (!queue_ || !queue_->append(job)) {
      // Reported through the engine, which calls Context::on_out_of_memory.
      JS_ReportOutOfMemory(cx);
      return false;
    }
    return true;
  }
  void runJobs(JSContext* cx) override {
    auto* self = static_cast<Context*>(JS_GetContextPrivate(cx));
    if (self) (void)self->drain_jobs();
  }
  bool empty() const override { return !queue_ || next_ >= queue_->length(); }

  // The next job, or null when none is left (the vector is then emptied for reuse).
  JSObject* take() {
    if (!queue_) return nullptr;
    if (next_ >= queue_->length()) {
      queue_->clear();
      next_ = 0;
      return nullptr;
    }
    JSObject* job = (*queue_)[next_];
    (*queue_)[next_].set(nullptr);
    ++next_;
    return job;
  }
  void drop_all() {
    if (queue_) queue_->clear();
    next_ = 0;
  }

 private:
  // The debugger is never attached to a sandbox context, so no queue is ever saved.
  js::UniquePtr<SavedJobQueue> saveJobQueue(JSContext* cx) override {
    JS_ReportErrorASCII(cx, "the job queue cannot be saved");
    return nullptr;
  }

  std::optional<JS::PersistentRooted<JS::GCVector<JSObject*, 0, js::SystemAllocPolicy>>> queue_;
  std::size_t next_ = 0;
};

bool Context::drain_jobs() {
  JS::RootedObject job(cx_);
  JS::RootedValue ignored(cx_);
  while ((job = jobs_->take())) {
    // The interrupt that ended the previous job is spent; later jobs would otherwise run on.
    if (stop_requested()) {
      jobs_->drop_all();
      return false;
    }
    JS::RootedValue callee(cx_, JS::ObjectValue(*job));
    if (!JS::Call(cx_, JS::UndefinedHandleValue, callee, JS::HandleValueArray::empty(),
                  &ignored)) {
      jobs_->drop_all();
      return false;
    }
  }
  return true;
}

std::unique_ptr<Context> Context::create(std::string& error) {
  if (!start_engine(error)) return nullptr;
  std::unique_ptr<Context> c(new Context());
  c->cx_ = JS_NewContext(kMaxGcBytes);
  if (!c->cx_) {
    error = "the engine could not make a context";
    return nullptr;
  }
  JS_SetContextPrivate(c->cx_, c.get());
  JS_SetNativeStackQuota(c->cx_, stack_quota());
  c->jobs_ = std::make_unique<JobQueue>(c->cx_);
  JS::SetJobQueue(c->cx_, c->jobs_.get());
  JS::SetOutOfMemoryCallback(c->cx_, &Context::on_out_of_memory, c.get());
  JS::SetModuleDynamicImportHook(JS_GetRuntime(c->cx_), &refuse_import);
  if (!JS::InitSelfHostedCode(c->cx_)) {
    error = "the engine's self-hosted code did not start";
    return nullptr;
  }
  if (!JS_AddInterruptCallback(c->cx_, &Context::on_interrupt)) {
    error = "the engine refused the interrupt callback";
    return nullptr;
  }
  JS::RealmOptions options;
  JSObject* global =
      JS_NewGlobalObject(c->cx_, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options);
  if (!global) {
    error = "the engine could not make a global object";
    return nullptr;
  }
  c->global_.emplace(c->cx_, global);
  c->realm_.emplace(c->cx_, global);
  if (!JS::InitRealmStandardClasses(c->cx_)) {
    error = take_exception_text(c->cx_).value_or("the standard classes did not start");
    return nullptr;
  }
  return c;
}

Context::~Context() {
  realm_.reset();
  global_.reset();
  if (jobs_) jobs_->release();
  if (cx_) JS_DestroyContext(cx_);
}

void Context::request_stop() {
  stop_.store(true, std::memory_order_release);
  JS_RequestInterruptCallback(cx_);
}

void Context::on_out_of_memory(JSContext*, void* self) { static_cast<Context*>(self)->out_of_memory_ = true; }

bool Context::on_interrupt(JSContext* cx) {
  const auto* self = static_cast<const Context*>(JS_GetContextPrivate(cx));
  return !(self && self->stop_requested());
}

bool to_utf8(JSContext* cx, JSString* str, std::string& out) {
  JS::RootedString rooted(cx, str);
  JSLinearString* linear = JS_EnsureLinearString(cx, rooted);
  if (!linear) return false;
  out.clear();
  JS::AutoCheckCannotGC nogc;
  std::size_t len = 0;
  if (JS::StringHasLatin1Chars(rooted)) {
    const JS::Latin1Char* chars = JS_GetLatin1StringCharsAndLength(cx, nogc, rooted, &len);
    if (!chars) return false;
    out.reserve(len);
    for (std::size_t i = 0; i < len; ++i) append_utf8(out, chars[i]);
  } else {
    const char16_t* chars = JS_GetTwoByteStringCharsAndLength(cx, nogc, rooted, &len);
    if (!chars) return false;
    out.reserve(len);
    append_utf16(out, chars, len);
  }
  return true;
}

bool value_to_utf8(JSContext* cx, JS::HandleValue v, std::string& out) {
  JS::RootedString s(cx, JS::ToString(cx, v));
  return s && to_utf8(cx, s, out);
}

bool throw_error(JSContext* cx, std::string_view message) {
  // The message goes in as a "%s" argument: it is never read as a format.
  const std::string text(message);
  JS_ReportErrorUTF8(cx, "%s", text.c_str());
  return false;
}

std::optional<std::string> take_exception_text(JSContext* cx) {
  if (!JS_IsExceptionPending(cx)) return std::nullopt;
  JS::RootedValue exc(cx);
  if (!JS_GetPendingException(cx, &exc)) return std::nullopt;
  JS_ClearPendingException(cx);
  std::string text;
  if (!value_to_utf8(cx, exc, text)) {
    // Stopped inside the conversion (a toString of the script's, or the engine's own between
    // two interrupt checks): no text.
    if (!JS_IsExceptionPending(cx)) return std::nullopt;
    JS_ClearPendingException(cx);
    return std::string("uncaught exception");
  }
  return text;
}

bool parse_json(JSContext* cx, std::string_view utf8, JS::MutableHandleValue out) {
  JS::RootedString s(cx, JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(utf8.data(), utf8.size())));
  return s && JS_ParseJSON(cx, s, out);
}

bool stringify(JSContext* cx, JS::MutableHandleValue v, std::optional<std::string>& out) {
  StringifyBuffer buffer;
  if (!JS_Stringify(cx, v, nullptr, JS::NullHandleValue, &on_stringify_chunk, &buffer)) {
    return false;
  }
  if (buffer.text.empty()) {
    out.reset();
    return true;
  }
  std::string text;
  text.reserve(buffer.text.size());
  append_utf16(text, buffer.text.data(), buffer.text.size());
  out = std::move(text);
  return true;
}

bool evaluate(JSContext* cx, std::string_view utf8, const char* filename,
              JS::MutableHandleValue out) {
  JS::CompileOptions options(cx);
  options.setFileAndLine(filename, 1);
  JS::SourceText<mozilla::Utf8Unit> source;
  if (!source.init(cx, utf8.data(), utf8.size(), JS::SourceOwnership::Borrowed)) return false;
  return JS::Evaluate(cx, options, source, out);
}

}  // namespace zorv::exec_sandbox::js_engine
