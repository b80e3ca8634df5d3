#pragma once
// Web grounding: which providers can serve a turn's web search (an online model through the
// machine's own OpenRouter key, the Brave Search API), the search through them, the reduction of
// their replies to a short list of linked, tag-free results, and the redaction of both keys in
// every failure text.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/cancel.hpp"
#include "web/search_result.hpp"

namespace zorv::web {

// The most a web search reads of one reply body (the providers' and the keyless search's).
inline constexpr std::uint64_t kSearchBodyCap = 2 * 1024 * 1024;

// Caps, in characters (Unicode scalar values).
inline constexpr std::size_t kResultTitleChars = 120;
inline constexpr std::size_t kResultSnippetChars = 280;
inline constexpr std::uint32_t kMaxResults = 10;

struct GroundingCtx {
  std::optional<std::string> openrouter_key;  // the machine's own key, when it is the turn's key
  std::optional<std::string> brave_key;       // trimmed; never empty when present
  bool any() const { return openrouter_key.has_value() || brave_key.has_value(); }
};

// Reads the own OpenRouter key (kept only when it equals the trimmed turn key), the stored
// "brave_search_api_key" secret, else the environment's BRAVE_SEARCH_API_KEY. Blank values count
// as absent; read errors are dropped.
GroundingCtx available_ctx(std::string_view turn_key);

struct GroundingError {
  enum class Kind : std::uint8_t { NotConfigured, Failed };
  Kind kind = Kind::Failed;
  std::string message;  // Failed only

  // "no web grounding provider configured" / "web grounding failed: {message}".
  std::string display() const;
};

using GroundingResult = std::expected<std::vector<SearchResult>, GroundingError>;

// (query, providers, OpenRouter base, Brave base, requested count, cancel token).
using GroundingSearch = std::function<GroundingResult(
    std::string_view, const GroundingCtx&, std::string_view, std::string_view, std::uint32_t,
    const CancelToken&)>;

// At most min(max(count, 1), 10) results for the trimmed query: the OpenRouter online model
// first (its answer returned even when empty), then Brave. NotConfigured without either key;
// Failed with every provider's failure ("openrouter: …; brave: …"), both keys redacted. The bases
// are root addresses; trailing slashes are dropped. Blocking: at most two requests, one after the
// other, on a client of its own (connect 20 s, 30 s per request, redirects only within the
// origin, so a key never travels to another host). `cancel` ends the request in flight, which
// then fails as a transport error.
GroundingResult search_in(std::string_view query, const GroundingCtx& ctx,
                          std::string_view openrouter_base, std::string_view brave_base,
                          std::uint32_t count, const CancelToken& cancel = CancelToken::never());

// The cited pages of a chat completion (annotations of each choice's message, delta and own,
// then the top-level annotations, then `citations`); without any, the answer itself as one
// result with an empty URL (titled by its first non-blank line), or nothing when it is blank.
std::vector<SearchResult> parse_openrouter_results(const nlohmann::json& reply, std::size_t limit);
// The `web.results` of a Brave reply (`title`, `url`, `description`); any other shape: nothing.
std::vector<SearchResult> parse_brave_results(const nlohmann::json& reply, std::size_t limit);

// Appends one result unless the list is full, the trimmed URL is not http(s) or is already
// listed. The title and snippet are cleaned and capped; an empty title becomes the URL.
void push_linked(std::vector<SearchResult>& list, std::string_view title, std::string_view url,
                 std::string_view snippet, std::size_t limit);

// Drops tags ("<" before an ASCII letter or "/", through the next ">" or the end) and collapses
// runs of white space to single spaces, trimming the ends. Entities stay as written.
std::string clean_text(std::string_view text);

// Every occurrence of each present key (trimmed, when 8 bytes or longer) replaced by
// "[REDACTED]", the OpenRouter key first.
std::string redact_secrets(std::string_view text, const GroundingCtx& ctx);

}  // namespace zorv::web
