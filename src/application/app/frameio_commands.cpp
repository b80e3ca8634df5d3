// The Frame.io connection commands: each carries the account generation the front end saw.
#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "app/server_commands.hpp"
#include "frameio/frameio.hpp"
#include "frameio/frameio_download.hpp"
#include "platform/runtime.hpp"

namespace zorv::app {

namespace frameio_commands_detail {

// Takes the result by value so that its error or its value can be moved out. A failure leaves the
// handler as a thrown AppError, so the handlers below only deal with the plain value.
template <class T> T frameio_value_or_throw(std::expected<T, AppError> r) {
  if (!r) throw std::move(r.error());
  return std::move(*r);
}

}  // namespace frameio_commands_detail

void register_frameio_commands(Dispatcher& dispatcher) {
  namespace detail = frameio_commands_detail;
  using OrderedJson = nlohmann::ordered_json;

  // The generation is the last argument, so its index differs by command: 4 here, 1 for the API
  // call, 3 for the download, and 0 for status and disconnect.
  dispatcher.register_handler("frameio_complete_oauth_cmd", [](const Args& args) {
    runtime::declare_long_running();
    return frameio::to_json(detail::frameio_value_or_throw(frameio::frameio_complete_oauth_cmd(
        args.text(0), args.text(1), args.text(2), args.text(3), args.unsigned_int(4))));
  });
  dispatcher.register_handler("frameio_api_cmd", [](const Args& args) {
    runtime::declare_long_running();
    return OrderedJson(
        detail::frameio_value_or_throw(frameio::frameio_api_cmd(args.text(0), args.unsigned_int(1))));
  });
  dispatcher.register_handler("frameio_connection_status_cmd", [](const Args& args) {
    return OrderedJson(
        detail::frameio_value_or_throw(frameio::frameio_connection_status_cmd(args.unsigned_int(0))));
  });
  dispatcher.register_handler("frameio_download_cmd", [](const Args& args) {
    runtime::declare_long_running();
    // The operation receives its finishing step and its fetch to a temporary file as functions;
    // this handler supplies the real ones.
    return frameio::to_json(detail::frameio_value_or_throw(frameio::frameio_download_with(
        args.text(0), args.text(1), args.text(2), args.unsigned_int(3), frameio::finish_frameio_download,
        frameio::download_to_temp)));
  });
  dispatcher.register_handler("frameio_disconnect_cmd", [](const Args& args) {
    // Only the error matters here, and success answers null.
    if (auto r = frameio::frameio_disconnect_cmd(args.unsigned_int(0)); !r) throw std::move(r.error());
    return OrderedJson(nullptr);
  });
}

}  // namespace zorv::app
