#include <string>

#include <gtest/gtest.h>

#include "orchestrator/orchestrator.hpp"

namespace zorv::orchestrator {
namespace {

std::string words(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? " w" : "w") + std::to_string(i);
  return s;
}

TEST(HeavyDirectionTest, PhrasesAndWordCount) {
  const struct {
    std::string message;
    bool heavy;
  } cases[] = {
      {"Build me a CAMPAIGN", true},
      {"art-direct the shoot", true},
      {"Describe this MOODBOARD", true},
      {"fix the typo", false},
      {"ÉCRIS UNE STRATEGY", true},
      {words(40), true},
      {words(39), false},
      // Runs of non-white-space count as words, whatever separates them.
      {words(39) + "\u3000w", true},
      {words(39) + " \t\n ", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Orchestrator::is_heavy_direction(c.message), c.heavy) << c.message;
}

}  // namespace
}  // namespace zorv::orchestrator
