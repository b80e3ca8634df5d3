// Claim frames placed clear of the board's content, frames fitted to their agent's content, and
// the layout gate over claimed items.
#include "subagents/claim_placement.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/org_fixture.hpp"
#include "store/failpoint.hpp"
#include "support/board_files.hpp"

namespace zorv::subagents {
namespace {

using board::Board;
using board::BoardItem;

// Both stand for broken coordinates. Every ordered comparison with NaN is false, so a plain range
// check can let it through unless finiteness is tested as well.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

BoardItem placement_item(std::string id, float x, float y, float w, float h, std::int32_t z = 0,
               std::string kind = "note") {
  BoardItem i;
  i.id = std::move(id);
  i.kind = std::move(kind);
  i.text = "t";
  i.x = x;
  i.y = y;
  i.w = w;
  i.h = h;
  i.z = z;
  return i;
}

// The name and role return in the frame's text: agent 1 with the default role gets "A1: design".
// Without a region the agent depends on a free slot.
AgentSpec claim_agent(int n, std::string role = "design", std::optional<Region> region = std::nullopt) {
  return AgentSpec{agent_id(n), "A" + std::to_string(n), std::move(role), "", "", region};
}

std::vector<AgentSpec> claim_slot_team(int n) {
  std::vector<AgentSpec> team;
  for (int i = 1; i <= n; ++i) team.push_back(claim_agent(i));
  return team;
}

class ClaimPlacementTest : public test::OrgFixture {
 protected:
  ClaimPlacementTest() { arrange("o1"); }
  // Returns the board as saved, so that a test can keep its version and later tell whether
  // anything was written.
  static Board put(std::vector<BoardItem> items) {
    Board b;
    b.items = std::move(items);
    return test::put_board("p1", std::move(b));
  }
};

// Blank roles count as board roles, and the match is on the whole word: "design" passes but
// "designer" does not.
TEST(ClaimRole, BoardRolesAfterTrimmingAndLowerCasing) {
  for (const char* yes : {"", "  ", "design", " Layout ", "BOARD", "other"})
    EXPECT_TRUE(board_claim_role(yes)) << yes;
  for (const char* no : {"looks", "designer", "explore", "shotlist"})
    EXPECT_FALSE(board_claim_role(no)) << no;
}

// Agents without a usable region get slots of 560 by 640 with gaps of 80, four to a row. The grid
// starts 240 right of the content and level with its top, or at the origin when there is no
// content. For content from 800 to 1000 the first slot is at 1240; the fifth goes back to x 1240
// and down by 720, from -200 to 520.
TEST_F(ClaimPlacementTest, FramesLandClearOfContentInTeamOrder) {
  struct Case {
    const char* name;
    std::vector<BoardItem> board;
    std::vector<AgentSpec> team;
    std::vector<Region> rects;  // per board agent, in team order
    // Height of the first new frame, one above the highest item on the board; each further frame
    // is one higher. An empty board starts at 1.
    std::int32_t z0;
  };
  // Its "ds-" id and frame kind mark it as a leftover claim. It does not push the grid aside, but
  // its z of 9 still counts, so new frames start at 10.
  const BoardItem stale = placement_item("ds-old00001", 3000, -900, 560, 640, 9, "frame");
  std::vector<Case> cases;
  cases.push_back({"empty board, three slots", {}, claim_slot_team(3),
                   {{0, 0, 560, 640}, {640, 0, 560, 640}, {1280, 0, 560, 640}}, 1});
  cases.push_back({"five slots right of content; a leftover frame is not content",
                   {placement_item("a", 800, -200, 200, 100, 5), stale}, claim_slot_team(5),
                   {{1240, -200, 560, 640}, {1880, -200, 560, 640}, {2520, -200, 560, 640},
                    {3160, -200, 560, 640}, {1240, 520, 560, 640}}, 10});
  // The content ends at 49000, so the usual start would be 49240 and a full row would leave the
  // board. The start is held at 50000 - 4 * 640 = 47440, and the fourth slot then ends at 49920.
  cases.push_back({"content far right: x0 held inside the board",
                   {placement_item("a", 48000, 0, 1000, 100, 2)}, claim_slot_team(4),
                   {{47440, 0, 560, 640}, {48080, 0, 560, 640}, {48720, 0, 560, 640},
                    {49360, 0, 560, 640}}, 3});
  cases.push_back({"only leftover frames: as an empty grid", {stale}, claim_slot_team(1),
                   {{0, 0, 560, 640}}, 10});
  cases.push_back({"content high up: top clamped", {placement_item("a", 0, -49900, 100, 100, 0)},
                   claim_slot_team(1), {{340, -49000, 560, 640}}, 1});
  // Only agents that need a slot use one up, so agent 3 gets the first although agent 1 comes
  // before it. The region at 49900 has just 100 units left before the edge at 50000 and is
  // replaced, as are the one starting beyond the lower edge, the one 119 wide and the two with
  // non-finite values. The region at -60000 is moved to -50000 with its size kept, and the
  // oversized one is cut to 10000 each way.
  cases.push_back(
      {"planned regions: kept, clamped or replaced by slots; other roles skipped",
       {},
       {claim_agent(1, "design", Region{100, 100, 400, 400}), claim_agent(2, "looks"),
        claim_agent(3, "board", Region{0, 0, 500, 100}), claim_agent(4, "layout", Region{49900, 0, 500, 500}),
        claim_agent(5, "other", Region{-60000, 10, 300, 300}),
        claim_agent(6, "", Region{0, 60000, 300, 300}), claim_agent(7, "design", Region{0, 0, 119, 500}),
        claim_agent(8, "design", Region{kNaN, 0, 500, 500}), claim_agent(9, "design", Region{0, 0, kInf, 500}),
        claim_agent(10, "design", Region{-40000, 2000, 30000, 12000})},
       {{100, 100, 400, 400},
        {0, 0, 560, 640},
        {640, 0, 560, 640},
        {-50000, 10, 300, 300},
        {1280, 0, 560, 640},
        {1920, 0, 560, 640},
        {0, 720, 560, 640},
        {640, 720, 560, 640},
        {-40000, 2000, 10000, 10000}},
       1});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.board);
    auto placed = place_claim_placeholders("p1", c.team, kGeneration);
    ASSERT_TRUE(placed.has_value()) << placed.error().message();
    const Board after = board::peek_board("p1");
    ASSERT_EQ(after.items.size(), c.board.size() + c.rects.size());
    // Counts board agents only. It indexes both the expected rectangles and the new frames, so a
    // skipped role must not advance it.
    std::size_t p = 0;
    for (const AgentSpec& a : c.team) {
      if (!board_claim_role(a.role)) {
        EXPECT_FALSE(placed->contains(a.id));
        continue;
      }
      SCOPED_TRACE(a.id);
      // New frames are appended behind the existing items in team order, so the first one sits at
      // the old item count.
      const BoardItem& frame = after.items[c.board.size() + p];
      ASSERT_TRUE(placed->contains(a.id));
      EXPECT_EQ(placed->at(a.id).frame_id, frame.id);
      EXPECT_EQ(placed->at(a.id).region, c.rects[p]);
      EXPECT_EQ(item_rect(frame), c.rects[p]);
      EXPECT_EQ(frame.z, c.z0 + static_cast<std::int32_t>(p));
      EXPECT_EQ(frame.kind, "frame");
      EXPECT_EQ(frame.text, a.name + ": " + a.role);
      // The prefix and eight more characters make 11.
      EXPECT_TRUE(frame.id.starts_with("ds-") && frame.id.size() == 11) << frame.id;
      EXPECT_FALSE(frame.color || frame.src || frame.node || frame.presentation);
      ++p;
    }
    // Catches a case that lists more rectangles than its team has board agents.
    EXPECT_EQ(p, c.rects.size());
  }
}

