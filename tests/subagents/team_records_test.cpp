// Team records: the agent object's fixed keys, the repeating colours, the evidence object and
// the character-counted cut.
#include "subagents/team_records.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zorv::subagents {
namespace {

TEST(TeamRecords, AnAgentObjectHoldsItsFourStringsAndNeverThePromptOrRegion) {
  const AgentSpec fifth{agent_id(5), "Scout", "explore", std::string(agent_color(5)),
                        "secret task text", Region{1, 2, 3, 4}};
  EXPECT_EQ(fifth.id, "agent-5");
  EXPECT_EQ(fifth.color, "#8B5CF6") << "the colours repeat every four agents";
  EXPECT_EQ(agent_color(4), "#EC4899");
  EXPECT_EQ(agent_json(fifth).dump(),
            R"({"color":"#8B5CF6","id":"agent-5","name":"Scout","role":"explore"})");
}

TEST(TeamRecords, EvidenceHasExactlyItsSixCounts) {
  const SessionEvidence e{1, 2, 3, 4, 5, 6};
  EXPECT_EQ(evidence_json(e).dump(),
            R"({"assets":6,"boardItems":1,"looks":4,"moodBoardTiles":2,"plannerPosts":5,"shots":3})");
}

TEST(TeamRecords, SummarizeCountsCharactersNotBytes) {
  EXPECT_EQ(summarize_text("h\u00e9llo", 3), "h\u00e9l\u2026");
  EXPECT_EQ(summarize_text("h\u00e9l", 3), "h\u00e9l") << "exactly the limit stays whole";
}

}  // namespace
}  // namespace zorv::subagents
