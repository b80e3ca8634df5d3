#include "registry/store_migrations.hpp"

#include <gtest/gtest.h>

#include "registry_test_util.hpp"
#include "support/signed_in.hpp"
#include "sync/registry_intent.hpp"
#include "store/fsutil.hpp"
#include "support/crash_harness.hpp"
#include "types/legacy_workspace.hpp"
#include "types/settings.hpp"

namespace zorv::registry {
namespace {

using test::StoreTest;

class MigrationsTest : public StoreTest {
 protected:
  // A legacy workspace folder `folder` in the data root whose record carries `id`.
  void legacy(const std::string& folder, const std::string& id,
              const std::string& name = "Old work") {
    types::Workspace ws{id,
                        name,
                        "desc",
                        "2024-05-01T10:00:00+00:00",
                        "2024-05-02T10:00:00+00:00",
                        (root() / folder).string()};
    write_text(root() / folder / ".workspace.json", json::to_pretty(ws));
    write_text(root() / folder / "BRIEF.md", "# " + name + "\n");
  }
  void settings_with_avatars(
      const std::vector<std::tuple<std::string, std::string, std::string>>& avatars) {
    types::Settings s = types::default_settings();
    for (const auto& [id, shape, palette] : avatars) s.workspace_avatars[id] = {shape, palette};
    write_text(root() / "settings.json", types::settings_file_text(s));
  }
};

TEST_F(MigrationsTest, ALegacyWorkspaceBecomesAProjectThenJoinsTheDefaultOrganisation) {
  legacy("ws-folder", "abcd1234");
  EXPECT_EQ(migrate_old_workspaces(), 1u);

  const fs::path moved = root() / "projects" / "abcd1234";
  EXPECT_FALSE(fs::exists(root() / "ws-folder"));
  EXPECT_EQ(read_text(moved / "BRIEF.md"), "# Old work\n");
  EXPECT_TRUE(fs::exists(moved / ".workspace.json"));
  Registry r = load_registry();
  ASSERT_EQ(r.projects.size(), 1u);
  const types::Project& p = r.projects[0];
  EXPECT_EQ(p.id, "abcd1234");
  EXPECT_EQ(p.title, "Old work");
  EXPECT_EQ(p.status, "Active");
  EXPECT_EQ(p.created_at, "2024-05-01T10:00:00+00:00");
  EXPECT_EQ(p.updated_at, "2024-05-02T10:00:00+00:00");
  EXPECT_FALSE(p.org_id);
  EXPECT_EQ(read_text(moved / "project.json"), json::to_pretty(p));

  migrate_orgs();
  r = load_registry();
  ASSERT_EQ(r.orgs.size(), 1u);
  EXPECT_EQ(r.orgs[0].name, "My Workspace");
  EXPECT_EQ(r.orgs[0].id.size(), 8u);
  EXPECT_EQ(r.orgs[0].created_at, "2026-03-14T00:00:00+00:00");
  EXPECT_EQ(r.projects[0].org_id, r.orgs[0].id);
  // A new organisation without an avatar is not queued here.
  EXPECT_FALSE(fs::exists(root() / "activity" / (r.orgs[0].id + ".outbox.jsonl")));

  // Both again: nothing to do, nothing written, no backup made.
  advance(std::chrono::seconds(10));
  const std::string before = read_text(registry_path());
  const auto backups = fsutil::newest_backups(registry_path());
  legacy("late", "late0001");
  EXPECT_EQ(migrate_old_workspaces(), 0u);
  migrate_orgs();
  EXPECT_EQ(read_text(registry_path()), before);
  EXPECT_EQ(fsutil::newest_backups(registry_path()), backups);
  EXPECT_TRUE(fs::exists(root() / "late" / ".workspace.json"));
}

TEST_F(MigrationsTest, WorkspacesThatCannotMoveAreSkipped) {
  legacy("taken", "taken001");
  write_text(root() / "projects" / "taken001" / "other.txt", "someone else");
  legacy("dup-a", "dup00001", "A");
  legacy("dup-b", "dup00001", "B");
  legacy("clients", "client01");
  legacy("path-id", "../evil");
  legacy("store-id", "activity");
  legacy("hidden-id", ".hidden");
  write_text(root() / "broken" / ".workspace.json", "{\"id\": \"x\"}");
  legacy("fine", "fine0001");

  EXPECT_EQ(migrate_old_workspaces(), 2u);  // one of the duplicates, and "fine"
  EXPECT_TRUE(fs::exists(root() / "taken" / ".workspace.json"));
  EXPECT_EQ(read_text(root() / "projects" / "taken001" / "other.txt"), "someone else");
  EXPECT_FALSE(fs::exists(root() / "projects" / "taken001" / "project.json"));
  EXPECT_NE(fs::exists(root() / "dup-a"), fs::exists(root() / "dup-b"));
  for (const char* stays : {"clients", "path-id", "store-id", "hidden-id", "broken"}) {
    EXPECT_TRUE(fs::exists(root() / stays)) << stays;
  }
  const Registry r = load_registry();
  ASSERT_EQ(r.projects.size(), 2u);
  EXPECT_TRUE(r.projects[0].id == "dup00001" || r.projects[1].id == "dup00001");
}

TEST_F(MigrationsTest, ARegistryWithProjectsTakesNoLegacyFolders) {
  Registry r;
  r.projects.push_back(project("p1", "Existing"));
  put(r);
  legacy("ws", "abcd1234");
  EXPECT_EQ(migrate_old_workspaces(), 0u);
  EXPECT_TRUE(fs::exists(root() / "ws" / ".workspace.json"));
  EXPECT_EQ(load_registry(), r);
}

TEST_F(MigrationsTest, OrganisationsAttachOrphansAndTakeUsableSettingsAvatars) {
  Registry r;
  r.orgs.push_back(org("o1"));
  r.orgs.push_back(org("o2"));
  r.orgs.push_back(org("o3"));
  r.orgs[2].avatar = types::WorkspaceAvatar{"sun", "dither-keep"};
  r.clients.push_back(client("c1", "Orphan"));
  r.clients.push_back(client("c2", "Owned", "o2"));
  r.projects.push_back(project("p1", "Orphan"));
  r.talents.push_back(talent("t1", "Untouched"));
  put(r);
  settings_with_avatars(
      {{"o1", " round ", "dither-a"}, {"o2", "nub", "   "}, {"o3", "cloud", "dither-b"}});
  zorv::test::sign_in_for_sync();

  migrate_orgs();
  const Registry after = load_registry();
  ASSERT_EQ(after.orgs.size(), 3u);
  EXPECT_EQ(after.clients[0].org_id, "o1");
  EXPECT_EQ(after.clients[1].org_id, "o2");
  EXPECT_EQ(after.projects[0].org_id, "o1");
  EXPECT_FALSE(after.talents[0].org_id);
  ASSERT_TRUE(after.orgs[0].avatar);
  EXPECT_EQ(after.orgs[0].avatar->shape, " round ");  // copied as stored
  EXPECT_FALSE(after.orgs[1].avatar);
  EXPECT_EQ(after.orgs[2].avatar->palette, "dither-keep");
  // Every organisation with an avatar is queued, the one that had it before too.
  EXPECT_EQ(read_lines(activity() / "o1.outbox.jsonl").size(), 1u);
  EXPECT_EQ(read_lines(activity() / "o3.outbox.jsonl").size(), 1u);
  EXPECT_FALSE(fs::exists(activity() / "o2.outbox.jsonl"));
  // The rows given an organisation are not queued here: their intents wait for sync's pass.
  std::vector<std::string> waiting;
  for (const sync_registry_intent::Intent& in :
       sync_registry_intent::read_intents_at(sync_registry_intent::journal_path())) {
    waiting.push_back(in.kind + " " + in.entity_id);
  }
  EXPECT_EQ(waiting, (std::vector<std::string>{"client c1", "project p1"}));
}

TEST_F(MigrationsTest, UnreadableSettingsCopyNoAvatar) {
  Registry r;
  r.orgs.push_back(org("o1"));
  put(r);
  write_text(root() / "settings.json", "{broken");
  const std::string before = read_text(registry_path());
  migrate_orgs();
  EXPECT_EQ(read_text(registry_path()), before);
}

// Killed at any durable step, a rerun of the migrations registers every workspace exactly once
// with its files.
TEST_F(MigrationsTest, AnInterruptedMigrationFinishesOnTheNextStart) {
  zorv::test::CrashSweep sweep;
  sweep.setup = [&] {
    for (const auto& e : fs::directory_iterator(root())) fs::remove_all(e.path());
    legacy("first", "aaaa0001", "First");
    legacy("second", "bbbb0002", "Second");
  };
  sweep.operation = [] {
    migrate_old_workspaces();
    migrate_orgs();
  };
  sweep.recover = [](const zorv::test::CrashPoint&) {
    migrate_old_workspaces();
    migrate_orgs();
  };
  sweep.check = [&](const zorv::test::CrashPoint& at) {
    const Registry r = load_registry();
    ASSERT_EQ(r.projects.size(), 2u) << "step " << at.step;
    ASSERT_EQ(r.orgs.size(), 1u) << "step " << at.step;
    for (const types::Project& p : r.projects) {
      EXPECT_EQ(p.org_id, r.orgs[0].id) << "step " << at.step;
      const fs::path dir = root() / "projects" / p.id;
      EXPECT_EQ(read_text(dir / "BRIEF.md"), "# " + p.title + "\n") << "step " << at.step;
      EXPECT_TRUE(json::from_text<types::Project>(read_text(dir / "project.json")).has_value())
          << "step " << at.step;
    }
  };
  EXPECT_GT(zorv::test::run_crash_sweep(sweep), 10u);
}

}  // namespace
}  // namespace zorv::registry
