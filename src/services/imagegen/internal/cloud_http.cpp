/*
 * Gives the image engines one way to talk to a provider: check the address, build a client, send a
 * request and read its reply within a size limit, then turn the body into JSON or a named image.
 * Cancellation is thrown as Cancelled, whereas transport failures are returned so that each engine
 * can word them itself. An HTTP error status is not a failure at this level; the engine has to
 * look at it.
 */
#include "imagegen/internal/cloud_http.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "comfy/endpoints.hpp"
#include "core/redaction.hpp"
#include "core/text.hpp"
#include "json/json.hpp"
#include "net/http.hpp"
#include "net/url.hpp"

namespace zorv::imagegen::internal {

AppError stream_failure(std::string text) { return AppError(app_error::Stream{std::move(text)}); }

http::Client cloud_client() {
  http::ClientOptions options;
  options.total_timeout = kCloudRequestTimeout;
  // Requests carry a key and often the user's images, and a redirect must not take them to an
  // origin that was never checked.
  options.cross_origin_redirects = false;
  options.ca_file = comfy::endpoints().ca_file;
  try {
    return http::Client(std::move(options));
  } catch (const std::exception& e) {
    throw stream_failure(fmt::format("image engine HTTP client failed: {}", e.what()));
  }
}

void require_keyed_destination(std::string_view url, std::string_view provider) {
  const auto parsed = url::parse(url);
  // An address that does not parse falls through to the same refusal as a plain http one.
  if (parsed) {
    const std::string_view host = parsed->host();
    const bool loopback = host == "localhost" || host == "[::1]" || host.starts_with("127.");
    if (parsed->scheme() == "https" || (parsed->scheme() == "http" && loopback)) return;
  }
  throw AppError(app_error::Config{fmt::format(
      "The {} address must use https (or a loopback address) before a key is sent to it.",
      provider)});
}

std::expected<Answer, SendFailure> send_capped(const http::Client& client, http::Request req,
                                               std::size_t cap, const CancelToken& cancel) {
  auto sent = client.send(std::move(req), cancel);
  if (!sent) {
    // The token is asked as well, because a cancelled transfer may surface as some other transport
    // error. If the token names no reason, plain Cancelled stands in.
    if (sent.error().kind == http::HttpErrorKind::Cancelled || cancel.is_cancelled())
      throw Cancelled(cancel.reason() == CancelReason::None ? CancelReason::Cancelled
                                                            : cancel.reason());
    return std::unexpected(SendFailure{true, std::move(sent.error().text)});
  }
  Answer answer{sent->status(), {}};
  // From here a failure is marked as after the reply, since the status has already arrived.
  auto body = sent->read_all(cap);
  if (!body) {
    if (body.error().kind == http::HttpErrorKind::Cancelled || cancel.is_cancelled())
      throw Cancelled(cancel.reason() == CancelReason::None ? CancelReason::Cancelled
                                                            : cancel.reason());
    // The shift turns bytes into MiB: the queue limit reads "16 MiB".
    if (body.error().kind == http::HttpErrorKind::TooLarge)
      body.error().text = fmt::format("reply is larger than {} MiB", cap >> 20);
    return std::unexpected(SendFailure{false, std::move(body.error().text)});
  }
  answer.body = std::move(*body);
  return answer;
}

nlohmann::json reply_json(std::string_view body) {
  auto parsed = json::parse_outside(body);
  if (!parsed)
    throw stream_failure(fmt::format("error decoding response body: {}", parsed.error().message()));
  return std::move(*parsed);
}

void report(const comfy::ProgressCallback& on_progress, const CancelToken& cancel,
            std::string_view phase, std::string message) {
  // Comes before the test for a callback, so cancellation takes effect here even when nobody
  // listens to progress.
  cancel.check();
  if (on_progress) on_progress(comfy::RenderProgress::make(std::string(phase), std::move(message)));
}

std::string provider_text(std::string_view text) {
  // Redacted whole first: a cut could leave a key's start that no rule knows any more.
  return text::outside_error_text(redaction::redact_secrets(text),
                                  {.max = kProviderQuoteChars, .ellipsis = false});
}

std::uint32_t batch_size(const comfy::RenderOpts& opts) {
  return std::clamp<std::uint32_t>(opts.batch, 1, 4);
}

comfy::RenderOutput named_output(std::vector<std::uint8_t> bytes, std::string_view stem,
                                 std::string_view provider) {
  // Read before the bytes are moved into the result. With stem "openai_0" and PNG data the name is
  // "openai_0.png".
  const auto ext = comfy::output_extension(bytes, false);
  if (!ext) throw stream_failure(fmt::format("{} returned data that is not an image", provider));
  return comfy::RenderOutput{fmt::format("{}.{}", stem, *ext), std::move(bytes)};
}

}  // namespace zorv::imagegen::internal
