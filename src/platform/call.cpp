#include "platform/call.hpp"

#include <atomic>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "json/json.hpp"

namespace zorv::shell {

DialogScript::DialogScript(std::vector<DialogAnswer> answers) : answers_(std::move(answers)) {}

DialogAnswer DialogScript::next() {
  std::lock_guard lk(mu_);
  if (taken_ >= answers_.size()) return std::nullopt;
  return std::move(answers_[taken_++]);
}

struct Responder::State {
  std::mutex mu;
  Sink sink;
  std::string command;
  std::atomic<bool> answered{false};

  ~State() {
    if (answered.load() || !sink) return;
    // A handler that dropped its call (or a queue dropped at shutdown) still owes an answer.
    std::string text = "command " + command + " ended without an answer";
    log::logger("shell")->warn("{}", text);
    try {
      sink(false, nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } catch (const std::exception& e) {
      log::logger("shell")->error("answering a dropped call failed: {}", e.what());
    }
  }
};

Responder::Responder() : s_(std::make_shared<State>()) {}

Responder::Responder(Sink sink, std::string command) : s_(std::make_shared<State>()) {
  s_->sink = std::move(sink);
  s_->command = std::move(command);
}

bool Responder::answer(bool ok, std::string json) const {
  Sink sink;
  {
    std::lock_guard lk(s_->mu);
    if (s_->answered.exchange(true)) return false;
    sink = std::move(s_->sink);
  }
  if (sink) sink(ok, std::move(json));
  return true;
}

namespace {

std::string dump_lenient(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A result's text. A value that cannot be written strictly (a string that is not UTF-8) turns the
// answer into a rejection.
template <class J>
std::pair<bool, std::string> encode_result(const J& v) {
  try {
    return {true, v.dump()};
  } catch (const nlohmann::json::exception& e) {
    return {false, dump_lenient(nlohmann::json(std::string("JSON error: ") + e.what()))};
  }
}

}  // namespace

bool Responder::resolve_plain(const nlohmann::json& value) const {
  auto [ok, text] = encode_result(value);
  return answer(ok, std::move(text));
}

bool Responder::resolve(const nlohmann::ordered_json& value) const {
  auto [ok, text] = encode_result(value);
  return answer(ok, std::move(text));
}

// A reason is written leniently: its texts may quote bytes from outside that are not UTF-8, and
// a refusal to write them would put the writer's complaint in place of the error itself.
bool Responder::reject_plain(const nlohmann::json& reason) const {
  return answer(false, dump_lenient(reason));
}

bool Responder::reject(const nlohmann::ordered_json& reason) const {
  return answer(false,
                reason.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

bool Responder::reject_text(std::string_view text) const {
  return reject_plain(nlohmann::json(std::string(text)));
}

bool Responder::answered() const { return s_->answered.load(); }

Call::Call(std::string name, nlohmann::json args, Responder responder,
           std::shared_ptr<DialogScript> dialogs)
    : name_(std::move(name)),
      args_(std::make_unique<nlohmann::json>(std::move(args))),
      responder_(std::move(responder)),
      dialogs_(dialogs ? std::move(dialogs) : std::make_shared<DialogScript>()) {}

Call::Call(std::string name, nlohmann::json args, SentText sent, Responder responder,
           std::shared_ptr<DialogScript> dialogs)
    : Call(std::move(name), std::move(args), std::move(responder), std::move(dialogs)) {
  sent_ = std::move(sent);
}

Call::Call(std::string name, std::vector<std::uint8_t> body, Responder responder,
           std::shared_ptr<DialogScript> dialogs)
    : name_(std::move(name)),
      args_(std::make_unique<nlohmann::json>(nlohmann::json::object())),
      body_(std::move(body)),
      raw_(true),
      responder_(std::move(responder)),
      dialogs_(dialogs ? std::move(dialogs) : std::make_shared<DialogScript>()) {}

nlohmann::ordered_json Call::args_in_sent_order() const {
  if (!sent_.text.empty()) {
    // The same strict reader read the text once already, so it reads again; should it not,
    // the sorted value still holds every argument.
    if (auto read = json::parse_ordered_value(sent_.text); read && read->is_object()) {
      if (sent_.form == SentText::Form::Arguments) return std::move(*read);
      if (const auto it = read->find("args"); it != read->end() && it->is_object())
        return std::move(*it);
    }
  }
  return nlohmann::ordered_json(*args_);
}

Call::Call(Call&&) noexcept = default;
Call& Call::operator=(Call&&) noexcept = default;
Call::~Call() = default;

}  // namespace zorv::shell
