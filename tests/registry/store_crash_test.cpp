// Kills at any moment of the creations and picture replacements of the project store, with what
// start-up clears first (sweep_store_leftovers): nothing is left that no row names, no file the
// command was not asked to remove is lost.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry/clients.hpp"
#include "registry/orgs.hpp"
#include "registry/projects.hpp"
#include "registry/startup_repairs.hpp"
#include "registry/talent.hpp"
#include "registry_test_util.hpp"
#include "store/fsutil.hpp"
#include "support/crash_harness.hpp"

namespace zorv::registry {
namespace {

using test::StoreTest;

// Fixture for the kill tests. reseed() builds the tree each run starts from, creation_sweep()
// wraps one creation in a crash sweep, and expect_nothing_unnamed() judges the tree after
// sweep_store_leftovers() has run.
class StoreCrashTest : public StoreTest {
 protected:
  // Wipes the whole root so that nothing of the last killed run carries over. It leaves one
  // organisation and one project whose folder and row agree, so any other folder found later comes
  // from the creation under test.
  void reseed() {
    fs::remove_all(root());
    fs::create_directories(root());
    Registry r;
    r.orgs = {org("o1")};
    r.projects = {project("p1", "Kept", "o1")};
    write_text(root() / "projects" / "p1" / "project.json", json::to_pretty(r.projects[0]));
    put(r);
  }

  // The error_code overloads turn a missing folder into an empty list instead of an exception.
  // That matters because the seeded root has no "clients" folder until a creation makes one.
  static std::vector<std::string> folders_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_directory()) out.push_back(it->path().filename().string());
    return out;
  }

  // Every project and client or talent folder is named by a row, no creation mark and no write
  // temporary is left.
  void expect_nothing_unnamed(const std::string& where) {
    const Registry r = load_registry();
    auto named = [](const auto& rows, const std::string& id) {
      return std::any_of(rows.begin(), rows.end(), [&](const auto& row) { return row.id == id; });
    };
    for (const std::string& id : folders_in(root() / "projects"))
      EXPECT_TRUE(named(r.projects, id)) << "projects/" << id << " " << where;
    for (const std::string& id : folders_in(root() / "clients"))
      EXPECT_TRUE(named(r.clients, id) || named(r.talents, id)) << "clients/" << id << " " << where;
    const fs::path marks = root() / ".creating";
    // The marks folder may be absent, when no creation got as far as making it, or present and
    // empty.
    EXPECT_TRUE(!fs::exists(marks) || fs::is_empty(marks)) << where;
    for (const auto& e : fs::recursive_directory_iterator(root())) {
      EXPECT_FALSE(fsutil::is_atomic_write_temp(e.path().filename().string()))
          << e.path() << " " << where;
    }
    // With both the rows and the project folders gone, the checks above would find nothing to
    // complain of. The seeded row has to survive to rule that out.
    EXPECT_TRUE(named(r.projects, "p1")) << where;
  }

  // The returned sweep holds lambdas that capture this fixture, so it must be run while the test
  // is alive.
  zorv::test::CrashSweep creation_sweep(std::function<void()> create) {
    zorv::test::CrashSweep sweep;
    sweep.stride = 3;
    sweep.setup = [this] { reseed(); };
    sweep.operation = std::move(create);
    // Only the clean-up runs here. The creation is not tried again, so the check sees what a
    // half-made creation leaves.
    sweep.recover = [](const zorv::test::CrashPoint&) { (void)sweep_store_leftovers(); };
    sweep.check = [this](const zorv::test::CrashPoint& at) {
      expect_nothing_unnamed("kill at " + std::to_string(at.step) + " after a fault at " +
                             std::to_string(at.fault_step));
      // Only a run that finished with no fault must have added a row: p1 plus the new project
      // makes 2. Without this, a creation that did nothing would pass the sweep.
      if (at.completed && at.fault_step == 0) {
        const Registry r = load_registry();
        EXPECT_GE(r.projects.size(), 2u);
      }
    };
    return sweep;
  }
};

