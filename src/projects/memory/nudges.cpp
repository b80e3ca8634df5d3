/*
 * Compares a draft and its palette with what is stored about a client and turns the matches into
 * short messages. brain_nudges passes the real semantic search to brain_nudges_with, which finds
 * the project's client, loads its profile and feed, runs the three scorers and merges their
 * results. Text matching rests on the token sets of sig_tokens, palette matching on the colours
 * hexes_in reads. Order matters throughout, because the final cut to kMaxNudges drops entries from
 * the end.
 */
#include "memory/nudges.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <unordered_set>

#include "core/unicode.hpp"
#include "memory/feed.hpp"
#include "memory/memory_text.hpp"
#include "memory/profile.hpp"
#include "workspace/neighbour_services.hpp"

namespace zorv::memory {

namespace {

using Tokens = std::unordered_set<std::string>;
using types::MemoryItem;
using types::ProfileFact;

// Both kinds are compared exactly as stored, so an item of kind "Rejected" is neither.
constexpr std::string_view kRejectedKind = "rejected";
constexpr std::string_view kReferenceKind = "reference";

std::size_t shared_tokens(const Tokens& a, const Tokens& b) {
  // Walking the smaller set keeps the number of lookups low; the count is the same either way.
  const Tokens& small = a.size() <= b.size() ? a : b;
  const Tokens& large = a.size() <= b.size() ? b : a;
  std::size_t n = 0;
  for (const std::string& t : small) n += large.contains(t) ? 1 : 0;
  return n;
}

// "soft window light" and "window light only" share "window" and "light", which is enough. Repeats
// of one word count once, and a text with fewer than two tokens can never match.
bool concerns(const Tokens& draft, std::string_view other) {
  return shared_tokens(draft, sig_tokens(other)) >= kNudgeMinOverlap;
}

// For messages only; the nudge's fact_key keeps the key as stored.
std::string spaced_key(std::string_view key) {
  std::string out(key);
  std::replace(out.begin(), out.end(), '_', ' ');
  return out;
}

bool is_rule_key(std::string_view key) {
  const std::string lower = unicode::to_lower_full(key);
  for (std::string_view rule : {std::string_view("avoid"), std::string_view("dont")}) {
    if (lower == rule) return true;
    // The "_" must follow directly, so "avoid_hats" is a rule key and "avoidance" is not.
    if (lower.size() > rule.size() && lower.starts_with(rule) && lower[rule.size()] == '_')
      return true;
  }
  return false;
}

// Looser than is_rule_key: the word may stand anywhere in the key, so "hair_color_notes" counts
// too.
bool is_palette_key(std::string_view key) {
  const std::string lower = unicode::to_lower_full(key);
  return lower.find("palette") != std::string::npos || lower.find("color") != std::string::npos ||
         lower.find("colour") != std::string::npos;
}

// The item's id goes into fact_key, which brain_nudges_with later checks so that one rejection is
// not named twice.
BrainNudge rejected_nudge(std::string_view text, std::string_view id) {
  return {fmt::format("A similar direction was rejected before — {}", truncate_chars(text)),
          std::string(id), "warn"};
}

// The -1 marks the end of a digit run in hexes_in; 0 is a valid digit, so callers must test for >=
// 0.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// (200, 0, 0) and (140, 60, 0) differ by 60 in two channels, giving the root of 7200, about 84.9,
// which is still within kPaletteDriftDistance.
double distance(const Rgb& a, const Rgb& b) {
  double sum = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    sum += d * d;
  }
  return std::sqrt(sum);
}

}  // namespace

std::vector<Rgb> hexes_in(std::string_view text) {
  std::vector<Rgb> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '#') {
      ++i;
      continue;
    }
    // The run starts after the "#" and stops at the first other character, which is not consumed.
    // A second "#" there therefore starts a run of its own.
    const std::size_t start = ++i;
    while (i < text.size() && hex_value(text[i]) >= 0) ++i;
    const std::size_t run = i - start;
    const auto channel = [&](std::size_t hi, std::size_t lo) {
      return static_cast<std::uint8_t>(hex_value(text[start + hi]) * 16 +
                                       hex_value(text[start + lo]));
    };
    // "#f80" is read as ff, 88, 00, that is 255, 136, 0, and "#11223344" as 11, 22, 33. The length
    // test also keeps channel from reading past the run.
    if (run >= 6) out.push_back({channel(0, 1), channel(2, 3), channel(4, 5)});
    else if (run == 3) out.push_back({channel(0, 0), channel(1, 1), channel(2, 2)});
  }
  return out;
}

// Zero padding keeps each channel at two digits, so hexes_in reads the same colour back.
std::string hex_text(const Rgb& c) { return fmt::format("#{:02x}{:02x}{:02x}", c[0], c[1], c[2]); }

std::vector<BrainNudge> score_nudges(std::string_view text,
                                     const std::vector<ProfileFact>& pinned_facts,
                                     const std::vector<MemoryItem>& rejections) {
  const Tokens draft = sig_tokens(text);
  // A draft without tokens cannot reach the overlap, so the stored texts need not be split at all.
  if (draft.empty()) return {};
  std::vector<BrainNudge> out;
  for (const ProfileFact& fact : pinned_facts) {
    // Matching uses the whole value, while the message shows a shortened one. The key takes no
    // part in the match.
    const std::string value = fact_text(fact);
    if (!concerns(draft, value)) continue;
    if (is_rule_key(fact.key))
      out.push_back({fmt::format("May conflict with a pinned rule — {}", truncate_chars(value)),
                     fact.key, "warn"});
    else
      out.push_back({fmt::format("Pinned {}: {}", spaced_key(fact.key), truncate_chars(value)),
                     fact.key, "info"});
  }
  for (const MemoryItem& r : rejections)
    if (concerns(draft, r.text)) out.push_back(rejected_nudge(r.text, r.id));
  // This must come before the cut, or a late rejection could be lost to earlier info nudges. Info
  // A, rule B and rejection C end up as B, C, A.
  std::stable_partition(out.begin(), out.end(),
                        [](const BrainNudge& n) { return n.severity == "warn"; });
  if (out.size() > kMaxNudges) out.resize(kMaxNudges);
  return out;
}

