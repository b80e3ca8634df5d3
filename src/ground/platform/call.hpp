#pragma once
// A command call as the shell hands it to the command handler (the dispatcher): the command name,
// its arguments (a JSON value, or a raw byte body), the one-shot responder that answers it, and the
// dialog answers that a headless client supplied with it.

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zorv::shell {

// What a dialog answers: the chosen paths in order, or nothing when it was cancelled.
using DialogAnswer = std::optional<std::vector<std::string>>;

// Headless stand-in for the user in front of a dialog: the answers a client supplied with its call,
// handed out one per dialog in order. A dialog that finds no answer left is cancelled. Thread-safe.
class DialogScript {
 public:
  DialogScript() = default;
  explicit DialogScript(std::vector<DialogAnswer> answers);
  DialogAnswer next();

 private:
  std::mutex mu_;
  std::vector<DialogAnswer> answers_;
  std::size_t taken_ = 0;
};

// Answers one call, at most once, from any thread. Copies share the call: the first resolve() or
// reject() answers, later ones return false and change nothing. When the last copy goes away
// unanswered, the call is rejected with "command NAME ended without an answer" so that its caller
// never waits forever.
class Responder {
 public:
  // Receives the answer: ok=true with the result's compact JSON text, or ok=false with the
  // rejection reason's compact JSON text. Called at most once, on the answering thread.
  using Sink = std::move_only_function<void(bool ok, std::string json)>;

  // A responder whose answer goes nowhere.
  Responder();
  Responder(Sink sink, std::string command);

  // The result, written compactly. A value that cannot be written (invalid UTF-8 in a string)
  // rejects the call with "JSON error: ..." instead. Takes an ordered_json (keys in the order the
  // code wrote them), a plain json, or anything either converts from (nullptr, true, "text").
  bool resolve(const nlohmann::ordered_json& value) const;
  template <class J>
    requires std::same_as<J, nlohmann::json>
  bool resolve(const J& value) const {
    return resolve_plain(value);
  }
  // The reason: an AppError's JSON object, or a plain JSON string for a failed dispatch. Invalid
  // UTF-8 in its texts is replaced (U+FFFD), never refused: the reason always reaches the caller.
  bool reject(const nlohmann::ordered_json& reason) const;
  template <class J>
    requires std::same_as<J, nlohmann::json>
  bool reject(const J& reason) const {
    return reject_plain(reason);
  }
  // Rejects with `text` as a JSON string ("Command x not found").
  bool reject_text(std::string_view text) const;
  // For callers that have written the answer themselves: `json` must be compact JSON text and is
  // passed on as it is.
  bool resolve_json_text(std::string json) const { return answer(true, std::move(json)); }
  bool reject_json_text(std::string json) const { return answer(false, std::move(json)); }
  bool answered() const;

  struct State;

 private:
  bool resolve_plain(const nlohmann::json& value) const;
  bool reject_plain(const nlohmann::json& reason) const;
  bool answer(bool ok, std::string json) const;
  std::shared_ptr<State> s_;
};

// The text a call's arguments were read from. args() keeps an object's keys sorted (fast to look
// up); the text keeps them in the caller's order for a handler that stores a value as given.
struct SentText {
  enum class Form : std::uint8_t {
    Message,    // a whole message whose "args" member holds the arguments (the command channel)
    Arguments,  // the arguments object itself (`zorv invoke` run in process)
  };
  std::string text;
  Form form = Form::Arguments;
};

// One argument of a call whose arguments stay text: its key and where its value's text stands in
// the sent text (json::member_texts found both).
struct ArgText {
  std::string key;
  std::size_t at = 0;
  std::size_t size = 0;
};

// The arguments of the object text `args`, which lies within `sent`, as a call of argument texts
// takes them; nothing when `args` is not an object. `checked`: the text was read whole by the
// strict reader already (json::member_texts), so it is only split, not checked again. A key
// given twice keeps its last value, as the arguments' free value would.
std::optional<std::vector<ArgText>> arg_texts_in(std::string_view sent, std::string_view args,
                                                 bool checked);

class Call {
 public:
  // A call whose arguments are a JSON value (normally an object of named arguments).
  Call(std::string name, nlohmann::json args, Responder responder,
       std::shared_ptr<DialogScript> dialogs = nullptr);
  // A call whose arguments `args` were read from `sent`, which the call keeps.
  Call(std::string name, nlohmann::json args, SentText sent, Responder responder,
       std::shared_ptr<DialogScript> dialogs = nullptr);
  // A call whose arguments are the members `arg_texts` of an object within `sent`, whose text
  // the strict reader has checked: each is read into a value when first asked for (arg(),
  // args()), so that a handler can read a large argument from its text instead (arg_text()).
  Call(std::string name, SentText sent, std::vector<ArgText> arg_texts, Responder responder,
       std::shared_ptr<DialogScript> dialogs = nullptr);
  // A call that carries a raw byte body instead of arguments.
  Call(std::string name, std::vector<std::uint8_t> body, Responder responder,
       std::shared_ptr<DialogScript> dialogs = nullptr);
  Call(Call&&) noexcept;
  Call& operator=(Call&&) noexcept;
  ~Call();

  const std::string& name() const noexcept { return name_; }
  bool has_raw_body() const noexcept { return raw_; }
  // The arguments; an empty object for a raw-body call. For a call of argument texts, every
  // argument not yet read is read now (once; any thread).
  const nlohmann::json& args() const;
  // The argument named `key`, nullptr when absent; read from its text the first time for a call
  // of argument texts. The value stays valid, and in place, for the life of the call.
  const nlohmann::json* arg(std::string_view key) const;
  // The text of the argument named `key` as sent, for a call of argument texts; nothing for a
  // call built from a value or without that argument.
  std::optional<std::string_view> arg_text(std::string_view key) const;
  bool has_arg_texts() const noexcept { return texts_only_; }
  // The arguments with every object's keys in the order the caller wrote them: read again from
  // the sent text on each use (one parse of it), or args() itself for a call built from a value.
  nlohmann::ordered_json args_in_sent_order() const;
  const std::vector<std::uint8_t>& raw_body() const noexcept { return body_; }
  const Responder& responder() const noexcept { return responder_; }
  // Never null: an empty script (every dialog cancelled) when the client supplied none.
  const std::shared_ptr<DialogScript>& dialogs() const noexcept { return dialogs_; }

 private:
  const ArgText* find_text(std::string_view key) const;
  // Reads the argument of `t` into args_ unless it is there; the caller holds mu_.
  const nlohmann::json& read_locked(const ArgText& t) const;

  std::string name_;
  std::unique_ptr<nlohmann::json> args_;  // for a call of argument texts: those read so far
  SentText sent_;
  std::vector<ArgText> arg_texts_;
  bool texts_only_ = false;  // a call of argument texts (perhaps none)
  mutable bool all_read_ = true;
  std::unique_ptr<std::mutex> mu_;
  std::vector<std::uint8_t> body_;
  bool raw_ = false;
  Responder responder_;
  std::shared_ptr<DialogScript> dialogs_;
};

// The shell's handler of application commands. Takes the call by value and answers it through its
// responder, at once or later from any thread. Runs on the event-loop thread.
using CommandHandler = std::function<void(Call call)>;

}  // namespace zorv::shell
