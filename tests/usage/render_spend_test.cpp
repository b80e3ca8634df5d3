// The render spend ledger and the pricing snapshot, and the ledgers' appends after a torn line.
#include "usage/render_spend.hpp"

#include <algorithm>
#include <functional>

#include "usage/activity_log.hpp"
#include "usage/scope_telemetry.hpp"
#include "usage_test_util.hpp"

namespace zorv::usage {
namespace {

namespace fs = std::filesystem;

using test::read_text;
using test::write_text;

// Logs renders per project, then checks the totals, the split by engine and the estimates, along
// with the pricing snapshot file. render() marks an entry as reported when it has a cost; without
// one the entry counts as unpriced and can only be estimated from a price per image. The entry's
// timestamp is fixed while the fake clock picks the month file, so a test that needs another month
// calls set_now() before log_render(). The torn-line test puts three different logs through the
// same damage, using one pair of append and count functions per log.
chat::RenderSpendEntry render(std::string engine, std::uint32_t images,
                              std::optional<double> cost = std::nullopt, bool success = true) {
  chat::RenderSpendEntry e;
  e.timestamp = "2026-03-07T12:00:00+00:00";
  e.engine = std::move(engine);
  e.direction_id = "agent:generate";
  e.images = images;
  e.success = success;
  e.cost = cost;
  if (cost) e.cost_source = std::string(chat::kCostReported);
  return e;
}

class RenderSpendTest : public test::UsageTest {
 protected:
  fs::path renders() { return root() / "p1/.telemetry/renders"; }
};

// A price per image is given, yet the estimate is null and not 0: no unpriced render exists to
// apply it to. The known cost is a plain 0.0.
TEST_F(RenderSpendTest, NoRenders) {
  EXPECT_EQ(json::to_compact(project_render_spend("p1", true, 0.04)),
            R"({"renders":0,"images":0,"known_cost":0.0,"estimated_cost":null,)"
            R"("unpriced_renders":0,"by_engine":[]})");
}

TEST_F(RenderSpendTest, SumsPerEngine) {
  ASSERT_TRUE(log_render("p1", render("flux", 4)));
  ASSERT_TRUE(log_render("p1", render("flux", 4)));
  ASSERT_TRUE(log_render("p1", render("imagen", 1, 0.5)));
  ASSERT_TRUE(log_render("p1", render("sdxl", 2, 0.5)));
  ASSERT_TRUE(log_render("p1", render("sdxl", 2, 0.0)));
  ASSERT_TRUE(log_render("p1", render("flux", 0, std::nullopt, false)));  // failed: not counted
  // Appends a line that is not JSON and an object that lacks most fields. Both must be skipped
  // without ending the sum.
  write_text(renders() / "2026-03.jsonl", "not json\n{\"engine\":\"x\"}\n", true);
  // Only the .jsonl files in the folder are ledgers.
  write_text(renders() / "stray.txt", "hello");

  RenderSpend s = project_render_spend("p1", true, 0.04);
  // Two flux, one imagen and two sdxl renders make 5, with 4+4+1+2+2 = 13 images. The known cost
  // is 0.5+0.5+0.0 = 1.0. A cost of 0.0 is still a known cost, so only the two flux renders are
  // unpriced.
  EXPECT_EQ(s.renders, 5u);
  EXPECT_EQ(s.images, 13u);
  EXPECT_DOUBLE_EQ(s.known_cost, 1.0);
  EXPECT_EQ(s.unpriced_renders, 2u);
  ASSERT_TRUE(s.estimated_cost);
  // Only unpriced images are estimated: 8 flux images at 0.04 give 0.32. The known costs are not
  // added in.
  EXPECT_NEAR(*s.estimated_cost, 0.32, 1e-12);
  ASSERT_EQ(s.by_engine.size(), 3u);
  // Equal cost: more renders first; no cost sorts as 0.
  EXPECT_EQ(s.by_engine[0].engine, "sdxl");
  // sdxl and imagen both cost 0.5, and sdxl leads with two renders against one. flux comes last in
  // spite of having the most images.
  EXPECT_EQ(s.by_engine[1].engine, "imagen");
  EXPECT_EQ(s.by_engine[2].engine, "flux");
  EXPECT_EQ(json::to_compact(s.by_engine[2]),
            R"({"engine":"flux","renders":2,"images":8,"cost":null,"estimated":0.32})");

  // A price of zero or less means no estimate at all, not an estimate of zero or a negative sum.
  for (double per_image : {0.0, -1.0}) {
    RenderSpend off = project_render_spend("p1", true, per_image);
    EXPECT_FALSE(off.estimated_cost);
    for (const auto& e : off.by_engine) EXPECT_FALSE(e.estimated);
  }
  // The flag switches the estimate off even with a usable price.
  EXPECT_FALSE(project_render_spend("p1", false, 0.04).estimated_cost);
}

TEST_F(RenderSpendTest, MonthlyFiles) {
  set_now("2026-01-31T23:59:59Z");
  // The entry itself is stamped in March, so the file name can only come from the clock. One
  // second later the next entry opens a new file, and the sum reads both months.
  ASSERT_TRUE(log_render("p1", render("flux", 1, 1.0)));
  set_now("2026-02-01T00:00:00Z");
  ASSERT_TRUE(log_render("p1", render("flux", 1, 2.0)));
  EXPECT_TRUE(fs::exists(renders() / "2026-01.jsonl"));
  EXPECT_TRUE(fs::exists(renders() / "2026-02.jsonl"));
  EXPECT_DOUBLE_EQ(project_render_spend("p1", false, 0).known_cost, 3.0);
  EXPECT_EQ(read_text(renders() / "2026-02.jsonl"),
            json::to_compact(render("flux", 1, 2.0)) + "\n");
}

// A crash that tore the last line of a log is never glued onto by the next append: the entry
// after it is read, the render above all, which answered success and must count.
TEST_F(RenderSpendTest, AnAppendAfterATornLastLineStartsALineOfItsOwn) {
  const struct {
    const char* log;
    fs::path file;
    std::function<bool()> append;
    std::function<std::size_t()> count;
  } logs[] = {
      {"render spend", renders() / "2026-03.jsonl",
       [] { return log_render("p1", render("flux", 2)).has_value(); },
       [] { return std::size_t{project_render_spend("p1", false, 0).renders}; }},
      {"activity", root() / "activity" / "o1.jsonl",
       [] { return events::append_inner("o1", "k", "t", "i", "s", std::nullopt).has_value(); },
       [] { return events::list_all("o1")->size(); }},
      {"scope telemetry", root() / "p1/.telemetry/2026-03-07.jsonl",
       [] { return log_entry("p1", test::entry("2026-03-07T12:00:00+00:00", "m", 1, 2)).has_value(); },
       [this] {
         // Parses the file text directly, so the count does not depend on the entry cache.
         const fs::path f = root() / "p1/.telemetry/2026-03-07.jsonl";
         return parse_entries(read_text(f), f).size();
       }},
  };
  for (const auto& l : logs) {
    SCOPED_TRACE(l.log);
    // Cut in the middle of a key and without a line feed, as an interrupted write leaves it.
    write_text(l.file, R"({"timestamp":"2026-03-07T11:00:00+00:00","eng)");
    ASSERT_TRUE(l.append());
    EXPECT_EQ(l.count(), 1u);
    // The torn line is cut off (kept under the quarantine), so the log holds the new line alone.
    const std::string text = read_text(l.file);
    // Exactly one line feed rules out both wrong repairs: gluing leaves the fragment in front of
    // the new entry, and merely ending the torn line would give two line feeds.
    EXPECT_TRUE(text.starts_with("{") && text.find("\"eng\n") == std::string::npos &&
                std::count(text.begin(), text.end(), '\n') == 1)
        << text;
  }
}

TEST_F(RenderSpendTest, ProjectIdsStayInsideTheDataRoot) {
  // Writing to such an id is an error, while reading it gives an empty sum.
  for (std::string_view bad : {"../escape", "a/b", "", ".."}) {
    EXPECT_FALSE(log_render(bad, render("flux", 1))) << bad;
    EXPECT_EQ(project_render_spend(bad, true, 1).renders, 0u);
  }
  // The place "../escape" would have reached from the data root.
  EXPECT_FALSE(fs::exists(root().parent_path() / "escape"));
}

TEST_F(RenderSpendTest, PricingSnapshot) {
  const fs::path snap = root() / kPricingSnapshotFile;
  EXPECT_TRUE(load_pricing_snapshot().empty());
  std::vector<chat::EnginePricing> prices = {test::price("a", 1e-6, 2e-6), test::price("b", 0, 0)};
  persist_pricing_snapshot(prices);
  EXPECT_EQ(load_pricing_snapshot(), prices);
  EXPECT_EQ(read_text(snap), json::to_compact(prices));
  // An empty list does not overwrite the stored one, so the last known prices survive.
  persist_pricing_snapshot({});
  EXPECT_EQ(load_pricing_snapshot(), prices);
  // Valid JSON, but the price fields are missing, so the snapshot loads as empty.
  write_text(snap, R"([{"id":"a"}])");
  EXPECT_TRUE(load_pricing_snapshot().empty());
}

}  // namespace
}  // namespace zorv::usage
