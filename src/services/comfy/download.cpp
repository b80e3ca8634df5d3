#include "comfy/download.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "comfy/endpoints.hpp"
#include "core/text.hpp"
#include "net/http.hpp"
#include "net/url.hpp"

namespace zorv::comfy {

namespace {

[[noreturn]] void download_failed(std::string_view host, std::string_view reason,
                                  const CancelToken& cancel) {
  // A transfer its token ended reports a failure like any other: the caller's stop wins.
  if (cancel.is_cancelled()) throw Cancelled(cancel.reason());
  throw AppError(app_error::Stream{fmt::format("image download from {} failed: {}", host, reason)});
}

}  // namespace

RenderOutput download_output(std::string_view url, std::string filename, bool allow_video,
                             const CancelToken& cancel, const web::AddressPolicy& policy,
                             std::size_t job_room,
                             std::optional<std::chrono::milliseconds> time_limit) {
  cancel.check();
  const auto parsed = url::parse(text::trim(url));
  if (!parsed) download_failed("an invalid link", "not a URL", cancel);
  const std::string host(parsed->host());
  if (parsed->scheme() != "https") download_failed(host, "not an https link", cancel);

  const auto limit = time_limit.value_or(endpoints().request_timeout);
  auto got = web::public_get(parsed->href(), {}, limit, limit, cancel, policy);
  if (!got) download_failed(host, got.error(), cancel);
  const int status = got->response.status();
  if (status < 200 || status > 299) download_failed(host, fmt::format("HTTP {}", status), cancel);
  // Straight into the output's bytes: outputs run to tens of megabytes, and a text body copied
  // into them afterwards cost a quarter more than the transfer itself.
  RenderOutput out{std::move(filename), {}};
  const std::size_t cap = std::min(kMaxOutputBytes, job_room);
  if (auto read = got->response.read_all_into(out.bytes, cap); !read) {
    std::string reason = read.error().text;
    if (read.error().kind == http::HttpErrorKind::TooLarge)
      reason = cap == kMaxOutputBytes
                   ? web::body_too_large_text(kMaxOutputBytes)
                   : fmt::format("job images larger than {} MiB", kMaxJobImageBytes >> 20);
    download_failed(host, fmt::format("{} (HTTP {})", reason, status), cancel);
  }
  if (!output_extension(out.bytes, allow_video))
    download_failed(host, fmt::format("not an image (HTTP {})", status), cancel);
  return out;
}

}  // namespace zorv::comfy
