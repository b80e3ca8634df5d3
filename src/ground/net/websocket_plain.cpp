// The WebSocket session over plain TCP (one instantiation of Beast's stream, in a unit of its own)
// and the session's error mapping, which needs Beast's error categories.
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "net/internal/websocket_stream.hpp"

namespace zorv::websocket {

// The abort reason is tested first: an aborted operation fails with some general error that would
// hide why it ended. `during` names the step and leads the text of errors that are not aborts.
HttpError WebSocket::Session::map_error(const boost::system::error_code& ec,
                                      std::string_view during) const {
  switch (aborted.load()) {
    case detail::kCancelled: return {HttpErrorKind::Cancelled, "websocket cancelled"};
    case detail::kDeadlinePassed: return {HttpErrorKind::Timeout, "websocket timed out: deadline passed"};
    case detail::kConnectTimedOut:
      return {HttpErrorKind::Timeout,
              fmt::format("websocket connect timed out after {} ms", connect_timeout.count())};
    default: break;
  }
  std::string text = fmt::format("{}: {}", during, ec.message());
  if (ec == beast::error::timeout) return {HttpErrorKind::Timeout, fmt::format("{}: timed out", during)};
  // Connect means the host was not found or not reached. A connection reset later is not in this
  // list and ends as Other.
  if (ec == asio::error::connection_refused || ec == asio::error::host_not_found ||
      ec == asio::error::host_not_found_try_again || ec == asio::error::network_unreachable ||
      ec == asio::error::host_unreachable) {
    return {HttpErrorKind::Connect, std::move(text)};
  }
  // OpenSSL's own errors and the TLS stream's errors, such as a truncated stream, have separate
  // categories, so both are compared.
  if (ec.category() == asio::error::get_ssl_category() || ec.category() == asio::ssl::error::get_stream_category()) {
    return {HttpErrorKind::Tls, std::move(text)};
  }
  // Any Beast websocket error serves to obtain the category; `closed` is just the sample.
  if (ec.category() == ws::make_error_code(ws::error::closed).category()) {
    return {HttpErrorKind::Protocol, std::move(text)};
  }
  return {HttpErrorKind::Other, std::move(text)};
}

namespace detail {

// The plain stream needs no TLS context, hence the null.
std::shared_ptr<WebSocket::Session> make_plain_session() {
  return std::make_shared<SessionImpl<false>>(nullptr);
}

}  // namespace detail
}  // namespace zorv::websocket
