/*
 * Runs the two start-up migrations on data roots seeded with old files. migrate_old_workspaces
 * moves a top-level folder with a .workspace.json record to projects/<id> and adds a registry row;
 * migrate_orgs adds a default organisation where there is none, attaches clients and projects
 * without one, and copies avatars from the settings. Tests that need both run them in that order,
 * since the first leaves its projects without an organisation. Results are read back from the
 * registry, the moved folders, the outbox files and the intent journal. Crash sweeps and a trace
 * of the file steps check that an interrupted run can be finished by the next.
 */
#include "registry/store_migrations.hpp"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "registry_test_util.hpp"
#include "support/signed_in.hpp"
#include "sync/registry_intent.hpp"
#include "store/failpoint.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_upkeep.hpp"
#include "support/crash_harness.hpp"
#include "types/legacy_workspace.hpp"
#include "types/settings.hpp"

namespace zorv::registry {
namespace {

using test::StoreTest;

// Seeds the old layout as plain files, so the migrations find it the way a start would.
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
    // The folder's name and the record's id are separate arguments, so a test can make them differ
    // or give two folders one id. The brief carries the name, which later shows whose files ended
    // up where.
    write_text(root() / folder / ".workspace.json", json::to_pretty(ws));
    write_text(root() / folder / "BRIEF.md", "# " + name + "\n");
  }
  // Each tuple is organisation id, shape, palette. The rest of the settings are the defaults, so
  // the avatars are the only thing that varies.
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

  // The new folder is named by the id in the record, not by the old folder's name.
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
  // Both dates come from the record. The fake clock stands at 2026-03-14, so a row stamped at
  // migration time would fail.
  EXPECT_EQ(p.created_at, "2024-05-01T10:00:00+00:00");
  EXPECT_EQ(p.updated_at, "2024-05-02T10:00:00+00:00");
  EXPECT_FALSE(p.org_id);
  // This must stay ahead of the next load: p refers into r, and assigning r anew ends the row it
  // refers to.
  EXPECT_EQ(read_text(moved / "project.json"), json::to_pretty(p));

  migrate_orgs();
  r = load_registry();
  ASSERT_EQ(r.orgs.size(), 1u);
  EXPECT_EQ(r.orgs[0].name, "My Workspace");
  // The id is made up during the migration, so only its length can be checked, while the creation
  // time is the fake clock's.
  EXPECT_EQ(r.orgs[0].id.size(), 8u);
  EXPECT_EQ(r.orgs[0].created_at, "2026-03-14T00:00:00+00:00");
  EXPECT_EQ(r.projects[0].org_id, r.orgs[0].id);
  // A new organisation without an avatar is not queued here.
  EXPECT_FALSE(fs::exists(root() / "activity" / (r.orgs[0].id + ".outbox.jsonl")));

  // Both again: nothing to do, nothing written, no backup made.
  advance(std::chrono::seconds(10));
  const std::string before = read_text(registry_path());
  const auto backups = fsutil::newest_backups(registry_path());
  // A new legacy folder is added before the rerun. The registry already has a project by now, so
  // the folder must stay where it is.
  legacy("late", "late0001");
  EXPECT_EQ(migrate_old_workspaces(), 0u);
  migrate_orgs();
  EXPECT_EQ(read_text(registry_path()), before);
  EXPECT_EQ(fsutil::newest_backups(registry_path()), backups);
  EXPECT_TRUE(fs::exists(root() / "late" / ".workspace.json"));
}

