/*
 * Connects the browser sign-in commands to the loopback code capture, the OpenRouter flow and the
 * Google token functions. install_sign_in_runtime supplies the runtime the first two work on, and
 * each handler looks its flow up anew, so beginning and finishing a sign-in are separate calls
 * that meet in that shared flow. Commands that may wait long declare it before they block. Error
 * results become thrown AppErrors on the way out.
 */
#include "app/sign_in_commands.hpp"

#include <atomic>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "account/google_tokens.hpp"
#include "account/oauth_loopback.hpp"
#include "account/openrouter_auth.hpp"
#include "app/dispatcher.hpp"
#include "platform/runtime.hpp"
#include "store/fsutil.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app {

namespace sign_in_commands_detail {

using OrderedJson = nlohmann::ordered_json;

template <class T> T sign_in_value_or_throw(std::expected<T, AppError> r) {
  if (!r) throw std::move(r.error());
  return std::move(*r);
}

// Separate from the template above, which moves a value out of the result and so cannot serve a
// void one.
inline void sign_in_ok_or_throw(std::expected<void, AppError> r) {
  if (!r) throw std::move(r.error());
}

std::optional<std::uint16_t> opt_port(const Args& args, std::size_t i) {
  const auto v = args.opt_unsigned_int(i);
  // An absent port stays absent instead of becoming 0, so begin can tell the two apart.
  if (!v) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

// The handler keeps the returned shared_ptr for its whole call, so the capture object lives on
// even if it is replaced or uninstalled meanwhile.
std::shared_ptr<oauth_loopback::CodeCapture> capture_or_throw() {
  auto capture = oauth_loopback::code_capture();
  if (!capture) throw AppError::config(std::string(oauth_loopback::kNoRuntime));
  return capture;
}

std::shared_ptr<openrouter_auth::OpenRouterConnect> openrouter_or_throw() {
  auto flow = openrouter_auth::connect_flow();
  if (!flow) throw AppError::config(std::string(oauth_loopback::kNoRuntime));
  return flow;
}

}  // namespace sign_in_commands_detail

void register_key_test_commands(Dispatcher& dispatcher);  // key_test_commands.cpp

void install_sign_in_runtime(runtime::Runtime* rt) {
  if (!rt) {
    // In both branches the connect flow is reset before the task runtime changes, so the old flow
    // goes while the runtime it was using is still installed.
    openrouter_auth::reset_connect_flow();
    oauth_loopback::install_task_runtime(std::nullopt);
    return;
  }
  openrouter_auth::reset_connect_flow();
  // Passes plain pointers to the pool and timers of `rt`, which therefore has to outlive this
  // installation.
  oauth_loopback::install_task_runtime(
      oauth_loopback::TaskRuntime{&rt->blocking(), &rt->timers(), rt->shutdown_token()});
}

void register_sign_in_commands(Dispatcher& dispatcher) {
  namespace detail = sign_in_commands_detail;
  using detail::OrderedJson;

  // Installs a function, not a value: the active organisation is read from the data root whenever
  // the flow asks, so a later switch is seen.
  openrouter_auth::set_active_org_reader(
      []() -> std::expected<std::optional<std::string>, AppError> {
        return workspace::active_org_in(fsutil::data_root());
      });

  dispatcher.register_handler("oauth_begin_cmd", [](const Args& args) {
    auto capture = detail::capture_or_throw();
    return OrderedJson(detail::sign_in_value_or_throw(
        capture->begin(detail::opt_port(args, 0), args.opt_unsigned_int(1))));
  });
  dispatcher.register_handler("oauth_capture_code_cmd", [](const Args& args) {
    auto capture = detail::capture_or_throw();
    // Comes after the lookup, so a call that fails for want of a runtime declares nothing, and
    // before the wait it announces.
    runtime::declare_long_running();
    return OrderedJson(detail::sign_in_value_or_throw(
        capture->capture(args.text(0), args.opt_unsigned_int(1))));
  });
  dispatcher.register_handler("openrouter_connect_begin_cmd", [](const Args& args) {
    auto flow = detail::openrouter_or_throw();
    // An absent organisation is passed on as none, distinct from an empty name.
    const auto org = args.opt_text(1);
    return OrderedJson(detail::sign_in_value_or_throw(flow->begin(
        args.opt_unsigned_int(0), org ? std::optional<std::string_view>(*org) : std::nullopt,
        args.unsigned_int(2))));
  });
  dispatcher.register_handler("openrouter_connect_finish_cmd", [](const Args& args) {
    auto flow = detail::openrouter_or_throw();
    runtime::declare_long_running();
    const auto key = detail::sign_in_value_or_throw(flow->finish(args.opt_unsigned_int(0)));
    // The answer is built field by field, so a field added to the key type later does not reach
    // the front end by itself.
    OrderedJson j;
    j["provider"] = key.provider;
    j["source"] = key.source;
    j["masked"] = key.masked;
    return j;
  });
  // The Google commands call the account functions directly and need no flow lookup. Storing and
  // deleting answer null on success.
  dispatcher.register_handler("google_oauth_store_tokens_cmd", [](const Args& args) {
    detail::sign_in_ok_or_throw(
        account::google_oauth_store_tokens(args.text(0), args.text(1), args.unsigned_int(2)));
    return OrderedJson(nullptr);
  });
  dispatcher.register_handler("google_oauth_delete_tokens_cmd", [](const Args& args) {
    detail::sign_in_ok_or_throw(
        account::google_oauth_delete_tokens(args.text(0), args.unsigned_int(1)));
    return OrderedJson(nullptr);
  });
  dispatcher.register_handler("google_oauth_userinfo_cmd", [](const Args& args) {
    // Of the three Google commands only this one declares itself long-running.
    runtime::declare_long_running();
    return OrderedJson(detail::sign_in_value_or_throw(
        account::google_oauth_userinfo(args.text(0), args.unsigned_int(1))));
  });
  register_key_test_commands(dispatcher);
}

}  // namespace zorv::app
