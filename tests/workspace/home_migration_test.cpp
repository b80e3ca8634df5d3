/*
 * Checks the one-time move of entries lying directly in home into a subfolder named after the
 * active organisation. The tests lay out files under root(), run the migration, and then look at
 * where the entries ended up and at a marker file in the root. The marker ends the work: while it
 * is absent a run may move entries, and once it is there a run leaves home alone. The last two
 * tests break the run with rename errors and crashes, and expect one further run to complete it.
 */
#include "workspace/home_migration.hpp"

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/time.hpp"
#include "store/failpoint.hpp"
#include "support/crash_harness.hpp"
#include "workspace_test_util.hpp"

namespace zorv::workspace {
namespace {

using test::get;
using test::put;

class HomeMigrationTest : public test::WorkspaceTest {
 protected:
  fs::path home() const { return root() / "home"; }
  fs::path marker() const { return root() / ".migrated-home-per-org-v1"; }
  void legacy_files() {
    put(home() / "patterns-cache.json", "patterns");
    put(home() / "images" / "a.png", "a");
    put(home() / "chat-history.json", "[]");
  }
};

TEST_F(HomeMigrationTest, MovesLegacyEntriesOnce) {
  legacy_files();
  set_active_org("o1");
  // A fixed time lets the whole marker line be compared. The Z given here comes out as +00:00 in
  // the marker.
  auto clock = std::make_shared<FakeClock>(*timefmt::parse_rfc3339("2025-01-02T03:04:05Z"));
  auto previous = set_clock(clock);
  run_home_per_org_migration(root());
  // The earlier clock is back before the second run below, so an unchanged time in the marker also
  // shows that it was not written again.
  set_clock(previous);

  EXPECT_EQ(get(home() / "o1" / "patterns-cache.json"), "patterns");
  EXPECT_EQ(get(home() / "o1" / "images" / "a.png"), "a");
  EXPECT_TRUE(fs::exists(home() / "o1" / "chat-history.json"));
  // The single entry left in home is o1 itself, so no legacy entry and no temporary file stayed
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(home()), fs::directory_iterator()), 1);
  EXPECT_EQ(get(marker()), "2025-01-02T03:04:05+00:00 home-per-org org=o1 moved=3\n");

  // With the marker, later legacy files stay where they are.
  put(home() / "late.txt", "late");
  run_home_per_org_migration(root());
  EXPECT_TRUE(fs::exists(home() / "late.txt"));
  EXPECT_EQ(get(marker()), "2025-01-02T03:04:05+00:00 home-per-org org=o1 moved=3\n");
}

TEST_F(HomeMigrationTest, NoActiveOrganisationDefers) {
  legacy_files();
  // With no organisation there is no folder to move into. A marker written now would make the run
  // after set_active_org skip these files for good.
  run_home_per_org_migration(root());
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_TRUE(fs::exists(home() / "patterns-cache.json"));
  set_active_org("o1");
  run_home_per_org_migration(root());
  EXPECT_TRUE(fs::exists(marker()));
  EXPECT_TRUE(fs::exists(home() / "o1" / "patterns-cache.json"));
}

TEST_F(HomeMigrationTest, NothingToMove) {
  set_active_org("o1");
  // Having nothing to move is a success with the count 0, not an error, and it does not create the
  // organisation's folder.
  EXPECT_EQ(migrate_home_to_per_org(root(), "o1").value(), 0u);
  run_home_per_org_migration(root());
  EXPECT_FALSE(fs::exists(home() / "o1"));
  // The clock is not fixed in this test, so only the text after the time is compared.
  EXPECT_NE(get(marker()).find(" home-per-org org=o1 moved=0\n"), std::string::npos);

  // The marker has to go first, or the next run would stop before it looks at home.
  fs::remove(marker());
  put(home() / "o1" / "images" / "x.png", "x");  // only the keyed folder itself
  run_home_per_org_migration(root());
  EXPECT_NE(get(marker()).find("moved=0"), std::string::npos);
}

