/*
 * Reduces memory texts, kinds and fact values to forms that can be compared, weighed or shown. Two
 * splitters do most of the work: walk_markers peels parenthesised groups off the end of a text for
 * body_without_markers and provenance_markers, and for_each_piece cuts text into pieces for
 * sig_tokens and normalize_body. The functions share no mutable state and need no call order;
 * entity_kind_of alone looks beyond its arguments, at the registry.
 */
#include "memory/memory_text.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "json/json.hpp"
#include "workspace/neighbour_services.hpp"

namespace zorv::memory {

namespace {

constexpr std::size_t kMaxKindChars = 40;
// The length part reaches its cap at 40 bytes (40 / 200 = 0.2), so longer texts gain nothing more.
constexpr float kSignalPerByte = 1.0F / 200.0F;
constexpr float kMaxLengthSignal = 0.2F;
constexpr float kUnlistedKindSignal = 0.3F;
// Pieces of at most this many bytes are never tokens.
constexpr std::size_t kMaxDroppedTokenBytes = 3;

// Names must be in the form normalize_kind produces, or a normalised kind cannot match them. A
// kind not listed here weighs less than the lowest entry, 0.3 against 0.4.
constexpr std::pair<std::string_view, float> kKindSignals[] = {
    {"identity", 0.99F},
    {"do", 0.95F},         {"dont", 0.95F},       {"avoid", 0.95F},    {"client_fit", 0.95F},
    {"brand_note", 0.9F},
    {"logistics", 0.85F},  {"measurements", 0.85F},
    {"palette", 0.8F},     {"lighting", 0.8F},
    {"camera", 0.7F},      {"hair", 0.7F},        {"makeup", 0.7F},    {"styling", 0.7F},
    {"wardrobe", 0.7F},    {"grooming", 0.7F},    {"composition", 0.7F},
    {"finish", 0.6F},      {"posing", 0.6F},      {"direction", 0.6F}, {"expression", 0.6F},
    {"strengths", 0.55F},  {"weaknesses", 0.55F}, {"preference", 0.55F},
    {"tone", 0.5F},        {"material", 0.5F},
    {"notes", 0.4F},
};

// The stop words by length (every one has 4, 5 or 6 bytes): a piece is compared only with the
// words of its own length.
constexpr std::array<std::string_view, 26> kStopWords4 = {
    "with", "this", "that", "from", "have", "will", "your", "them", "then",
    "than", "they", "when", "what", "were", "been", "into", "onto", "over",
    "some", "more", "like", "just", "very", "make", "shot", "look"};
constexpr std::array<std::string_view, 1> kStopWords5 = {"image"};
constexpr std::array<std::string_view, 5> kStopWords6 = {"should", "would", "could", "please",
                                                         "render"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& words, std::string_view piece) {
  return std::find(words.begin(), words.end(), piece) != words.end();
}

// Expects a lower-cased piece, since the words are compared byte for byte. A word of another
// length needs its own array and case here, and a word put in the wrong array would never match.
bool is_stop_word(std::string_view piece) {
  switch (piece.size()) {
    case 4: return among(kStopWords4, piece);
    case 5: return among(kStopWords5, piece);
    case 6: return among(kStopWords6, piece);
    default: return false;
  }
}

// The trailing groups of `text` cut off one by one, innermost "(" first; `on_group` sees each
// group (from its "(" to the end of what is left) and the text before it, and answers whether
// the walk goes on. Answers what is left.
template <class OnGroup>
std::string_view walk_markers(std::string_view text, OnGroup on_group) {
  std::string_view rest = text::trim_end(text);
  while (!rest.empty() && rest.back() == ')') {
    const std::size_t open = rest.rfind('(');
    if (open == std::string_view::npos) break;
    const std::string_view before = text::trim_end(rest.substr(0, open));
    // A refused group stays part of the result, because `rest` has not been shortened yet.
    if (!on_group(rest.substr(open), before)) break;
    // `before` is always shorter than `rest`, as it loses at least the "(", so the loop ends.
    rest = before;
  }
  return rest;
}

}  // namespace

// "  Client -- Fit! " becomes "client_fit_" in the loop and "client_fit" once the end is stripped.
std::optional<std::string> normalize_kind(std::string_view input) {
  const std::string_view trimmed = text::trim(input);
  std::string out;
  for (std::size_t pos = 0; pos < trimmed.size();) {
    const std::size_t start = pos;
    const char32_t c = text::next_code_point(trimmed, pos);
    if (unicode::is_alphanumeric(c)) {
      // The mapping may yield more characters than it was given, so the length limit can only be
      // applied after the loop.
      out += unicode::to_lower_full(trimmed.substr(start, pos - start));
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  // At most 40 characters, then no "_" at the end again.
  out.resize(text::cut_to_chars(out, kMaxKindChars).size());
  while (!out.empty() && out.back() == '_') out.pop_back();
  if (out.empty()) return std::nullopt;
  return out;
}

float signal_of(std::string_view kind, std::size_t text_bytes) {
  float base = kUnlistedKindSignal;
  for (const auto& [name, signal] : kKindSignals) {
    if (name == kind) {
      base = signal;
      break;
    }
  }
  // A "camera" text of 20 bytes gives 0.7 + 0.1 = 0.8, one of 100 bytes 0.7 + 0.2 = 0.9. The sum
  // is not capped at 1: "identity" can reach 1.19.
  return base + std::min(static_cast<float>(text_bytes) * kSignalPerByte, kMaxLengthSignal);
}

std::unordered_set<std::string> sig_tokens(std::string_view input) {
  // Lower-casing comes first because the stop words are lower case and the length test counts
  // bytes of the lowered text.
  const std::string lowered = unicode::to_lower_full(input);
  std::unordered_set<std::string> tokens;
  for_each_piece(
      lowered, [](char32_t c) { return !unicode::is_alphanumeric(c); },
      [&](std::string_view piece) {
        // "Soft light with red gel" leaves "soft" and "light": "with" is a stop word, the other
        // two are too short. The set owns copies, so it outlives `lowered`.
        if (piece.size() > kMaxDroppedTokenBytes && !is_stop_word(piece)) tokens.emplace(piece);
      });
  return tokens;
}

std::string_view body_without_markers(std::string_view text) {
  return walk_markers(text, [](std::string_view, std::string_view) { return true; });
}

std::vector<std::string> provenance_markers(std::string_view text) {
  std::vector<std::string> markers;
  (void)walk_markers(text, [&](std::string_view group, std::string_view before) {
    // Stopping here keeps a text made only of groups from losing its first one as a marker: "(a)
    // (b)" gives just "(b)", though body_without_markers gives an empty body for it.
    if (before.empty()) return false;
    markers.emplace_back(text::trim(group));
    return true;
  });
  // The walk meets the last group first, so the list is turned round to reading order.
  std::reverse(markers.begin(), markers.end());
  return markers;
}

std::string normalize_body(std::string_view text) {
  std::string joined;
  for_each_piece(
      body_without_markers(text), [](char32_t c) { return text::is_white_space(c); },
      [&](std::string_view piece) {
        if (!joined.empty()) joined += ' ';
        joined += piece;
      });
  return unicode::to_lower_full(joined);
}

std::string truncate_chars(std::string_view text) {
  return text::truncate_chars_with_ellipsis(text, kTruncateChars, text::CutEnd::trim_white_space);
}

std::string fact_text(const types::ProfileFact& fact) {
  // Dumping a string as JSON would add quotes and escapes to it, so strings are taken out
  // directly.
  if (fact.value.is_string()) return fact.value.get<std::string>();
  return json::dump_compact(fact.value);
}

EntityKind entity_kind_of(std::string_view entity_id) {
  const auto registry = workspace::neighbours::load_registry();
  // Callers cannot tell an unreadable registry from an id that is not a talent.
  if (!registry) return EntityKind::Client;
  const bool talent = std::any_of(registry->talents.begin(), registry->talents.end(),
                                  [&](const types::Talent& t) { return t.id == entity_id; });
  return talent ? EntityKind::Talent : EntityKind::Client;
}

}  // namespace zorv::memory
