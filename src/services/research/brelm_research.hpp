#pragma once
// Reads of the research service for brand analysis (brelm_get) and the short excerpts made of
// its answers: a client's social research, its stored social captures, its shop research and
// creator suggestions. The excerpts are bounded (8 profile, capture or suggestion lines, 12
// product titles) whatever the service returns; lines are joined by "\n" with none at the end.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/cancel.hpp"

namespace zorv::research {

class ResearchContext;

inline constexpr std::size_t kBrelmReadMaxBytes = std::size_t{4} << 20;

// GET of the context's server base (trailing "/" removed) followed by `path` (beginning with
// "/", may carry a query), with the session token as bearer token, on a client of its own with
// a 4-second total time-out that follows no redirect to another origin. The parsed answer of a
// 2xx status; nothing, silently, when signed out (no request), on any transport failure or
// cancellation, another status, a body over kBrelmReadMaxBytes or one that is not JSON.
// Blocks the calling thread; holds no lock.
std::optional<nlohmann::json> brelm_get(const ResearchContext& context, std::string_view path,
                                        const CancelToken& cancel = CancelToken::never());

// "captures=N" for a positive integer "capture_count", then one line per profile among the first
// 8 of "profiles" that has a handle or a display name: "platform @handle display_name", trimmed.
std::string social_excerpt(const nlohmann::json& value);
// The answer itself when an array, else its "captures": of the first 8, each with a handle or an
// endpoint gives "platform @handle endpoint" (platform "social" when absent), trimmed.
std::string captures_excerpt(const nlohmann::json& value);
// "market=", "shop=", "products: " (up to 12 titles joined by "; ") and "videos=" lines.
std::string commerce_excerpt(const nlohmann::json& value);
// Of the first 8 "suggestions" with a name: "name (platform handle) niche", end trimmed.
std::string creators_excerpt(const nlohmann::json& value);

// Every byte but ASCII letters, digits, "-", ".", "_" and "~" as "%XX" (upper-case hex).
std::string urlencoding_path(std::string_view text);

}  // namespace zorv::research
