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
// called from the delivering thread (the event loop); immediate handlers run there, task handlers
// on the executor's threads. The dispatcher, its handlers and its context must outlive every task
// it has spawned.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/command_table.hpp"

namespace zorv::app {

// The arguments of a call: a JSON value (normally an object of named arguments) or a raw byte
// body. A JSON value that is not an object has no members.
class Payload {
 public:
  Payload();  // no members
  static Payload json(nlohmann::json arguments);
  static Payload bytes(std::vector<std::uint8_t> body);
  ~Payload();
  Payload(Payload&&) noexcept;
  Payload& operator=(Payload&&) noexcept;

  bool is_bytes() const noexcept { return is_bytes_; }
  // The arguments; nullptr for a byte body.
  const nlohmann::json* arguments() const noexcept { return json_.get(); }
  std::span<const std::uint8_t> body() const noexcept { return bytes_; }

 private:
  std::unique_ptr<nlohmann::json> json_;
  std::vector<std::uint8_t> bytes_;
  bool is_bytes_ = false;
};

// A one-shot answer channel. The sink receives (ok, compact JSON text) at most once: after the
// first answer, later ones are ignored. May be moved to and answered from any thread.
class Responder {
 public:
  using Sink = std::move_only_function<void(bool ok, std::string json_text)>;

  Responder() = default;
  explicit Responder(Sink sink) : sink_(std::move(sink)) {}

  void resolve(std::string json_text) { answer(true, std::move(json_text)); }
  void reject(std::string json_text) { answer(false, std::move(json_text)); }
  bool answered() const noexcept { return !sink_; }

 private:
  void answer(bool ok, std::string json_text);
  Sink sink_;
};

struct Call {
  std::string name;
  Payload payload;
  Responder responder;
};

// Runs task commands. spawn() takes the task and runs it later on a worker thread; it must not
// run it inline on the calling thread and must not throw.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual void spawn(std::move_only_function<void()> task) = 0;
};

// What the shell injects into handlers. Opaque until the shell and the managed states exist.
struct Context {
  std::shared_ptr<void> app_handle;
  std::shared_ptr<void> orchestrator;
  std::shared_ptr<void> memory_engine;
};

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

  // For a handler whose record reader refuses parameter i's value: ends the handler, and the
  // call is rejected as an invalid argument with `reason` as the reader's description.
  [[noreturn]] void reject(std::size_t i, std::string reason) const;

 private:
  friend class Dispatcher;
  Args(const CommandSpec& spec, const Context& context) : spec_(&spec), context_(&context) {}
  // Reads every keyed parameter from `payload` (which must outlive this view); the text of the
  // first failure, or nothing.
  std::optional<std::string> extract(const Payload& payload);
  const nlohmann::json* checked(std::size_t i, bool required,
                                std::initializer_list<ParamKind> kinds) const;

  const CommandSpec* spec_;
  const Context* context_;
  std::array<const ParamSpec*, kMaxParams> params_{};
  std::array<const nlohmann::json*, kMaxParams> values_{};  // nullptr: absent
  std::size_t count_ = 0;
};

class Dispatcher {
 public:
  // Returns the result (null for nothing) or throws AppError. Other exceptions are turned into a
  // config error carrying their text.
  using Handler = std::function<nlohmann::ordered_json(const Args&)>;

  Dispatcher(Context context, Executor& executor);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Installs the handler of a table command, replacing an earlier one. Throws
  // std::invalid_argument for a name that is not in the table. A command without a handler
  // answers the config error "command NAME is not available yet" once its arguments are read.
  void register_handler(std::string_view name, Handler handler);

  // True (handled) when the name is in the table: the call was taken and will be answered
  // exactly once, before the return for an immediate command and later from its task for a
  // task command. False when it is not: `call` is left untouched and unanswered.
  bool dispatch_command(Call&& call);

  // The shell's entry: dispatches, and rejects a name that is not in the table with the JSON
  // string "Command NAME not found".
  void invoke(Call call);

 private:
  void run(const CommandSpec& spec, Call& call) const noexcept;

  Context context_;
  Executor& executor_;
  std::vector<Handler> handlers_;
};

// The text a call to an unknown command is rejected with.
std::string command_not_found_text(std::string_view name);

}  // namespace zorv::app
