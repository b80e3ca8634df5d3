#pragma once
// Web grounding: which providers can serve a turn's web search (an online model through the
// machine's own OpenRouter key, the Brave Search API), and the search itself behind an interface.
// The provider requests are not part of this build yet: the search in use answers a grounding
// failure, after which the caller takes its keyless path.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "web/search_result.hpp"

namespace zorv::web {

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

// The search of this build: NotConfigured without providers, else Failed "not available yet".
GroundingResult search_in(std::string_view query, const GroundingCtx& ctx,
                          std::string_view openrouter_base, std::string_view brave_base,
                          std::uint32_t count, const CancelToken& cancel = CancelToken::never());

}  // namespace zorv::web
