#include "recovery/turn_lease.hpp"

#include <gtest/gtest.h>

namespace zorv::recovery::harness_recovery {
namespace {

TEST(HarnessCandidateTest, MarkersCountOnlyAsWholeTagNames) {
  const struct {
    std::string_view reply;
    bool candidate;
  } cases[] = {
      {"", false},
      {"Plain prose, nothing to run.", false},
      {"Done. <TOOL_CALL>{\"name\":\"x\"}</TOOL_CALL>", true},
      {"<Action {\"action\":\"add_note\"}", true},
      {"<action/>", true},
      {"a\t<task\n{}", true},
      {"<taskbar> only", false},
      {"<action-item> and <tool_call_x>", false},
      {"ends with <invoke", true},
      {"<invoked once, then <invoke name=\"x\">", true},
      {"<task1 <task_2 <task-3", false},
      {"<tasks\r<task\r", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contains_harness_candidate(c.reply), c.candidate) << c.reply;
  }
}

TEST(ActiveTurnLeaseTest, LeaseCarriesTheIncarnationAndStagingRecordsNothingYet) {
  auto lease = begin_active_turn("p1", std::string("2026-01-01T00:00:00Z"), std::nullopt,
                                 std::string("org-a"));
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->incarnation(),
            (ProjectIncarnation{std::nullopt, "org-a", "p1", "2026-01-01T00:00:00Z"}));
  EXPECT_TRUE(stage(*lease, "t1", "r1", std::nullopt, chat::Message{}));
}

}  // namespace
}  // namespace zorv::recovery::harness_recovery
