#pragma once
// zorv::comfy::internal requests to a user-run ComfyUI server: a client with the request time-out
// and answers read up to kMaxJsonAnswerBytes. A request ended by its token throws
// zorv::Cancelled; any other failure comes back as the text to put in a message.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/cancel.hpp"
#include "net/http.hpp"

namespace zorv::comfy::internal {

http::Client make_client();

// The whole answer, any status. A body over the cap is a failure naming the cap.
std::expected<http::FullResponse, std::string> fetch_capped(http::Request req,
                                                            const CancelToken& cancel);
// The answer's body as JSON, any status; a body that is not JSON is a failure with the outside
// reader's text (json::parse_outside: valid UTF-8, cut).
std::expected<nlohmann::json, std::string> send_json(http::Request req, const CancelToken& cancel);
std::expected<nlohmann::json, std::string> get_json(std::string url, const CancelToken& cancel);

// Throws Cancelled when `e` is the token's end.
void rethrow_cancel(const http::HttpError& e, const CancelToken& cancel);

}  // namespace zorv::comfy::internal