TEST_F(ClaimPlacementTest, AFullTeamStaysInsideTheBoard) {
  for (const float right : {0.0F, 49000.0F}) {
    SCOPED_TRACE(right);
    // Sixty-four slots make 16 rows, 15 * 720 + 640 = 11440 units high. Beside content whose top
    // is at 49000 they would run past the edge at 50000, so the start has to move up as well as
    // left.
    put(right > 0 ? std::vector<BoardItem>{placement_item("a", right - 100, 49000, 100, 100)}
                  : std::vector<BoardItem>{});
    auto placed = place_claim_placeholders("p1", claim_slot_team(64), kGeneration);
    ASSERT_TRUE(placed.has_value()) << placed.error().message();
    ASSERT_EQ(placed->size(), 64U);
    std::set<std::string> ids;
    for (const auto& [agent_id, claim] : *placed) {
      ids.insert(claim.frame_id);
      EXPECT_TRUE(finite_rect_inside(claim.region, Region{-50000, -50000, 100000, 100000}))
          << agent_id << " at " << claim.region.x << "," << claim.region.y;
    }
    // A repeated frame id would shrink the set below 64.
    EXPECT_EQ(ids.size(), 64U);
  }
}

TEST_F(ClaimPlacementTest, NothingIsSavedWithoutBoardAgentsOrOnAFreshIdConflict) {
  const std::uint64_t version = put({placement_item("a", 0, 0, 100, 100)}).version;
  // A team without board agents is no error: the result is an empty map, and the unchanged version
  // shows that the board was not written again.
  auto none = place_claim_placeholders("p1", {claim_agent(1, "looks")}, kGeneration);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(board::peek_board("p1").version, version);

  int made = 0;
  // Hands out the same id for the first two frames, so the clash is among the new ids and not with
  // an item on the board. The error names the repeated id once.
  const ClaimIdMaker twice = [&made] { return ++made <= 2 ? std::string("ds-aaaaaaaa") : "ds-b"; };
  auto conflict = place_claim_placeholders("p1", claim_slot_team(3), kGeneration, twice);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_TRUE(conflict.error().is<app_error::Config>());
  EXPECT_EQ(conflict.error().message(), R"(claim conflict on fresh nodes: ["ds-aaaaaaaa"])");
  EXPECT_EQ(board::peek_board("p1").version, version);

  // A generation other than the current one is refused before anything reaches the board.
  auto stale_generation = place_claim_placeholders("p1", claim_slot_team(1), kGeneration + 1);
  ASSERT_FALSE(stale_generation.has_value());
  EXPECT_EQ(board::peek_board("p1").version, version);
}

