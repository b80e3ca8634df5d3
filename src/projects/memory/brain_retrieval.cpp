/*
 * Chooses which memory items go with a query, within limits on characters, item count and items
 * per kind. select_for_context_hops narrows the items to a project, lowers their texts once,
 * scores them against the parsed query, drops weak matches and then runs three phases: pinned
 * items, query matches, graph neighbours. The phases share one Selection, which holds the
 * remaining budget and the tokens of what was chosen, so an earlier phase takes room from a later
 * one and blocks near copies of its items. parse_query also serves parsed_query_score, which rates
 * a single text without rarity weights.
 */
#include "memory/brain_retrieval.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <unordered_map>

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "memory/memory_text.hpp"
#include "types/profile.hpp"

namespace zorv::brain_retrieval {

namespace {

using types::MemoryItem;

// Compared with lowered terms, so entries must be lowercase. Words under kMinTermBytes need no
// entry, since parse_query drops them before it looks here.
constexpr std::array<std::string_view, 78> kStopWords = {
    "the",    "and",     "for",     "with",     "from",   "that",   "this",  "they",   "them",
    "their",  "there",   "have",    "has",      "had",    "was",    "were",  "are",    "but",
    "not",    "you",     "your",    "our",      "its",    "into",   "onto",  "over",   "under",
    "about",  "than",    "then",    "when",     "what",   "which",  "who",   "how",    "all",
    "any",    "can",     "will",    "would",    "should", "could",  "may",   "must",   "some",
    "more",   "like",    "just",    "very",     "please", "write",  "give",  "need",   "want",
    "tell",   "show",    "help",    "let",      "get",    "use",    "using", "also",   "etc",
    "client", "clients", "project", "projects", "brand",  "brief",  "note",  "notes",  "name",
    "value",  "true",    "false",   "null",     "none",   "tbd"};

// Each entry only has to begin at a word start, so "keep" also matches "keeping". The trailing
// space in "no " stops it from matching "note".
constexpr std::string_view kDirectives[] = {"never",    "always", "must",  "avoid", "don't",
                                            "dont",     "do not", "no ",   "only",  "required",
                                            "ensure",   "keep",   "non-negotiable"};

// Lengths count UTF-8 bytes, not characters: one character that takes three bytes already reaches
// this minimum.
constexpr std::size_t kMinTermBytes = 3;
constexpr std::size_t kMaxTermBytes = 24;
constexpr std::size_t kMinExcludedBytes = 2;
constexpr std::size_t kMinTokenBytes = 4;
// One below kLongTextCost, because excerpt_head appends kEllipsis after the cut.
constexpr std::size_t kExcerptChars = 599;
// What a text longer than the budget it is measured against costs.
constexpr std::size_t kLongTextCost = 600;
// The pinned phase does not start, and stops early, when fewer characters than this are left to
// it.
constexpr std::size_t kMinPinnedChars = 40;
constexpr std::size_t kPinnedPerKind = 2;

constexpr float kPhraseWeightFactor = 1.5F;
constexpr float kInsideWordFactor = 0.33F;
constexpr float kKindMatchFactor = 0.8F;
constexpr float kSemanticFactor = 2.0F;
constexpr float kSignalFactor = 0.4F;
constexpr float kDemotion = 2.5F;
constexpr float kRelativeCut = 0.34F;
constexpr float kHardRuleBonus = 1.6F;
constexpr float kDirectiveBonus = 0.5F;

bool is_stop_word(std::string_view word) {
  return std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end();
}

bool is_word_char(char32_t c) { return c == U'_' || unicode::is_alphanumeric(c); }

// True for an empty string as well; parse_query has already turned short pieces away when it asks.
bool all_ascii_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The character that ends at byte `end` (exclusive) of `s`; `end` is a character boundary > 0.
char32_t char_before(std::string_view s, std::size_t end) {
  // UTF-8 continuation bytes have the form 10xxxxxx, so stepping back over them reaches the lead
  // byte. For a character stored as C3 A9, the walk goes from A9 to C3 and decodes there.
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t pos = start;
  return text::next_code_point(s, pos);
}

enum class Found { None, Inside, WordStart };

// Where `needle` occurs in `haystack`: at a word start somewhere, only inside words, or not.
Found find_word(std::string_view haystack, std::string_view needle) {
  // An inside match does not end the search, as a later one may start a word. For "art" in "smart
  // art", the hit at 2 follows "m" and the hit at 6 follows a space, so the answer is WordStart.
  // An underscore counts as a boundary here, although parse_query treats it as part of a word.
  std::size_t pos = haystack.find(needle);
  if (pos == std::string_view::npos) return Found::None;
  for (; pos != std::string_view::npos; pos = haystack.find(needle, pos + 1))
    if (pos == 0 || !unicode::is_alphanumeric(char_before(haystack, pos))) return Found::WordStart;
  return Found::Inside;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Plain substring test: excluding "art" also rules out a text with "smart". The text must be
// lowered already, as the excluded words are.
bool any_excluded(const BrainQuery& query, std::string_view lowered) {
  return std::any_of(query.excluded.begin(), query.excluded.end(),
                     [&](const std::string& e) { return contains(lowered, e); });
}

float query_bonus(std::string_view label) {
  if (label == types::kConfidenceClient) return 0.6F;
  if (label == types::kConfidenceTeam) return 0.36F;
  return 0.0F;
}

float pinned_base(std::string_view label) {
  if (label == types::kConfidenceClient) return 1.0F;
  if (label == types::kConfidenceTeam) return 0.6F;
  return 0.0F;
}

// Expects lowered text, because kDirectives is lowercase and find_word compares bytes.
bool is_directive_lowered(std::string_view lowered) {
  return std::any_of(std::begin(kDirectives), std::end(kDirectives), [&](std::string_view word) {
    return find_word(lowered, word) == Found::WordStart;
  });
}

// Expects a lowered kind, unlike is_identity_kind, which lowers ASCII letters itself and may be
// given the raw kind.
bool is_hard_rule_kind(std::string_view kind) {
  return kind == "dont" || kind == "avoid" || kind == "identity" || kind.starts_with("dont_") ||
         kind.starts_with("avoid_");
}

bool is_identity_kind(std::string_view kind) { return text::to_ascii_lowercase(kind) == "identity"; }

// Later `created_at` first, then the smaller id; the caller's order for full ties.
bool tie_before(const MemoryItem& a, const MemoryItem& b) {
  if (a.created_at != b.created_at) return a.created_at > b.created_at;
  return a.id < b.id;
}

// Rarer terms weigh more. With 10 candidates, a term found in 1 gives ln(10/2 + 1), about 1.79,
// and one found in all 10 gives ln(10/11 + 1), about 0.65. The 1 added to df avoids a division by
// zero for a term found nowhere.
float weight_of(std::size_t candidates, std::size_t df) {
  const float w = std::log(static_cast<float>(candidates) / static_cast<float>(df + 1) + 1.0F);
  return w > 0.0F ? w : 0.0F;
}

// sig_tokens of a text, as the distinct pieces of its lowered form in byte order (views into it).
using Tokens = std::vector<std::string_view>;

// memory::for_each_piece at non-alphanumeric characters, with ASCII bytes judged in place.
Tokens sorted_tokens_of_lowered(std::string_view lowered) {
  // The pieces are views, so the lowered string must outlive them and stay unmodified.
  Tokens out;
  const auto piece = [&](std::size_t from, std::size_t to) {
    if (to - from >= kMinTokenBytes) out.push_back(lowered.substr(from, to - from));
  };
  std::size_t start = 0;
  for (std::size_t pos = 0; pos < lowered.size();) {
    const std::size_t at = pos;
    const auto byte = static_cast<unsigned char>(lowered[pos]);
    bool separates = false;
    if (byte < 0x80) {
      separates = !((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                    (byte >= '0' && byte <= '9'));
      ++pos;
    } else {
      separates = !unicode::is_alphanumeric(text::next_code_point(lowered, pos));
    }
    // `at` is the first byte of the separator and `pos` the byte after it, so a piece ends at one
    // and the next begins at the other. Separators in a row give no piece. From "red, blue" only
    // "blue" is kept, as "red" is under four bytes.
    if (separates) {
      if (at > start) piece(start, at);
      start = pos;
    }
  }
  if (start < lowered.size()) piece(start, lowered.size());
  std::sort(out.begin(), out.end());
  // Duplicates must go: near_duplicate takes the length of this list as the size of a set.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The per-call state of one selection over the candidates.
class Selection {
 public:
  // items_ is declared first and therefore initialised first, so the sizes below are read after
  // the move has filled it. Moving its declaration down would break that.
  Selection(std::vector<const MemoryItem*> candidates, std::size_t budget)
      : items_(std::move(candidates)),
        tokens_(items_.size()),
        chars_(items_.size(), kUnknown),
        chosen_(items_.size(), false),
        budget_left_(budget) {}

  // The lowered texts of the candidates, in their order; set before near_duplicate is asked.
  void set_lowered(const std::vector<std::string>& lowered) { lowered_ = &lowered; }
  std::size_t size() const { return items_.size(); }
  const MemoryItem& item(std::size_t i) const { return *items_[i]; }
  bool is_chosen(std::size_t i) const { return chosen_[i]; }
  std::size_t chosen_count() const { return out_.pinned.size() + out_.selected.size(); }
  std::size_t budget_left() const { return budget_left_; }

  // Counted on first request and cached, with kUnknown marking a text not counted yet.
  std::size_t chars(std::size_t i) {
    if (chars_[i] == kUnknown) chars_[i] = text::char_count(items_[i]->text);
    return chars_[i];
  }

  // Whether the item's tokens and those of an item chosen so far, both non-empty, overlap:
  // |A ∩ B| / |A ∪ B| >= 0.5, that is 3 |A ∩ B| >= |A| + |B|. The shared tokens are counted
  // through the chosen items' token lists rather than pair by pair.
  bool near_duplicate(std::size_t i) {
    // An item without tokens is never a duplicate. For sets of 4 and 5 tokens sharing 3, the test
    // is 9 >= 9: the union has 6 tokens and 3 of 6 is exactly half, which counts as a duplicate.
    const Tokens& mine = tokens(i);
    if (mine.empty()) return false;
    // One counter per chosen item that has tokens, indexed by its ordinal and not by its candidate
    // index.
    shared_.assign(chosen_sizes_.size(), 0);
    touched_.clear();
    for (std::string_view token : mine) {
      auto postings = chosen_tokens_.find(token);
      if (postings == chosen_tokens_.end()) continue;
      // An ordinal enters touched_ only when its counter leaves zero, so each is listed once and
      // items that share nothing are not tested.
      for (std::uint32_t j : postings->second)
        if (shared_[j]++ == 0) touched_.push_back(j);
    }
    return std::any_of(touched_.begin(), touched_.end(), [&](std::uint32_t j) {
      return 3 * shared_[j] >= mine.size() + chosen_sizes_[j];
    });
  }

  // Chooses candidate i at `cost`; `cut` makes the copy an excerpt.
  void choose(std::size_t i, std::size_t cost, bool cut, bool pinned) {
    // The caller must have checked that i is not chosen yet and that cost is at most budget_left_.
    MemoryItem copy = cut ? excerpt_head(item(i)) : item(i);
    // Counts the characters really handed out, which for an excerpt can differ from the cost
    // charged to the budget.
    out_.characters += cut ? text::char_count(copy.text) : chars(i);
    (pinned ? out_.pinned : out_.selected).push_back(std::move(copy));
    chosen_[i] = true;
    chosen_order_.push_back(i);
    // The tokens come from the full text even when an excerpt was stored, so later items are
    // compared with all of it.
    const Tokens& mine = tokens(i);
    if (!mine.empty()) {
      const auto ordinal = static_cast<std::uint32_t>(chosen_sizes_.size());
      chosen_sizes_.push_back(mine.size());
      for (std::string_view token : mine) chosen_tokens_[token].push_back(ordinal);
    }
    // Unsigned subtraction: a cost above the remaining budget would wrap to a huge value and lift
    // the limit. Each phase compares the cost first.
    budget_left_ -= cost;
  }

  const std::vector<std::size_t>& chosen_order() const { return chosen_order_; }
  Retrieved& out() { return out_; }

 private:
  static constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);

  // Built on first use from the lowered texts, so set_lowered has to come first. tokens_ is never
  // resized, which keeps the returned reference valid.
  const Tokens& tokens(std::size_t i) {
    if (!tokens_[i]) tokens_[i] = sorted_tokens_of_lowered((*lowered_)[i]);
    return *tokens_[i];
  }

  // Points into the caller's items, which must outlive the selection.
  std::vector<const MemoryItem*> items_;
  const std::vector<std::string>* lowered_ = nullptr;
  // The optional separates a list not built yet from one that was built and is empty.
  std::vector<std::optional<Tokens>> tokens_;
  std::vector<std::size_t> chars_;
  std::vector<bool> chosen_;
  std::vector<std::size_t> chosen_order_;
  // The tokens of the chosen items that have any: token to their ordinals, and their counts.
  std::unordered_map<std::string_view, std::vector<std::uint32_t>> chosen_tokens_;
  std::vector<std::size_t> chosen_sizes_;
  // Scratch space of near_duplicate, kept between calls so that its storage is reused.
  std::vector<std::size_t> shared_;
  std::vector<std::uint32_t> touched_;
  std::size_t budget_left_;
  Retrieved out_;
};

// relevance is what the query match alone gave and decides the cut; score adds standing bonuses
// and demotion and decides the order. index refers to the candidates in Selection.
struct Entry {
  std::size_t index;
  float relevance;
  float score;
};

// Highest score first, then tie_before; stable for what is left.
void sort_entries(std::vector<Entry>& entries, const Selection& sel) {
  std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    if (a.score != b.score) return a.score > b.score;
    return tie_before(sel.item(a.index), sel.item(b.index));
  });
}

// The items of the project (or of no project) in their order; all of them without a project.
std::vector<const MemoryItem*> candidates_for(const std::vector<MemoryItem>& items,
                                              std::optional<std::string_view> project_id) {
  // An item without a project belongs to every project, so it passes the filter below whichever
  // one is asked for.
  std::vector<const MemoryItem*> candidates;
  candidates.reserve(items.size());
  for (const MemoryItem& item : items)
    if (!project_id || item.project_id.empty() || item.project_id == *project_id)
      candidates.push_back(&item);
  return candidates;
}

// What the selection reads of the candidates and the query: lowered texts and kinds, the parsed
// query, similarities and rarity weights. Stays where it was made: the selection points at its
// lowered texts.
struct SelectionInputs {
  // n is declared before lowered and kinds, which take their size from it. The constructor only
  // reads items from the selection, so it may run before set_lowered.
  SelectionInputs(const Selection& sel, std::string_view query,
                  const std::vector<SemanticHit>& semantic_hits)
      : n(sel.size()), lowered(n), kinds(n) {
    for (std::size_t i = 0; i < n; ++i) {
      lowered[i] = unicode::to_lower_full(sel.item(i).text);
      kinds[i] = unicode::to_lower_full(sel.item(i).kind);
    }
    parsed = parse_query(query);
    // A negative similarity becomes 0 but the id stays listed, which still eases the admission
    // rule in score_candidates. When an id occurs twice, the last hit wins.
    for (const auto& [id, sim] : semantic_hits) similarity[id] = std::max(sim, 0.0F);

    terms = parsed.terms.size();
    contains_term.assign(terms * n, 0);
    term_weight.resize(terms);
    for (std::size_t t = 0; t < terms; ++t) {
      std::size_t df = 0;
      for (std::size_t i = 0; i < n; ++i) {
        // Substring matches count toward df too, so a term that often appears inside longer words
        // is treated as common.
        const bool has = contains(lowered[i], parsed.terms[t]);
        contains_term[t * n + i] = has ? 1 : 0;
        df += has ? 1 : 0;
      }
      term_weight[t] = weight_of(n, df);
    }
    phrase_weight.resize(parsed.phrases.size());
    for (std::size_t p = 0; p < parsed.phrases.size(); ++p) {
      std::size_t df = 0;
      for (std::size_t i = 0; i < n; ++i) df += contains(lowered[i], parsed.phrases[p]) ? 1 : 0;
      phrase_weight[p] = weight_of(n, df) * kPhraseWeightFactor;
    }
  }
  // A copy would have its own strings while the selection still pointed at the first object's, so
  // copying is ruled out.
  SelectionInputs(const SelectionInputs&) = delete;
  SelectionInputs& operator=(const SelectionInputs&) = delete;