TEST_F(MigrationsTest, WorkspacesThatCannotMoveAreSkipped) {
  // The target folder projects/taken001 already holds another file, so moving there would mix or
  // overwrite content.
  legacy("taken", "taken001");
  write_text(root() / "projects" / "taken001" / "other.txt", "someone else");
  legacy("dup-a", "dup00001", "A");
  legacy("dup-b", "dup00001", "B");
  // These four differ in what is wrong: a folder bearing the name of one the store uses, an id
  // that leads out of projects, an id equal to a store folder's name, and an id starting with a
  // dot.
  legacy("clients", "client01");
  legacy("path-id", "../evil");
  legacy("store-id", "activity");
  legacy("hidden-id", ".hidden");
  // Valid JSON, but a record with only an id.
  write_text(root() / "broken" / ".workspace.json", "{\"id\": \"x\"}");
  legacy("fine", "fine0001");

  EXPECT_EQ(migrate_old_workspaces(), 2u);  // one of the duplicates, and "fine"
  EXPECT_TRUE(fs::exists(root() / "taken" / ".workspace.json"));
  EXPECT_EQ(read_text(root() / "projects" / "taken001" / "other.txt"), "someone else");
  EXPECT_FALSE(fs::exists(root() / "projects" / "taken001" / "project.json"));
  // Exactly one of the two duplicates has moved. Which one is left open, so the test compares the
  // two answers instead of naming a winner.
  EXPECT_NE(fs::exists(root() / "dup-a"), fs::exists(root() / "dup-b"));
  for (const char* stays : {"clients", "path-id", "store-id", "hidden-id", "broken"}) {
    EXPECT_TRUE(fs::exists(root() / stays)) << stays;
  }
  const Registry r = load_registry();
  ASSERT_EQ(r.projects.size(), 2u);
  EXPECT_TRUE(r.projects[0].id == "dup00001" || r.projects[1].id == "dup00001");
}

// One existing project is enough to skip the whole step, even though the legacy folder's id
// clashes with nothing.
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
  // o3 already has an avatar and the settings offer it another, so the test can tell filling a gap
  // from overwriting.
  r.orgs[2].avatar = types::WorkspaceAvatar{"sun", "dither-keep"};
  r.clients.push_back(client("c1", "Orphan"));
  r.clients.push_back(client("c2", "Owned", "o2"));
  r.projects.push_back(project("p1", "Orphan"));
  r.talents.push_back(talent("t1", "Untouched"));
  put(r);
  // o1's shape has spaces around it but is not blank, so it is usable. o2's palette is only
  // spaces, so the pair is rejected as a whole.
  settings_with_avatars(
      {{"o1", " round ", "dither-a"}, {"o2", "nub", "   "}, {"o3", "cloud", "dither-b"}});
  zorv::test::sign_in_for_sync();

  migrate_orgs();
  const Registry after = load_registry();
  ASSERT_EQ(after.orgs.size(), 3u);
  // Rows without an organisation go to the first one in the list, here o1. c2 keeps o2, and the
  // talent stays without one.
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
  // The comparison is of the whole list, so an intent for the untouched c2 or t1 would fail it as
  // well.
  EXPECT_EQ(waiting, (std::vector<std::string>{"client c1", "project p1"}));
}

TEST_F(MigrationsTest, UnreadableSettingsCopyNoAvatar) {
  Registry r;
  r.orgs.push_back(org("o1"));
  put(r);
  write_text(root() / "settings.json", "{broken");
  const std::string before = read_text(registry_path());
  // o1 exists and no row lacks an organisation, so the avatars were the only possible change. With
  // the settings unreadable, the file must keep its bytes.
  migrate_orgs();
  EXPECT_EQ(read_text(registry_path()), before);
}