TEST_F(ClaimPlacementTest, AFailedSaveLeavesTheBoardAsItWas) {
  const Board before = put({placement_item("a", 0, 0, 100, 100)});
  // The put above takes steps of its own; resetting here makes the count cover one placement only.
  failpoint::reset_steps();
  ASSERT_TRUE(place_claim_placeholders("p1", claim_slot_team(2), kGeneration).has_value());
  const std::uint64_t steps = failpoint::steps_taken();
  ASSERT_GT(steps, 0U);
  int failed = 0;
  for (std::uint64_t n = 1; n <= steps; ++n) {
    SCOPED_TRACE(n);
    // The board is restored before the failure is armed, and the step count is reset after that,
    // so step n always means the nth step of the placement.
    put(before.items);
    failpoint::reset_steps();
    failpoint::arm_error_at_step(n, EIO);
    auto placed = place_claim_placeholders("p1", claim_slot_team(2), kGeneration);
    // Disarmed before the board is read back, so a failure that was not reached cannot hit this
    // check or the next round's put.
    failpoint::disarm();
    const Board after = board::peek_board("p1");
    // Not each step has to fail the call, so failures are only counted here and the loop is
    // followed by a check that there was at least one.
    if (!placed.has_value()) ++failed;
    // A step after the board's own write (its sync intent) may fail the save once the new
    // board is in place; either way the board holds no frame or every frame.
    if (after.items != before.items) {
      EXPECT_EQ(after.items.size(), 3U) << "no frame may be left half-placed";
    }
  }
  EXPECT_GT(failed, 0) << "some step of the save must be able to fail it";
}

