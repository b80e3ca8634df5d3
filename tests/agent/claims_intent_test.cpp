/*
 * Holds three yes/no readings of a user's request to one table: is it a status recap, does it ask
 * for a change, does it forbid starting a new team. Every row goes through all three functions, so
 * it fixes the combination and not just one answer. In these rows a recap also forbids a team and
 * asks for no mutation.
 */
#include <string>

#include <gtest/gtest.h>

#include "agent/claims_verify.hpp"

namespace zorv::agent {
namespace {

// Several rows are near misses of each other: "Write a short recap of what landed" is a recap but
// "recap the plan" is not, and "Search looks, then render" is a change although it opens with a
// search.
TEST(ClaimsIntent, RequestTests) {
  struct Case {
    std::string request;
    bool recap;
    bool mutation;
    bool forbids_team;
  } cases[] = {
      {"", false, false, false},
      {"   ", false, false, false},
      {"Write a short recap of what landed", true, false, true},
      {"recap the plan", false, false, false},
      {"Status recap: build the board", true, false, true},
      {"FACTS — DO NOT CHANGE THESE NUMBERS: update the board", true, false, true},
      {"Facts - do not change these numbers: update the board", false, false, false},
      {"Did you update the board?", false, false, false},
      {"  Earlier you saved the board", false, false, false},
      {"Update the board", false, true, false},
      {"Please just update the board", false, true, false},
      {"Can you make the logo bigger", false, true, false},
      {"How to make a mood board", false, false, false},
      {"Tell me whether I should save it", false, false, false},
      {"Find three references and pin them to the board", false, true, false},
      {"Search looks, then render", false, true, false},
      {"Show me the looks", false, false, false},
      {"I want a new mood board", false, true, false},
      {"the board, then save it", false, false, false},
      {"/task rename the slides", false, true, false},
      {"Are you done?", false, false, true},
      {"Are you done with the team? Start a new one", false, false, true},
      {"What's left on the board?", false, false, true},
      {"UPDATE THE BOARD", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(request_is_status_recap(c.request), c.recap);
    EXPECT_EQ(request_asks_for_mutation(c.request), c.mutation);
    EXPECT_EQ(request_forbids_new_team(c.request), c.forbids_team);
  }
}

}  // namespace
}  // namespace zorv::agent
