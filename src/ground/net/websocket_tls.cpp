// The WebSocket session over TLS: one instantiation of Beast's stream, in a unit of its own.
#include <memory>
#include <utility>

#include "net/internal/websocket_stream.hpp"

namespace zorv::websocket::detail {

std::expected<std::shared_ptr<WebSocket::Session>, HttpError> make_tls_session(
    const std::optional<std::string>& ca_file) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  if (ca_file) {
    ctx->load_verify_file(*ca_file, ec);
  } else {
    ctx->set_default_verify_paths(ec);
  }
  if (ec) {
    return std::unexpected(
        HttpError{HttpErrorKind::Tls, "cannot load trusted certificates: " + ec.message()});
  }
  return std::make_shared<SessionImpl<true>>(std::move(ctx));
}

}  // namespace zorv::websocket::detail
