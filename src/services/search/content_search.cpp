/*
 * Searches stored chats, memory, facts, documents, comments and shot lists for one query and
 * answers scored hits with snippets. search_content() trims and lowercases the query once, and the
 * resulting needle goes to one scan for each selected scope; the matching code lowers only the
 * text and relies on the needle being lower case already. Each scan loads the registry, walks its
 * entries and gathers hits up to a cap. rank_cap() then sorts and shortens each group by itself,
 * so the answer is ordered by group first and by score within it. A store that throws while being
 * read loses its own entries and leaves the rest of the search running.
 */
#include "search/content_search.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "chat_sync/thread_index.hpp"
#include "chat_sync/transcripts.hpp"
#include "clients/doc_ingest.hpp"
#include "clients/documents.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "memory/brain_retrieval.hpp"
#include "memory/entity_files.hpp"
#include "memory/feed.hpp"
#include "memory/profile.hpp"
#include "registry/comments.hpp"
#include "registry/project_store.hpp"
#include "shotlist/store.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_regular.hpp"

namespace zorv::search {

namespace {

namespace fs = std::filesystem;
using types::Registry;

constexpr float kStartBonus = 1.75F;
constexpr float kWordStartBonus = 1.5F;
constexpr float kInWordBonus = 1.0F;
// A thread title that matches outweighs a message with the same match.
constexpr float kChatTitleBonus = 0.5F;
// A shot list's own title and note outweigh one of its shots with the same match.
constexpr float kShotlistBonus = 0.25F;
constexpr std::string_view kSeparator = " \xC2\xB7 ";  // " · "

// UTF-8 continuation bytes have the form 10xxxxxx. The end of the text counts as a boundary, so an
// index at or past it is never read.
bool is_char_boundary(std::string_view s, std::size_t i) {
  return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The two characters whose lower case brings in an ASCII letter: U+0130 (to "i" and a combining
// dot) and U+212A KELVIN SIGN (to "k"). Every other non-ASCII character lowers to non-ASCII ones.
constexpr std::string_view kCapitalDottedI = "\xC4\xB0";
constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";

// False only when the lower case of `text` cannot hold `needle`: an ASCII needle, no occurrence in
// the text with ASCII letters folded, and neither character above in the text. Most texts of a
// search do not match, and this spares them the lowercased copy.
bool may_hold(std::string_view text, std::string_view needle) {
  // Folding ASCII letters cannot settle a needle with other characters, so such a needle is left
  // to the full lowercasing.
  if (needle.empty() || !is_ascii(needle)) return true;
  // Each ASCII character of a lowercased text comes from at least one byte of the original, so a
  // longer ASCII needle cannot occur. The check also keeps the subtraction for `last` from
  // wrapping.
  if (needle.size() > text.size()) return false;
  // The candidates start with the needle's first byte in either case, found with memchr.
  const char lower = needle.front();
  const char upper = (lower >= 'a' && lower <= 'z') ? static_cast<char>(lower - 'a' + 'A') : lower;
  const auto next = [&](char c, std::size_t from) -> std::size_t {
    if (from >= text.size()) return std::string_view::npos;
    const void* at = std::memchr(text.data() + from, c, text.size() - from);
    return at ? static_cast<std::size_t>(static_cast<const char*>(at) - text.data()) : std::string_view::npos;
  };
  // Two cursors, one for each case of the first byte, are merged in text order, and only the one
  // just tried moves on. A first byte that is no letter has no second case, and its second cursor
  // stays at npos.
  std::size_t at_lower = next(lower, 0);
  std::size_t at_upper = upper == lower ? std::string_view::npos : next(upper, 0);
  const std::size_t last = text.size() - needle.size();
  for (;;) {
    const std::size_t at = std::min(at_lower, at_upper);
    // A start beyond `last` leaves too few bytes for the needle; stopping here keeps text[at + i]
    // in range.
    if (at == std::string_view::npos || at > last) break;
    std::size_t i = 1;
    while (i < needle.size() && ascii_lower(text[at + i]) == needle[i]) ++i;
    if (i == needle.size()) return true;
    if (at == at_lower) at_lower = next(lower, at + 1);
    else at_upper = next(upper, at + 1);
  }
  // The folded search found nothing, yet a Kelvin sign followed by "g" lowers to "kg". A text with
  // either character must go through the full lowercasing.
  return text.find(kCapitalDottedI) != std::string_view::npos || text.find(kKelvinSign) != std::string_view::npos;
}

// Every group reads the registry afresh; one that cannot be read gives the group nothing.
std::shared_ptr<const Registry> registry_or_none() {
  try {
    return registry::load_registry_shared();
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::string joined(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + kSeparator.size() + b.size());
  out.append(a).append(kSeparator).append(b);
  return out;
}

std::string spaced(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + 1 + b.size());
  out.append(a).append(" ").append(b);
  return out;
}

// The cap applies while hits are gathered, in walk order and before any ranking, so the order in
// which a scan visits its entries decides which hits are ranked at all.
bool full(const std::vector<SearchHit>& hits) { return hits.size() >= kGroupGatherCap; }

// The entity id becomes one segment of the documents path only when it can be nothing else.
bool usable_segment(std::string_view id) {
  // Joining a path with a segment that begins with "/" discards everything before it, ".." climbs
  // to the parent, and an empty id or "." names no folder of its own.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

std::string fact_text(const types::ProfileFact& fact) {
  std::string key = fact.key;
  // Keys are stored with underscores but searched as words: "brand_voice" with the value "calm"
  // becomes "brand voice: calm", which the query "brand voice" matches.
  std::replace(key.begin(), key.end(), '_', ' ');
  // A string is taken without JSON quotes; any other value is searched as its compact JSON. The
  // replace handler matters because the default one throws on invalid UTF-8, which would end the
  // scan of the profile.
  std::string value = fact.value.is_string()
                          ? fact.value.get<std::string>()
                          : fact.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(key.size() + 2 + value.size());
  out.append(key).append(": ").append(value);
  return out;
}

// Borrows its strings from the registry, so an Entity must not outlive the registry pointer that
// scan_brain() holds.
struct Entity {
  const std::string* id;
  const std::string* name;
};

SearchHit brain_hit(const Entity& e, std::string item_id, std::string_view target, std::string title,
                    std::string snippet, float score) {
  return SearchHit{.kind = "brain",
                   .client_id = *e.id,
                   .item_id = std::move(item_id),
                   .target = std::string(target),
                   .title = std::move(title),
                   .snippet = std::move(snippet),
                   .score = score};
}

// The ".txt" texts the document extraction wrote for the entity. True when the group is full.
bool scan_documents(const Entity& e, std::string_view needle, std::vector<SearchHit>& hits) {
  if (!usable_segment(*e.id)) return false;
  const fs::path dir = fsutil::data_root() / memory::kClientsDir / *e.id / clients::kDocumentsDir /
                       clients::kDocTextDir;
  // symlink_status() does not follow links. A missing folder fails the same type test, so an
  // entity without extracted documents leaves here too.
  std::error_code ec;
  // A link in place of the folder would lead the listing out of the entity's folder.
  if (fs::symlink_status(dir, ec).type() != fs::file_type::directory) return false;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  // An increment that fails turns the iterator into the end iterator; the loop then ends and the
  // hits found so far are kept.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.extension().native() != ".txt") continue;
    // Matching and snippets step through UTF-8 characters, so a file with other bytes is passed
    // over.
    if (auto bytes = fsutil::read_regular_file(path); bytes && text::is_valid_utf8(*bytes)) {
      if (auto score = score_match(*bytes, needle)) {
        std::string name = path.stem().native();
        // A file name may hold arbitrary bytes, while the hit's strings are meant to be text. The
        // document still counts, with an empty item id and a title that starts with the separator.
        if (!text::is_valid_utf8(name)) name.clear();
        // The title has to be built before `name` is moved into the hit.
        std::string title = joined(name, *e.name);
        hits.push_back(brain_hit(e, std::move(name), "document", std::move(title),
                                 snippet_around(*bytes, needle), *score));
      }
    }
    if (hits.size() > kGroupGatherCap - 1) return true;
  }
  return false;
}

// False only when no phrase and no term of the query can occur in the text, so that the parsed
// score would be nothing.
bool may_score(std::string_view text, const brain_retrieval::BrainQuery& query) {
  const auto holds = [&](const std::string& part) { return may_hold(text, part); };
  return std::any_of(query.phrases.begin(), query.phrases.end(), holds) ||
         std::any_of(query.terms.begin(), query.terms.end(), holds);
}

// Memory items are scored by the parsed query, so its phrases and terms can match separately;
// facts are scored by the whole needle. The feed and the profile have a try block each, so that
// one being unreadable does not hide the other, and hits added before a throw stay.
void scan_entity(const Entity& e, std::string_view needle, std::vector<SearchHit>& hits) {
  const brain_retrieval::BrainQuery query = brain_retrieval::parse_query(needle);
  // A needle that parses to no phrase and no term would match no memory item, so in that case the
  // items are searched for it as plain text.
  const bool plain = query.phrases.empty() && query.terms.empty();
  try {
    if (auto feed = memory::read_memory_feed(*e.id)) {
      for (const types::MemoryItem& item : *feed) {
        std::optional<float> score;
        // may_score() is a cheap filter: it spares the parsed scoring for items in which no part
        // of the query can occur. With an empty parsed query it is false, which leads to the plain
        // match below.
        if (may_score(item.text, query)) score = brain_retrieval::parsed_query_score(item.text, query);
        if (!score && plain) score = score_match(item.text, needle);
        if (!score) continue;
        // The snippet looks for the whole needle. When only single terms matched, it is not found
        // and the snippet shows the beginning of the item.
        hits.push_back(brain_hit(e, item.id, "memory", *e.name, snippet_around(item.text, needle), *score));
      }
    }
  } catch (const std::exception&) {
    // an unreadable feed contributes nothing
  }
  try {
    if (auto profile = memory::load_profile(*e.id)) {
      for (const types::ProfileFact& fact : profile->facts) {
        const std::string text = fact_text(fact);
        if (auto score = score_match(text, needle))
          hits.push_back(brain_hit(e, fact.key, "fact", *e.name, snippet_around(text, needle), *score));
      }
    }
  } catch (const std::exception&) {
    // an unreadable profile contributes nothing
  }
}

}  // namespace

// Scores the first occurrence only. For "Summer launch" and the needle "launch" the match is at
// byte 7 after a space, which gives 1.5, and it covers 6 of 13 bytes, about 0.46, so the score is
// about 1.96. Nothing is answered for an empty text or needle, and a needle holding capitals would
// not be found, because only the text is lowered.
std::optional<float> score_match(std::string_view text, std::string_view needle) {
  if (text.empty() || needle.empty() || !may_hold(text, needle)) return std::nullopt;
  const std::string lowered = unicode::to_lower_full(text);
  const std::size_t at = lowered.find(needle);
  if (at == std::string::npos) return std::nullopt;
  float bonus = kStartBonus;
  if (at > 0) {
    // The character before the match may take several bytes. Walking back to its first byte lets a
    // whole code point be decoded, so a letter such as "é" counts as part of a word.
    std::size_t before = at - 1;
    while (before > 0 && !is_char_boundary(lowered, before)) --before;
    const char32_t c = text::next_code_point(lowered, before);
    bonus = unicode::is_alphanumeric(c) ? kInWordBonus : kWordStartBonus;
  }
  // Of two matches in the same kind of position, the one in the shorter text scores higher. Both
  // lengths are bytes of lowercased text.
  const float coverage = std::min(
      static_cast<float>(needle.size()) / static_cast<float>(std::max<std::size_t>(lowered.size(), 1)),
      1.0F);
  return coverage + bonus;
}

// Cuts a window of kSnippetReach bytes on both sides of the match, widened to whole characters,
// with an ellipsis on each side where text was left out. A needle that does not occur gives the
// window at the beginning of the text.
std::string snippet_around(std::string_view text, std::string_view needle) {
  const std::size_t found = unicode::to_lower_full(text).find(needle);
  // Lowercasing may lengthen the text: the position found in the copy is kept within the original.
  const std::size_t p = found == std::string::npos ? 0 : std::min(found, text.size());
  std::size_t start = 0;
  bool lead = false;
  if (p > kSnippetReach) {
    // The subtraction cannot wrap, since p is larger than the reach. Stepping back, not forward,
    // keeps the character at the edge whole; if that arrives at 0, nothing was cut and no ellipsis
    // is due.
    start = p - kSnippetReach;
    while (start > 0 && !is_char_boundary(text, start)) --start;
    lead = start != 0;
  }
  std::size_t end = p + needle.size() + kSnippetReach;
  bool trail = false;
  if (end >= text.size()) {
    end = text.size();
  } else {
    while (end < text.size() && !is_char_boundary(text, end)) ++end;
    trail = end < text.size();
  }
  std::string out;
  if (lead) out += text::kEllipsis;
  out += text::trim(text.substr(start, end - start));
  if (trail) out += text::kEllipsis;
  // Line breaks are replaced one for one after the trimming, so the snippet is a single line and
  // "\r\n" becomes two spaces.
  std::replace(out.begin(), out.end(), '\n', ' ');
  std::replace(out.begin(), out.end(), '\r', ' ');
  return out;
}

// Lists the chat stores to search: a project under its bare id, a client or talent under its id
// with a prefix. Clients and talents both put their id in client_id, and `kind` tells them apart.
// Projects come first, so their chats are also the first to count towards the gathering cap.
std::vector<ChatContext> chat_contexts(const Registry& registry) {
  std::vector<ChatContext> contexts;
  contexts.reserve(registry.projects.size() + registry.clients.size() + registry.talents.size());
  for (const auto& p : registry.projects)
    contexts.push_back(ChatContext{.key = p.id, .label = p.title, .project_id = p.id});
  for (const auto& c : registry.clients)
    contexts.push_back(ChatContext{.key = "client:" + c.id, .label = c.name, .client_id = c.id, .kind = "client"});
  for (const auto& t : registry.talents)
    contexts.push_back(ChatContext{.key = "talent:" + t.id, .label = t.name, .client_id = t.id, .kind = "talent"});
  return contexts;
}

// Sorts by falling score, then by title. The sort is stable, so hits equal in both keep the order
// in which they were gathered and repeated searches of unchanged data answer alike.
std::vector<SearchHit> rank_cap(std::vector<SearchHit> hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const SearchHit& a, const SearchHit& b) {
    if (a.score > b.score) return true;
    if (b.score > a.score) return false;
    return a.title < b.title;
  });
  if (hits.size() > kGroupHits) hits.resize(kGroupHits);
  return hits;
}

// Gives at most one hit for each thread, combining its title with its best message.
std::vector<SearchHit> scan_chats(std::string_view needle) {
  std::vector<SearchHit> hits;
  const auto registry = registry_or_none();
  if (!registry) return hits;
  for (const ChatContext& context : chat_contexts(*registry)) {
    chat_sync::ThreadRows threads;
    try {
      threads = chat_sync::list_threads(context.key);
    } catch (const std::exception&) {
      continue;
    }
    for (const chat::ChatThread& thread : threads) {
      const std::optional<float> title_score = score_match(thread.title, needle);
      chat_sync::Messages messages;
      try {
        messages = chat_sync::load_thread(context.key, thread.id);
      } catch (const std::exception&) {
        // A thread whose messages cannot be read can still be found by its title.
        messages.clear();
      }
      std::optional<float> best;
      std::string best_snippet;
      for (const nlohmann::json& message : messages) {
        const auto content = message.find("content");
        if (content == message.end() || !content->is_string()) continue;
        const auto& body = content->get_ref<const std::string&>();
        const auto score = score_match(body, needle);
        // Only a strictly better score replaces the best one, so the earliest of equally good
        // messages supplies the snippet.
        if (!score || (best && *score <= *best)) continue;
        best = score;
        best_snippet = snippet_around(body, needle);
      }
      SearchHit hit{.kind = "chat",
                    .project_id = context.project_id,
                    .client_id = context.client_id,
                    .thread_id = thread.id,
                    .target = context.kind,
                    .title = joined(thread.title, context.label)};
      // For the needle "launch", the title "Launch" scores 1 + 1.75 + 0.5 = 3.25, more than the
      // 2.75 a message can reach. When both match, the higher score counts, but the snippet comes
      // from the message even if the title wins, since the hit shows the title anyway.
      if (title_score && !best) {
        hit.snippet = thread.title;
        hit.score = *title_score + kChatTitleBonus;
      } else if (title_score) {
        hit.snippet = std::move(best_snippet);
        hit.score = std::max(*title_score + kChatTitleBonus, *best);
      } else if (best) {
        hit.snippet = std::move(best_snippet);
        hit.score = *best;
      } else {
        continue;
      }
      hits.push_back(std::move(hit));
      if (full(hits)) return hits;
    }
  }
  return hits;
}

std::vector<SearchHit> scan_brain(std::string_view needle) {
  std::vector<SearchHit> hits;
  const auto registry = registry_or_none();
  if (!registry) return hits;
  // The entities point into the registry, which the local shared pointer keeps alive until the
  // scan returns.
  std::vector<Entity> entities;
  entities.reserve(registry->clients.size() + registry->talents.size());
  for (const auto& c : registry->clients) entities.push_back(Entity{&c.id, &c.name});
  for (const auto& t : registry->talents) entities.push_back(Entity{&t.id, &t.name});
  for (const Entity& e : entities) {
    scan_entity(e, needle, hits);
    if (scan_documents(e, needle, hits)) break;
    // scan_entity() does not look at the cap, and scan_documents() answers false for an entity
    // without a documents folder even if the group is full. This check covers that case; the group
    // may still exceed the cap by the hits of one entity.
    if (hits.size() > kGroupGatherCap - 1) break;
  }
  return hits;
}

std::vector<SearchHit> scan_comments(std::string_view needle) {
  std::vector<SearchHit> hits;
  const auto registry = registry_or_none();
  if (!registry) return hits;
  for (const auto& project : registry->projects) {
    registry::comments::CommentData data;
    try {
      data = registry::comments::load(project.id);
    } catch (const std::exception&) {
      // Unreadable comments cost only their own project's hits.
      continue;
    }
    for (const auto& comment : data.comments) {
      const auto score = score_match(comment.text, needle);
      if (!score) continue;
      hits.push_back(SearchHit{.kind = "comment",
                               .project_id = project.id,
                               .item_id = comment.id,
                               .target = comment.target_type,
                               .title = joined(comment.user_name, project.title),
                               .snippet = snippet_around(comment.text, needle),
                               .score = *score});
      if (full(hits)) return hits;
    }
  }
  return hits;
}

// A list and each of its shots are matched separately, so one list can give several hits. They all
// carry the list's id as item_id, and a shot is recognised by its own title at the front of the
// hit's title.
std::vector<SearchHit> scan_shotlists(std::string_view needle) {
  std::vector<SearchHit> hits;
  const auto registry = registry_or_none();
  if (!registry) return hits;
  for (const auto& project : registry->projects) {
    std::vector<types::Shotlist> lists;
    try {
      lists = shotlist::load(project.id);
    } catch (const std::exception&) {
      continue;
    }
    for (const auto& list : lists) {
      // Title and note are searched as one text, so a needle may run across both: "one beach"
      // matches the title "Day one" with the note "Beach".
      const std::string list_text = spaced(list.title, list.note);
      if (const auto score = score_match(list_text, needle)) {
        hits.push_back(SearchHit{.kind = "shotlist",
                                 .project_id = project.id,
                                 .item_id = list.id,
                                 .title = joined(list.title, project.title),
                                 .snippet = snippet_around(list_text, needle),
                                 .score = *score + kShotlistBonus});
      }
      for (const auto& shot : list.shots) {
        const std::string shot_text = spaced(shot.title, shot.description);
        if (const auto score = score_match(shot_text, needle)) {
          hits.push_back(SearchHit{.kind = "shotlist",
                                   .project_id = project.id,
                                   .item_id = list.id,
                                   .title = joined(joined(shot.title, list.title), project.title),
                                   .snippet = snippet_around(shot_text, needle),
                                   .score = *score});
        }
        if (full(hits)) return hits;
      }
    }
  }
  return hits;
}

std::vector<SearchHit> search_content(std::string_view query, const std::vector<std::string>& scopes) {
  const std::string needle = unicode::to_lower_full(text::trim(query));
  // The minimum counts characters, not bytes, and is tested after trimming, so blanks around a
  // short query do not help it pass.
  if (text::char_count(needle) < kMinQueryChars) return {};
  // An empty list selects every scope; a name that is none of the four selects nothing.
  const auto selected = [&](std::string_view scope) {
    return scopes.empty() || std::find(scopes.begin(), scopes.end(), scope) != scopes.end();
  };
  std::vector<SearchHit> answer;
  // Ranking happens before the groups are joined, so a group with high scores cannot push out the
  // hits of another.
  const auto append = [&](std::vector<SearchHit> group) {
    group = rank_cap(std::move(group));
    answer.insert(answer.end(), std::make_move_iterator(group.begin()), std::make_move_iterator(group.end()));
  };
  // This sequence fixes the order of the groups. The order of `scopes` has no effect, and a scope
  // named twice is still searched once.
  if (selected(kScopeChats)) append(scan_chats(needle));
  if (selected(kScopeBrain)) append(scan_brain(needle));
  if (selected(kScopeComments)) append(scan_comments(needle));
  if (selected(kScopeShotlists)) append(scan_shotlists(needle));
  return answer;
}

}  // namespace zorv::search

