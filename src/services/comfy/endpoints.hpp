#pragma once
// zorv::comfy the fixed addresses of the remote render back ends: the RunPod serverless API base,
// the Comfy Cloud MCP endpoint and the host of the Comfy Cloud account page, with the time limit
// of each request to them. Built in and never read from settings or the environment; only tests
// replace them (set_endpoints_for_testing), with their own certificate authority and shorter
// limits.
// Threads: any; the test hook only while no request is being made.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "web/public_fetch.hpp"

namespace zorv::comfy {

inline constexpr std::string_view kRunPodApiBase = "https://api.runpod.ai";
inline constexpr std::string_view kCloudMcpUrl = "https://cloud.comfy.org/mcp";
inline constexpr std::string_view kCloudAccountHost = "platform.comfy.org";
inline constexpr std::chrono::milliseconds kRemoteRequestTimeout = std::chrono::seconds(20);

struct Endpoints {
  std::string runpod_base = std::string(kRunPodApiBase);
  std::string cloud_mcp_url = std::string(kCloudMcpUrl);
  std::string cloud_account_host = std::string(kCloudAccountHost);
  // Each request, connecting to the last body byte.
  std::chrono::milliseconds request_timeout = kRemoteRequestTimeout;
  // Trust these PEM certificate authorities instead of the system's.
  std::optional<std::string> ca_file;
  // Which addresses a rendered image may be downloaded from; none: web::public_address_policy().
  std::optional<web::AddressPolicy> download_policy;
};

// The built-in endpoints, or the test replacement.
Endpoints endpoints();
// Test hook; nullopt restores the built-in endpoints.
void set_endpoints_for_testing(std::optional<Endpoints> endpoints);

}  // namespace zorv::comfy
