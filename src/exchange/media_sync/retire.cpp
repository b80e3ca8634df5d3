/*
 * Sends one DELETE for a media id and folds the outcome into success or an AppError. The id is
 * checked before a client is built, and the request then runs inside a phase of the context, which
 * hands it a cancel token. Success means that the service no longer holds the asset, whether this
 * call removed it or it was already absent.
 */
#include "media_sync/retire.hpp"

#include <optional>
#include <string>

#include "media_sync/context.hpp"
#include "media_sync/tus_transfer.hpp"
#include "net/http.hpp"
#include "net/http_text.hpp"
#include "net/percent_encode.hpp"
#include "store/fsutil.hpp"

namespace zorv::media_sync {

std::expected<void, AppError> retire_media_asset(MediaSyncContext& ctx, std::string_view media_id) {
  if (auto ok = fsutil::safe_segment(media_id); !ok) return ok;
  std::optional<http::Client> client;
  try {
    http::ClientOptions opts;
    opts.total_timeout = kRetireTimeout;
    // A 3xx is the answer: the bearer token never follows a redirect.
    opts.follow_redirects = false;
    client.emplace(std::move(opts));
  } catch (const std::exception& e) {
    return std::unexpected(AppError::config(e.what()));
  }
  http::Request req;
  req.method = "DELETE";
  req.url = service_url(ctx, "/media/" + url::percent_encode_component(media_id));
  req.headers = {bearer_header(ctx)};
  auto sent = ctx.await_phase<std::expected<http::Response, http::HttpError>>(
      [&client, r = std::move(req)](const CancelToken& cancel) mutable {
        return client->send(std::move(r), cancel);
      });
  // Two layers can fail: the outer result is the phase's own, the inner one is the HTTP exchange.
  if (!sent) return std::unexpected(std::move(sent.error()));
  if (!*sent) return std::unexpected(AppError::network("media retirement: " + sent->error().text));
  const int status = (*sent)->status();
  // 404 counts as done, so a repeat after a lost answer succeeds.
  if (status == 204 || status == 404) return {};
  std::string_view phrase = http::reason_phrase(status);
  if (phrase.empty()) phrase = "<unknown status code>";
  return std::unexpected(AppError::network("media retirement HTTP " + std::to_string(status) + " " +
                                           std::string(phrase)));
}

}  // namespace zorv::media_sync
