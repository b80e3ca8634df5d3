/*
 * Checks a pasted address, fetches it through the guarded public fetch, and hands the body to the
 * chat scope's image store. The checks run from cheap to costly: scheme, transport, status, then
 * size and emptiness of the body. Nothing is stored unless all of them pass.
 */
#include "media_tools/image_download.hpp"

#include <atomic>
#include <utility>

#include "core/error.hpp"
#include "core/text.hpp"
#include "media_sync/media_import.hpp"
#include "media_tools/upload.hpp"
#include "net/http.hpp"
#include "web/public_fetch.hpp"
#include "workspace/images.hpp"

namespace zorv::image_download {

namespace {

// Atomic because the test hook may change it while another thread downloads. A download loads it
// once at its start, so a running one keeps its deadline.
std::atomic<std::int64_t> download_timeout_ms{kDownloadTimeout.count()};

}  // namespace

std::string download_image(std::string_view scope_id, std::string_view url,
                           std::optional<std::string_view> hint) {
  const std::string trimmed(text::trim(url));
  // The lower-case copy serves the scheme test alone; the fetch and the file name use the address
  // as typed, since paths can be case-sensitive.
  const std::string lower = text::to_ascii_lowercase(trimmed);
  if (!lower.starts_with("https://") && !lower.starts_with("http://")) {
    throw AppError::config("Not an http(s) URL: " + trimmed);
  }
  const std::chrono::milliseconds deadline(download_timeout_ms.load());
  // The one deadline bounds every hop's connect too: the command has no limit of its own for it.
  auto got = web::public_get(trimmed, {}, deadline, deadline, CancelToken::never(),
                             first_party_mcp::download_policy());
  if (!got) throw AppError::network(trimmed + " (" + got.error() + ")");
  http::Response& response = got->response;
  const int status = response.status();
  if (status < 200 || status > 299) {
    throw AppError::network("Image download failed (HTTP " + std::to_string(status) + ")");
  }
  // An unusable type is left out, so the name is then chosen from the address and the hint.
  std::optional<std::string> content_type;
  if (auto value = response.header("Content-Type");
      value && media_import::usable_content_type(*value)) {
    content_type = std::string(*value);
  }
  auto body = web::response_bytes_limited(std::move(response), kDownloadMaxBytes);
  if (!body) {
    // The error is plain text, so comparing it with the limit's own text is what separates Config
    // (too large) from Network.
    if (body.error() == web::body_too_large_text(kDownloadMaxBytes)) {
      throw AppError::config(std::string(kTooLarge));
    }
    throw AppError::network(body.error());
  }
  if (body->empty()) throw AppError::network("Image download was empty");
  const std::string name = media_import::download_file_name(trimmed, hint, content_type);
  auto stored = workspace::save_image(scope_id, name, *body);
  if (!stored) throw std::move(stored.error());
  return std::move(*stored);
}

void set_download_timeout_for_testing(std::optional<std::chrono::milliseconds> timeout) {
  download_timeout_ms = (timeout ? *timeout : kDownloadTimeout).count();
}

}  // namespace zorv::image_download
