/*
 * Sends requests to a ComfyUI server and sorts the outcomes: a stop by the token is thrown as
 * Cancelled, other failures return as text. get_json rests on send_json and that on fetch_capped,
 * so the size cap and the cancel rule sit in one place.
 */
#include "comfy/internal/http_answer.hpp"

#include <nlohmann/json.hpp>

#include "comfy/local_server.hpp"
#include "comfy/server.hpp"
#include "json/json.hpp"

namespace zorv::comfy::internal {

http::Client make_client() {
  http::ClientOptions o;
  o.total_timeout = server::request_timeout();
  return http::Client(o);
}

void rethrow_cancel(const http::HttpError& e, const CancelToken& cancel) {
  // The token is asked as well, because a stopped transfer may surface as another kind of error.
  if (e.kind == http::HttpErrorKind::Cancelled || cancel.is_cancelled()) {
    const CancelReason r = cancel.reason();
    // A cancel error whose token gives no reason still needs one to throw, hence the fallback.
    throw Cancelled(r == CancelReason::None ? CancelReason::Cancelled : r);
  }
}

std::expected<http::FullResponse, std::string> fetch_capped(http::Request req,
                                                            const CancelToken& cancel) {
  auto r = make_client().fetch(std::move(req), cancel, kMaxJsonAnswerBytes);
  if (r) return std::move(*r);
  // Must run before the error is turned into text, or a stop would look like an ordinary failure.
  rethrow_cancel(r.error(), cancel);
  if (r.error().kind == http::HttpErrorKind::TooLarge)
    return std::unexpected("ComfyUI answer is larger than 16 MiB");
  return std::unexpected(std::move(r.error().text));
}

std::expected<nlohmann::json, std::string> send_json(http::Request req, const CancelToken& cancel) {
  auto r = fetch_capped(std::move(req), cancel);
  if (!r) return std::unexpected(std::move(r.error()));
  // The outside reader: its error text is valid UTF-8 and cut, whatever bytes the server sent.
  auto parsed = json::parse_outside(r->body);
  if (!parsed) return std::unexpected(parsed.error().message());
  return std::move(*parsed);
}

std::expected<nlohmann::json, std::string> get_json(std::string url, const CancelToken& cancel) {
  return send_json({.url = std::move(url)}, cancel);
}

}  // namespace zorv::comfy::internal
