#pragma once
// zorv::comfy back-end selection: which ComfyUI render back end the settings choose (a local
// server, Comfy Cloud or a RunPod serverless endpoint) with what is needed to reach it, the
// normalisation of a ComfyUI server address, and the readiness check of a back end.
//
// Nothing is cached: every call reads the settings record it is given and the secret store
// afresh. Only backend_status contacts a server. Keys travel only inside RenderBackend values, which are
// never written out; no answer or error text of this module carries one.
// Threads: any; concurrent calls share nothing.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "comfy/render_records.hpp"
#include "core/cancel.hpp"
#include "core/error.hpp"

namespace zorv::types {
struct Settings;
}

namespace zorv::comfy {

inline constexpr std::string_view kDefaultLocalUrl = "http://127.0.0.1:8188";
inline constexpr std::string_view kLocalDefaultLabel = "Local ComfyUI";
inline constexpr std::string_view kLocalConfiguredLabel = "ComfyUI";
inline constexpr std::string_view kCloudKeyAccount = "comfy_cloud_api_key";
inline constexpr std::string_view kRunPodKeyAccount = "runpod_api_key";

inline constexpr std::string_view kNoCloudSignIn =
    "Comfy Cloud is set as the render backend, but no Comfy Cloud sign-in is saved. Configure "
    "Comfy Cloud credentials or switch the render backend.";
inline constexpr std::string_view kNoRunPodKey =
    "RunPod is set as the render backend, but no RunPod API key is saved. Configure RunPod "
    "credentials or switch the render backend.";
inline constexpr std::string_view kNoRunPodEndpoint =
    "RunPod is set as the render backend, but no RunPod endpoint ID is set. Configure RunPod "
    "credentials or switch the render backend.";
// The longest RunPod endpoint id accepted; an id is 1 to this many of [A-Za-z0-9_-].
inline constexpr std::size_t kMaxEndpointIdLength = 128;
inline constexpr std::string_view kCloudSignedIn = "Signed in to Comfy Cloud";

// The chosen back end. Owns its texts; made for one render or one status check.
struct RenderBackend {
  struct Local {
    std::string url;         // with a scheme, without a trailing "/"
    std::string_view label;  // kLocalDefaultLabel or kLocalConfiguredLabel
  };
  struct Cloud {
    std::string api_key;
  };
  struct RunPod {
    std::string api_key;
    std::string endpoint_id;  // trimmed, never empty
  };
  std::variant<Local, Cloud, RunPod> kind;
};

// By `render_backend`, compared byte for byte: "cloud" needs the Comfy Cloud key, "runpod" its
// key and then a non-blank `runpod_endpoint_id`, "comfyui" is the server at `comfyui_url`
// (normalised), anything else the server at kDefaultLocalUrl. A missing key or endpoint id is
// AppError Config with one of the three texts above, an endpoint id that is not 1 to
// kMaxEndpointIdLength of [A-Za-z0-9_-] after trimming is Config naming the id; a failing secret
// read is returned as it is.
[[nodiscard]] std::expected<RenderBackend, AppError> backend_from_settings(
    const types::Settings& settings);

// Trimmed, every trailing "/" removed; empty gives kDefaultLocalUrl; a result that does not
// begin with "http" (case-sensitive) gets "http://" in front.
std::string norm(std::string_view url);

// 1 to kMaxEndpointIdLength of [A-Za-z0-9_-]: an endpoint or job id that may go unescaped into
// the path of a request carrying the RunPod key (a "/", "?" or "#" would send the key elsewhere).
bool valid_runpod_id(std::string_view id);

// The readiness of a back end: for a local server status() of its address, the label and " · "
// put before the message when it is reachable; for Comfy Cloud a "tools/list" cloud_call as the
// sign-in check (kCloudSignedIn, or "Comfy Cloud: " and the error's display text); for RunPod
// the status of a keyed GET of the endpoint's "/health" (2xx healthy, 401 a rejected key, any
// other status named, no answer "RunPod: " and the client's text). Never fails (a cancel gives
// the unreachable answer); contacts the server.
ComfyStatus backend_status(const RenderBackend& backend,
                           const CancelToken& cancel = CancelToken::never());

// Replaces the secret reads of this module (namespace "workspace" under the data root) for
// tests; nullptr restores the secret store. Set while no other thread calls this module.
using SecretReader = std::expected<std::optional<std::string>, AppError> (*)(std::string_view);
void set_secret_reader_for_testing(SecretReader reader);

}  // namespace zorv::comfy
