#pragma once
// The listing tools of zorv-media: list_models (the generation route and the chat models the
// agent may name), list_workspaces (every organisation with its projects and a display name that
// tells same-named ones apart) and search_techniques (the built-in technique artifacts, paged,
// with a free-text query).
//
// Handlers run on the dispatcher's blocking pool under its account write and read the stores
// afresh on every call. list_workspaces throws the stores' AppError; the other two never fail.

#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zorv::first_party_mcp {

struct RegistryArtifact;

inline constexpr std::string_view kListModelsNote =
    "Image and video generation uses the Looks page hosted catalog. Pass model \"zorv:<catalog-id>\" "
    "or omit it. External providers must be run directly from the trusted Looks UI.";
inline constexpr std::string_view kListWorkspacesNote =
    "Address a workspace by its id. When several share a name, displayName carries the stable ·xxxx "
    "disambiguator - never pick a workspace by recency.";

// By `type` (trimmed; absent, blank or not a text: "all"): "all" (exactly) both sections, "image"
// or "video" (ASCII case ignored) {"engines", "note", "route"}, "chat" (the same) {"chatModels"},
// anything else {}. The two restricted model families are listed only with an own OpenRouter key.
nlohmann::json h_list_models(const nlohmann::json& args);

// {"count", "note", "sessionFile", "workspaces"}; each workspace {"createdAt", "displayName",
// "id", "name", "projects"}, each project {"id", "name", "status", "updatedAt"}. Throws AppError.
nlohmann::json h_list_workspaces();

// {"nextCursor", "techniques", "total"} over `artifacts` in their order: kind "template" with
// "technique" in the id, the category or a tag; narrowed by `query`; paged by `cursor` and
// `limit`. Pure.
nlohmann::json search_techniques(const nlohmann::json& args, std::span<const RegistryArtifact> artifacts);
// search_techniques over the built-in registry.
nlohmann::json h_search_techniques(const nlohmann::json& args);

}  // namespace zorv::first_party_mcp