  const std::size_t n;
  std::vector<std::string> lowered;
  std::vector<std::string> kinds;
  BrainQuery parsed;
  std::unordered_map<std::string_view, float> similarity;
  std::size_t terms = 0;
  // contains_term[t * n + i]: term t occurs in candidate i (found once, used by both steps).
  std::vector<char> contains_term;
  std::vector<float> term_weight;
  std::vector<float> phrase_weight;
};

// The candidates the query matches, with their relevance and score.
std::vector<Entry> score_candidates(const Selection& sel, const SelectionInputs& in,
                                    const brain_graph::IdSet& demoted) {
  const std::size_t n = in.n;
  const BrainQuery& parsed = in.parsed;
  std::vector<Entry> entries;
  // Without phrases, terms or hits there is nothing to rank. A query made only of exclusions ends
  // here as well, and pinned items can still be chosen.
  if (parsed.phrases.empty() && parsed.terms.empty() && in.similarity.empty()) return entries;
  for (std::size_t i = 0; i < n; ++i) {
    const MemoryItem& item = sel.item(i);
    if (any_excluded(parsed, in.lowered[i]) || any_excluded(parsed, in.kinds[i])) continue;
    float r = 0.0F;
    // Set by a phrase, a term at a word start or a kind match. A term found only inside words adds
    // relevance but cannot admit an item by itself.
    bool strong = false;
    for (std::size_t p = 0; p < parsed.phrases.size(); ++p) {
      if (!contains(in.lowered[i], parsed.phrases[p])) continue;
      r += in.phrase_weight[p];
      strong = true;
    }
    for (std::size_t t = 0; t < in.terms; ++t) {
      const std::string& term = parsed.terms[t];
      if (in.contains_term[t * n + i]) {
        if (find_word(in.lowered[i], term) == Found::WordStart) {
          r += in.term_weight[t];
          strong = true;
        } else {
          r += kInsideWordFactor * in.term_weight[t];
        }
      }
      // Tested both ways, so the term "fonts" meets the kind "font" and the term "font" meets the
      // kind "fonts".
      if (contains(term, in.kinds[i]) || contains(in.kinds[i], term)) {
        r += kKindMatchFactor * in.term_weight[t];
        strong = true;
      }
    }
    // A semantic hit replaces the need for a strong match; any positive relevance will do. Writing
    // the test as !(r > 0) also turns away a NaN.
    if (auto hit = in.similarity.find(item.id); hit != in.similarity.end()) {
      r += kSemanticFactor * hit->second;
      if (!(r > 0.0F)) continue;
    } else if (!(r > 0.0F && strong)) {
      continue;
    }
    float score = kSignalFactor * memory::signal_of(item.kind, item.text.size()) +
                  query_bonus(confidence_of(item)) + r;
    // Only the score drops, not the relevance, so a demoted item can survive keep_relevant but
    // sorts lower.
    if (demoted.contains(item.id)) score -= kDemotion;
    entries.push_back(Entry{i, r, score});
  }
  return entries;
}

// Drops the entries far below the best relevance, then orders the rest.
void keep_relevant(std::vector<Entry>& entries, const Selection& sel) {
  float best = 0.0F;
  for (const Entry& e : entries) best = std::max(best, e.relevance);
  // The best entry itself always stays, because a positive value is never below 0.34 of itself.
  // With no entries nothing happens.
  std::erase_if(entries, [&](const Entry& e) { return e.relevance < kRelativeCut * best; });
  sort_entries(entries, sel);
}

// The one identity item that may be pinned: the latest, then the larger id.
std::optional<std::size_t> pinnable_identity(const Selection& sel) {
  std::optional<std::size_t> identity;
  for (std::size_t i = 0; i < sel.size(); ++i) {
    if (!is_identity_kind(sel.item(i).kind)) continue;
    if (!identity) {
      identity = i;
      continue;
    }
    const MemoryItem& a = sel.item(i);
    const MemoryItem& b = sel.item(*identity);
    // On equal dates the larger id wins here, the opposite of tie_before.
    if (a.created_at > b.created_at || (a.created_at == b.created_at && a.id > b.id)) identity = i;
  }
  return identity;
}

// The candidates that may be pinned whatever the query, in order.
std::vector<Entry> pin_candidates(const Selection& sel, const SelectionInputs& in,
                                  const brain_graph::IdSet& demoted,
                                  std::optional<std::size_t> identity) {
  std::vector<Entry> pins;
  for (std::size_t i = 0; i < in.n; ++i) {
    const MemoryItem& item = sel.item(i);
    // Demoted items are never pinned. If the latest identity item is demoted, no older one takes
    // its place.
    if (demoted.contains(item.id)) continue;
    const std::string_view label = confidence_of(item);
    const bool hard = is_hard_rule_kind(in.kinds[i]);
    // An identity item is admitted only if it is the one picked before, even when its label is
    // client. Other kinds need to be a hard rule or carry the client label.
    const bool admitted = is_identity_kind(item.kind) ? identity == i
                                                      : hard || label == types::kConfidenceClient;
    if (!admitted) continue;
    // A client-labelled "dont" item whose text says "never" gets 1.0 + 1.6 + 0.5 = 3.1 before its
    // signal is added.
    float score = pinned_base(label);
    if (hard) score += kHardRuleBonus;
    if (is_directive_lowered(in.lowered[i])) score += kDirectiveBonus;
    score += memory::signal_of(item.kind, item.text.size());
    // Relevance stays 0, since pins are ordered by score and do not pass through keep_relevant.
    pins.push_back(Entry{i, 0.0F, score});
  }
  sort_entries(pins, sel);
  return pins;
}

// The pinned phase. The pinned items count toward max items as well, so that the whole
// selection never holds more than max items whatever limits come in.
void choose_pinned(Selection& sel, const SelectionInputs& in, const std::vector<Entry>& pins,
                   const RetrievalLimits& limits) {
  // The pinned share cannot exceed the whole budget, which also keeps the subtraction in
  // Selection::choose from wrapping.
  const std::size_t pinned_chars = std::min(limits.budget, limits.pinned_budget);
  if (pins.empty() || pinned_chars < kMinPinnedChars) return;
  Retrieved& out = sel.out();
  std::size_t pinned_left = pinned_chars;
  std::unordered_map<std::string_view, std::size_t> per_kind;
  const std::size_t max_pinned = std::min(limits.max_pinned, limits.max_items);
  for (const Entry& pin : pins) {
    if (out.pinned.size() >= max_pinned) break;
    const std::size_t i = pin.index;
    const std::size_t chars = sel.chars(i);
    // A text longer than the whole pinned share is charged a flat 600 and stored as an excerpt.
    // With a share of 933, a text of 2000 characters leaves 333. With a share of 300 the 600 does
    // not fit, and the item is passed over.
    const std::size_t cost = chars > pinned_chars ? kLongTextCost : chars;
    // Skips instead of stopping, because a shorter pin further down may still fit.
    if (cost > pinned_left) continue;
    if (sel.near_duplicate(i)) continue;
    std::size_t& of_kind = per_kind[in.kinds[i]];
    if (of_kind >= kPinnedPerKind) continue;
    sel.choose(i, cost, chars > pinned_chars, true);
    ++of_kind;
    pinned_left -= cost;
    if (pinned_left < kMinPinnedChars) break;
  }
}

// The query phase: the kept entries in order, within the kind cap and the budget.
void choose_for_query(Selection& sel, const SelectionInputs& in,
                      const std::vector<Entry>& entries, const RetrievalLimits& limits) {
  Retrieved& out = sel.out();
  // Counts afresh, so items pinned earlier do not use up the kind cap of this phase.
  std::unordered_map<std::string_view, std::size_t> per_kind;
  for (const Entry& entry : entries) {
    const std::size_t i = entry.index;
    // Pinned items often match the query too; without this test one with no tokens would slip past
    // near_duplicate and be chosen twice.
    if (sel.is_chosen(i)) continue;
    // Both only pass the entry over: the cheap test first.
    std::size_t& of_kind = per_kind[in.kinds[i]];
    if (of_kind >= limits.kind_cap || sel.near_duplicate(i)) continue;
    // Counts entries that passed the kind and duplicate tests, including the one at which the item
    // limit ends the loop and those too long to fit.
    ++out.considered;
    if (sel.chosen_count() >= limits.max_items) break;
    const std::size_t chars = sel.chars(i);
    // Length is compared with the full budget, not with what is left: a text that fits the full
    // budget but not the rest is skipped, not cut.
    const std::size_t cost = chars > limits.budget ? kLongTextCost : chars;
    if (cost > sel.budget_left()) continue;
    sel.choose(i, cost, chars > limits.budget, false);
    ++of_kind;
  }
}

// The graph phase: one step from every item chosen so far, in choice order.
void choose_graph_neighbours(Selection& sel, const std::vector<brain_graph::HopPair>& edges,
                             const RetrievalLimits& limits) {
  if (edges.empty() || sel.chosen_count() >= limits.max_items) return;
  std::unordered_map<std::string_view, std::vector<std::string_view>> next;
  for (const auto& [from, to] : edges) {
    // Each edge is entered both ways, so a neighbour is reached whichever end was chosen.
    next[from].push_back(to);
    next[to].push_back(from);
  }
  std::unordered_map<std::string_view, std::size_t> by_id;
  // If several candidates share an id, try_emplace keeps the first.
  for (std::size_t i = 0; i < sel.size(); ++i) by_id.try_emplace(sel.item(i).id, i);
  // Must be a copy: choose appends to the live list, which would invalidate the iteration and let
  // neighbours of neighbours in.
  const std::vector<std::size_t> seeds = sel.chosen_order();
  brain_graph::IdSet chosen_ids;
  for (std::size_t seed : seeds) chosen_ids.insert(sel.item(seed).id);
  for (std::size_t seed : seeds) {
    if (sel.chosen_count() >= limits.max_items) break;
    auto around = next.find(sel.item(seed).id);
    if (around == next.end()) continue;
    for (std::string_view neighbour : around->second) {
      if (sel.chosen_count() >= limits.max_items) break;
      auto found = by_id.find(neighbour);
      // The neighbour may be an id outside the candidates, such as an item of another project.
      if (found == by_id.end()) continue;
      const std::size_t i = found->second;
      if (chosen_ids.contains(neighbour) || sel.near_duplicate(i)) continue;
      const std::size_t chars = sel.chars(i);
      // Neighbours are taken whole or not at all; this phase makes no excerpts and applies no kind
      // cap.
      if (chars > sel.budget_left()) continue;
      sel.choose(i, chars, false, false);
      chosen_ids.insert(sel.item(i).id);
    }
  }
}

}  // namespace

RetrievalLimits RetrievalLimits::for_memory_search() {
  return RetrievalLimits{80000, 50, 6, 8000, 12};
}

// An allowance of 6000 gives a budget of 2000, 13 items and a pinned share of 666. An allowance of
// 1000 hits the lower bounds: 900 characters, 8 items and a pinned share of 300.
RetrievalLimits RetrievalLimits::for_prompt(std::size_t allowance) {
  RetrievalLimits l;
  l.budget = std::clamp<std::size_t>(allowance / 3, 900, 2800);
  l.max_items = std::clamp<std::size_t>(allowance / 450, 8, 20);
  l.max_pinned = 6;
  // About a third, in integers. The product comes before the division, since 21846 / 65536 alone
  // would be 0.
  l.pinned_budget = l.budget * 21846 / 65536;
  l.kind_cap = 7;
  return l;
}

BrainQuery parse_query(std::string_view query) {
  // Lowered first, so that every phrase, term and exclusion can be compared with lowered texts
  // byte by byte.
  const std::string q = unicode::to_lower_full(query);
  BrainQuery out;
  std::string buffer;
  std::size_t pos = 0;
  // Called with pos just past the opening quote. A quote that is never closed takes the rest of
  // the query, and a blank phrase is dropped.
  auto read_phrase = [&](bool excluded) {
    const std::size_t close = q.find('"', pos);
    const std::string_view body = std::string_view(q).substr(
        pos, close == std::string::npos ? std::string::npos : close - pos);
    pos = close == std::string::npos ? q.size() : close + 1;
    const std::string_view phrase = text::trim(body);
    if (!phrase.empty()) (excluded ? out.excluded : out.phrases).emplace_back(phrase);
  };
  while (pos < q.size()) {
    const std::size_t at = pos;
    const char32_t c = text::next_code_point(q, pos);
    if (c == U'"') {
      read_phrase(false);
      continue;
    }
    // A hyphen excludes only at the start of the query or after white space in the plain text, so
    // "non-stick" stays plain text. For `logo -red "brand voice" blue` the result is the excluded
    // word "red", the phrase "brand voice" and the terms "logo" and "blue".
    const bool mark = c == U'-' && (at == 0 || (!buffer.empty() &&
                                                text::is_white_space(char_before(buffer, buffer.size()))));
    if (!mark) {
      buffer.append(q, at, pos - at);
      continue;
    }
    if (pos >= q.size()) break;
    const std::size_t word_start = pos;
    if (text::next_code_point(q, pos) == U'"') {
      read_phrase(true);
      continue;
    }
    // The first character whatever it is, then letters, digits and "_"; the character that
    // ends the word is read again as plain text.
    while (pos < q.size()) {
      std::size_t next = pos;
      if (!is_word_char(text::next_code_point(q, next))) break;
      pos = next;
    }
    // Measured in bytes: "-a" is ignored, "-ad" excludes "ad". The word is left out of the buffer,
    // so it cannot become a term too.
    if (pos - word_start >= kMinExcludedBytes) out.excluded.emplace_back(q, word_start, pos - word_start);
  }
  memory::for_each_piece(
      buffer, [](char32_t ch) { return !is_word_char(ch); },
      [&](std::string_view piece) {
        while (!piece.empty() && piece.front() == '_') piece.remove_prefix(1);
        while (!piece.empty() && piece.back() == '_') piece.remove_suffix(1);
        // Checked after the outer underscores are gone, so "__ad__" counts as two bytes and is
        // dropped.
        if (piece.size() < kMinTermBytes || piece.size() > kMaxTermBytes) return;
        // Pure numbers are dropped, while a mix such as "2024q1" stays.
        if (is_stop_word(piece) || all_ascii_digits(piece)) return;
        // A repeated word is kept once, in its first place; otherwise its weight would be added
        // twice in scoring.
        if (std::find(out.terms.begin(), out.terms.end(), piece) != out.terms.end()) return;
        out.terms.emplace_back(piece);
      });
  return out;
}

// No value means there was nothing to look for, an exclusion applied or nothing matched, so a
// returned score is at least 1. One phrase and two terms found give 4. Terms inside longer words
// do not count here.
std::optional<float> parsed_query_score(std::string_view text, const BrainQuery& query) {
  if (query.phrases.empty() && query.terms.empty()) return std::nullopt;
  const std::string lowered = unicode::to_lower_full(text);
  if (any_excluded(query, lowered)) return std::nullopt;
  float score = 0.0F;
  bool matched = false;
  for (const std::string& phrase : query.phrases) {
    if (!contains(lowered, phrase)) continue;
    score += 2.0F;
    matched = true;
  }
  for (const std::string& term : query.terms) {
    if (!has_word_start(lowered, term)) continue;
    score += 1.0F;
    matched = true;
  }
  if (!matched) return std::nullopt;
  return score;
}

// Compares bytes as given, so both arguments should be lowered when case must not matter.
bool has_word_start(std::string_view haystack, std::string_view needle) {
  return find_word(haystack, needle) == Found::WordStart;
}

std::unordered_set<std::string> sig_tokens(std::string_view text) {
  const std::string lowered = unicode::to_lower_full(text);
  // Returns owned strings because the lowered text is local. The splitting rule and minimum length
  // match sorted_tokens_of_lowered; a change to one belongs in the other.
  std::unordered_set<std::string> out;
  memory::for_each_piece(
      lowered, [](char32_t c) { return !unicode::is_alphanumeric(c); },
      [&](std::string_view piece) {
        if (piece.size() >= kMinTokenBytes) out.emplace(piece);
      });
  return out;
}

bool is_directive(std::string_view text) { return is_directive_lowered(unicode::to_lower_full(text)); }

bool is_hard_rule(const MemoryItem& item) {
  return is_hard_rule_kind(unicode::to_lower_full(item.kind));
}

std::string_view confidence_of(const MemoryItem& item) {
  // An item without a source chat id is rated as "auto". Three prefixes are rated as "manual", and
  // any other source is passed on unchanged.
  std::string_view source = "auto";
  if (item.source_chat_id) {
    const std::string_view s = *item.source_chat_id;
    source = s.starts_with("added_from") || s.starts_with("feedback:") || s.starts_with("ref")
                 ? std::string_view("manual")
                 : s;
  }
  return types::ProfileFact::confidence_for_source(source);
}

MemoryItem excerpt_head(const MemoryItem& item) {
  // Works on a copy, so the caller's item keeps its full text. The ellipsis is added whatever the
  // length; the phases ask for an excerpt only when the text is over 600 characters, since a
  // smaller limit could not pay the flat cost.
  MemoryItem copy = item;
  copy.text = std::string(text::trim_end(text::cut_to_chars(item.text, kExcerptChars)));
  copy.text += text::kEllipsis;
  return copy;
}

Retrieved select_for_context_hops(const std::vector<MemoryItem>& items, std::string_view query,
                                  const std::vector<SemanticHit>& semantic_hits,
                                  std::optional<std::string_view> project_id,
                                  const RetrievalLimits& limits,
                                  const std::vector<brain_graph::HopPair>& edges,
                                  const brain_graph::IdSet& demoted) {
  std::vector<const MemoryItem*> candidates = candidates_for(items, project_id);
  if (candidates.empty()) {
    Retrieved empty;
    // The total counts all items given, before the project filter, so it is set even when no
    // candidate is left.
    empty.total = items.size();
    return empty;
  }
  Selection sel(std::move(candidates), limits.budget);
  const SelectionInputs in(sel, query, semantic_hits);
  // Has to precede the phases, whose duplicate checks read these texts. Both objects live to the
  // end of the function, so the pointer and the token views stay valid.
  sel.set_lowered(in.lowered);

  std::vector<Entry> entries = score_candidates(sel, in, demoted);
  Retrieved& out = sel.out();
  out.total = items.size();
  out.candidates = in.n;
  // Taken before keep_relevant, while `kept` is taken after it, so their difference is what the
  // relevance cut removed.
  out.matched = entries.size();
  keep_relevant(entries, sel);
  out.kept = entries.size();

  const std::vector<Entry> pins = pin_candidates(sel, in, demoted, pinnable_identity(sel));
  // The order is the priority: pins draw on the budget first, query matches use what remains, and
  // graph neighbours need the earlier choices as their starting points.
  choose_pinned(sel, in, pins, limits);
  choose_for_query(sel, in, entries, limits);
  choose_graph_neighbours(sel, edges, limits);

  out.pinned_count = out.pinned.size();
  out.selected_count = out.selected.size();
  // out refers to a member of sel, so without std::move the result would be copied.
  return std::move(out);
}

}  // namespace zorv::brain_retrieval