// Killed at any durable step, a rerun of the migrations registers every workspace exactly once
// with its files.
TEST_F(MigrationsTest, AnInterruptedMigrationFinishesOnTheNextStart) {
  zorv::test::CrashSweep sweep;
  sweep.setup = [&] {
    // Empties the root but keeps the folder itself, so each run starts with just the two legacy
    // workspaces.
    for (const auto& e : fs::directory_iterator(root())) fs::remove_all(e.path());
    legacy("first", "aaaa0001", "First");
    legacy("second", "bbbb0002", "Second");
  };
  sweep.operation = [] {
    migrate_old_workspaces();
    migrate_orgs();
  };
  // Repeats both migrations in full, as the next start does, whatever point the killed run
  // reached.
  sweep.recover = [](const zorv::test::CrashPoint&) {
    migrate_old_workspaces();
    migrate_orgs();
  };
  sweep.check = [&](const zorv::test::CrashPoint& at) {
    const Registry r = load_registry();
    // Fewer than two means a workspace was lost between its move and its row; more means the rerun
    // registered one twice.
    ASSERT_EQ(r.projects.size(), 2u) << "step " << at.step;
    ASSERT_EQ(r.orgs.size(), 1u) << "step " << at.step;
    for (const types::Project& p : r.projects) {
      EXPECT_EQ(p.org_id, r.orgs[0].id) << "step " << at.step;
      const fs::path dir = root() / "projects" / p.id;
      // The brief was written from the workspace's name, so matching it with the title proves that
      // each row points at its own files.
      EXPECT_EQ(read_text(dir / "BRIEF.md"), "# " + p.title + "\n") << "step " << at.step;
      EXPECT_TRUE(json::from_text<types::Project>(read_text(dir / "project.json")).has_value())
          << "step " << at.step;
    }
  };
  EXPECT_GT(zorv::test::run_crash_sweep(sweep), 10u);
}