// Fitting: region (0, 0, 1200, 800), the agent owns a "ds-" frame and the content listed.
TEST_F(ClaimPlacementTest, FramesFitTheirContentInsideTheRegion) {
  const Region region{0, 0, 1200, 800};
  BoardItem template_frame = placement_item("tpl", 600, 300, 100, 100, 0, "frame");
  // With this template id the frame counts as content: it widens the fitted frame and is not
  // resized itself.
  template_frame.presentation.emplace().templateId = "tpl-moodboard-grid";
  struct Case {
    const char* name;
    std::vector<BoardItem> content;
    std::optional<BoardItem> other_frame;  // owned as well
    Region expected;                       // of the "ds-f" frame
  };
  // The frame encloses the content with a margin, its edges pushed outward to multiples of 20, and
  // is then held inside the region. An item spanning 103 to 203 across and 210 to 310 down gives
  // 80 to 220 and 160 to 340, with more room above than below. Content past an edge stops there: x
  // from -30 starts the frame at 0. Content wholly outside still leaves a 40 by 40 frame in the
  // nearest corner, 1160 + 40 = 1200 and 760 + 40 = 800.
  const std::vector<Case> cases = {
      {"inside", {placement_item("c1", 103, 210, 100, 100), placement_item("c2", 400, 500, 97, 88)}, std::nullopt,
       {80, 160, 440, 440}},
      {"over the region's near edges", {placement_item("c1", -30, 10, 330, 290)}, std::nullopt,
       {0, 0, 320, 320}},
      {"over the far edges", {placement_item("c1", 1100, 700, 400, 200)}, std::nullopt,
       {1080, 640, 120, 160}},
      {"wholly beyond the region: held inside", {placement_item("c1", 2000, 2000, 100, 100)}, std::nullopt,
       {1160, 760, 40, 40}},
      {"a moodboard template frame is content, left as it is", {placement_item("c1", 103, 210, 100, 100)},
       template_frame, {80, 160, 640, 260}},
      {"a frame on the region within 1 unit is fitted too", {placement_item("c1", 103, 210, 100, 100)},
       placement_item("match", 0.5F, 0.5F, 1199.5F, 800.9F, 0, "frame"), {80, 160, 140, 180}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoardItem frame = placement_item("ds-f", 0, 0, 1200, 800, 0, "frame");
    // Fitting has to clear the colour, which is checked below together with the rectangle.
    frame.color = "red";
    std::vector<BoardItem> items = c.content;
    items.push_back(frame);
    // Lies far outside the region and is missing from the owned list. If it were counted as
    // content, the frame would stretch to the region's far edges.
    items.push_back(placement_item("not-owned", 5000, 5000, 100, 100));
    std::vector<std::string> owned{"ds-f"};
    for (const BoardItem& i : c.content) owned.push_back(i.id);
    if (c.other_frame) {
      items.push_back(*c.other_frame);
      owned.push_back(c.other_frame->id);
    }
    put(items);
    // The caller holds the board's write lock around the fit, so the read and the save inside it
    // form one unit.
    std::lock_guard lock(board::board_write_lock());
    ASSERT_TRUE(fit_owned_claim_frame("p1", region, owned).has_value());
    const Board after = board::peek_board("p1");
    for (const BoardItem& i : after.items) {
      if (i.id == "ds-f" || i.id == "match") {
        EXPECT_EQ(item_rect(i), c.expected) << i.id;
        EXPECT_FALSE(i.color) << i.id;
      } else if (i.id == "tpl") {
        EXPECT_EQ(item_rect(i), item_rect(template_frame));
      }
    }
    // Items keep their board order through the fit: this one was added last, or last but one when
    // another frame follows it.
    EXPECT_EQ(after.items[after.items.size() - (c.other_frame ? 2 : 1)].id, "not-owned");
  }
}

TEST_F(ClaimPlacementTest, FittingWithoutContentSavesNothing) {
  const Region region{0, 0, 1200, 800};
  BoardItem frame = placement_item("ds-f", 0, 0, 1200, 800, 0, "frame");
  frame.color = "red";
  // The frame "near" is exactly 1 unit off in x. That is already too far to be taken for the claim
  // frame, whereas the matching frame in the fitting cases was off by less than 1 on every side.
  const std::uint64_t version =
      put({frame, placement_item("c1", 10, 10, 100, 100), placement_item("near", 1.0F, 0, 1200, 800, 0, "frame")})
          .version;
  std::lock_guard lock(board::board_write_lock());
  using Ids = std::vector<std::string>;
  // None of these lists yields content: a claim frame alone, nothing at all, and an id that is not
  // on the board. Each must succeed without a new version.
  for (const Ids& owned : {Ids{"ds-f"}, Ids{}, Ids{"gone"}}) {
    ASSERT_TRUE(fit_owned_claim_frame("p1", region, owned).has_value());
    EXPECT_EQ(board::peek_board("p1").version, version);
  }
  // A frame 1 unit off the region is content, not a frame to fit: it stays, and the frame
  // around it and c1 fills the region.
  ASSERT_TRUE(fit_owned_claim_frame("p1", region, {"ds-f", "c1", "near"}).has_value());
  const Board after = board::peek_board("p1");
  EXPECT_EQ(item_rect(after.items[0]), region);
  EXPECT_FALSE(after.items[0].color);
  EXPECT_EQ(item_rect(after.items[2]), (Region{1, 0, 1200, 800}));
  // A region that is not finite is an error even though there is content to fit.
  auto bad = fit_owned_claim_frame("p1", Region{0, 0, kNaN, 800}, {"ds-f", "c1"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is<app_error::Config>());
}

// An agent appears in the result only if it has a region and at least one bad item. Agent-4 has a
// region but no items, and agent-3 has an item but no region, so neither is reported. The problems
// of one agent are joined into one message in the order of the item ids, not of the claims or the
// board.
TEST(LayoutGate, NamesGoneCollapsedAndOutsideItemsPerAgentInTeamOrder) {
  ClaimRegistry registry;
  const Region region{0, 0, 1000, 1000};
  for (const char* a : {"agent-1", "agent-2", "agent-4"}) registry.set_region(a, region);
  for (const char* id : {"thin", "gone", "out", "both", "edge-in", "edge-out", "nan"})
    registry.add("agent-2", id);
  registry.add("agent-1", "fine");
  registry.add("agent-3", "no-region");  // owns items, but has no region
  // Widths sit around the limits. Edge-in ends at 1000.4 and passes, while edge-out ends at 1000.6
  // and fails, so overshoot has a small tolerance. Thin is 7.6 wide and collapsed, and the message
  // rounds it to 8. Both is 5 wide and ends at 1003, so it is named twice, first as collapsed.
  const std::vector<BoardItem> items = {
      placement_item("thin", 10, 10, 7.6F, 100), placement_item("out", 900, 900, 200, 50),
      placement_item("both", 998, 0, 5, 300),    placement_item("edge-in", 500, 0, 500.4F, 10),
      placement_item("edge-out", 500, 0, 500.6F, 10), placement_item("nan", kNaN, 0, 10, 10),
      placement_item("fine", 1, 1, 10, 10),      placement_item("no-region", 5000, 0, 10, 10)};
  // Listed in reverse, so that agent-2 coming before agent-1 in the second result proves team
  // order and not id order.
  const std::vector<AgentSpec> team = {claim_agent(4), claim_agent(3), claim_agent(2), claim_agent(1)};
  const auto failures = validate_layout_gate(items, registry, team);
  ASSERT_EQ(failures.size(), 1U);
  EXPECT_EQ(failures[0].first, "agent-2");
  EXPECT_EQ(failures[0].second,
            "node both is collapsed (5x300); node both sticks out of your region; "
            "node edge-out sticks out of your region; claimed node gone is gone; "
            "node nan sticks out of your region; node out sticks out of your region; "
            "node thin is collapsed (8x100)");

  registry.add("agent-1", "missing");
  const auto two = validate_layout_gate(items, registry, team);
  ASSERT_EQ(two.size(), 2U);
  EXPECT_EQ(two[0].first, "agent-2");
  EXPECT_EQ(two[1], (std::pair<std::string, std::string>{"agent-1", "claimed node missing is gone"}));
}

TEST(LayoutGate, PlannedItemsAreThoseFinitelyInside) {
  const std::vector<BoardItem> items = {placement_item("b", 10, 10, 10, 10), placement_item("a", 0, 0, 100.4F, 10),
                                        placement_item("out", 0, 0, 101, 10), placement_item("nan", 0, kNaN, 1, 1)};
  // Item a ends at 100.4 and is accepted, while out ends at 101 and is not: the same small
  // overshoot is allowed as in the gate.
  EXPECT_EQ(snapshot_planned_items(items, Region{0, 0, 100, 100}),
            (std::set<std::string>{"a", "b"}));
  // An infinite width would otherwise take in items without limit, so a region that is not finite
  // holds nothing.
  for (const Region bad : {Region{0, 0, kInf, 100}, Region{kNaN, 0, 100, 100}})
    EXPECT_TRUE(snapshot_planned_items(items, bad).empty());
}

// Placement while workers fit their own frames of the same board: each read-change-save runs
// under the board lock, so no save drops another's items.
TEST_F(ClaimPlacementTest, PlacementAndConcurrentFittingLoseNoUpdate) {
  constexpr int kWorkers = 8;
  std::vector<BoardItem> items;
  std::vector<Region> regions;
  for (int i = 0; i < kWorkers; ++i) {
    // Regions are 1200 wide and start 2000 apart, so no worker's frame or content reaches into
    // another's region.
    const float x = static_cast<float>(i) * 2000;
    regions.push_back(Region{x, 0, 1200, 800});
    items.push_back(placement_item("ds-w" + std::to_string(i), x, 0, 1200, 800, 0, "frame"));
    items.push_back(placement_item("c" + std::to_string(i), x + 103, 210, 100, 100));
  }
  put(items);
  std::vector<std::thread> workers;
  std::atomic<int> errors{0};
  for (int i = 0; i < kWorkers; ++i) {
    // The index is copied because the loop variable changes while the thread runs. The rest is
    // captured by reference, which holds because the threads are joined before those locals go
    // away.
    workers.emplace_back([&, i] {
      // Fitting again gives the same frame, so the extra rounds only add saves that can collide
      // with the placement.
      for (int round = 0; round < 3; ++round) {
        // The write is opened before the board lock is taken and stays open for the whole round.
        // If it is refused, the worker counts an error and stops.
        auto write = account_boundary::begin_write(kGeneration);
        if (!write) {
          ++errors;
          return;
        }
        std::lock_guard lock(board::board_write_lock());
        if (!fit_owned_claim_frame("p1", regions[i],
                                   {"ds-w" + std::to_string(i), "c" + std::to_string(i)}))
          ++errors;
      }
    });
  }
  // Runs on the main thread while the workers save. The lock is not taken here, unlike around the
  // fits.
  auto placed = place_claim_placeholders("p1", claim_slot_team(3), kGeneration);
  // The joins must come before the first ASSERT: a failing ASSERT leaves the test at once, and
  // destroying a thread that is still joinable ends the process.
  for (std::thread& t : workers) t.join();
  ASSERT_TRUE(placed.has_value()) << placed.error().message();
  EXPECT_EQ(errors.load(), 0);
  const Board after = board::peek_board("p1");
  ASSERT_EQ(after.items.size(), items.size() + 3);
  for (int i = 0; i < kWorkers; ++i) {
    const Region r = regions[i];
    // Each worker's frame was stored ahead of its content, at index 2 * i, and placement only
    // appends, so the index still holds. The content starts at x + 103, which the fit turns into x
    // + 80.
    EXPECT_EQ(item_rect(after.items[2 * i]), (Region{r.x + 80, 160, 140, 180})) << i;
  }
  for (const auto& [agent_id, claim] : *placed) {
    // A worker that saved a board read before the placement would have dropped these frames, so
    // each reported id is looked up on the final board.
    const bool found = std::any_of(after.items.begin(), after.items.end(),
                                   [&](const BoardItem& i) { return i.id == claim.frame_id; });
    EXPECT_TRUE(found) << agent_id;
  }
}

}  // namespace
}  // namespace zorv::subagents
