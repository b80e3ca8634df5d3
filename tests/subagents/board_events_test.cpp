// Board events after agent writes, the settlement of pinned items into their agent's region,
// group expansion, the worker's board snapshot and the board agents' note requirements.
#include "subagents/board_events.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/org_fixture.hpp"
#include "platform/shell.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "support/board_files.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/python_oracle.hpp"

namespace zorv::subagents {
namespace {

namespace fs = std::filesystem;
using board::Board;
using board::BoardItem;
using Json = nlohmann::json;

// Puts items with known rectangles on the real board file of project p1, calls the functions under
// test and checks the events sent, the board read back or the text returned. BoardEventsTest
// records what reaches a window's listener, with the account generation deciding whether an event
// goes out. SettlementTest adds a claim registry: pins outside an agent's region are moved into
// it, claimed, and the agent's frame is fitted around them. The positions after a move are
// compared with the same arithmetic done separately in Python.
BoardItem pin(std::string id, float x, float y, float w, float h, std::string kind = "photo",
              std::optional<std::string> group = std::nullopt) {
  BoardItem i;
  i.id = std::move(id);
  i.kind = std::move(kind);
  i.x = x;
  i.y = y;
  i.w = w;
  i.h = h;
  if (group) i.group_id = std::move(*group);
  return i;
}

Region rect_of(const BoardItem& i) { return {i.x, i.y, i.w, i.h}; }

// The result points into b, so the board must outlive it. Passing a temporary board works only
// where rect_of copies the numbers within the same expression. A missing item throws, which fails
// the test at once.
const BoardItem& find_item(const Board& b, std::string_view id) {
  for (const BoardItem& i : b.items) {
    if (i.id == id) return i;
  }
  throw std::runtime_error("no item " + std::string(id));
}

// The relocation computed by Python in 32-bit floats (every operation rounded to f32), one line
// "x y w h" per moving item, in input order.
std::vector<Region> oracle_relocation(const Region& home, const std::vector<Region>& moving) {
  std::ostringstream in;
  // 17 digits carry a 32-bit float through text without loss.
  in.precision(17);
  in << home.x << ' ' << home.y << ' ' << home.w << ' ' << home.h << '\n';
  for (const Region& r : moving) in << r.x << ' ' << r.y << ' ' << r.w << ' ' << r.h << '\n';
  // For the 560 x 640 home the room is 520 x 568. An 800 x 900 item is scaled by the smaller of
  // 0.65 and 0.631, giving about 504.889 x 568, and the cap of 1 prevents enlarging. The origin is
  // rounded to steps of 20: 20 stays 20, and 52 / 20 = 2.6 becomes 3, so 60. The script has its
  // own nearest because Python's round takes halves to the even number.
  const std::string script = R"(
import struct, sys, math
def f(v): return struct.unpack('f', struct.pack('f', v))[0]
def nearest(v): return math.floor(v + 0.5) if v >= 0 else -math.floor(-v + 0.5)
rows = [[f(float(t)) for t in line.split()] for line in sys.stdin if line.strip()]
X, Y, W, H = rows[0]
items = rows[1:]
minx = min(r[0] for r in items); miny = min(r[1] for r in items)
maxx = max(f(r[0] + r[2]) for r in items); maxy = max(f(r[1] + r[3]) for r in items)
bw = max(f(maxx - minx), 1.0); bh = max(f(maxy - miny), 1.0)
s = min(f(max(f(W - 40), 40.0) / bw), f(max(f(H - 72), 40.0) / bh), 1.0)
ox = f(nearest(f(f(X + 20) / 20)) * 20); oy = f(nearest(f(f(Y + 52) / 20)) * 20)
for x, y, w, h in items:
    print(repr(f(f(f(x - minx) * s) + ox)), repr(f(f(f(y - miny) * s) + oy)),
          repr(max(f(w * s), 24.0)), repr(max(f(h * s), 24.0)))
)";
  std::istringstream out(test::python_oracle(script, in.str()));
  std::vector<Region> rects;
  std::string x, y, w, h;
  // The printed numbers were already rounded to 32 bits, so the casts back to float give the same
  // values and exact comparison is possible.
  while (out >> x >> y >> w >> h)
    rects.push_back({static_cast<float>(std::strtod(x.c_str(), nullptr)),
                     static_cast<float>(std::strtod(y.c_str(), nullptr)),
                     static_cast<float>(std::strtod(w.c_str(), nullptr)),
                     static_cast<float>(std::strtod(h.c_str(), nullptr))});
  return rects;
}

class BoardEventsTest : public test::OrgFixture {
 protected:
  BoardEventsTest() {
    arrange("o1");
    window_ = app_.create_window(shell::WindowConfig{});
    for (const char* event : {"board-item-upsert", "board-synced"}) {
      window_->listen(event, [this](std::string_view name, std::string_view payload) {
        // Called before the lock is taken, so a hook that blocks does not also block sent().
        if (on_event_) on_event_();
        const std::lock_guard lock(mutex_);
        sent_.emplace_back(std::string(name), Json::parse(payload));
      });
    }
  }
  static Board put(std::vector<BoardItem> items) {
    Board b;
    b.items = std::move(items);
    return test::put_board("p1", std::move(b));
  }
  // Returns a copy made under the lock, because events may arrive on another thread while a test
  // looks.
  std::vector<std::pair<std::string, Json>> sent() {
    const std::lock_guard lock(mutex_);
    return sent_;
  }
  // A folder where board.json belongs: the board store cannot read it.
  static void break_board() {
    const fs::path file = fs::path(registry::project_dir_str("p1")) / "board.json";
    // A folder cannot be made where a file stands. If there is no file, the removal does nothing.
    fs::remove(file);
    fs::create_directories(file);
  }