// The first start's registry write: the intents of the rows it adds are durable (the journal's
// temporary and its rename flushed, the "activity" folder's entry too) before the registry names
// the new rows, the registry's own content is flushed before its rename, and its folder after.
// Killed at every step, the next start comes up with one default organisation whose intents
// wait in the journal, and no temporary left.
TEST_F(MigrationsTest, TheRowsOfTheFirstOrganisationAreJournalledBeforeTheRegistryNamesThem) {
  namespace intent = sync_registry_intent;
  struct Case {
    const char* name;
    std::function<void()> seed;
    std::vector<std::string> waiting;  // kinds of the intents left; "o" for the new org's id
  };
  const std::vector<Case> cases = {
      {"a fresh root", [] {}, {"workspace o"}},
      {"a registry with a project of no organisation",
       [&] {
         Registry r;
         r.projects.push_back(project("p1", "Orphan"));
         put(r);
       },
       {"workspace o", "project p1"}},
  };
  const auto clear_root = [&] {
    for (const auto& e : fs::directory_iterator(root())) fs::remove_all(e.path());
  };
  // The committed intents as "<kind> <id>", the default organisation's id written "o".
  const auto waiting = [&] {
    // The intents are filtered against the registry as it stands now. With no organisation there,
    // no id is shortened to "o".
    const Registry r = load_registry_current();
    std::vector<std::string> out;
    for (const intent::Intent& in : intent::committed(intent::read_intents_at(intent::journal_path()), r))
      out.push_back(in.kind + " " + (!r.orgs.empty() && in.entity_id == r.orgs[0].id ? "o" : in.entity_id));
    return out;
  };
  // Looks in the root and in "activity" only, not below them. A missing "activity" folder gives no
  // entries rather than an error.
  const auto temporaries = [&] {
    std::vector<std::string> out;
    for (const fs::path& dir : {root(), activity()}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir, ec))
        if (fsutil::is_atomic_write_temp(e.path().filename().string())) out.push_back(e.path().string());
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_root();
    c.seed();
    // The trace starts after the seed, because the seed's own save renames the registry file too
    // and would break the count of one below.
    failpoint::start_trace();
    migrate_orgs();
    const std::vector<failpoint::StepRecord> steps = failpoint::stop_trace();
    // Gives the positions in the trace, in order, where a step touched exactly this path.
    // Comparing positions is how the checks below compare times.
    const auto at = [&](failpoint::Step step, const fs::path& path) {
      std::vector<std::size_t> found;
      for (std::size_t i = 0; i < steps.size(); ++i)
        if (steps[i].step == step && fs::path(steps[i].path) == path) found.push_back(i);
      return found;
    };
    const std::vector<std::size_t> registry_renamed = at(failpoint::Step::Rename, registry_path());
    const std::vector<std::size_t> journal_renamed =
        at(failpoint::Step::Rename, intent::journal_path());
    ASSERT_EQ(registry_renamed.size(), 1u);
    ASSERT_EQ(journal_renamed.size(), 1u);
    // From this step on, the registry names the new rows, so whatever they rely on must have come
    // earlier.
    const std::size_t named = registry_renamed[0];
    EXPECT_LT(journal_renamed[0], named);
    // A flush of `dir` at a step in [from, to).
    const auto flushed_in = [&](const fs::path& dir, std::size_t from, std::size_t to) {
      const std::vector<std::size_t> f = at(failpoint::Step::SyncDir, dir);
      return std::any_of(f.begin(), f.end(), [&](std::size_t i) { return i >= from && i < to; });
    };
    const std::vector<std::size_t> made = at(failpoint::Step::MakeDir, activity());
    // The journal's rename is durable only once its folder is flushed. With the journal renamed at
    // step 5 and the registry at step 9, a flush of "activity" must fall on steps 6 to 8.
    EXPECT_TRUE(flushed_in(activity(), journal_renamed[0] + 1, named));
    // If this run made "activity", the root has to be flushed after that, or the new folder's
    // entry could be lost. If it did not, any flush of the root before the registry's rename will
    // do.
    EXPECT_TRUE(flushed_in(root(), made.empty() ? 0 : made[0] + 1, named));
    // The registry's own rename needs a flush of the root after it.
    EXPECT_TRUE(flushed_in(root(), named + 1, steps.size()));
    bool content_flushed = false;
    // Looks for a flushed temporary directly in the root. The journal's temporary lies in
    // "activity", so it cannot be taken for the registry's.
    for (std::size_t i = 0; i < named; ++i) {
      const fs::path p(steps[i].path);
      content_flushed = content_flushed || (steps[i].step == failpoint::Step::Sync &&
                                            p.parent_path() == root() &&
                                            fsutil::is_atomic_write_temp(p.filename().string()));
    }
    EXPECT_TRUE(content_flushed);
    EXPECT_EQ(waiting(), c.waiting);
    EXPECT_TRUE(temporaries().empty());

    zorv::test::CrashSweep sweep;
    // Starts over from the seed, since the traced run above has already migrated this root.
    sweep.setup = [&] {
      clear_root();
      c.seed();
    };
    sweep.operation = [] { migrate_orgs(); };
    sweep.recover = [&](const zorv::test::CrashPoint& point) {
      // What the killed run left: an organisation the registry names has its intent.
      const Registry r = load_registry_current();
      // Checked before anything is cleaned or rerun, because migrate_orgs could add a missing
      // intent and hide the gap. With no organisation in the registry, the kill came before its
      // rename and nothing is owed yet.
      if (!r.orgs.empty()) EXPECT_EQ(waiting(), c.waiting) << "step " << point.step;
      (void)fsutil::sweep_write_folders(root());
      migrate_orgs();
    };
    sweep.check = [&](const zorv::test::CrashPoint& point) {
      const Registry r = load_registry();
      // A rerun must take up the organisation the killed run saved, not add a second.
      ASSERT_EQ(r.orgs.size(), 1u) << "step " << point.step;
      EXPECT_EQ(r.orgs[0].name, "My Workspace");
      for (const types::Project& p : r.projects) EXPECT_EQ(p.org_id, r.orgs[0].id);
      // The lists must be equal, so an intent journalled twice by the killed run and the rerun
      // fails just as a lost one does.
      EXPECT_EQ(waiting(), c.waiting) << "step " << point.step;
      EXPECT_TRUE(temporaries().empty()) << "step " << point.step;
    };
    // A sweep that hardly covered any steps would prove little, so a minimum is required.
    EXPECT_GT(zorv::test::run_crash_sweep(sweep), 8u);
  }
}

}  // namespace
}  // namespace zorv::registry