TEST_F(StoreCrashTest, CreationsKilledAtAnyStepLeaveNoFolderThatNoRowNames) {
  const struct {
    const char* what;
    std::function<void()> create;
  } cases[] = {
      {"project", [] { (void)create_project_inner("Launch", std::string_view("o1"), false); }},
      {"client with its default project",
       [] { (void)clients::create_client("Acme", "", "", std::string_view("o1")); }},
      {"talent with its default project",
       [] { (void)talent::create_talent("Ann", "", "", {}, std::string_view("o1")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_GT(zorv::test::run_crash_sweep(creation_sweep(c.create)), 10u);
  }
  // Repeats the client case with a fault before the kill, so the code that runs after a failed
  // step is interrupted as well.
  EXPECT_GT(zorv::test::run_fault_crash_sweep(creation_sweep(cases[1].create), 8), 10u);
}

// A mark whose id a row names is only the mark of a creation that finished: the folder stays.
TEST_F(StoreCrashTest, StartUpKeepsFoldersThatARowNamesAndRemovesTheOthers) {
  reseed();
  // A mark is named by kind and id and holds the id: "project-" marks point into projects,
  // "entity-" marks into clients. Of the three ids only p1 has a row.
  write_text(root() / ".creating" / "project-p1", "p1\n");
  write_text(root() / ".creating" / "project-zz", "zz\n");
  write_text(root() / ".creating" / "entity-c9", "c9\n");
  write_text(root() / "projects" / "zz" / "BRIEF.md", "# x");
  write_text(root() / "clients" / "c9" / "client.json", "{}");
  write_text(root() / "projects" / "unmarked" / "BRIEF.md", "# kept: nothing says it is new");
  // zz and c9 are counted. p1 is not, since a row names it, and "unmarked" is left alone because
  // no mark mentions it.
  EXPECT_EQ(sweep_store_leftovers().creations, 2u);
  EXPECT_TRUE(fs::exists(root() / "projects" / "p1" / "project.json"));
  EXPECT_FALSE(fs::exists(root() / "projects" / "zz"));
  EXPECT_FALSE(fs::exists(root() / "clients" / "c9"));
  EXPECT_TRUE(fs::exists(root() / "projects" / "unmarked"));
  // The mark of p1 goes too, although its folder stays.
  EXPECT_TRUE(fs::is_empty(root() / ".creating"));
}

// Replacing a picture by one of another extension: after a kill at any step the organisation
// or client has the old picture or the new one, never none.
TEST_F(StoreCrashTest, PictureReplacementsKilledAtAnyStepKeepAPicture) {
  const std::vector<std::uint8_t> bytes = {1, 2, 3};
  const struct {
    const char* what;
    fs::path dir;
    std::function<void()> replace;
  } cases[] = {
      {"organisation", root() / "orgs" / "o1",
       [&] { (void)set_org_picture("o1", "new.jpg", bytes); }},
      {"client", root() / "clients" / "c1",
       [&] { (void)clients::set_client_picture("c1", "new.jpg", bytes); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zorv::test::CrashSweep sweep;
    // The client row is added on top of the reseeded registry because reseed() knows only o1 and
    // p1. The old picture is a .png and the new one a .jpg, so the new file cannot simply take the
    // old one's name.
    sweep.setup = [&] {
      reseed();
      Registry r = on_disk();
      r.clients = {client("c1", "Acme", "o1")};
      put(r);
      write_text(c.dir / "picture.png", "old");
    };
    sweep.operation = c.replace;
    sweep.recover = [](const zorv::test::CrashPoint&) { (void)sweep_store_leftovers(); };
    sweep.check = [&](const zorv::test::CrashPoint& at) {
      const bool old_one = fs::exists(c.dir / "picture.png");
      const bool new_one = fs::exists(c.dir / "picture.jpg");
      // Both pictures may be there when the kill falls between writing the new one and removing
      // the old.
      EXPECT_TRUE(old_one || new_one) << "kill at " << at.step;
      if (new_one) {
        // A picture found under its final name must be whole; a partly written file would fail
        // here.
        EXPECT_EQ(read_text(c.dir / "picture.jpg"), "\x01\x02\x03");
      }
      if (old_one) {
        EXPECT_EQ(read_text(c.dir / "picture.png"), "old");
      }
      if (at.completed) {
        EXPECT_FALSE(old_one);
      }
    };
    EXPECT_GE(zorv::test::run_crash_sweep(sweep), 5u);
  }
}

}  // namespace
}  // namespace zorv::registry