  std::function<void()> on_event_;  // before the window: its listener may call it
  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> sent_;
  runtime::Runtime rt_{runtime::RuntimeOptions{1}};
  // Built on rt_, so it has to stay declared after it. Members are destroyed in reverse, so
  // window_, app_ and rt_ go before the list, mutex and hook that the listener uses.
  shell::Application app_{rt_};
  std::shared_ptr<shell::Window> window_;
};

TEST_F(BoardEventsTest, AnUpsertCarriesTheListedItemsInBoardOrderOnce) {
  const Board b = put({pin("a", 0, 0, 100, 100), pin("b", 0, 0, 100, 100),
                       pin("c", 10.5F, 0.1F, 100, 100)});
  emit_board_item_upsert(app_.handle(), "p1", {}, kGeneration);
  emit_board_item_upsert(app_.handle(), "p1", {"zz", "A"}, kGeneration);
  EXPECT_TRUE(sent().empty()) << "no listed id on the board (ids compare exactly)";

  // Listed backwards, with an unknown id and a repeat, yet one event must come out with a before
  // c, as on the board.
  emit_board_item_upsert(app_.handle(), "p1", {"c", "a", "zz", "a"}, kGeneration);
  ASSERT_EQ(sent().size(), 1U);
  // Keeps the copy alive: the bindings below refer into it, and a temporary from sent() would be
  // gone by then.
  const auto events = sent();
  const auto& [name, payload] = events[0];
  EXPECT_EQ(name, "board-item-upsert");
  // Version and time must be those of the stored board, as returned by put.
  EXPECT_EQ(payload, (Json{{"projectId", "p1"},
                           {"items", Json::array({json::to_value(b.items[0]),
                                                  json::to_value(b.items[2])})},
                           {"version", b.version},
                           {"updatedAt", b.updated_at}}));

  emit_board_synced(app_.handle(), "p1", kGeneration);
  ASSERT_EQ(sent().size(), 2U);
  EXPECT_EQ(sent()[1].first, "board-synced");
  EXPECT_EQ(sent()[1].second.dump(), R"({"projectId":"p1"})");
}

TEST_F(BoardEventsTest, NoEventForAStaleGenerationOrAnUnloadableBoard) {
  put({pin("a", 0, 0, 100, 100)});
  // One generation too old here and one too new below: only an exact match sends.
  emit_board_item_upsert(app_.handle(), "p1", {"a"}, kGeneration - 1);
  emit_board_synced(app_.handle(), "p1", kGeneration + 1);
  { auto transition = account_boundary::begin_transition(); }
  // Beginning the transition has moved the generation on, so the number that was current before is
  // now stale.
  emit_board_item_upsert(app_.handle(), "p1", {"a"}, kGeneration);
  emit_board_synced(app_.handle(), "p1", kGeneration);
  EXPECT_TRUE(sent().empty());

  // Makes the generation valid again, so that the broken board is the only reason left for
  // silence.
  account_boundary::set_generation_for_testing(kGeneration);
  break_board();
  emit_board_item_upsert(app_.handle(), "p1", {"a"}, kGeneration);
  EXPECT_TRUE(sent().empty());
}

TEST_F(BoardEventsTest, AnAccountTransitionWaitsForAnUpsertInFlight) {
  put({pin("a", 0, 0, 100, 100)});
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  on_event_ = [&] {
    // Only the first event may block here. A promise can be fulfilled once, and a second set_value
    // would throw.
    if (first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
  };
  std::thread emitter([&] { emit_board_item_upsert(app_.handle(), "p1", {"a"}, kGeneration); });
  // From here on the upsert is known to be inside the listener, with its delivery unfinished.
  entered.get_future().wait();
  std::atomic<bool> moved{false};
  std::thread switcher([&] {
    auto transition = account_boundary::begin_transition();
    moved = true;
  });
  // Time for the switcher to reach the boundary. If it is slow, moved is still false, so a loaded
  // machine cannot make this check fail wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(moved.load()) << "the transition began while the upsert held its write";
  // Has to come before the joins, since the emitter waits for it and the switcher waits for the
  // emitter.
  release.set_value();
  emitter.join();
  switcher.join();
  EXPECT_TRUE(moved.load());
  ASSERT_EQ(sent().size(), 1U);
  emit_board_item_upsert(app_.handle(), "p1", {"a"}, kGeneration);
  EXPECT_EQ(sent().size(), 1U) << "nothing after the account changed";
}

TEST(CreatedGroups, ExpandToWholeGroupsAndTheirFramesInByteOrder) {
  // The name g1 is both a group id and the id of that group's frame, which has no group id of its
  // own. The group g2 has no frame item, and a second img stands outside any group.
  const std::vector<BoardItem> items = {
      pin("img", 0, 0, 10, 10, "photo", "g1"), pin("cap", 0, 0, 10, 10, "note", "g1"),
      pin("g1", 0, 0, 10, 10, "frame"),        pin("B", 0, 0, 10, 10, "photo", "g2"),
      pin("solo", 0, 0, 10, 10),               pin("other", 0, 0, 10, 10, "photo", "g2"),
      pin("img", 5, 5, 10, 10)};
  struct Case {
    std::vector<std::string> ids;
    std::vector<std::string> want;
  };
  // Naming a member or the frame gives the same whole group. In the last row the repeated id
  // collapses, and B comes before other because capitals sort first by byte value.
  const std::vector<Case> cases = {
      {{"nope", "g9"}, {}},
      {{}, {}},
      {{"img"}, {"cap", "g1", "img"}},
      {{"g1"}, {"cap", "g1", "img"}},
      {{"solo", "B", "solo"}, {"B", "other", "solo"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids_in_created_groups(items, c.ids), c.want);
  // Both items called img are found, at 0 and 6, since positions are taken from the items and not
  // from the ids.
  EXPECT_EQ(created_positions(items, {"img", "B", "nope"}), (std::vector<std::size_t>{0, 3, 6}));
}

class SettlementTest : public BoardEventsTest {
 protected:
  std::shared_ptr<ClaimRegistry> registry_ = ClaimRegistry::make();
  // At the origin, so the expected positions equal the margins after rounding: x 20 and y 60.
  const Region home_{0, 0, 560, 640};
};

TEST_F(SettlementTest, PinsInsideAreClaimedInPlaceAndTheFrameFitsThem) {
  registry_->set_region("agent-1", home_);
  // The frame is claimed beforehand, which ties it to agent-1 when the pins are settled.
  registry_->add("agent-1", "ds-a1");
  put({pin("ds-a1", 0, 0, 560, 640, "frame"), pin("r1", 100, 100, 100, 80),
       pin("r2", 250, 120, 100, 80), pin("r3", 120, 300, 150, 100)});
  ASSERT_TRUE(settle_send_to_board_pins("p1", *registry_, "agent-1", {"r1", "r2", "r3"}));
  const Board b = board::load_board("p1");
  EXPECT_EQ(rect_of(find_item(b, "r1")), (Region{100, 100, 100, 80}));
  EXPECT_EQ(rect_of(find_item(b, "r3")), (Region{120, 300, 150, 100}));
  EXPECT_EQ(registry_->claimed_by("agent-1"),
            (std::vector<std::string>{"ds-a1", "r1", "r2", "r3"}));
  // The pins span 100 to 350 across and 100 to 400 down. The result agrees with margins of 20, and
  // 52 at the top, widened outward to steps of 20: the top 48 goes to 40 and the right edge 370 to
  // 380.
  EXPECT_EQ(rect_of(find_item(b, "ds-a1")), (Region{80, 40, 300, 380}));
}

TEST_F(SettlementTest, PinsOutsideMoveToTheGridOriginScaledDownNeverUp) {
  struct Case {
    const char* name;
    BoardItem item;
    Region want;  // to a thousandth, beside the oracle's exact numbers
  };
  // The sliver is scaled by 520 / 5200 = 0.1, which would leave a height of 1, so the minimum of
  // 24 takes over. The small item could grow to 2.6 times its size within the room but keeps its
  // scale of 1.
  const std::vector<Case> cases = {
      {"larger than the room: scaled to fit 520 x 568", pin("big", 2560, 100, 800, 900),
       {20, 60, 504.888F, 568}},
      {"smaller than the room: only moved", pin("small", 2600, 30, 200, 100), {20, 60, 200, 100}},
      {"a sliver keeps 24 units on its short side", pin("thin", 2600, -300, 5200, 10),
       {20, 60, 520, 24}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new registry for each case, or the claims of earlier cases would appear in the last check.
    registry_ = ClaimRegistry::make();
    registry_->set_region("agent-1", home_);
    put({c.item});
    ASSERT_TRUE(settle_send_to_board_pins("p1", *registry_, "agent-1", {c.item.id}));
    const Region got = rect_of(find_item(board::load_board("p1"), c.item.id));
    // Exact equality with the oracle. The tolerances below are for the hand-written numbers, such
    // as the shortened 504.888.
    EXPECT_EQ(got, oracle_relocation(home_, {rect_of(c.item)}).at(0));
    EXPECT_NEAR(got.x, c.want.x, 1e-3);
    EXPECT_NEAR(got.y, c.want.y, 1e-3);
    EXPECT_NEAR(got.w, c.want.w, 1e-3);
    EXPECT_NEAR(got.h, c.want.h, 1e-3);
    EXPECT_EQ(registry_->claimed_by("agent-1"), std::vector<std::string>{c.item.id});
  }
}

TEST_F(SettlementTest, AGroupMovesAsOneAndAnotherAgentsItemStaysItsOwn) {
  registry_->set_region("agent-1", home_);
  registry_->set_region("agent-2", Region{5000, 0, 560, 640});
  registry_->add("agent-1", "ds-a1");
  registry_->add("agent-2", "cap");
  // The fractions make the 32-bit rounding count, so arithmetic in doubles could give other
  // results than the oracle.
  const std::vector<BoardItem> items = {pin("ds-a1", 0, 0, 560, 640, "frame"),
                                        pin("img", 3000.5F, 0.25F, 300, 200, "photo", "g1"),
                                        pin("cap", 3000, 220, 300.3F, 60, "note", "g1"),
                                        pin("g1", 2980, -40, 340, 340, "frame"),
                                        pin("far", 9000, 0, 100, 100)};
  put(items);
  // Only img is named, and the settlement has to find the rest of group g1 by itself.
  ASSERT_TRUE(settle_send_to_board_pins("p1", *registry_, "agent-1", {"img"}));
  const Board b = board::load_board("p1");
  // The caption belongs to agent-2 but is measured and moved with the group, so the layout holds
  // together. Only its claim stays where it was.
  const std::vector<Region> want =
      oracle_relocation(home_, {rect_of(items[1]), rect_of(items[2]), rect_of(items[3])});
  ASSERT_EQ(want.size(), 3U);
  EXPECT_EQ(rect_of(find_item(b, "img")), want[0]);
  EXPECT_EQ(rect_of(find_item(b, "cap")), want[1]);
  EXPECT_EQ(rect_of(find_item(b, "g1")), want[2]);
  // The frame bounds the whole group at 340 x 340, which fits the room, so the scale is 1 and the
  // frame lands on the origin.
  EXPECT_EQ(rect_of(find_item(b, "g1")), (Region{20, 60, 340, 340}));
  EXPECT_EQ(rect_of(find_item(b, "far")), rect_of(items[4]));
  EXPECT_EQ(registry_->claimed_by("agent-1"), (std::vector<std::string>{"ds-a1", "g1", "img"}));
  EXPECT_EQ(registry_->claimed_by("agent-2"), std::vector<std::string>{"cap"});
  // The claimed items span 20 to 360 across and 60 to 400 down. A margin of 20 gives the right
  // edge 380 and the bottom 420.
  EXPECT_EQ(rect_of(find_item(b, "ds-a1")), (Region{0, 0, 380, 420})) << "fitted to img and g1";
}

TEST_F(SettlementTest, WithoutARegionTheLargestHomesThePinsAndWithoutAnyNothingHappens) {
  put({pin("r1", 5000, 0, 100, 100)});
  // Comparing the raw bytes shows that the file was not even saved again with the same items.
  const std::string before = test::slurp(board::board_path(registry::project_dir_path("p1")));
  ASSERT_TRUE(settle_send_to_board_pins("p1", *registry_, "agent-3", {"r1"}));
  EXPECT_EQ(test::slurp(board::board_path(registry::project_dir_path("p1"))), before);
  EXPECT_TRUE(registry_->claims_by_agent().empty());

  registry_->set_region("agent-1", home_);
  // 1200 x 1400 is the larger region, so it is chosen although agent-1 registered first.
  registry_->set_region("agent-2", Region{1000, 0, 1200, 1400});
  ASSERT_TRUE(settle_send_to_board_pins("p1", *registry_, "agent-3", {"r1"}));
  EXPECT_EQ(rect_of(find_item(board::load_board("p1"), "r1")), (Region{1020, 60, 100, 100}));
  // The claim goes to the owner of the region that took the pin in, not to agent-3, which created
  // it.
  EXPECT_EQ(registry_->claimed_by("agent-2"), std::vector<std::string>{"r1"});
  EXPECT_TRUE(registry_->claimed_by("agent-3").empty());
  ASSERT_TRUE(settle_send_to_board_pins("p1", *registry_, "agent-3", {})) << "nothing created";
}

TEST_F(SettlementTest, AnUnloadableBoardFailsTheRelocationUnclaimedOrClaimsAsGiven) {
  registry_->set_region("agent-1", home_);
  break_board();
  // The loads that measure fail quietly; nothing is outside, so ids are claimed as given and
  // the frame fit reports the board's error.
  const auto settled = settle_send_to_board_pins("p1", *registry_, "agent-1", {"r1"});
  EXPECT_FALSE(settled.has_value());
  // The claim remains although the call as a whole reports an error.
  EXPECT_EQ(registry_->claimed_by("agent-1"), std::vector<std::string>{"r1"});
}

TEST_F(SettlementTest, ACrashWhileSettlingLeavesTheBoardBeforeOrAfterTheMove) {
  const BoardItem outside = pin("r1", 2600, 30, 200, 100);
  const Region moved{20, 60, 200, 100};
  test::CrashSweep sweep;
  sweep.setup = [&] {
    // The registry lives in memory and would carry claims from one run into the next, so it is
    // rebuilt together with the board.
    registry_ = ClaimRegistry::make();
    registry_->set_region("agent-1", home_);
    registry_->add("agent-1", "ds-a1");
    put({pin("ds-a1", 0, 0, 560, 640, "frame"), outside});
  };
  sweep.operation = [&] {
    auto settled = settle_send_to_board_pins("p1", *registry_, "agent-1", {"r1"});
    // Turns the returned error into an exception, so a failed settlement cannot pass for a
    // finished operation.
    if (!settled) throw settled.error();
  };
  sweep.check = [&](const test::CrashPoint& at) {
    const Board b = board::load_board("p1");
    ASSERT_EQ(b.items.size(), 2U) << "step " << at.step;
    const Region r = rect_of(find_item(b, "r1"));
    // After a crash only the pin is held to one of two places. The frame is checked just for a
    // completed run.
    EXPECT_TRUE(r == rect_of(outside) || r == moved) << "step " << at.step;
    if (at.completed) {
      EXPECT_EQ(r, moved);
      // The moved pin ends at 220 across and 160 down, and a margin of 20 gives 240 x 180.
      EXPECT_EQ(rect_of(find_item(b, "ds-a1")), (Region{0, 0, 240, 180}));
    }
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 0U);
}

// The snapshot entry as the worker's task text shows it.
std::string entry(std::string_view h, std::string_view id, std::string_view kind,
                  std::string_view w, std::string_view x, std::string_view y) {
  // Keys stand in alphabetical order. The id goes in unescaped, so callers must pass ids that need
  // no JSON escaping.
  return std::string(R"({"h":)") + std::string(h) + R"(,"id":")" + std::string(id) +
         R"(","kind":")" + std::string(kind) + R"(","w":)" + std::string(w) + R"(,"x":)" +
         std::string(x) + R"(,"y":)" + std::string(y) + "}";
}

TEST_F(BoardEventsTest, TheWorkerSnapshotListsRectanglesInKeyOrder) {
  EXPECT_EQ(worker_board_snapshot("p1"), "[]") << "no board";
  put({});
  EXPECT_EQ(worker_board_snapshot("p1"), "[]") << "an empty board";
  put({pin("a", 10, 20, 300, 200, "note"), pin("b", 0.1F, -0.5F, 120, 1e-3F, "photo")});
  // Whole numbers keep their .0, and 0.1F prints as the double nearest to its 32-bit value, hence
  // the long digits.
  EXPECT_EQ(worker_board_snapshot("p1"),
            "[" + entry("200.0", "a", "note", "300.0", "10.0", "20.0") + "," +
                entry("0.0010000000474974513", "b", "photo", "120.0", "0.10000000149011612",
                      "-0.5") +
                "]");
  break_board();
  EXPECT_EQ(worker_board_snapshot("p1"), "[]") << "an unloadable board";
}

TEST_F(BoardEventsTest, TheWorkerSnapshotTakesEightyItemsAndCutsAtThreeThousandCharacters) {
  // Ids of two-byte characters: the cut counts characters.
  const auto items_of = [](std::size_t n, std::size_t first_id_len) {
    std::vector<BoardItem> items;
    for (std::size_t i = 0; i < n; ++i) {
      std::string id;
      // Only the first id varies in length, which lets the test adjust the whole text one
      // character at a time. The index added below keeps the ids distinct.
      for (std::size_t k = 0; k < (i == 0 ? first_id_len : 2); ++k) id += "é";
      items.push_back(pin(id + std::to_string(i), 1, 2, 30, 40, "k"));
    }
    return items;
  };
  const auto text_of = [](const std::vector<BoardItem>& items, std::size_t n) {
    std::string t = "[";
    for (std::size_t i = 0; i < n; ++i) {
      if (i) t += ",";
      t += entry("40.0", items[i].id, "k", "30.0", "1.0", "2.0");
    }
    return t + "]";
  };
  const auto chars = [](const std::string& s) {
    std::size_t n = 0;
    // Skips UTF-8 continuation bytes, which have the top bits 10, so a two-byte é counts as one
    // character.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  };
  // Exactly 3000 characters stay whole; one more is cut to 3000 and "…".
  const std::size_t base = chars(text_of(items_of(50, 2), 50));
  // Also protects the unsigned subtraction below, which would wrap if the base were longer than
  // 3000.
  ASSERT_LT(base, 3000U);
  // Lengthens the first id by exactly the characters missing: a base of 2900 would add 100.
  const auto exact = items_of(50, 2 + 3000 - base);
  ASSERT_EQ(chars(text_of(exact, 50)), 3000U);
  put(exact);
  EXPECT_EQ(worker_board_snapshot("p1"), text_of(exact, 50));
  const auto over = items_of(50, 3 + 3000 - base);
  put(over);
  const std::string whole = text_of(over, 50);
  // The whole text is 3001 characters long, and the last one is the one-byte bracket. Dropping
  // that byte leaves the expected 3000.
  EXPECT_EQ(worker_board_snapshot("p1"), whole.substr(0, whole.size() - 1) + "…");

  // Of 81 items the first 80 count (whose text is always longer than the cut).
  auto many = items_of(81, 2);
  // Replaces the ids with plain digits taken from each item's index. The text is then ASCII, and
  // cutting at 3000 bytes below equals cutting at 3000 characters.
  for (BoardItem& i : many) i.id = std::to_string(&i - many.data());
  put(many);
  std::string all = text_of(many, 80);
  EXPECT_EQ(worker_board_snapshot("p1"), all.substr(0, 3000) + "…");
}

TEST(NoteRequirements, OneEntryPerBoardAgentWithItsCreatedIds) {
  const auto state = [](std::string id, std::string role, std::set<std::string> created) {
    AgentRunState s;
    s.spec.id = std::move(id);
    s.spec.role = std::move(role);
    s.created = std::move(created);
    return s;
  };
  // Roles are compared trimmed and without regard to case, so the first and third count as board
  // agents and explore does not. The id agent-1 comes twice, and its later state wins: n3 replaces
  // n1 and n2.
  const std::vector<AgentRunState> states = {
      state("agent-1", " Layout ", {"n1", "n2"}), state("agent-2", "explore", {"e1"}),
      state("agent-3", "DESIGN", {}), state("agent-1", "board", {"n3"})};
  // Without a requirement for the session no agent gets one, whatever its role.
  EXPECT_TRUE(board_note_requirements(std::nullopt, states).empty());

  const BoardNoteRequirement session{std::map<std::string, std::string>{{"x", "Note"}}, {}};
  EXPECT_EQ(board_note_requirements(session, states),
            (std::map<std::string, BoardNoteRequirement>{
                {"agent-1", {session.baseline, {"n3"}}}, {"agent-3", {session.baseline, {}}}}));
  // A missing baseline is passed on as missing, not turned into an empty one. The session's own
  // created ids give way to the agent's.
  const BoardNoteRequirement unread{std::nullopt, {"ignored"}};
  EXPECT_EQ(board_note_requirements(unread, {states[0]}),
            (std::map<std::string, BoardNoteRequirement>{{"agent-1", {std::nullopt, {"n1", "n2"}}}}));
}

}  // namespace
}  // namespace zorv::subagents