std::optional<BrainNudge> score_palette_drift(const std::vector<std::string>& palette,
                                              const std::vector<ProfileFact>& pinned_facts) {
  std::vector<Rgb> colours;
  for (const std::string& entry : palette) {
    const std::vector<Rgb> in_entry = hexes_in(entry);
    colours.insert(colours.end(), in_entry.begin(), in_entry.end());
  }
  if (colours.empty()) return std::nullopt;
  for (const ProfileFact& fact : pinned_facts) {
    if (!is_palette_key(fact.key)) continue;
    const std::vector<Rgb> pinned = hexes_in(fact_text(fact));
    // A palette fact that holds no readable colour is passed over, and the next one gets its turn.
    if (pinned.empty()) continue;
    std::string drifting;
    for (const Rgb& c : colours) {
      // Starting at infinity lets the first pinned colour set the value.
      double nearest = std::numeric_limits<double>::infinity();
      for (const Rgb& p : pinned) nearest = std::min(nearest, distance(c, p));
      // One colour close enough, at exactly 90 too, ends the whole check without a nudge, even if
      // others before it were far away.
      if (nearest <= kPaletteDriftDistance) return std::nullopt;
      if (!drifting.empty()) drifting += ", ";
      drifting += hex_text(c);
    }
    // Reached when no colour came near, so `drifting` lists them all. Later palette facts are not
    // consulted.
    return BrainNudge{fmt::format("Palette drift — {} {} not in the pinned {} palette", drifting,
                                  colours.size() == 1 ? "is" : "are", spaced_key(fact.key)),
                      fact.key, "warn"};
  }
  return std::nullopt;
}

// The list is not limited here; brain_nudges_with cuts the merged one.
std::vector<BrainNudge> score_reference_nudges(std::string_view text,
                                               const std::vector<MemoryItem>& references) {
  const Tokens draft = sig_tokens(text);
  if (draft.empty()) return {};
  std::vector<BrainNudge> out;
  for (const MemoryItem& r : references)
    if (concerns(draft, r.text))
      out.push_back({fmt::format("You have a reference for this — {}", truncate_chars(r.text)),
                     r.id, "info"});
  return out;
}

std::vector<BrainNudge> brain_nudges_with(std::string_view project_id, std::string_view text,
                                          const std::vector<std::string>& palette,
                                          const NudgeSearch& search) {
  const auto reg = workspace::neighbours::load_registry_current();
  if (!reg) return {};
  const auto project = std::find_if(reg->projects.begin(), reg->projects.end(),
                                     [&](const types::Project& p) { return p.id == project_id; });
  if (project == reg->projects.end() || !project->client_id) return {};
  // Refers into `reg`, which lives until the function returns.
  const std::string& client_id = *project->client_id;

  std::vector<ProfileFact> pinned;
  // Without a profile `pinned` stays empty, and the feed is still read and scored.
  if (auto profile = load_profile(client_id))
    for (ProfileFact& f : profile->facts)
      if (f.pinned) pinned.push_back(std::move(f));
  std::vector<MemoryItem> rejections;
  std::vector<MemoryItem> references;
  if (auto feed = read_memory_feed(client_id)) {
    for (MemoryItem& item : *feed) {
      if (item.kind == kRejectedKind) rejections.push_back(std::move(item));
      else if (item.kind == kReferenceKind) references.push_back(std::move(item));
    }
  }

  std::vector<BrainNudge> out = score_nudges(text, pinned, rejections);
  // The drift goes in front, so it survives the cut and may push out the last of five scored
  // nudges.
  if (auto drift = score_palette_drift(palette, pinned)) out.insert(out.begin(), std::move(*drift));
  std::vector<BrainNudge> refs = score_reference_nudges(text, references);
  out.insert(out.end(), std::make_move_iterator(refs.begin()), std::make_move_iterator(refs.end()));

  // The search only ever adds rejections: without one it cannot change the answer.
  if (!rejections.empty()) {
    // The views borrow the ids held in `rejections`, which must not change while this set is in
    // use.
    std::unordered_set<std::string_view> rejection_ids;
    for (const MemoryItem& r : rejections) rejection_ids.insert(r.id);
    for (const vectordb::SearchHit& hit : search(client_id, text, kNudgeSearchLimit)) {
      // A score of exactly 0.35 is kept. Hits that are not among the rejections just read from the
      // feed are dropped.
      if (hit.score < kNudgeSearchMinScore || !rejection_ids.contains(hit.id)) continue;
      // Looks at the nudges added by this loop as well, so an id returned twice is named once.
      const bool named = std::any_of(out.begin(), out.end(),
                                     [&](const BrainNudge& n) { return n.fact_key == hit.id; });
      if (!named) out.push_back(rejected_nudge(hit.text, hit.id));
    }
  }
  if (out.size() > kMaxNudges) out.resize(kMaxNudges);
  return out;
}

std::vector<BrainNudge> brain_nudges(std::string_view project_id, std::string_view text,
                                     const std::vector<std::string>& palette) {
  // The search given here runs at most once per call, and only when the client has rejections.
  return brain_nudges_with(project_id, text, palette,
                           [](std::string_view entity, std::string_view query, std::size_t k) {
                             return vectordb::semantic_search_blocking(entity, query, k);
                           });
}

}  // namespace zorv::memory
