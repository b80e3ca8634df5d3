#pragma once
// zorv::brain_retrieval: the choice of memory items that a prompt's brain block or a memory
// search gets: the query language (words, quoted phrases, "-" exclusions), the rarity-weighted
// lexical score beside semantic hits, kind signals and source trust, the pinned items (hard
// rules, client-confirmed items, one identity item), near-duplicate suppression, caps and
// budgets, then one hop along the brain graph; and the small scorer of a text against a query.
//
// Pure functions over what the caller hands in: no I/O, no state, any thread, never fail.
// Lower-casing is Unicode's full mapping (core/unicode); letters and digits are Unicode
// alphabetic or numeric; characters are Unicode scalar values; scores are 32-bit floats. The
// result depends only on the arguments and the order of the item and edge lists, never on the
// layout of the hash containers passed in.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "memory/brain_graph.hpp"
#include "types/memory_item.hpp"

namespace zorv::brain_retrieval {

// A parsed query, every entry lower-cased.
struct BrainQuery {
  std::vector<std::string> phrases;   // quoted, trimmed, non-empty; repeats kept
  std::vector<std::string> terms;     // 3 to 24 bytes, no stop words, not all digits, no repeats
  std::vector<std::string> excluded;  // "-word" (at least 2 bytes) and "-\"phrase\""
  bool operator==(const BrainQuery&) const = default;
};

// The five bounds of one selection. Characters are Unicode scalar values.
struct RetrievalLimits {
  std::size_t budget = 0;         // characters of all chosen texts
  std::size_t max_items = 0;      // items chosen in all phases
  std::size_t max_pinned = 0;     // items of the pinned phase
  std::size_t pinned_budget = 0;  // characters of the pinned phase (at most `budget` applies)
  std::size_t kind_cap = 0;       // items of one kind in the query phase

  // What a memory search asks for.
  static RetrievalLimits for_memory_search();
  // What a prompt with a memory allowance of `allowance` characters asks for.
  static RetrievalLimits for_prompt(std::size_t allowance);
  bool operator==(const RetrievalLimits&) const = default;
};

// One candidate the query matched; `item` points into the list handed to the selection.
struct Scored {
  const types::MemoryItem* item = nullptr;
  float relevance = 0;
  float score = 0;
};

struct Retrieved {
  std::vector<types::MemoryItem> pinned;    // choice order; texts over the pinned budget cut
  std::vector<types::MemoryItem> selected;  // query phase, then graph phase, in choice order
  std::size_t total = 0;                    // items handed in
  std::size_t candidates = 0;               // after the project filter
  std::size_t matched = 0;                  // candidates scored
  std::size_t kept = 0;                     // scored entries past the relative relevance cut
  std::size_t considered = 0;               // entries of the query phase past the duplicate and kind checks
  std::size_t pinned_count = 0;
  std::size_t selected_count = 0;
  std::size_t characters = 0;  // of the texts as chosen (after cutting)
  bool operator==(const Retrieved&) const = default;
};

// (item id, similarity) from a semantic search.
using SemanticHit = std::pair<std::string, float>;

BrainQuery parse_query(std::string_view query);

// The sum of 2.0 per phrase and 1.0 per term (at a word start) that the lower-cased text holds;
// none when the query has neither, when an excluded entry occurs in the text, or when nothing
// matched.
std::optional<float> parsed_query_score(std::string_view text, const BrainQuery& query);

// Some occurrence of `needle` starts `haystack` or follows a character that is no letter or
// digit (only the character before is looked at: "keep" is found in "keeping").
bool has_word_start(std::string_view haystack, std::string_view needle);

// The distinct pieces of at least 4 bytes of the lower-cased text between characters that are
// no letters or digits. (Not memory::sig_tokens, which consolidation uses with its stop words.)
std::unordered_set<std::string> sig_tokens(std::string_view text);

// The lower-cased text has a rule word ("never", "always", "must", "don't", "no " ...) at a word
// start.
bool is_directive(std::string_view text);
// The lower-cased kind is "dont", "avoid" or "identity", or starts with "dont_" or "avoid_".
bool is_hard_rule(const types::MemoryItem& item);
// "team", "client" or "inferred" by the item's source: none is "auto", "added_from…",
// "feedback:…" and "ref…" are "manual", anything else is read as it is.
std::string_view confidence_of(const types::MemoryItem& item);
// A copy whose text is its first 599 characters without trailing white space, then "…".
types::MemoryItem excerpt_head(const types::MemoryItem& item);

// The selection. `edges` are the hop pairs of brain_graph::hops_among (either direction is
// followed); `demoted` the contradicted ids (2.5 points lower in the query phase, never pinned).
// Graph neighbours are visited from the chosen items in choice order (pinned, then selected).
Retrieved select_for_context_hops(const std::vector<types::MemoryItem>& items,
                                  std::string_view query,
                                  const std::vector<SemanticHit>& semantic_hits,
                                  std::optional<std::string_view> project_id,
                                  const RetrievalLimits& limits,
                                  const std::vector<brain_graph::HopPair>& edges,
                                  const brain_graph::IdSet& demoted);

}  // namespace zorv::brain_retrieval
