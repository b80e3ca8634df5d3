#pragma once
// Providers the agent may not route work to on its own: `is_off_looks_registry_blob` tells which
// registry entries of the built-in tools describe such a provider, `is_blocked_provider` which
// engine or provider names an agent's tool call may not use. Pure; any thread.

#include <string_view>

#include "core/text.hpp"

namespace zorv::agent_gen {

// The first two labels of the hosted Comfy service's host name. Shared with the blocked-provider
// test of the generation bridge.
inline constexpr std::string_view kComfyCloudHostFragment = "cloud.comfy";

// True when the text (ASCII lower-cased) names Higgsfield or the hosted Comfy service.
inline bool is_off_looks_registry_blob(std::string_view text) {
  const std::string lower = text::to_ascii_lowercase(text);
  const std::string_view l = lower;
  return l.find("higgsfield") != std::string_view::npos ||
         l.find("comfy cloud") != std::string_view::npos ||
         l.find("comfycloud") != std::string_view::npos ||
         l.find(kComfyCloudHostFragment) != std::string_view::npos;
}

// Comfy (local names and the cloud service) and Higgsfield, in any letter case: the trimmed
// text equals "comfy", begins with "comfy:" or "comfyui", or names the cloud service or
// Higgsfield. An empty text is no provider.
inline bool is_blocked_provider(std::string_view text) {
  const std::string_view t = text::trim(text);
  if (t.empty()) return false;
  const std::string lower = text::to_ascii_lowercase(t);
  const std::string_view l = lower;
  auto has = [&](std::string_view part) { return l.find(part) != std::string_view::npos; };
  return l == "comfy" || l.starts_with("comfy:") || l.starts_with("comfyui") ||
         has("comfy-cloud") || has("comfycloud") || has("comfy_cloud") ||
         has(kComfyCloudHostFragment) || has("higgsfield");
}

}  // namespace zorv::agent_gen
