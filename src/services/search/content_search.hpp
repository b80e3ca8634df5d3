#pragma once
// zorv::search content search: the front end's search over the stores on this machine (chat
// threads, the brains of clients and talent, project comments and shot lists), answered as short
// ranked groups of hits with a snippet around each match. Nothing is indexed or cached: every
// call reads the stores afresh, and the group caps bound that work.
//
// Failure: nothing here fails; a store that cannot be read contributes no hits. Threads: any
// thread; the calls block on file reads and take only the locks of the stores they read. Listing
// a context's chat threads may create that context's default thread (the thread store does so).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "types/registry.hpp"

namespace zorv::search {

// A query shorter than this (in characters, after trimming) finds nothing and reads nothing.
inline constexpr std::size_t kMinQueryChars = 2;
// A group gathers candidates until it holds this many hits, then keeps the best kGroupHits.
inline constexpr std::size_t kGroupGatherCap = 60;
inline constexpr std::size_t kGroupHits = 20;
// A snippet reaches this many bytes before the match and past its end.
inline constexpr std::size_t kSnippetReach = 60;

inline constexpr std::string_view kScopeChats = "chats";
inline constexpr std::string_view kScopeBrain = "brain";
inline constexpr std::string_view kScopeComments = "comments";
inline constexpr std::string_view kScopeShotlists = "shotlists";

struct SearchHit {
  std::string kind;  // "chat", "brain", "comment" or "shotlist"
  std::optional<std::string> project_id;
  std::optional<std::string> client_id;  // talent ids too
  std::optional<std::string> thread_id;
  std::optional<std::string> item_id;
  std::optional<std::string> target;
  std::string title;
  std::string snippet;
  float score = 0;
};

// One place where chat threads live.
struct ChatContext {
  std::string key;    // the project id, "client:<id>" or "talent:<id>"
  std::string label;  // the project's title, the client's or talent's name
  std::optional<std::string> project_id;
  std::optional<std::string> client_id;
  std::optional<std::string> kind;  // "client" or "talent"; absent for a project
};

// The hits of `query`: chats, brain, comments, shot lists, each group ranked and cut on its own
// and only when `scopes` names it (exact names; an empty list names all four).
std::vector<SearchHit> search_content(std::string_view query, const std::vector<std::string>& scopes);

// Where the lowercased `text` holds `needle` (already lowercased) as bytes: 1.75 at the start,
// 1.5 after a character that is no letter or digit, 1.0 inside a word, plus the needle's share of
// the text's bytes. Nothing when either is empty or the needle does not occur.
std::optional<float> score_match(std::string_view text, std::string_view needle);
// `text` around the first occurrence of `needle` in its lowercased form (the start when there is
// none), kSnippetReach bytes each side on character boundaries, "…" where cut, on one line.
std::string snippet_around(std::string_view text, std::string_view needle);
// Every project, then every client, then every talent, in registry order.
std::vector<ChatContext> chat_contexts(const types::Registry& registry);
// Highest score first, equal scores by title bytes, stable; the first kGroupHits.
std::vector<SearchHit> rank_cap(std::vector<SearchHit> hits);

// The groups, each unranked as gathered, for a needle already trimmed and lowercased.
std::vector<SearchHit> scan_chats(std::string_view needle);
std::vector<SearchHit> scan_brain(std::string_view needle);
std::vector<SearchHit> scan_comments(std::string_view needle);
std::vector<SearchHit> scan_shotlists(std::string_view needle);

}  // namespace zorv::search

// Written with the keys in field order, absent ones left out, the score in its shortest f32 form.
template <> struct zorv::json::Describe<zorv::search::SearchHit> {
  static void write_json(Writer& w, const zorv::search::SearchHit& v);
};
