// The keyword rules by which a turn judges the user's message.

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "orchestrator/orchestrator.hpp"

namespace zorv::orchestrator {
namespace {

// Matched as substrings of the lower-cased message, so entries must be lower case, and "implement"
// also catches "implementation". Spaced and hyphenated spellings need separate entries.
constexpr std::array<std::string_view, 35> kHeavyPhrases = {
    "creative direction", "art direction",  "art direct",      "art-direct",
    "shoot direction",    "full direction", "campaign",        "concept",
    "mood board",         "moodboard",      "strategy",        "strategize",
    "positioning",        "brand direction", "creative brief", "storyboard",
    "look book",          "lookbook",       "develop a",       "build a full",
    "build me a",         "flesh out",      "end to end",      "end-to-end",
    "comprehensive",      "implement",      "refactor",        "architecture",
    "migrate",            "diagnose",       "debug this",      "fix the bug",
    "rewrite",            "multi-step",     "long-running"};

constexpr std::size_t kHeavyWordCount = 40;

// Whether `text` has at least `limit` maximal runs of non-white-space characters.
bool routing_has_words(std::string_view text, std::size_t limit) {
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t pos = 0; pos < text.size();) {
    // next_code_point moves pos forward, which is why the loop header has no increment.
    const bool space = text::is_white_space(text::next_code_point(text, pos));
    // A word counts at its first character. With a limit of 2, "a  b" reaches 1 at "a", the spaces
    // only clear in_word, and "b" makes 2 and ends the scan early.
    if (!space && !in_word && ++words >= limit) return true;
    in_word = !space;
  }
  return false;
}

}  // namespace

bool Orchestrator::is_heavy_direction(std::string_view message) {
  const std::string lower = text::to_lower(message);
  const bool named = std::ranges::any_of(
      kHeavyPhrases, [&](std::string_view p) { return lower.find(p) != std::string::npos; });
  // The words are counted only when no phrase matched; 39 words without a phrase are not heavy, 40
  // are.
  return named || routing_has_words(message, kHeavyWordCount);
}

}  // namespace zorv::orchestrator
