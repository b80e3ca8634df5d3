#pragma once
// The command dispatcher: the one door from the front end to the back end. A call names a
// command of the table (command_table.hpp) and carries its arguments; the dispatcher reads the
// command's parameters out of the arguments, runs its handler at once or as a task on the worker
// pool, and answers the call exactly once through the call's responder.
//
// Answers are compact JSON text: the handler's result; an AppError's JSON object; or, when the
// dispatch itself fails (unknown name, missing or mistyped argument, unwritable result), a plain
// JSON string. Callers must accept both an object and a string as a rejection.
//
// Threads: register every handler before the first call. dispatch_command()/invoke() are then
// called on the event loop (the thread that runs the `loop` executor's jobs). Immediate handlers
// run there one after another in arrival order; task handlers run on the worker pool. An
// immediate command marked off_loop in the table runs on the blocking pool instead: the
// immediate commands that arrive meanwhile wait for it and then run in order, while the loop
// itself stays free (an account transition it waits for may need the loop). The dispatcher, its
// handlers and its context must outlive every job it has posted (shut the runtime down first).

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/command_table.hpp"
#include "json/json.hpp"
#include "platform/call.hpp"

namespace zorv::runtime {
class Executor;
class Runtime;
}  // namespace zorv::runtime

namespace zorv::shell {
class AppHandle;
}  // namespace zorv::shell

namespace zorv::app {

// Where the dispatcher runs its work. None may run a posted job inline on the posting thread.
struct Executors {
  runtime::Executor& loop;      // the event loop that delivers calls
  runtime::Executor& workers;   // task commands
  runtime::Executor& blocking;  // off-loop immediate commands
};

// What the shell injects into handlers. Opaque until the shell and the managed states exist.
struct Context {
  std::shared_ptr<void> app_handle;
  std::shared_ptr<void> orchestrator;
  std::shared_ptr<void> memory_engine;
};

// The reader of one record or enumeration type of the table (a parameter's type_name): the
// reader's description of why `value` is not of the type, or nothing when it reads.
using ValueCheck = std::function<std::optional<std::string>(const nlohmann::json& value)>;
using ValueChecks = std::map<std::string, ValueCheck, std::less<>>;

// The extracted arguments of one call, as a handler sees them. Keyed parameters are addressed
// by their position among the command's keyed parameters (injected ones are not counted: reach
// them through context()). Every value was checked against its parameter's type before the
// handler ran, so the typed getters do not fail on input; asking for a parameter with a getter of
// another type, or for an absent value with a required-value getter, is a programming error and
// throws std::logic_error. Valid only during the handler call.
class Args {
 public:
  const CommandSpec& command() const noexcept { return *spec_; }
  const Context& context() const noexcept { return *context_; }
  // The call itself: its dialog answers, its raw body.
  const shell::Call& call() const noexcept { return *call_; }
  std::size_t size() const noexcept { return count_; }
  const ParamSpec& param(std::size_t i) const;

  // False when an optional parameter is absent (missing or null).
  bool has(std::size_t i) const;

  const std::string& text(std::size_t i) const;
  std::optional<std::string> opt_text(std::size_t i) const;
  bool boolean(std::size_t i) const;
  std::optional<bool> opt_boolean(std::size_t i) const;
  // U16, U32, U64 and Usize parameters.
  std::uint64_t unsigned_int(std::size_t i) const;
  std::optional<std::uint64_t> opt_unsigned_int(std::size_t i) const;
  std::int64_t i64(std::size_t i) const;
  std::optional<std::int64_t> opt_i64(std::size_t i) const;
  double f64(std::size_t i) const;
  std::optional<double> opt_f64(std::size_t i) const;
  std::vector<std::uint8_t> bytes(std::size_t i) const;
  std::vector<std::string> texts(std::size_t i) const;
  std::optional<std::vector<std::string>> opt_texts(std::size_t i) const;
  // The JSON value of any keyed parameter (records, enumerations, lists, raw JSON); for an
  // optional one, nullptr when absent.
  const nlohmann::json& json(std::size_t i) const;
  const nlohmann::json* opt_json(std::size_t i) const;
  // The text of parameter i's value as the caller sent it, for a call that came as text (the
  // command channel); nothing for a call built from a value or an absent parameter. A record
  // parameter whose type has no reader installed is left as this text until json(i) asks for
  // its value, so that a handler can read a large record from the text alone.
  std::optional<std::string_view> sent_text(std::size_t i) const;
  // The value of json(i) with every object's keys in the order the caller wrote them (json()
  // holds them sorted), for a handler that stores what it was given as it was given. Costs a
  // parse of the call's text on each use.
  nlohmann::ordered_json json_as_sent(std::size_t i) const;

  // For a handler whose record reader refuses parameter i's value: ends the handler, and the
  // call is rejected as an invalid argument with `reason` as the reader's description.
  [[noreturn]] void reject(std::size_t i, std::string reason) const;
  // For an optional parameter that the call needs after all: ends the handler with the
  // dispatcher's own missing-argument rejection.
  [[noreturn]] void reject_missing(std::size_t i) const;
  // For a command whose failures are plain texts: ends the handler, and the call is rejected
  // with `text` as a bare JSON string instead of an AppError object.
  [[noreturn]] void reject_with_text(std::string text) const;

