#pragma once
// zorv::memory nudges: a draft (a brief, a prompt, a direction) checked against the brain of its
// project's client — pinned rules and facts it touches, directions rejected before, stored
// references that fit, and colours of its palette that stray from the pinned palette.
//
// Computed on demand, never stored. Nothing here fails: a store that cannot be read counts as
// empty. brain_nudges blocks on the semantic search (never call it on the event loop); the
// scoring functions are pure and run on any thread.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "memory/embedding_writes.hpp"
#include "types/memory_item.hpp"
#include "types/profile.hpp"

namespace zorv::memory {

struct BrainNudge {
  std::string message;
  std::string fact_key;  // the fact's key, or the memory item's id for rejections and references
  std::string severity;  // "warn" or "info"
  bool operator==(const BrainNudge&) const = default;
};

inline constexpr std::size_t kMaxNudges = 5;
// Token overlap that makes a fact, rejection or reference concern the draft.
inline constexpr std::size_t kNudgeMinOverlap = 2;
// A pinned colour further than this (Euclidean, over the three 8-bit channels) is a drift.
inline constexpr double kPaletteDriftDistance = 90.0;
inline constexpr std::size_t kNudgeSearchLimit = 5;
inline constexpr float kNudgeSearchMinScore = 0.35F;

using Rgb = std::array<std::uint8_t, 3>;

// The colours written in `text` in text order: after each "#", a run of 6 or more hex digits
// gives its first 6, a run of exactly 3 is read doubled; other runs give none.
std::vector<Rgb> hexes_in(std::string_view text);
// "#rrggbb" in lower case.
std::string hex_text(const Rgb& c);

// Pinned facts (in profile order) and rejections (in feed order) whose text shares at least two
// significant tokens with `text`: rule conflicts for keys "avoid", "dont", "avoid_…", "dont_…"
// (any case), pinned-fact nudges for the others, then "rejected before"; warnings first
// (stable), at most 5.
std::vector<BrainNudge> score_nudges(std::string_view text,
                                     const std::vector<types::ProfileFact>& pinned_facts,
                                     const std::vector<types::MemoryItem>& rejections);
// One nudge when every colour of the palette entries lies further than the drift distance from
// each colour of the first pinned palette fact (a key mentioning palette, color or colour whose
// text holds a colour); none otherwise.
std::optional<BrainNudge> score_palette_drift(const std::vector<std::string>& palette,
                                              const std::vector<types::ProfileFact>& pinned_facts);
// A nudge for each reference (feed order) sharing at least two significant tokens with `text`.
std::vector<BrainNudge> score_reference_nudges(std::string_view text,
                                               const std::vector<types::MemoryItem>& references);

// The nudges of the project's client for a draft and its palette: the palette drift first, then
// the scored facts and rejections, the references, and rejections the semantic search finds
// that no nudge names yet; the first 5. A project without a client gives none.
std::vector<BrainNudge> brain_nudges(std::string_view project_id, std::string_view text,
                                     const std::vector<std::string>& palette);

// brain_nudges with its semantic search replaced (entity id, query, limit -> hits).
using NudgeSearch =
    std::function<std::vector<vectordb::SearchHit>(std::string_view, std::string_view, std::size_t)>;
std::vector<BrainNudge> brain_nudges_with(std::string_view project_id, std::string_view text,
                                          const std::vector<std::string>& palette,
                                          const NudgeSearch& search);

}  // namespace zorv::memory

template <> struct zorv::json::Describe<zorv::memory::BrainNudge> {
  using T = zorv::memory::BrainNudge;
  static constexpr std::string_view name = "BrainNudge";
  static constexpr auto fields =
      field_table(field("message", &T::message), field("fact_key", &T::fact_key),
                  field("severity", &T::severity));
};
