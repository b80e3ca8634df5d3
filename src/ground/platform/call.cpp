#include "platform/call.hpp"

#include <atomic>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "json/json.hpp"
#include "json/member_text.hpp"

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

std::optional<std::vector<ArgText>> arg_texts_in(std::string_view sent, std::string_view args,
                                                 bool checked) {
  auto members = json::member_texts(args, json::Repeated::LastKept, checked);
  if (!members) return std::nullopt;
  std::vector<ArgText> out;
  out.reserve(members->size());
  for (json::MemberText& m : *members) {
    out.push_back(ArgText{std::move(m.key), static_cast<std::size_t>(m.text.data() - sent.data()),
                          m.text.size()});
  }
  return out;
}

Call::Call(std::string name, SentText sent, std::vector<ArgText> arg_texts, Responder responder,
           std::shared_ptr<DialogScript> dialogs)
    : Call(std::move(name), nlohmann::json::object(), std::move(responder), std::move(dialogs)) {
  sent_ = std::move(sent);
  arg_texts_ = std::move(arg_texts);
  texts_only_ = true;
  all_read_ = arg_texts_.empty();
  mu_ = std::make_unique<std::mutex>();
}

const ArgText* Call::find_text(std::string_view key) const {
  for (const ArgText& t : arg_texts_) {
    if (t.key == key) return &t;
  }
  return nullptr;
}

const nlohmann::json& Call::read_locked(const ArgText& t) const {
  if (const auto it = args_->find(t.key); it != args_->end()) return *it;
  // The whole message was read by the same strict reader, so this part reads again; should it
  // not, the argument is null, as no checked text can make it.
  auto value = json::parse_value(std::string_view(sent_.text).substr(t.at, t.size));
  nlohmann::json& slot = (*args_)[t.key];
  if (value) slot = std::move(*value);
  return slot;
}

const nlohmann::json& Call::args() const {
  if (!texts_only_) return *args_;
  std::lock_guard lock(*mu_);
  if (!all_read_) {
    for (const ArgText& t : arg_texts_) (void)read_locked(t);
    all_read_ = true;
  }
  return *args_;
}

const nlohmann::json* Call::arg(std::string_view key) const {
  if (!texts_only_) {
    const auto it = args_->find(key);
    return it == args_->end() ? nullptr : &*it;
  }
  const ArgText* t = find_text(key);
  if (!t) return nullptr;
  std::lock_guard lock(*mu_);
  return &read_locked(*t);
}

std::optional<std::string_view> Call::arg_text(std::string_view key) const {
  const ArgText* t = find_text(key);
  if (!t) return std::nullopt;
  return std::string_view(sent_.text).substr(t->at, t->size);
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
  return nlohmann::ordered_json(args());
}

Call::Call(Call&&) noexcept = default;
Call& Call::operator=(Call&&) noexcept = default;
Call::~Call() = default;

}  // namespace zorv::shell
