#pragma once
// The one rule that turns a social link or a typed name into an account handle, shared by the
// brand scrape (profile addresses) and the social enrichment jobs, so that both readers of one
// link name the same account. Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace zorv::research::social_handle {

// The account handle of a name ("@Brand") or a profile link. Trimmed first; a text that begins
// with "http://" or "https://" or holds ".com/" or ".co/" (ASCII case ignored) is a link: the
// scheme prefixes are removed as often as they repeat, the rest is cut at the first "?" or "#"
// and split at "/" (empty segments kept). Leading segments that are a known social host
// (Instagram, TikTok, YouTube, Pinterest, X, Twitter, Facebook, LinkedIn, each as the service
// writes it) are skipped, then every segment "@", "c", "in", "user", "channel" or "company"
// (ASCII case ignored); the first segment left is the candidate, so a link to any other host
// names its host. Every leading "@" is then removed and the result trimmed; letter case is kept.
// None when nothing is left.
std::optional<std::string> normalize_handle(std::string_view text);

}  // namespace zorv::research::social_handle
