#pragma once
// Which render engine an agent-authored tool call may name: the hosted engines ("zorv:…") are
// served, external providers that only the user may authorise from the Looks page are refused.
// Also the short ids of agent-made shots and board graph parts, and the removal of the user's
// provider-consent key from an agent-supplied parameter bag. Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zorv::first_party_mcp {

inline constexpr std::string_view kHiggsfieldRefusal =
    "Higgsfield is not an AI-authorized Looks engine. Run external providers directly from the "
    "trusted Looks UI.";
inline constexpr std::string_view kHiggsfieldLongRefusal =
    "Higgsfield is not an AI-authorized Looks engine. Run external providers directly from the "
    "trusted Looks UI. Image and video generation here uses the Looks page hosted catalog.";
inline constexpr std::string_view kProviderRefusal =
    "Zorv AI generates on the Looks page using Zorv-hosted models (`zorv:<catalog-id>`). External "
    "providers cannot be authorized by AI-authored tool arguments; run them directly from the "
    "trusted Looks UI.";

// The reserved params key that carries the user's consent to external providers.
inline constexpr std::string_view kExternalOptInKey = "_zorv_allow_external";

// "auto", "zorv:auto" or "zorv:<anything>" after trimming.
bool is_served_engine(std::string_view id);

// Throws Client 400 with the Higgsfield refusal or the provider refusal for a text that names
// Higgsfield or another blocked provider (agent_gen::is_blocked_provider).
void refuse_blocked(std::string_view text);

// The trimmed provider when given (case kept); else a served model id; else "zorv:auto". A
// blocked candidate throws Client 400 (the long Higgsfield refusal or the provider refusal).
std::string resolve_agent_engine(const std::optional<std::string>& provider,
                                 const std::optional<std::string>& model);

// True when the lower-cased id contains "video", or has "t2v", "i2v" or "is2v" as a whole token
// between the separators "-", "/", ":" and "_".
bool engine_route_is_video(std::string_view id);

// A served id other than the adapting defaults ("auto", "zorv:auto") whose route kind differs
// from the request's.
bool served_engine_kind_mismatch(std::string_view id, bool video_request);

// The id when it suits the request's kind; else "zorv:auto" when the tool call did not name the
// model, and Client 400 ("{id} is a video engine — this is a image request. …") when it did.
std::string kind_safe_engine(std::string id, bool explicit_model, bool video_request);

// The engines an agent may see: the hosted catalogue's one entry (keys sorted).
std::vector<nlohmann::json> list_agent_engines();

// Eight lower-case hex digits of a fresh random UUID; no uniqueness check.
std::string new_shot_id();

// Removes kExternalOptInKey when `params` is an object; anything else is left alone.
void strip_external_provider_opt_in(nlohmann::json& params);

}  // namespace zorv::first_party_mcp
