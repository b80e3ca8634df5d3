#pragma once
// zorv::orchestrator citations: the web sources a completion cites (URL citations of models that
// searched the web themselves) and the "Sources:" list the turn appends to its final reply.
// Pure functions; any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zorv::orchestrator {

inline constexpr std::size_t kMaxSourceLines = 5;

struct Citation {
  std::string title;
  std::string url;
  bool operator==(const Citation&) const = default;
};

// The cited sources of a completion's citations value, in order: the "url_citation"
// annotations of each choice's message, delta and own list, then the top-level annotations,
// then the top-level "citations" strings. URLs are trimmed and kept only when they begin with
// "https://" or "http://" and are new to the list; a blank title becomes the URL.
std::vector<Citation> extract_url_citations(const nlohmann::json& completion);

// The reply unchanged without citations; else the reply with trailing white space removed,
// "\n\nSources:" and "\n- [{title}]({url})" for each of the first 5 (long dashes in titles
// replaced by " - ").
std::string append_sources(std::string_view reply, const std::vector<Citation>& citations);

}  // namespace zorv::orchestrator
