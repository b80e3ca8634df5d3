#include "app/dispatcher.hpp"

#include <chrono>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "app/internal/args.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/heap.hpp"
#include "core/log.hpp"
#include "core/text_caps.hpp"
#include "platform/runtime.hpp"

namespace zorv::app {

const shell::AppHandle* app_handle_of(const Args& args) {
  return static_cast<const shell::AppHandle*>(args.context().app_handle.get());
}

namespace {

using Json = nlohmann::json;
using nlohmann::ordered_json;

// Thrown by Args::reject and caught by the dispatcher, which answers it as an invalid argument.
struct ArgumentRejected {
  std::string_view key;
  std::string reason;
};

// Thrown by Args::reject_with_text: the call is rejected with the text as a bare JSON string.
struct TextRejected {
  std::string text;
};

// A task command that ran this long made and let go of enough memory (a load of a large vault, an
// export of many pages, a large import) that its freed pages are handed back once its call is
// gone, after its answer; beside such a command the few milliseconds that takes are little. Each
// worker keeps a heap of its own: kept, those pages would stay beside the next such command's,
// which another worker runs in its heap.
constexpr std::chrono::milliseconds kLongTask{100};

std::shared_ptr<spdlog::logger> dispatch_log() {
  static const auto log = log::logger("zorv_lib");
  return log;
}

// A plain JSON string. Texts built from caller input may hold invalid UTF-8; it is replaced
// rather than refused so that the rejection itself can always be written.
std::string json_string(std::string_view text) {
  return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The writer's own reason, without the library's "[json.exception.type_error.316] " tag.
std::string json_error_reason(const Json::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    if (const auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

// One debug line per rejected command: its name, the error's kind and its status when it has
// one. Never the arguments or the error's text, which may quote them (secrets included).
void log_rejected(std::string_view command, std::string_view kind,
                  std::optional<std::uint16_t> status = std::nullopt) {
  if (status) dispatch_log()->debug("command {} rejected: {} {}", command, kind, *status);
  else dispatch_log()->debug("command {} rejected: {}", command, kind);
}

std::optional<std::uint16_t> status_of(const AppError& error) {
  if (const auto* e = error.get<app_error::Client>()) return e->status;
  if (const auto* e = error.get<app_error::Server>()) return e->status;
  return std::nullopt;
}

// The responder writes the error leniently: a text that quotes outside bytes never turns the
// error into the JSON writer's complaint about them.
void reject_with(const shell::Responder& responder, const AppError& error) {
  responder.reject(error.to_json());
}

// The reader's description of why `v` does not fit parameter `p`, or nothing when it fits.
std::optional<std::string> check_value(const ParamSpec& p, const Json& v) {
  auto error_of = [](auto&& read) -> std::optional<std::string> {
    if (read) return std::nullopt;
    return std::move(read.error());
  };
  switch (p.kind) {
    case ParamKind::Text: return error_of(internal::read_as<std::string>(v));
    case ParamKind::Bool: return error_of(internal::read_as<bool>(v));
    case ParamKind::U16: return error_of(internal::read_as<std::uint16_t>(v));
    case ParamKind::U32: return error_of(internal::read_as<std::uint32_t>(v));
    case ParamKind::U64:
    case ParamKind::Usize: return error_of(internal::read_as<std::uint64_t>(v));
    case ParamKind::I64: return error_of(internal::read_as<std::int64_t>(v));
    case ParamKind::F64: return error_of(internal::read_as<double>(v));
    case ParamKind::Bytes: return error_of(internal::read_as<std::vector<std::uint8_t>>(v));
    case ParamKind::Texts: return error_of(internal::read_as<std::vector<std::string>>(v));
    case ParamKind::List: return error_of(internal::read_sequence(v));
    case ParamKind::Json: return std::nullopt;
    // A record's or enumeration's own reader runs in its handler; only a null is refused here,
    // in the words its reader would use.
    case ParamKind::Record:
      return error_of(internal::refuse_null(v, fmt::format("struct {}", p.type_name)));
    case ParamKind::Enum:
      return error_of(internal::refuse_null(v, "string or map"));
    case ParamKind::AppHandle:
    case ParamKind::Orchestrator:
    case ParamKind::MemoryEngine: break;
  }
  return std::nullopt;
}

// A record, enumeration or list parameter read by its type's reader, when one is installed.
std::optional<std::string> dispatch_check_typed(const ParamSpec& p, const Json& v,
                                                const ValueChecks& checks) {
  if (p.kind != ParamKind::Record && p.kind != ParamKind::Enum && p.kind != ParamKind::List)
    return std::nullopt;
  const auto it = checks.find(p.type_name);
  if (it == checks.end()) return std::nullopt;
  if (p.kind != ParamKind::List) return it->second(v);
  for (const Json& element : v) {
    if (auto error = it->second(element)) return error;
  }
  return std::nullopt;
}

bool dispatch_key_names(std::string_view key, std::string_view word,
                        std::string_view capitalised) {
  return key == word || key.ends_with(capitalised);
}

// Ids and file names become file and folder names; names and titles are shown and stored in the
// registry. Either far beyond any real use is refused before a handler writes anything.
void dispatch_check_length(const ParamSpec& p, const std::string& value) {
  const std::string_view key = p.key;
  // A request id names a running turn or a waiting generation, never a file; its commands bound
  // it themselves (cancel_chat_cmd answers false beyond 512 bytes).
  if (key == "requestId") return;
  if (dispatch_key_names(key, "id", "Id")) {
    // The command table's own-cap ids (run ids) are bounded by their commands.
    if (!p.own_cap) text_caps::check_id(key, value);
  } else if (dispatch_key_names(key, "filename", "fileName")) {
    text_caps::check_file_name(key, value);
  } else if (dispatch_key_names(key, "name", "Name") ||
             dispatch_key_names(key, "title", "Title")) {
    // A note or label text named like a name has the cap of the text its command writes (the
    // command table's list of such arguments), not the name rule.
    if (!p.own_cap) text_caps::check_name(key, value);
  }
}

}  // namespace

// ---- Args ----

// Stands in values_ for a record argument left as text (see extract).
const Json kLeftAsText;

std::optional<std::string> Args::extract() {
  const bool bytes = call_->has_raw_body();
  const bool texts = !bytes && call_->has_arg_texts();
  const nlohmann::json* object = bytes || texts ? nullptr : &call_->args();
  if (object && !object->is_object()) object = nullptr;
  const std::string_view name = spec_->name;
  for (const ParamSpec& p : spec_->params()) {
    if (p.injected()) continue;
    const std::size_t i = count_++;
    params_[i] = &p;
    if (bytes)
      return invalid_args_text(
          p.key, name,
          fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                      name, p.key));
    const nlohmann::json* value = nullptr;
    if (object) {
      if (const auto it = object->find(p.key); it != object->end()) value = &*it;
    } else if (texts) {
      // A record that its handler reads itself stays text until the handler asks: it may read
      // it from the text, with no free value of it built at all.
      const std::optional<std::string_view> text = call_->arg_text(p.key);
      if (text && *text != "null" && p.kind == ParamKind::Record &&
          !checks_->contains(p.type_name)) {
        values_[i] = &kLeftAsText;
        continue;
      }
      if (text) value = call_->arg(p.key);
    }
    if (!value) {
      if (p.optional) continue;
      return invalid_args_text(p.key, name, missing_key_reason(name, p.key));
    }
    if (value->is_null() && p.optional) continue;
    if (auto error = check_value(p, *value)) return invalid_args_text(p.key, name, *error);
    if (auto error = dispatch_check_typed(p, *value, *checks_))
      return invalid_args_text(p.key, name, *error);
    if (p.kind == ParamKind::Text)
      dispatch_check_length(p, value->get_ref<const std::string&>());
    values_[i] = value;
  }
  return std::nullopt;
}

const ParamSpec& Args::param(std::size_t i) const {
  if (i >= count_) throw std::logic_error(fmt::format("{}: no parameter {}", spec_->name, i));
  return *params_[i];
}

bool Args::has(std::size_t i) const {
  param(i);
  return values_[i] != nullptr;
}

std::optional<std::string_view> Args::sent_text(std::size_t i) const {
  // Not through checked(): that reads a record left as text into its value.
  const ParamSpec& p = param(i);
  if (!values_[i]) return std::nullopt;
  return call_->arg_text(p.key);
}

const nlohmann::json* Args::checked(std::size_t i, bool required,
                                    std::initializer_list<ParamKind> kinds) const {
  const ParamSpec& p = param(i);
  bool kind_ok = kinds.size() == 0;
  for (ParamKind k : kinds) kind_ok = kind_ok || k == p.kind;
  if (!kind_ok)
    throw std::logic_error(fmt::format("{}: parameter {} read as another type", spec_->name, p.key));
  if (required && !values_[i])
    throw std::logic_error(fmt::format("{}: optional parameter {} read as required", spec_->name,
                                       p.key));
  if (values_[i] == &kLeftAsText) return call_->arg(p.key);
  return values_[i];
}

const std::string& Args::text(std::size_t i) const {
  return checked(i, true, {ParamKind::Text})->get_ref<const std::string&>();
}

std::optional<std::string> Args::opt_text(std::size_t i) const {
  if (const auto* v = checked(i, false, {ParamKind::Text})) return v->get<std::string>();
  return std::nullopt;
}

bool Args::boolean(std::size_t i) const { return checked(i, true, {ParamKind::Bool})->get<bool>(); }

std::optional<bool> Args::opt_boolean(std::size_t i) const {
  if (const auto* v = checked(i, false, {ParamKind::Bool})) return v->get<bool>();
  return std::nullopt;
}

std::uint64_t Args::unsigned_int(std::size_t i) const {
  const auto* v =
      checked(i, true, {ParamKind::U16, ParamKind::U32, ParamKind::U64, ParamKind::Usize});
  return *internal::read_as<std::uint64_t>(*v);
}

std::optional<std::uint64_t> Args::opt_unsigned_int(std::size_t i) const {
  if (const auto* v =
          checked(i, false, {ParamKind::U16, ParamKind::U32, ParamKind::U64, ParamKind::Usize}))
    return *internal::read_as<std::uint64_t>(*v);
  return std::nullopt;
}

std::int64_t Args::i64(std::size_t i) const {
  return *internal::read_as<std::int64_t>(*checked(i, true, {ParamKind::I64}));
}

std::optional<std::int64_t> Args::opt_i64(std::size_t i) const {
  if (const auto* v = checked(i, false, {ParamKind::I64})) return *internal::read_as<std::int64_t>(*v);
  return std::nullopt;
}

double Args::f64(std::size_t i) const {
  return *internal::read_as<double>(*checked(i, true, {ParamKind::F64}));
}

std::optional<double> Args::opt_f64(std::size_t i) const {
  if (const auto* v = checked(i, false, {ParamKind::F64})) return *internal::read_as<double>(*v);
  return std::nullopt;
}

std::vector<std::uint8_t> Args::bytes(std::size_t i) const {
  return *internal::read_as<std::vector<std::uint8_t>>(*checked(i, true, {ParamKind::Bytes}));
}

std::vector<std::string> Args::texts(std::size_t i) const {
  return *internal::read_as<std::vector<std::string>>(*checked(i, true, {ParamKind::Texts}));
}

std::optional<std::vector<std::string>> Args::opt_texts(std::size_t i) const {
  if (const auto* v = checked(i, false, {ParamKind::Texts})) return *internal::read_as<std::vector<std::string>>(*v);
  return std::nullopt;
}

const nlohmann::json& Args::json(std::size_t i) const { return *checked(i, true, {}); }

const nlohmann::json* Args::opt_json(std::size_t i) const { return checked(i, false, {}); }

ordered_json Args::json_as_sent(std::size_t i) const {
  const Json& value = json(i);
  ordered_json all = call_->args_in_sent_order();
  if (const auto it = all.find(param(i).key); it != all.end()) return std::move(*it);
  return ordered_json(value);
}

void Args::reject(std::size_t i, std::string reason) const {
  throw ArgumentRejected{param(i).key, std::move(reason)};
}

void Args::reject_missing(std::size_t i) const {
  throw ArgumentRejected{param(i).key, missing_key_reason(spec_->name, param(i).key)};
}

void Args::reject_with_text(std::string text) const { throw TextRejected{std::move(text)}; }

// ---- Answer ----

Answer Answer::written(const ordered_json& value) {
  try {
    return Answer(value.dump(), true);
  } catch (const Json::exception& e) {
    return Answer(json_string("JSON error: " + json_error_reason(e)), false);
  }
}

// ---- Dispatcher ----

std::string command_not_found_text(std::string_view name) {
  std::string text = fmt::format("Command {} not found", name);
  const std::vector<std::string> near = closest_command_names(name);
  if (!near.empty()) text += fmt::format(" (did you mean {}?)", fmt::join(near, ", "));
  return text;
}

Dispatcher::Dispatcher(Context context, Executors executors)
    : context_(std::move(context)), executors_(executors), handlers_(command_table().size()) {}

Dispatcher::Dispatcher(Context context, runtime::Runtime& rt)
    : Dispatcher(std::move(context), Executors{rt.loop(), rt.workers(), rt.blocking()}) {}

Dispatcher::~Dispatcher() = default;

bool Dispatcher::has_handler(std::string_view name) const {
  const CommandSpec* spec = find_command(name);
  return spec != nullptr && static_cast<bool>(handlers_[command_index(*spec)]);
}

void Dispatcher::register_reader(std::string_view type_name, ValueCheck check) {
  checks_.insert_or_assign(std::string(type_name), std::move(check));
}

void Dispatcher::register_handler(std::string_view name, Handler handler) {
  const CommandSpec* spec = find_command(name);
  if (!spec) throw std::invalid_argument(fmt::format("no command named {}", name));
  handlers_[command_index(*spec)] = std::move(handler);
}

bool Dispatcher::dispatch_command(shell::Call&& call) {
  const CommandSpec* spec = find_command(call.name());
  if (!spec) return false;
  if (spec->mode == Mode::Task) {
    // A refused post (the runtime is shutting down) destroys the call unanswered; its responder
    // then tells the caller.
    executors_.workers.post([this, spec, owned = std::move(call)]() mutable {
      const MonoTime started = clock().now_mono();
      run(*spec, owned);
      { shell::Call done = std::move(owned); }  // its arguments and answer released first
      if (clock().now_mono() - started >= kLongTask) heap::return_free_memory();
    });
    return true;
  }
  {
    std::lock_guard lk(lane_mu_);
    if (lane_busy_) {
      lane_.emplace_back(spec, std::move(call));
      return true;
    }
    lane_busy_ = true;
  }
  drive_lane(*spec, std::move(call));
  return true;
}

void Dispatcher::drive_lane(const CommandSpec& first, shell::Call first_call) {
  const CommandSpec* spec = &first;
  std::optional<shell::Call> call(std::move(first_call));
  for (;;) {
    if (spec->off_loop) {
      const bool posted =
          executors_.blocking.post([this, spec, owned = std::move(*call)]() mutable {
            run(*spec, owned);
            { shell::Call done = std::move(owned); }  // released before the next command starts
            // A loop that has ended keeps the lane busy; the waiting calls are answered for when
            // the dispatcher goes.
            executors_.loop.post([this] { next_in_lane(); });
          });
      if (posted) return;
      // Refused: the job, and with it the call, is gone; its responder has answered.
    } else {
      run(*spec, *call);
    }
    call.reset();
    std::lock_guard lk(lane_mu_);
    if (lane_.empty()) {
      lane_busy_ = false;
      return;
    }
    spec = lane_.front().first;
    call.emplace(std::move(lane_.front().second));
    lane_.pop_front();
  }
}

void Dispatcher::next_in_lane() {
  std::optional<Queued> next;
  {
    std::lock_guard lk(lane_mu_);
    if (lane_.empty()) {
      lane_busy_ = false;
      return;
    }
    next.emplace(std::move(lane_.front()));
    lane_.pop_front();
  }
  drive_lane(*next->first, std::move(next->second));
}

void Dispatcher::invoke(shell::Call call) {
  // dispatch_command leaves the call untouched when it does not take it.
  if (dispatch_command(std::move(call))) return;
  log_rejected(call.name(), "not found");
  call.responder().reject_text(command_not_found_text(call.name()));
}

void Dispatcher::run(const CommandSpec& spec, const shell::Call& call) const noexcept {
  const shell::Responder& responder = call.responder();
  try {
    Args args(spec, context_, call, checks_);
    if (auto error = args.extract()) {
      log_rejected(spec.name, "invalid args");
      responder.reject_json_text(json_string(*error));
      return;
    }
    const Handler& handler = handlers_[command_index(spec)];
    if (!handler)
      throw AppError::config(
          fmt::format("command {}: its handler is not installed in this process", spec.name));
    Answer result = handler(args);
    if (!result.ok()) {
      log_rejected(spec.name, "refused");
      responder.reject_json_text(std::move(result).take_text());
      return;
    }
    responder.resolve_json_text(std::move(result).take_text());
  } catch (const ArgumentRejected& rejected) {
    log_rejected(spec.name, "invalid args");
    responder.reject_json_text(
        json_string(invalid_args_text(rejected.key, spec.name, rejected.reason)));
  } catch (const TextRejected& rejected) {
    log_rejected(spec.name, "refused");
    responder.reject_json_text(json_string(rejected.text));
  } catch (const AppError& error) {
    log_rejected(spec.name, error.kind(), status_of(error));
    reject_with(responder, error);
  } catch (const std::exception& e) {
    dispatch_log()->error("command {} failed: {}", spec.name, e.what());
    reject_with(responder, AppError::config(e.what()));
  } catch (...) {
    dispatch_log()->error("command {} failed with an unknown exception", spec.name);
    reject_with(responder, AppError::config("unknown failure"));
  }
}

}  // namespace zorv::app