TEST_F(HomeMigrationTest, TakenNamesAndOtherOrganisationsStay) {
  legacy_files();
  put(home() / "o1" / "images" / "mine.png", "mine");
  put(home() / "o2" / "patterns-cache.json", "o2's own");
  // The registry tells the migration that home/o2 belongs to another organisation. Without it o2
  // would look like one more legacy entry and could end up as home/o1/o2, which the last check
  // rules out.
  types::Registry r;
  r.orgs = {test::org("o1"), test::org("o2")};
  write_registry(r);

  auto moved = migrate_home_to_per_org(root(), "o1");
  ASSERT_TRUE(moved) << moved.error().message();
  // Of the three legacy entries, images is held back because home/o1/images exists. Folders are
  // not merged: a.png stays in home/images and mine.png is untouched.
  EXPECT_EQ(*moved, 2u);  // patterns-cache.json and chat-history.json
  EXPECT_EQ(get(home() / "images" / "a.png"), "a");
  EXPECT_EQ(get(home() / "o1" / "images" / "mine.png"), "mine");
  EXPECT_FALSE(fs::exists(home() / "o1" / "images" / "a.png"));
  EXPECT_EQ(get(home() / "o2" / "patterns-cache.json"), "o2's own");
  EXPECT_FALSE(fs::exists(home() / "o1" / "o2"));
}

TEST_F(HomeMigrationTest, RefusalsTouchNothing) {
  legacy_files();
  // The name becomes a folder below home, so one that would climb out of home is refused before
  // anything moves.
  EXPECT_EQ(migrate_home_to_per_org(root(), "../o").error().message(),
            "io: Invalid name: \"../o\"");
  fs::create_directories(root() / "registry.json");  // unreadable: other organisations unknown
  EXPECT_FALSE(migrate_home_to_per_org(root(), "o1"));
  set_active_org("o1");
  // This call returns nothing, so the refusal shows only in what is absent: no marker and no o1
  // folder. Without a marker a later start can try again.
  run_home_per_org_migration(root());
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_TRUE(fs::exists(home() / "patterns-cache.json"));
  EXPECT_FALSE(fs::exists(home() / "o1"));
}

// A failed rename stops the run: what moved stays moved, no marker, and the next start moves
// the rest.
TEST_F(HomeMigrationTest, InterruptedByAFailedRename) {
  zorv::test::FaultSweep sweep;
  sweep.errors = {EIO};
  // Each pass needs bare legacy files and no marker. A marker left by an earlier pass would turn
  // the operation into a no-op.
  sweep.setup = [&] {
    fs::remove_all(home());
    fs::remove(marker());
    legacy_files();
    set_active_org("o1");
  };
  sweep.operation = [&] { run_home_per_org_migration(root()); };
  sweep.check = [&](const zorv::test::FaultPoint& at, const std::optional<AppError>&) {
    SCOPED_TRACE(at.step);
    for (auto name : {"patterns-cache.json", "images", "chat-history.json"}) {
      // Comparing two booleans for inequality catches both faults: true and true is an entry left
      // at both ends, false and false is a lost one.
      EXPECT_NE(fs::exists(home() / name), fs::exists(home() / "o1" / name))
          << name;  // in exactly one place
    }
    run_home_per_org_migration(root());
    EXPECT_TRUE(fs::exists(marker()));
    EXPECT_EQ(get(home() / "o1" / "patterns-cache.json"), "patterns");
    EXPECT_EQ(get(home() / "o1" / "images" / "a.png"), "a");
    EXPECT_TRUE(fs::exists(home() / "o1" / "chat-history.json"));
  };
  // A sweep that hit no fault point would run no check and still pass. This asks for at least
  // four, one more than the number of entries to move.
  EXPECT_GT(zorv::test::run_fault_sweep(sweep), 3u);
}

// A crash at any step: the next start finishes the move and writes the marker; nothing is lost.
TEST_F(HomeMigrationTest, CrashAtAnyStepThenRunAgain) {
  zorv::test::CrashSweep sweep;
  sweep.setup = [&] {
    fs::remove_all(home());
    fs::remove(marker());
    legacy_files();
    set_active_org("o1");
  };
  sweep.operation = [&] { run_home_per_org_migration(root()); };
  sweep.recover = [&](const zorv::test::CrashPoint&) { run_home_per_org_migration(root()); };
  sweep.check = [&](const zorv::test::CrashPoint& at) {
    SCOPED_TRACE(at.step);
    EXPECT_TRUE(fs::exists(marker()));
    // Contents are compared, not mere presence, so a file cut short by the crash would fail here.
    EXPECT_EQ(get(home() / "o1" / "patterns-cache.json"), "patterns");
    EXPECT_EQ(get(home() / "o1" / "images" / "a.png"), "a");
    EXPECT_EQ(get(home() / "o1" / "chat-history.json"), "[]");
  };
  EXPECT_GT(zorv::test::run_crash_sweep(sweep), 3u);
}

}  // namespace
}  // namespace zorv::workspace