 private:
  friend class Dispatcher;
  Args(const CommandSpec& spec, const Context& context, const shell::Call& call,
       const ValueChecks& checks)
      : spec_(&spec), context_(&context), call_(&call), checks_(&checks) {}
  // Reads every keyed parameter from the call (which must outlive this view); the text of the
  // first failure, or nothing.
  std::optional<std::string> extract();
  const nlohmann::json* checked(std::size_t i, bool required,
                                std::initializer_list<ParamKind> kinds) const;

  const CommandSpec* spec_;
  const Context* context_;
  const shell::Call* call_;
  const ValueChecks* checks_;
  std::array<const ParamSpec*, kMaxParams> params_{};
  std::array<const nlohmann::json*, kMaxParams> values_{};  // nullptr: absent
  std::size_t count_ = 0;
};

// The shell handle of the application that runs the call; null where none was injected (tests).
const shell::AppHandle* app_handle_of(const Args& args);

// What a handler answers: a JSON value (null for nothing), or JSON text that the record layer
// already wrote, sent as it is instead of being built into a value and written a second time
// (a whole board runs to megabytes). A value is written when the answer is made; a value that
// cannot be written (invalid UTF-8) becomes the rejection "JSON error: ...".
class Answer {
 public:
  template <class T>
    requires std::constructible_from<nlohmann::ordered_json, T&&>
  Answer(T&& value)  // NOLINT(google-explicit-constructor): handlers return plain values
      : Answer(written(nlohmann::ordered_json(std::forward<T>(value)))) {}
  // `text` must be one valid JSON value in UTF-8 (the record layer's writers guarantee both).
  static Answer json_text(std::string text) { return Answer(std::move(text), true); }

  bool ok() const noexcept { return ok_; }
  // The answer's JSON text, or the rejection's.
  std::string take_text() && { return std::move(text_); }

 private:
  Answer(std::string text, bool ok) : text_(std::move(text)), ok_(ok) {}
  static Answer written(const nlohmann::ordered_json& value);

  std::string text_;
  bool ok_;
};

class Dispatcher {
 public:
  // Returns the answer or throws AppError. Other exceptions are turned into a config error
  // carrying their text.
  using Handler = std::function<Answer(const Args&)>;

  Dispatcher(Context context, Executors executors);
  // The runtime's event loop, worker pool and blocking pool.
  Dispatcher(Context context, runtime::Runtime& rt);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Installs the handler of a table command, replacing an earlier one. Throws
  // std::invalid_argument for a name that is not in the table. A command without a handler
  // answers the config error "command NAME: its handler is not installed in this process" once
  // its arguments are read.
  void register_handler(std::string_view name, Handler handler);
  // Installs the reader of the record or enumeration type `type_name` (as the table names it):
  // every parameter of that type, and every element of a list of it, is read before any handler
  // runs, in the table's order with the other parameters. A type without a reader is only
  // checked for presence; its handler reads it.
  void register_reader(std::string_view type_name, ValueCheck check);
  // The reader of a described record type.
  template <class Record> void register_record(std::string_view type_name);

  // True when the table command `name` has a handler installed.
  bool has_handler(std::string_view name) const;

  // True (handled) when the name is in the table: the call was taken and will be answered
  // exactly once: before the return for an immediate command (unless an off-loop command is
  // still running, which it then follows), later from its task for a task command. False when it
  // is not: `call` is left untouched and unanswered.
  bool dispatch_command(shell::Call&& call);

  // The shell's entry: dispatches, and rejects a name that is not in the table with the JSON
  // string "Command NAME not found".
  void invoke(shell::Call call);

 private:
  using Queued = std::pair<const CommandSpec*, shell::Call>;
  void run(const CommandSpec& spec, const shell::Call& call) const noexcept;
  // Holding the lane: runs immediate commands in order until the lane is empty, or until one
  // goes off the loop (next_in_lane() then carries on from the loop when it has answered).
  void drive_lane(const CommandSpec& spec, shell::Call call);
  void next_in_lane();

  Context context_;
  Executors executors_;
  std::vector<Handler> handlers_;
  ValueChecks checks_;

  std::mutex lane_mu_;
  bool lane_busy_ = false;  // an immediate command is running, on the loop or off it
  std::deque<Queued> lane_;  // immediate calls that arrived meanwhile, in arrival order
};

template <class Record> void Dispatcher::register_record(std::string_view type_name) {
  register_reader(type_name, [](const nlohmann::json& value) -> std::optional<std::string> {
    auto read = zorv::json::from_value<Record>(value);
    if (!read) return read.error().message();
    return std::nullopt;
  });
}

// The text a call to an unknown command is rejected with.
std::string command_not_found_text(std::string_view name);

}  // namespace zorv::app
