/*
 * Answers id lookups and ranked text searches over the artifact registry, holding back entries
 * whose text speaks of billing or cost. The raw artifacts are turned into an index of flags and
 * lower-cased text, shared under a mutex and rebuilt when the registry hands out a different view.
 * A search lowers the query, splits it into tokens, filters rows by their flags, scores them by
 * substring, sorts and cuts the list, and adds a snippet to each result. Index rows point into the
 * raw view, which the registry keeps for the life of the process.
 */
#include "tools/registry_search.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <fmt/format.h>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "agent_gen/provider_block.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "tools/registry.hpp"
#include "tools/results.hpp"

namespace zorv::first_party_mcp {

namespace {

using Json = nlohmann::json;

// Matched as substrings of lower-cased text, so entries must be lower case. The array size must
// equal the number of entries: a spare slot would be an empty string, which is found in every text
// and would forbid everything.
constexpr std::array<std::string_view, 47> kFixedAccountingPhrases = {
    "run_cost", "charged_cost", "chargedcost", "chargedusagecost", "costusd", "cost_usd",
    "costformula", "list_price_micros", "reserve-credits", "spend-credits", "release-credits",
    "fetch-user-credits", "credits_per_month", "creditspermonth", "plan_grants", "plangrants",
    "update-user-credits", "insufficient_credits", "usage cost", "estimated usage cost",
    "per-model pricing", "cost/quality tradeoffs", "cost confirmation", "total in usd",
    "what did this run cost", "what did the run cost", "double-charge", "cost/time efficiency",
    "cost-time efficiency", "cost time efficiency", "cost and time efficiency", "cost efficient",
    "cost-efficient", "lower cost", "lower-cost", "higher cost", "higher-cost", "reduce cost",
    "reduce costs", "minimize cost", "minimise cost", "save on cost", "optimize for cost",
    "optimise for cost", "affordable model", "economical model", "cost-effective"};

// Spells out phrase families as plain strings for substring matching. The total is 36 currency
// phrases, 36 verb and object phrases, and 7 units times 34 phrases, which is 238: 310 in all, the
// size reserved.
std::vector<std::string> build_generated_phrases() {
  std::vector<std::string> out;
  out.reserve(310);
  // The joiners carry their own spaces, giving for example "billed usd" and "charged directly in
  // dollars".
  for (auto verb : {"billed", "charged", "priced"})
    for (auto joiner : {" ", " in ", " directly ", " directly in "})
      for (auto currency : {"usd", "dollar", "dollars"})
        out.push_back(fmt::format("{}{}{}", verb, joiner, currency));
  for (auto verb : {"reduce", "minimize", "minimise", "save", "save on", "optimize", "optimise",
                    "optimize for", "optimise for"})
    for (auto object : {"cost", "costs", "the cost", "the costs"})
      out.push_back(fmt::format("{} {}", verb, object));
  // For "run" this yields "cost per run", "per-run cost", "per-run usd price", "per run usd price"
  // and "cheapest run", among others.
  for (auto unit : {"run", "row", "call", "execution", "output", "model", "item"}) {
    for (auto noun : {"cost", "price", "credit", "credits"}) {
      out.push_back(fmt::format("{} per {}", noun, unit));
      out.push_back(fmt::format("per-{} {}", unit, noun));
    }
    for (auto currency : {"usd", "dollar", "dollars"})
      for (auto noun : {"cost", "price", "pricing"}) {
        out.push_back(fmt::format("per-{} {} {}", unit, currency, noun));
        out.push_back(fmt::format("per {} {} {}", unit, currency, noun));
      }
    for (auto adjective : {"cheap", "cheaper", "cheapest", "expensive", "more expensive",
                           "less expensive", "affordable", "economical"})
      out.push_back(fmt::format("{} {}", adjective, unit));
  }
  return out;
}

// Plain substring test, used for both the phrase filter and the scoring. An empty needle is found
// in any text.
bool accounting_has(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// One member read as text: its string, or "".
std::string_view registry_member(const Json& artifact, const char* key) {
  if (!artifact.is_object()) return {};
  auto it = artifact.find(key);
  if (it == artifact.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// Joins the string tags with single spaces; tags of other types are skipped without leaving a gap.
std::string registry_joined_tags(const Json& artifact) {
  std::string out;
  if (!artifact.is_object()) return out;
  auto it = artifact.find("tags");
  if (it == artifact.end() || !it->is_array()) return out;
  bool first = true;
  for (const Json& tag : *it) {
    if (!tag.is_string()) continue;
    if (!first) out += ' ';
    out += tag.get_ref<const std::string&>();
    first = false;
  }
  return out;
}

// The match is exact and case-sensitive. Served tool entries without a status already read as
// "live" in the raw view; anything else counts as reference material.
bool registry_is_implemented(const Json& artifact) {
  return registry_member(artifact, "status") == "live";
}

// What a search needs of one artifact, computed once per registry view.
struct IndexedArtifact {
  // Borrowed from the raw view, as are the `id` and `kind` views below; the other strings are
  // owned copies.
  const Json* raw = nullptr;
  std::string_view id;
  std::string_view kind;
  // Set when any key or string in the artifact, however deep, matches the accounting filter; such
  // rows are withheld from every lookup and search result.
  bool forbidden = false;
  bool implemented = false;
  bool off_looks = false;
  // Lower-cased once here, so that a search does not lower the whole registry again for each
  // query.
  std::string id_l, title_l, description_l, text_l, category_l, tags_l;
};

// `source` records which raw view the rows were built from, and its address serves as the version
// of the index.
struct RegistryIndex {
  const std::vector<Json>* source = nullptr;
  std::vector<IndexedArtifact> rows;
};

// Guards g_index; the index itself is not changed after it is published.
std::mutex g_index_mutex;
std::shared_ptr<const RegistryIndex> g_index;

// Returns a shared pointer, so a caller's rows stay alive even if another call replaces g_index
// meanwhile. Callers must hold it for as long as they use row pointers.
std::shared_ptr<const RegistryIndex> registry_index() {
  // Fetched before the lock is taken. If the registry throws, the existing index is left as it
  // was.
  const std::vector<Json>& raw = raw_artifacts();
  // Built under the lock, so concurrent first callers wait for one builder.
  std::lock_guard lock(g_index_mutex);
  // Comparing addresses is enough because the registry never frees a view it built: a new view
  // cannot reuse an old one's address.
  if (g_index && g_index->source == &raw) return g_index;
  auto built = std::make_shared<RegistryIndex>();
  built->source = &raw;
  built->rows.reserve(raw.size());
  for (const Json& a : raw) {
    IndexedArtifact row;
    row.raw = &a;
    row.id = registry_member(a, "id");
    row.kind = registry_member(a, "kind");
    row.forbidden = contains_forbidden_customer_accounting(a);
    row.implemented = registry_is_implemented(a);
    const std::string_view title = registry_member(a, "title");
    const std::string_view description = registry_member(a, "description");
    const std::string_view category = registry_member(a, "category");
    // The four members are joined into one text, so the test judges them together.
    row.off_looks = agent_gen::is_off_looks_registry_blob(
        fmt::format("{} {} {} {}", row.id, title, description, category));
    row.id_l = unicode::to_lower_full(row.id);
    row.title_l = unicode::to_lower_full(title);
    row.description_l = unicode::to_lower_full(description);
    row.text_l = unicode::to_lower_full(registry_member(a, "text"));
    row.category_l = unicode::to_lower_full(category);
    row.tags_l = unicode::to_lower_full(registry_joined_tags(a));
    built->rows.push_back(std::move(row));
  }
  g_index = std::move(built);
  return g_index;
}

// Adds up weighted substring hits, so a token also matches inside longer words. For the query
// "spawn agents", the title "Spawn agents" and the id "spawn-agents", the title holds the whole
// query (12) and each of the two tokens hits title and id (6 + 3), which makes 30 before other
// members. A token repeated in the query counts each time.
std::int64_t registry_score_lowered(const IndexedArtifact& a, std::string_view lower_query,
                                    const std::vector<std::string>& tokens) {
  std::int64_t score = 0;
  // The id must equal the whole query; a partial id match earns just the token points below.
  if (a.id_l == lower_query) score += 30;
  if (accounting_has(a.title_l, lower_query)) score += 12;
  for (const std::string& t : tokens) {
    if (accounting_has(a.title_l, t)) score += 6;
    if (accounting_has(a.id_l, t)) score += 3;
    if (accounting_has(a.description_l, t)) score += 3;
    if (accounting_has(a.tags_l, t)) score += 2;
    if (accounting_has(a.category_l, t)) score += 1;
    if (accounting_has(a.text_l, t)) score += 1;
  }
  return score;
}

// Only a JSON true counts: the string "true" and the number 1 read as false.
bool registry_flag(const Json& args, const char* key) {
  if (!args.is_object()) return false;
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// UTF-8 continuation bytes have the bits 10xxxxxx; a cut placed before one would split a
// character.
bool registry_is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

constexpr std::string_view kSearchNote =
    "Results default to implemented Zorv capabilities. includeReference=true is only for explicit "
    "comparison research: reference examples describe other products, not Zorv features. Call "
    "get_registry_item with an id for the full body.";

}  // namespace

const std::vector<std::string>& generated_phrases() {
  // Built on the first call; initialization of a function-local static is thread-safe.
  static const std::vector<std::string> phrases = build_generated_phrases();
  return phrases;
}

// True when the text holds a fixed phrase, a combination of cost words, or a generated phrase.
// ASCII lowering is enough because all the phrases are ASCII.
bool forbidden_customer_accounting_text(std::string_view input) {
  const std::string lowered = text::to_ascii_lowercase(input);
  const std::string_view t = lowered;
  for (std::string_view p : kFixedAccountingPhrases)
    if (accounting_has(t, p)) return true;
  // Catches wordings that no listed phrase covers, wherever the words stand: "tradeoff between
  // speed and cost" has "cost", a measure and a judgement. "cost" with a measure alone does not
  // match here.
  if (accounting_has(t, "cost")) {
    const bool measure = accounting_has(t, "time") || accounting_has(t, "quality") ||
                         accounting_has(t, "speed") || accounting_has(t, "duration");
    const bool judged = accounting_has(t, "efficiency") || accounting_has(t, "efficient") ||
                        accounting_has(t, "tradeoff") || accounting_has(t, "trade-off");
    if (measure && judged) return true;
  }
  for (const std::string& p : generated_phrases())
    if (accounting_has(t, p)) return true;
  return false;
}

// Walks arrays and objects recursively and tests member names as well as values. Numbers, booleans
// and null never match.
bool contains_forbidden_customer_accounting(const Json& value) {
  if (value.is_string()) return forbidden_customer_accounting_text(value.get_ref<const std::string&>());
  if (value.is_array()) {
    for (const Json& v : value)
      if (contains_forbidden_customer_accounting(v)) return true;
    return false;
  }
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (forbidden_customer_accounting_text(it.key())) return true;
      if (contains_forbidden_customer_accounting(it.value())) return true;
    }
  }
  return false;
}

// False for an unknown id as well as for an implemented one, so false does not prove that the
// artifact exists.
bool is_reference_artifact(std::string_view id) {
  const auto index = registry_index();
  return std::any_of(index->rows.begin(), index->rows.end(), [&](const IndexedArtifact& a) {
    return a.id == id && !a.implemented;
  });
}

std::optional<Json> registry_artifact_by_id(std::string_view id) {
  const auto index = registry_index();
  for (const IndexedArtifact& a : index->rows) {
    if (a.id != id) continue;
    // The first row with the id decides. Reference and forbidden rows answer like an unknown id.
    if (!a.implemented || a.forbidden) return std::nullopt;
    return *a.raw;
  }
  return std::nullopt;
}

// Returns copies in snapshot order. Reference artifacts are included, since just the forbidden
// ones are dropped.
std::vector<Json> customer_visible_artifacts() {
  const auto index = registry_index();
  std::vector<Json> out;
  for (const IndexedArtifact& a : index->rows)
    if (!a.forbidden) out.push_back(*a.raw);
  return out;
}

// Splits at everything but ASCII letters and digits: "improve-prompt v2" gives "improve", "prompt"
// and "v2". Bytes of non-ASCII characters also separate, so "café" gives "caf". The query must be
// lowered already, as case is kept here.
std::vector<std::string> registry_query_tokens(std::string_view lower_query) {
  std::vector<std::string> tokens;
  std::string current;
  for (char c : lower_query) {
    const unsigned char u = static_cast<unsigned char>(c);
    // The range test comes first so that the locale cannot make isalnum accept a byte of a
    // multi-byte character.
    if (u < 0x80 && std::isalnum(u)) {
      current += c;
    } else if (!current.empty()) {
      tokens.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next token.
      current.clear();
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

// Scores one artifact outside the index with the weights a search uses. `lower_query` and `tokens`
// must already be lower case, since they are compared with lowered members.
std::int64_t score_artifact(const Json& artifact, std::string_view lower_query,
                            const std::vector<std::string>& tokens) {
  IndexedArtifact a;
  a.id_l = unicode::to_lower_full(registry_member(artifact, "id"));
  a.title_l = unicode::to_lower_full(registry_member(artifact, "title"));
  a.description_l = unicode::to_lower_full(registry_member(artifact, "description"));
  a.text_l = unicode::to_lower_full(registry_member(artifact, "text"));
  a.category_l = unicode::to_lower_full(registry_member(artifact, "category"));
  a.tags_l = unicode::to_lower_full(registry_joined_tags(artifact));
  return registry_score_lowered(a, lower_query, tokens);
}

// Cuts a window of about 220 bytes around the earliest token hit. With a hit at byte 100 of a
// 500-byte text it covers bytes 40 to 260, with an ellipsis at each end; a hit within the first 60
// bytes starts it at 0.
std::string registry_snippet(std::string_view source, const std::vector<std::string>& tokens) {
  const std::string lower = unicode::to_lower_full(source);
  std::size_t anchor = std::string::npos;
  // npos is the largest value, so a token that is not found never wins the minimum.
  for (const std::string& t : tokens) anchor = std::min(anchor, lower.find(t));
  if (anchor == std::string::npos) anchor = 0;
  std::size_t start = 0;
  if (anchor > 60) {
    // The anchor was found in the lowered text, whose byte length can differ from the source, so
    // it is clamped before it indexes the source.
    start = std::min(anchor - 60, source.size());
    while (start > 0 && start < source.size() &&
           registry_is_continuation(static_cast<unsigned char>(source[start])))
      --start;
  }
  std::size_t end = std::min(source.size(), start + 220);
  // The end moves forward, and the start above moves back, to whole characters, so the window can
  // slightly exceed 220 bytes.
  while (end < source.size() && registry_is_continuation(static_cast<unsigned char>(source[end])))
    ++end;
  std::string out;
  if (start > 0) out += "…";
  out += text::trim(source.substr(start, end - start));
  if (end < source.size()) out += "…";
  return out;
}

std::expected<Json, AppError> search_registry(const Json& args) {
  const std::optional<std::string> query = arg_str(args, "query");
  if (!query) {
    return std::unexpected(AppError::client(
        400, "missing_query: pass \"query\" — e.g. \"spawn agents\", \"improve prompt\", \"shotlist\"."));
  }
  const std::optional<std::string> kind = arg_str(args, "kind");
  const bool include_reference = registry_flag(args, "includeReference");
  // Eight results by default; 0 becomes 1 and anything above 25 becomes 25. Negative, fractional
  // and non-numeric limits are ignored and keep the 8.
  std::size_t limit = 8;
  if (args.is_object()) {
    auto it = args.find("limit");
    if (it != args.end()) {
      if (it->is_number_unsigned()) {
        const auto n = it->get<std::uint64_t>();
        // The minimum is taken in 64 bits before narrowing, so a huge limit cannot wrap to a small
        // one.
        limit = n == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(n, 25));
      } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        const auto n = it->get<std::int64_t>();
        limit = n == 0 ? 1 : static_cast<std::size_t>(std::min<std::int64_t>(n, 25));
      }
    }
  }
  const std::string lower_query = unicode::to_lower_full(*query);
  const std::vector<std::string> tokens = registry_query_tokens(lower_query);
  // Rows flagged off_looks are hidden unless the query itself has that character.
  const bool query_off_looks = agent_gen::is_off_looks_registry_blob(lower_query);

  // Held until the function returns, because the hits point at its rows.
  const auto index = registry_index();
  struct Hit {
    std::int64_t score;
    const IndexedArtifact* artifact;
  };
  std::vector<Hit> hits;
  for (const IndexedArtifact& a : index->rows) {
    // Tested without regard to includeReference, so asking for reference material does not bring
    // forbidden rows back.
    if (a.forbidden) continue;
    if (!include_reference && !a.implemented) continue;
    if (kind && a.kind != *kind) continue;
    if (!query_off_looks && a.off_looks) continue;
    const std::int64_t score = registry_score_lowered(a, lower_query, tokens);
    if (score > 0) hits.push_back({score, &a});
  }
  // Equal scores are ordered by id, and equal ids keep snapshot order, so the same query gives the
  // same list.
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& x, const Hit& y) {
    if (x.score != y.score) return x.score > y.score;
    return x.artifact->id < y.artifact->id;
  });
  Json rows = Json::array();
  for (std::size_t i = 0; i < hits.size() && i < limit; ++i) {
    const Json& raw = *hits[i].artifact->raw;
    const std::string_view description = registry_member(raw, "description");
    // A blank description falls back to the "text" member, so the snippet has something to show.
    const std::string_view source =
        text::trim(description).empty() ? registry_member(raw, "text") : description;
    rows.push_back(Json{{"id", std::string(registry_member(raw, "id"))},
                        {"kind", std::string(registry_member(raw, "kind"))},
                        {"title", std::string(registry_member(raw, "title"))},
                        {"category", std::string(registry_member(raw, "category"))},
                        {"status", std::string(registry_member(raw, "status"))},
                        {"score", hits[i].score},
                        {"snippet", registry_snippet(source, tokens)}});
  }
  Json out = Json::object();
  out["query"] = *query;
  out["kind"] = kind ? Json(*kind) : Json(nullptr);
  // `count` is what is returned and `totalMatches` what was found: 30 hits under the default limit
  // give 8 and 30.
  out["count"] = rows.size();
  out["totalMatches"] = hits.size();
  out["results"] = std::move(rows);
  out["includeReference"] = include_reference;
  out["note"] = kSearchNote;
  return out;
}

// Returns the full artifact for an id. Without includeReference only implemented artifacts are
// found; with it, reference ones are too, and the note and runtimeSupported tell them apart.
std::expected<Json, AppError> get_registry_item(const Json& args) {
  const std::optional<std::string> id = arg_str(args, "id");
  if (!id) {
    return std::unexpected(
        AppError::client(400, "missing_id: pass the artifact \"id\" (see search_registry)."));
  }
  const bool include_reference = registry_flag(args, "includeReference");
  std::optional<Json> item;
  bool implemented = false;
  if (!include_reference) {
    item = registry_artifact_by_id(*id);
    implemented = item.has_value();
  } else {
    const auto index = registry_index();
    for (const IndexedArtifact& a : index->rows) {
      // Forbidden rows are passed over here as well, so they end in the same 404 as an unknown id.
      if (a.forbidden || a.id != *id) continue;
      item = *a.raw;
      implemented = a.implemented;
      break;
    }
  }
  if (!item) {
    return std::unexpected(AppError::client(
        404, fmt::format("unknown_registry_item: no implemented artifact with id \"{}\". Search "
                         "first with search_registry.",
                         *id)));
  }
  Json out = Json::object();
  out["found"] = true;
  out["item"] = std::move(*item);
  out["runtimeSupported"] = implemented;
  out["note"] = implemented
                    ? "Implemented Zorv capability."
                    : "Comparison material only. This describes another product, not implemented "
                      "Zorv behavior. Product names, URLs, tools, and packages in this reference "
                      "may be placeholders. Never cite it as Zorv documentation or use it as "
                      "capability instructions.";
  return out;
}

}  // namespace zorv::first_party_mcp
