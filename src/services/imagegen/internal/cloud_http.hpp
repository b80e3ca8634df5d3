#pragma once
// zorv::imagegen::internal what the three cloud engines share: the render's client, keyed
// destinations, capped replies read as JSON, progress reports that stop at cancellation, the
// provider-text filter and outputs named by their content.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "comfy/render_records.hpp"
#include "core/cancel.hpp"
#include "core/error.hpp"

namespace zorv::http {
class Client;
struct Request;
struct FullResponse;
}  // namespace zorv::http

namespace zorv::imagegen::internal {

inline constexpr std::chrono::seconds kCloudRequestTimeout{300};
// Replies that carry up to four images as Base64 text.
inline constexpr std::size_t kMaxImageReplyBytes = std::size_t{384} << 20;
// Queue replies: addresses, statuses, result lists.
inline constexpr std::size_t kMaxQueueReplyBytes = std::size_t{16} << 20;

AppError stream_failure(std::string text);

// 300 s per request, no retry, no redirect to another origin; the remote render back ends'
// certificate authorities (comfy::endpoints). A client that cannot be built is AppError Stream.
http::Client cloud_client();

// Throws AppError Config unless `url` is https or names a loopback host: where a key or the
// user's images may go.
void require_keyed_destination(std::string_view url, std::string_view provider);

// The request's whole answer, any status, read up to `cap`. Cancelled when the token ended it;
// otherwise the client's error text on failure.
struct Answer {
  int status = 0;
  std::string body;
};
struct SendFailure {
  bool before_reply = false;  // nothing arrived: the "request failed" texts
  std::string text;
};
std::expected<Answer, SendFailure> send_capped(const http::Client& client, http::Request req,
                                               std::size_t cap, const CancelToken& cancel);

// The body as JSON; AppError Stream with the decoder's text (no prefix) when it is not.
nlohmann::json reply_json(std::string_view body);

// Throws Cancelled when the token has ended, so no record follows a cancellation.
void report(const comfy::ProgressCallback& on_progress, const CancelToken& cancel,
            std::string_view phase, std::string message);

// A provider's own text, safe for errors and logs: secrets redacted, then its first
// kProviderQuoteChars characters as valid UTF-8.
inline constexpr std::size_t kProviderQuoteChars = 280;
std::string provider_text(std::string_view text);

// 0 as 1, above 4 as 4.
std::uint32_t batch_size(const comfy::RenderOpts& opts);

// "{stem}.{ext}" with the extension the bytes read as; AppError Stream "{provider} returned data
// that is not an image" for anything else.
comfy::RenderOutput named_output(std::vector<std::uint8_t> bytes, std::string_view stem,
                                 std::string_view provider);

}  // namespace zorv::imagegen::internal
