// The record the front end exchanges with the action journal: the keys it writes.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "actions/action_journal.hpp"

namespace zorv::actions {
namespace {

using Json = nlohmann::json;

// Reads outcomes from JSON and writes them back. An optional field given as null reads as absent
// and its key is left out, while a null payload inside an undo spec is a value and stays.
TEST(AgentStoreRecords, OutcomeLeavesOutWhatIsAbsent) {
  using action_journal::ActionExecutionOutcome;
  const auto bare = json::from_value<ActionExecutionOutcome>(
      Json{{"ok", true}, {"confirm", "Done"}, {"quiet", nullptr}, {"undoSpec", nullptr}});
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(json::to_compact(*bare), R"({"ok":true,"confirm":"Done"})");

  const auto full = json::from_value<ActionExecutionOutcome>(
      Json{{"ok", false}, {"confirm", ""}, {"quiet", false},
           {"undoSpec", {{"action", "a"}, {"payload", nullptr}, {"undone", "u"}}}});
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(json::to_compact(*full),
            R"({"ok":false,"confirm":"","quiet":false,"undoSpec":{"action":"a","payload":null,"undone":"u"}})");

  // `confirm` is required even though it may be empty, as the full record above shows.
  EXPECT_FALSE(json::from_value<ActionExecutionOutcome>(Json{{"ok", true}}));
  EXPECT_FALSE(json::from_value<ActionExecutionOutcome>(
      Json{{"ok", true}, {"confirm", "c"}, {"undoSpec", {{"action", "a"}, {"undone", "u"}}}}))
      << "an undo spec needs its payload";

  // A default begin has the kind "execute"; with no outcome set, the "outcome" key is not written.
  action_journal::ActionExecutionBegin begin;
  EXPECT_EQ(json::to_compact(begin), R"({"kind":"execute"})");
  begin.kind = action_journal::ActionExecutionBegin::Kind::Indeterminate;
  EXPECT_EQ(json::to_compact(begin), R"({"kind":"indeterminate"})");
}

}  // namespace
}  // namespace zorv::actions
