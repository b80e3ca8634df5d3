/*
 * Turns a settings record into a render back end with its credentials, and checks whether such a
 * back end answers. backend_from_settings obtains a key through read_secret, checks the endpoint
 * id where one is needed, and returns a value that owns what backend_status later needs to contact
 * the server. Settings problems come back as AppError, while backend_status folds connection
 * failures into the message of an unreachable ComfyStatus. The only mutable state shared between
 * calls is the test reader, consulted at each secret read.
 */
#include "comfy/backend.hpp"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/secret_store.hpp"
#include "comfy/cloud_mcp.hpp"
#include "comfy/endpoints.hpp"
#include "comfy/local_server.hpp"
#include "core/text.hpp"
#include "net/http.hpp"
#include "store/fsutil.hpp"
#include "types/settings.hpp"

namespace zorv::comfy {

namespace {

std::atomic<SecretReader> g_secret_reader{nullptr};

// The result has two layers: the outer error means the read itself failed, an empty optional
// inside means that no key is saved. Callers must test them in that order.
std::expected<std::optional<std::string>, AppError> read_secret(std::string_view account) {
  // One load serves both the test and the call, so a reader swapped in between cannot turn the
  // call into one through null.
  if (SecretReader reader = g_secret_reader.load()) return reader(account);
  return account::get_secret_ns_in(fsutil::data_root(), account::kWorkspaceNamespace, account);
}

}  // namespace

bool valid_runpod_id(std::string_view id) {
  return !id.empty() && id.size() <= kMaxEndpointIdLength &&
         std::ranges::all_of(id, [](char c) {
           // Spelled-out ASCII ranges keep the locale out of the decision: "ab-1" passes, "ab/1"
           // and any accented letter do not.
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
         });
}

void set_secret_reader_for_testing(SecretReader reader) { g_secret_reader.store(reader); }

std::expected<RenderBackend, AppError> backend_from_settings(const types::Settings& settings) {
  const std::string& chosen = settings.render_backend;
  if (chosen == "cloud") {
    auto key = read_secret(kCloudKeyAccount);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) return std::unexpected(AppError::config(std::string(kNoCloudSignIn)));
    return RenderBackend{RenderBackend::Cloud{std::move(**key)}};
  }
  if (chosen == "runpod") {
    auto key = read_secret(kRunPodKeyAccount);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) return std::unexpected(AppError::config(std::string(kNoRunPodKey)));
    // An unset id and a blank one both end up as an empty view, so a single check below covers
    // them.
    const std::string_view endpoint =
        settings.runpod_endpoint_id ? text::trim(*settings.runpod_endpoint_id) : std::string_view();
    if (endpoint.empty()) return std::unexpected(AppError::config(std::string(kNoRunPodEndpoint)));
    // backend_status puts the id into the URL path without checking it again, so the check has to
    // happen before the value is built.
    if (!valid_runpod_id(endpoint))
      return std::unexpected(AppError::config(
          "RunPod is set as the render backend, but the RunPod endpoint ID " +
          text::debug_quote(endpoint) +
          " is not valid. Configure RunPod credentials or switch the render backend."));
    return RenderBackend{RenderBackend::RunPod{std::move(**key), std::string(endpoint)}};
  }
  if (chosen == "comfyui")
    return RenderBackend{RenderBackend::Local{norm(settings.comfyui_url), kLocalConfiguredLabel}};
  // An empty or unknown choice, or "Cloud" with a capital, lands here, and `comfyui_url` is
  // ignored.
  return RenderBackend{RenderBackend::Local{std::string(kDefaultLocalUrl), kLocalDefaultLabel}};
}

std::string norm(std::string_view url) {
  std::string_view s = text::trim(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.empty()) return std::string(kDefaultLocalUrl);
  if (s.starts_with("http")) return std::string(s);
  return "http://" + std::string(s);
}

ComfyStatus backend_status(const RenderBackend& backend, const CancelToken& cancel) {
  if (const auto* local = std::get_if<RenderBackend::Local>(&backend.kind)) {
    ComfyStatus s = status(local->url, cancel);
    if (s.reachable) s.message = std::string(local->label) + " · " + s.message;
    return s;
  }
  if (const auto* cloud = std::get_if<RenderBackend::Cloud>(&backend.kind)) {
    // cloud_call reports failures through its result but a cancel by throwing, so both paths are
    // needed to always answer with a status.
    try {
      auto listed = cloud_call(cloud->api_key, "tools/list",
                               types::FreeJson(nlohmann::json::object()), cancel);
      if (listed) return ComfyStatus{true, std::nullopt, {}, std::string(kCloudSignedIn)};
      return ComfyStatus{false, std::nullopt, {}, "Comfy Cloud: " + listed.error().message()};
    } catch (const Cancelled& c) {
      return ComfyStatus{false, std::nullopt, {}, std::string("Comfy Cloud: ") + c.what()};
    }
  }
  // The other two alternatives have returned by now; a fourth one added to the variant would make
  // this std::get throw.
  const auto& runpod = std::get<RenderBackend::RunPod>(backend.kind);
  const Endpoints e = endpoints();
  http::ClientOptions options;
  options.total_timeout = e.request_timeout;
  // The key goes in a header that must not follow a redirect to another origin.
  options.cross_origin_redirects = false;
  options.ca_file = e.ca_file;
  http::Request req{.url = fmt::format("{}/v2/{}/health", e.runpod_base, runpod.endpoint_id)};
  req.headers.push_back({"Authorization", fmt::format("Bearer {}", runpod.api_key), true});
  // The answer's status is all the check needs; dropping the response leaves its body unread.
  const auto answered = http::Client(std::move(options)).send(std::move(req), cancel);
  if (!answered) return ComfyStatus{false, std::nullopt, {}, "RunPod: " + answered.error().text};
  const int code = answered->status();
  // A 204 counts as healthy; a 404 or 500 falls through to the last answer with its number.
  if (code >= 200 && code <= 299)
    return ComfyStatus{true, std::nullopt, {},
                       fmt::format("RunPod endpoint {} is healthy", runpod.endpoint_id)};
  if (code == 401) return ComfyStatus{false, std::nullopt, {}, "RunPod: API key rejected (401)"};
  return ComfyStatus{
      false, std::nullopt, {}, fmt::format("RunPod: endpoint answered HTTP {}", code)};
}

}  // namespace zorv::comfy