namespace {

// Ties the JSON keys of a hit to its members. The ids and the target are marked to be omitted when
// absent because a scan fills only those that fit its group: a comment hit, for example, has no
// client or thread id.
struct SearchHitTable {
  using Hit = zorv::search::SearchHit;
  static constexpr std::string_view name = "SearchHit";
  static constexpr auto fields = ::zorv::json::field_table(
      zorv::json::field("kind", &Hit::kind),
      zorv::json::field("project_id", &Hit::project_id, zorv::json::OmitWhenAbsent{}),
      zorv::json::field("client_id", &Hit::client_id, zorv::json::OmitWhenAbsent{}),
      zorv::json::field("thread_id", &Hit::thread_id, zorv::json::OmitWhenAbsent{}),
      zorv::json::field("item_id", &Hit::item_id, zorv::json::OmitWhenAbsent{}),
      zorv::json::field("target", &Hit::target, zorv::json::OmitWhenAbsent{}),
      zorv::json::field("title", &Hit::title), zorv::json::field("snippet", &Hit::snippet),
      zorv::json::field("score", &Hit::score));
};

}  // namespace

void zorv::json::Describe<zorv::search::SearchHit>::write_json(Writer& w, const zorv::search::SearchHit& v) {
  write_table<SearchHitTable>(w, v);
}
