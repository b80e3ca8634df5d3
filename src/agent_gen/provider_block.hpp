#pragma once
// Providers the agent may not route work to on its own, as far as the registry filter of the
// built-in tools needs them: `is_off_looks_registry_blob` tells which registry entries describe
// such a provider. Pure; any thread.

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

}  // namespace zorv::agent_gen
