/*
 * Runs the split of per-organisation planner files into per-project files inside a temporary root
 * and checks what is left on disk. The fixture constructor saves a registry first, since the
 * registry decides which posts may move; tests that need a different one overwrite or delete it. A
 * test then seeds planner files, calls run_per_project_migration and compares ids, captions and
 * the marker line. Runs within a test share state only through those files, so the order of
 * writes, runs and marker removals matters.
 */
#include "planner/migration.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "planner/post.hpp"
#include "registry/project_store.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/temp_root.hpp"
#include "types/registry.hpp"

namespace zorv::planner {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A file that cannot be opened gives an empty string, so a missing marker fails the text
// expectation instead of throwing.
std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Keeps file order and duplicates. A missing file gives the same empty list as a file holding [],
// so callers that care about the difference check existence separately; a file with no content
// makes the parse throw.
std::vector<std::string> ids_in(const fs::path& file) {
  std::vector<std::string> out;
  if (!fs::exists(file)) return out;
  for (const Json& p : Json::parse(file_text(file))) out.push_back(p["id"]);
  return out;
}

// An empty project makes a post that belongs to no project, which the migration has to leave in
// its organisation file.
PlannedPost old_post(const std::string& id, const std::string& project, const std::string& caption = "") {
  return read_post(Json{{"id", id}, {"date", "2026-05-01"}, {"project_id", project},
                        {"platform", "ig_post"}, {"caption", caption}});
}

// The registry: p1 and p2 of o1, q1 of o2; t1 (trashed) is not in it.
class PlannerMigrationTest : public test::TempRootTest {
 protected:
  PlannerMigrationTest() { write_registry({{"p1", "o1"}, {"p2", "o1"}, {"q1", "o2"}}); }
  // Each pair is a project id and its owning organisation; the organisations themselves are fixed
  // at o1 and o2.
  void write_registry(const std::vector<std::pair<std::string, std::string>>& projects) {
    types::Registry r;
    for (const char* id : {"o1", "o2"})
      r.orgs.push_back(types::Org{id, id, "2026-01-01T00:00:00Z", {}});
    for (const auto& [id, org] : projects) {
      types::Project p;
      p.id = id;
      p.title = id;
      p.status = "Active";
      p.created_at = p.updated_at = "2026-01-01T00:00:00Z";
      p.org_id = org;
      r.projects.push_back(p);
    }
    registry::save_registry_unchecked(r);
  }
  fs::path org_file(const std::string& org = "o1") { return root() / "planner" / (org + ".json"); }
  fs::path project_file(const std::string& p) { return root() / "projects" / p / "planner.json"; }
  // While this file exists a run does nothing, so a test that wants a second real run has to
  // remove it first.
  fs::path marker() { return root() / std::string(kPerProjectMarker); }
  // Parent folders are created first because ofstream does not create them. The temporary stream
  // closes at the end of the statement, so the next run reads complete content.
  void write_posts(const fs::path& f, const std::vector<PlannedPost>& posts) {
    fs::create_directories(f.parent_path());
    std::ofstream(f, std::ios::binary) << to_pretty(posts);
  }
};

TEST_F(PlannerMigrationTest, WithoutAPlannerFolderOnlyTheMarkerIsWritten) {
  // Taken after the constructor saved the registry, so the comparison covers only what the
  // migration itself writes.
  const auto before = test::file_tree(root());
  run_per_project_migration(root());
  const std::string line = file_text(marker());
  ASSERT_TRUE(line.ends_with(" planner-split-per-project placed=0\n")) << line;
  // The marker line starts with an RFC 3339 time that ends at the first space.
  EXPECT_TRUE(timefmt::parse_rfc3339(line.substr(0, line.find(' '))));
  auto after = test::file_tree(root());
  after.erase(std::string(kPerProjectMarker));
  EXPECT_EQ(after, before);
}

TEST_F(PlannerMigrationTest, PostsOfRegistryProjectsMoveOnceAndTheRestStay) {
  // Four posts count as moved: a and the first g to p1, b to p2, d to q1. f and the second g meet
  // an id p1 already holds, so they leave the organisation file without being counted.
  write_posts(org_file(), {old_post("a", "p1"), old_post("b", "p2"), old_post("c", ""),
                           old_post("d", "q1"),                       // another organisation's
                           old_post("e", "t1"),                       // not in the registry
                           old_post("f", "p1", "org copy"),           // p1 keeps its own
                           old_post("g", "p1", "first"), old_post("g", "p1", "second")});
  write_posts(project_file("p1"), {old_post("f", "p1", "project's own")});
  // Files that are not organisation files are neither read nor changed.
  std::ofstream(root() / "planner" / "o1.json.bak.20260101T000000000") << "[broken";
  std::ofstream(root() / "planner" / "notes.txt") << "keep";
  {
    test::LogCapture log("zorv_lib::planner", spdlog::level::info);
    run_per_project_migration(root());
    EXPECT_NE(log.text().find("planner: moved 4 post(s) into per-project files"), std::string::npos)
        << log.text();
  }
  // Moved posts are appended after the project's existing ones in organisation file order, hence f
  // before a and g.
  EXPECT_EQ(ids_in(project_file("p1")), (std::vector<std::string>{"f", "a", "g"}));
  EXPECT_EQ(Json::parse(file_text(project_file("p1")))[0]["caption"], "project's own");
  EXPECT_EQ(Json::parse(file_text(project_file("p1")))[2]["caption"], "first");
  EXPECT_EQ(ids_in(project_file("p2")), std::vector<std::string>{"b"});
  EXPECT_EQ(ids_in(project_file("q1")), std::vector<std::string>{"d"});
  EXPECT_EQ(ids_in(org_file()), (std::vector<std::string>{"c", "e"}));
  EXPECT_FALSE(fs::exists(root() / "projects" / "t1"));
  EXPECT_EQ(file_text(root() / "planner" / "o1.json.bak.20260101T000000000"), "[broken");
  EXPECT_EQ(file_text(root() / "planner" / "notes.txt"), "keep");
  EXPECT_TRUE(file_text(marker()).ends_with(" placed=4\n"));

  // Once marked it never runs again; with the marker gone it finds nothing left to move.
  write_posts(org_file("o2"), {old_post("h", "q1")});
  // The marker from the first run is still there, so h stays although q1 is in the registry.
  run_per_project_migration(root());
  EXPECT_EQ(ids_in(org_file("o2")), std::vector<std::string>{"h"});
  fs::remove(marker());
  // Emptied before the rerun; otherwise h would move to q1 and the count would be 1.
  write_posts(org_file("o2"), {});
  run_per_project_migration(root());
  EXPECT_TRUE(file_text(marker()).ends_with(" placed=0\n"));
  EXPECT_EQ(ids_in(org_file()), (std::vector<std::string>{"c", "e"}));
}

TEST_F(PlannerMigrationTest, ARegistryIdThatIsNotAPathSegmentIsNeverJoinedIntoAPath) {
  // Replaces the fixture's registry. Both odd ids are registered, so only their form can keep
  // their posts from moving.
  write_registry({{"p1", "o1"}, {"../x", "o1"}, {"a/b", "o1"}});
  write_posts(org_file(), {old_post("a", "../x"), old_post("b", "a/b"), old_post("c", "p1")});
  run_per_project_migration(root());
  EXPECT_EQ(ids_in(org_file()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids_in(project_file("p1")), std::vector<std::string>{"c"});
  // Joined under projects, "../x" would resolve to x in the root, and "a/b" would create
  // projects/a.
  EXPECT_FALSE(fs::exists(root() / "x"));
  EXPECT_FALSE(fs::exists(root() / "projects" / "a"));
  EXPECT_TRUE(file_text(marker()).ends_with(" placed=1\n"));
}

TEST_F(PlannerMigrationTest, AnUnreadableOrganisationFileDefersTheWholeRun) {
  write_posts(org_file(), {old_post("a", "p1")});
  fs::create_directories(root() / "planner" / "o2.json");  // a folder: it cannot be read
  {
    test::LogCapture log("zorv_lib::planner", spdlog::level::warn);
    run_per_project_migration(root());
    EXPECT_NE(log.text().find("planner: per-project migration deferred: "), std::string::npos)
        << log.text();
  }
  // Without a marker the next run tries again once the file is readable.
  EXPECT_FALSE(fs::exists(marker()));
  // A missing registry moves nothing but completes.
  fs::remove(root() / "planner" / "o2.json");
  // Seeds the post again and clears the projects folder, so the second half does not depend on
  // what the deferred run did.
  write_posts(org_file(), {old_post("a", "p1")});
  std::error_code ec;
  fs::remove_all(root() / "projects", ec);
  // Matches by prefix so that siblings whose names begin with registry.json go too.
  for (const auto& e : fs::directory_iterator(root()))
    if (e.path().filename().string().starts_with("registry.json")) fs::remove(e.path());
  run_per_project_migration(root());
  EXPECT_TRUE(file_text(marker()).ends_with(" placed=0\n"));
  EXPECT_EQ(ids_in(org_file()), std::vector<std::string>{"a"});
  EXPECT_FALSE(fs::exists(root() / "projects" / "p1"));
}

TEST_F(PlannerMigrationTest, ACrashedRunIsCompletedByTheNextOne) {
  test::CrashSweep sweep;
  sweep.setup = [&] {
    // Each setup starts from the same seed, whatever the previous round left behind. The registry
    // is kept, since p1, p2 and q1 must stay known.
    std::error_code ec;
    fs::remove_all(root() / "planner", ec);
    fs::remove_all(root() / "projects", ec);
    fs::remove(marker(), ec);
    write_posts(org_file(), {old_post("a", "p1"), old_post("b", "p2"), old_post("c", "")});
    write_posts(org_file("o2"), {old_post("d", "q1")});
  };
  sweep.operation = [&] { run_per_project_migration(root()); };
  sweep.recover = [&](const test::CrashPoint&) {
    std::error_code ec;
    // Removing it also forces a full rerun when the crash came after the marker was written, which
    // must not place a post twice.
    fs::remove(marker(), ec);  // an interrupted run left no marker; a marker-less rerun
    run_per_project_migration(root());
  };
  sweep.check = [&](const test::CrashPoint& at) {
    // Counts ids across both organisation files and all three project files: a post copied but not
    // yet removed would show 2, and a lost one would be absent.
    std::map<std::string, int> seen;
    for (const fs::path& f : {org_file(), org_file("o2"), project_file("p1"), project_file("p2"),
                              project_file("q1")})
      for (const std::string& id : ids_in(f)) ++seen[id];
    EXPECT_EQ(seen, (std::map<std::string, int>{{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}}))
        << "step " << at.step;
    // The counts alone would also hold if nothing had moved; this requires a and b to have left
    // o1.
    EXPECT_EQ(ids_in(org_file()), std::vector<std::string>{"c"}) << "step " << at.step;
  };
  // A result of 3 or less fails, so a sweep that hardly exercised the run cannot pass.
  EXPECT_GT(test::run_crash_sweep(sweep), 3u);
}

}  // namespace
}  // namespace zorv::planner
