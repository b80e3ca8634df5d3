#pragma once
// One web search hit, as grounding providers and the keyless results page give them.

#include <string>

namespace zorv::web {

struct SearchResult {
  std::string title;
  std::string url;      // may be empty (an answer without citations)
  std::string snippet;  // may be empty
  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};

}  // namespace zorv::web
