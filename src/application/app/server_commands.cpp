/*
 * Turns the positional arguments of the server commands into calls to the sync and proxy code, and
 * their results into JSON or a thrown error. Registering these also registers the Frame.io
 * handlers.
 */
#include "app/server_commands.hpp"

#include <nlohmann/json.hpp>

#include "account/oauth_loopback.hpp"
#include "app/dispatcher.hpp"
#include "platform/runtime.hpp"
#include "sync/server_url.hpp"

namespace zorv::app {

namespace server_commands_detail {

using OrderedJson = nlohmann::ordered_json;

// Takes the result by value so that either the error or the value can be moved out of it.
template <class T> T server_value_or_throw(std::expected<T, AppError> r) {
  if (!r) throw std::move(r.error());
  return std::move(*r);
}

}  // namespace server_commands_detail

void register_server_commands(Dispatcher& dispatcher) {
  namespace detail = server_commands_detail;
  using detail::OrderedJson;

  dispatcher.register_handler("zorv_server_request_cmd", [](const Args& args) {
    oauth_loopback::ServerRequest req;
    // Positions 0 and 1 are read as required text, 2 to 6 as optional; callers must keep this
    // order.
    req.method = args.text(0);
    req.path = args.text(1);
    req.body = args.opt_text(2);
    req.bearer = args.opt_text(3);
    req.client_version = args.opt_text(4);
    req.client_platform = args.opt_text(5);
    req.share_intent = args.opt_text(6);
    runtime::declare_long_running();
    return OrderedJson(detail::server_value_or_throw(
        oauth_loopback::zorv_server_request(req, [] { return sync::server_base_url(); })));
  });
  dispatcher.register_handler("test_sync_cmd", [](const Args& args) {
    runtime::declare_long_running();
    return OrderedJson(detail::server_value_or_throw(sync::test_connection(args.text(0), args.text(1))));
  });
  register_frameio_commands(dispatcher);
}

}  // namespace zorv::app
