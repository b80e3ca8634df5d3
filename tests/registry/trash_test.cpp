// Moving projects to the trash and back, the start-up placement repair and mirror refresh, and
// the trash listing with its expiry pass.

#include <algorithm>
#include <chrono>

#include "core/error.hpp"
#include "core/time.hpp"
#include "registry/purge.hpp"
#include "registry/startup_repairs.hpp"
#include "registry/trash.hpp"
#include "registry_test_util.hpp"
#include "store/fsutil.hpp"
#include "support/crash_harness.hpp"
#include "support/error_text.hpp"
#include "types/settings.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::registry {
namespace {

using test::StoreTest;
using types::Registry;

using zorv::test::message_of;

// Refusing every registry save, so a commit fails after the folder has moved.
using test::RefusingGuards;

class TrashTest : public StoreTest {
 protected:
  fs::path live(const std::string& id) const { return root() / "projects" / id; }
  fs::path trashed(const std::string& id) const { return root() / "trash" / id; }

  // Fresh store with p1 live, or already in the trash when `restoring`.
  void reseed(bool restoring) {
    fs::remove_all(root() / "trash");
    fs::remove_all(root() / "projects");
    fs::remove_all(activity());
    seed();
    if (restoring) delete_project("p1");
  }
  zorv::test::CrashSweep move_sweep(bool restoring);
  // Restores p1 when `restoring`, else moves it to the trash.
  static void move_p1(bool restoring) {
    if (restoring) {
      restore_project("p1");
    } else {
      delete_project("p1");
    }
  }

  void settings_days(std::optional<std::uint32_t> days) {
    types::Settings s;
    s.auto_cleanup_days = days;
    write_text(workspace::settings_file_path(), json::to_pretty(s));
  }

  // Two organisations; p1 (o1) is linked from clients and talent of both, p2 lives beside it.
  Registry seed() {
    Registry r;
    r.orgs = {org("o1"), org("o2")};
    types::Project p1 = project("p1", "Launch", "o1");
    p1.client_id = "c1";
    p1.talent_ids = {"t1"};
    r.projects = {p1, project("p2", "Other", "o1")};
    types::Client c1 = client("c1", "Acme", "o1");
    c1.project_ids = {"p1", "p2"};
    types::Client c2 = client("c2", "Beta", "o2");
    c2.project_ids = {"p1"};
    types::Talent t1 = talent("t1", "Ann");
    t1.org_id = "o1";
    t1.project_ids = {"p1"};
    t1.holds = {types::TalentHold{"p1", "2026-01-01", "2026-01-02", "held"}};
    types::Talent t2 = talent("t2", "Bob");
    t2.org_id = "o2";
    t2.project_ids = {"p1"};
    r.clients = {c1, c2};
    r.talents = {t1, t2};
    put(r);
    for (const types::Project& p : r.projects) {
      write_text(live(p.id) / "project.json", json::to_pretty(p));
      write_text(live(p.id) / "images" / "a.png", "png");
    }
    return r;
  }
};

TEST_F(TrashTest, DeleteMovesTheFolderWritesTheMarkerAndCutsEveryLink) {
  seed();
  settings_days(30);
  delete_project("p1");

  EXPECT_FALSE(fs::exists(live("p1")));
  EXPECT_TRUE(fs::exists(trashed("p1") / "images" / "a.png"));
  const std::string marker = read_text(trashed("p1") / ".trash-meta.json");
  const std::string now = timefmt::rfc3339(test::t0());
  const std::string later = timefmt::rfc3339(test::t0() + std::chrono::hours(24 * 30));
  EXPECT_EQ(marker, "{\n  \"deleted_at\": \"" + now + "\",\n  \"expires_at\": \"" + later +
                        "\",\n  \"project_id\": \"p1\"\n}");

  const Registry r = on_disk();
  ASSERT_EQ(r.projects.size(), 1u);
  EXPECT_EQ(r.projects[0].id, "p2");
  EXPECT_EQ(r.clients[0].project_ids, std::vector<std::string>{"p2"});
  EXPECT_TRUE(r.clients[1].project_ids.empty());
  EXPECT_TRUE(r.talents[0].project_ids.empty());
  EXPECT_TRUE(r.talents[1].project_ids.empty());
  EXPECT_EQ(r.talents[0].holds.size(), 1u) << "holds are not the delete's business";

  const auto events = read_lines(activity() / "o1.jsonl");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().value("kind", ""), "project.deleted");
}

TEST_F(TrashTest, ExpiryFollowsTheCleanupSetting) {
  struct Case {
    std::optional<std::uint32_t> days;
    bool write_settings;
    std::string expires;
  };
  const std::string month = timefmt::rfc3339(test::t0() + std::chrono::hours(24 * 30));
  const std::vector<Case> cases = {
      {30, true, month},
      {0, true, "9999-01-01T00:00:00+00:00"},
      {std::nullopt, true, "9999-01-01T00:00:00+00:00"},
      {std::nullopt, false, month},  // no settings: the defaults clean up after 30 days
      {4000000000u, true, "9999-01-01T00:00:00+00:00"},
  };
  for (const Case& c : cases) {
    fs::remove_all(root() / "trash");
    fs::remove(workspace::settings_file_path());
    seed();
    if (c.write_settings) settings_days(c.days);
    delete_project("p1");
    const auto m = nlohmann::json::parse(read_text(trashed("p1") / ".trash-meta.json"));
    EXPECT_EQ(m["expires_at"], c.expires) << (c.days ? *c.days : 0);
    fs::remove_all(trashed("p1"));
  }
}

TEST_F(TrashTest, RefusedDeletesAndRestoresMoveNothing) {
  seed();
  write_text(trashed("p1"), "stray file");
  EXPECT_EQ(message_of([] { delete_project("p1"); }), "project p1 already exists in trash");
  EXPECT_TRUE(fs::exists(live("p1")));
  EXPECT_EQ(message_of([] { delete_project("nope"); }), "request rejected (404): Project not found");
  EXPECT_EQ(message_of([] { restore_project("nope"); }), "request rejected (404): Trashed project not found");
  EXPECT_NE(message_of([] { delete_project("../x"); }), "(no error)");
  fs::remove(trashed("p1"));

  delete_project("p1");
  write_text(root() / ".project-purge-pending" / "p1.json", "{}");
  EXPECT_EQ(message_of([] { restore_project("p1"); }),
            "project p1 is being permanently deleted and cannot be restored");
  fs::remove(root() / ".project-purge-pending" / "p1.json");
  write_text(live("p1") / "x", "someone else");
  EXPECT_EQ(message_of([] { restore_project("p1"); }), "project p1 already exists in live storage");
  EXPECT_TRUE(fs::exists(trashed("p1") / ".trash-meta.json"));
}

TEST_F(TrashTest, RestoreRebuildsTheRowAsDeletedAndRelinksOnlyItsOwnOrganisation) {
  Registry before = seed();
  // The identity file lags behind the row (a rename not yet mirrored): the row must win.
  Registry renamed = before;
  renamed.projects[0].title = "Launch v2";
  put(renamed);
  delete_project("p1");
  restore_project("p1");

  EXPECT_TRUE(fs::exists(live("p1") / "images" / "a.png"));
  EXPECT_FALSE(fs::exists(live("p1") / ".trash-meta.json"));
  EXPECT_FALSE(fs::exists(trashed("p1")));
  const Registry r = on_disk();
  ASSERT_EQ(r.projects.size(), 2u);
  EXPECT_EQ(r.projects.back().id, "p1") << "a restored project becomes the last row";
  EXPECT_EQ(r.projects.back().title, "Launch v2");
  EXPECT_EQ(r.clients[0].project_ids, (std::vector<std::string>{"p2", "p1"}));
  EXPECT_TRUE(r.clients[1].project_ids.empty()) << "other organisation stays unlinked";
  EXPECT_EQ(r.talents[0].project_ids, std::vector<std::string>{"p1"});
  EXPECT_TRUE(r.talents[1].project_ids.empty());

  // Restoring never duplicates a link that is already there.
  delete_project("p1");
  Registry linked = on_disk();
  linked.clients[0].project_ids.push_back("p1");
  put(linked);
  restore_project("p1");
  const auto ids = on_disk().clients[0].project_ids;
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "p1"), 1);
}

TEST_F(TrashTest, AFailedCommitRollsBothOperationsBack) {
  const Registry before = seed();
  set_neighbours(Neighbours{nullptr, std::make_shared<RefusingGuards>()});
  EXPECT_EQ(message_of([] { delete_project("p1"); }), "request rejected (409): guarded");
  EXPECT_TRUE(fs::exists(live("p1") / "images" / "a.png"));
  EXPECT_FALSE(fs::exists(live("p1") / ".trash-meta.json"));
  EXPECT_FALSE(fs::exists(trashed("p1")));
  EXPECT_EQ(on_disk(), before);

  set_neighbours(recording_neighbours());
  delete_project("p1");
  const Registry trashed_state = on_disk();
  set_neighbours(Neighbours{nullptr, std::make_shared<RefusingGuards>()});
  EXPECT_EQ(message_of([] { restore_project("p1"); }), "request rejected (409): guarded");
  EXPECT_TRUE(fs::exists(trashed("p1") / ".trash-meta.json"));
  EXPECT_FALSE(fs::exists(live("p1")));
  EXPECT_EQ(on_disk(), trashed_state);
}

// Either live (row, live folder, no marker) or trashed (no row, trash folder with marker).
void expect_consistent(const fs::path& root, const std::string& id, const std::string& at) {
  const Registry r = load_registry();
  const bool row = std::any_of(r.projects.begin(), r.projects.end(),
                               [&](const types::Project& p) { return p.id == id; });
  const fs::path live = root / "projects" / id;
  const fs::path trash = root / "trash" / id;
  if (row) {
    EXPECT_TRUE(fs::exists(live / "images" / "a.png")) << at;
    EXPECT_FALSE(fs::exists(live / ".trash-meta.json")) << at;
    EXPECT_FALSE(fs::exists(trash)) << at;
  } else {
    EXPECT_TRUE(fs::exists(trash / "images" / "a.png")) << at;
    EXPECT_TRUE(fs::exists(trash / ".trash-meta.json")) << at;
    EXPECT_FALSE(fs::exists(live)) << at;
  }
}

// A delete (or, when `restoring`, a restore) of p1 with start-up's repairs; afterwards p1 is
// wholly live or wholly trashed.
zorv::test::CrashSweep TrashTest::move_sweep(bool restoring) {
  zorv::test::CrashSweep sweep;
  sweep.setup = [this, restoring] { reseed(restoring); };
  sweep.operation = [restoring] { move_p1(restoring); };
  sweep.recover = [](const zorv::test::CrashPoint&) {
    repair_trash_placement();
    refresh_project_mirrors();
  };
  sweep.check = [this, restoring](const zorv::test::CrashPoint& at) {
    expect_consistent(root(), "p1", (restoring ? "restore step " : "delete step ") +
                                        std::to_string(at.step));
    if (at.completed) {
      const Registry r = load_registry();
      EXPECT_EQ(r.projects.size(), restoring ? 2u : 1u);
    }
  };
  return sweep;
}

TEST_F(TrashTest, DeleteAndRestoreSurviveACrashAtEveryDurableStep) {
  for (const bool restoring : {false, true}) {
    EXPECT_GT(zorv::test::run_crash_sweep(move_sweep(restoring)), 4u);
  }
}

TEST_F(TrashTest, RepairsCrashedAtAnyStepAreFinishedOnTheStartAfter) {
  for (const bool restoring : {false, true}) {
    EXPECT_GT(zorv::test::run_recovery_crash_sweep(move_sweep(restoring), 3), 4u);
  }
}

// A step that fails with ENOSPC or EIO (including a folder flush after its rename or write has
// already taken effect) leaves the registry and the folders in agreement without any start-up
// repair: a failure leaves the project where it was. A stale trash marker in a live folder with
// a row is allowed: start-up removes it.
TEST_F(TrashTest, DeleteAndRestoreFailingAtAnyStepKeepRegistryAndFoldersInStep) {
  for (const bool restoring : {false, true}) {
    zorv::test::FaultSweep sweep;
    sweep.setup = [&] { reseed(restoring); };
    sweep.operation = [&] { move_p1(restoring); };
    sweep.check = [&](const zorv::test::FaultPoint& at, const std::optional<AppError>& failure) {
      const std::string where = std::string(restoring ? "restore" : "delete") + " step " +
                                std::to_string(at.step) + " errno " + std::to_string(at.error) +
                                (failure ? std::string(": ") + failure->what() : "");
      const Registry r = load_registry();
      const bool row = std::any_of(r.projects.begin(), r.projects.end(),
                                   [](const types::Project& p) { return p.id == "p1"; });
      const fs::path live = root() / "projects" / "p1";
      const fs::path trash = root() / "trash" / "p1";
      EXPECT_EQ(fs::exists(live), row) << where;
      EXPECT_EQ(fs::exists(trash), !row) << where;
      if (!row) {
        EXPECT_TRUE(fs::exists(trash / ".trash-meta.json")) << where;
      }
      const bool moved = row == restoring;
      if (!failure) {
        EXPECT_TRUE(moved) << where;
      } else {
        // Without sync nothing follows the commit that could fail: a change that stands is
        // never reported as failed.
        EXPECT_FALSE(moved) << where;
      }
    };
    EXPECT_GT(zorv::test::run_fault_sweep(sweep), 4u);
  }
}

// No row links a client, talent or project that has no row.
void expect_no_dangling_links(const std::string& at) {
  const Registry r = load_registry();
  auto has = [](const auto& rows, const std::string& id) {
    return std::any_of(rows.begin(), rows.end(), [&](const auto& row) { return row.id == id; });
  };
  for (const types::Project& p : r.projects) {
    if (p.client_id) {
      EXPECT_TRUE(has(r.clients, *p.client_id)) << p.id << " " << at;
    }
    for (const std::string& t : p.talent_ids) EXPECT_TRUE(has(r.talents, t)) << p.id << " " << at;
  }
  for (const types::Client& c : r.clients)
    for (const std::string& p : c.project_ids) EXPECT_TRUE(has(r.projects, p)) << c.id << " " << at;
  for (const types::Talent& t : r.talents)
    for (const std::string& p : t.project_ids) EXPECT_TRUE(has(r.projects, p)) << t.id << " " << at;
}

TEST_F(TrashTest, DeleteAndRestoreFailingAtAnyStepThenKilledAreRepairedOnTheNextStart) {
  for (const bool restoring : {false, true}) {
    zorv::test::CrashSweep sweep = move_sweep(restoring);
    sweep.check = [this, restoring](const zorv::test::CrashPoint& at) {
      const std::string where = std::string(restoring ? "restore" : "delete") + " fault at " +
                                std::to_string(at.fault_step) + ", kill at " +
                                std::to_string(at.step);
      expect_consistent(root(), "p1", where);
      expect_no_dangling_links(where);
    };
    EXPECT_GT(zorv::test::run_fault_crash_sweep(sweep, 4), 10u);
  }
}

// A client or talent deleted while the project was in the trash is not linked again: the
// restored row drops the link, and so does its identity file.
TEST_F(TrashTest, RestoreDropsLinksToAClientAndTalentDeletedMeanwhile) {
  reseed(true);
  Registry r = on_disk();
  std::erase_if(r.clients, [](const types::Client& c) { return c.id == "c1"; });
  types::Talent t3 = talent("t3", "Cy");
  t3.org_id = "o1";
  r.talents.push_back(t3);
  put(r);
  types::Project trashed_row =
      json::from_text_or_throw<types::Project>(read_text(trashed("p1") / "project.json"));
  trashed_row.talent_ids = {"t1", "gone", "t3"};
  write_text(trashed("p1") / "project.json", json::to_pretty(trashed_row));

  restore_project("p1");
  const Registry after = load_registry();
  const auto row = std::find_if(after.projects.begin(), after.projects.end(),
                                [](const types::Project& p) { return p.id == "p1"; });
  ASSERT_NE(row, after.projects.end());
  EXPECT_EQ(row->client_id, std::nullopt);
  EXPECT_EQ(row->talent_ids, (std::vector<std::string>{"t1", "t3"}));
  const types::Project identity =
      json::from_text_or_throw<types::Project>(read_text(live("p1") / "project.json"));
  EXPECT_EQ(identity.client_id, std::nullopt);
  EXPECT_EQ(identity.talent_ids, row->talent_ids);
  expect_no_dangling_links("after restore");
}

TEST_F(TrashTest, RepairFinishesHalfMovesAndSetsAsideAnIdFoundInBothPlaces) {
  seed();
  // p1: a live row whose folder sits in the trash; p2: a live row with a stale marker;
  // p3: no row, live folder with marker; p4: no row, but both copies exist.
  fs::create_directories(root() / "trash");
  fs::rename(live("p1"), trashed("p1"));
  write_text(trashed("p1") / ".trash-meta.json", "{}");
  write_text(live("p2") / ".trash-meta.json", "{}");
  write_text(live("p3") / ".trash-meta.json", "{}");
  write_text(live("p4") / ".trash-meta.json", "{}");
  write_text(trashed("p4") / ".trash-meta.json", "{}");
  write_text(root() / "trash" / "~odd" / "x", "left alone");

  repair_trash_placement();
  EXPECT_TRUE(fs::exists(live("p1") / "images"));
  EXPECT_FALSE(fs::exists(live("p1") / ".trash-meta.json"));
  EXPECT_FALSE(fs::exists(live("p2") / ".trash-meta.json"));
  EXPECT_TRUE(fs::exists(trashed("p3") / ".trash-meta.json"));
  EXPECT_FALSE(fs::exists(live("p3")));
  EXPECT_TRUE(fs::exists(trashed("p4") / ".trash-meta.json"));
  EXPECT_FALSE(fs::exists(live("p4")));
  int quarantined = 0;
  for (const auto& e : fs::directory_iterator(root() / ".quarantine" / "trash")) {
    if (e.is_directory()) ++quarantined;
  }
  EXPECT_EQ(quarantined, 1);
  EXPECT_TRUE(fs::exists(root() / "trash" / "~odd" / "x"));
}

// On a data root of this build start-up reads only the marks of moves: every delete and restore
// marks its project before its first move, so a kill at any step (the repair killed too) is
// repaired from the marks alone, without listing "projects" or "trash".
TEST_F(TrashTest, MarkedRepairFinishesMovesKilledAtAnyStep) {
  for (const bool restoring : {false, true}) {
    zorv::test::CrashSweep sweep = move_sweep(restoring);
    sweep.setup = [this, restoring] {
      reseed(restoring);
      repair_marked_trash_placement();  // the first start of this build on the root
    };
    sweep.recover = [](const zorv::test::CrashPoint&) {
      repair_marked_trash_placement();
      refresh_project_mirrors();
    };
    EXPECT_GT(zorv::test::run_crash_sweep(sweep), 4u);
    EXPECT_GT(zorv::test::run_recovery_crash_sweep(sweep, 3), 4u);
  }
}

// A root written by a build that marked nothing: its first start repairs every folder.
TEST_F(TrashTest, MarkedRepairRunsTheFullRepairOnceOnAnOlderRoot) {
  seed();
  fs::create_directories(root() / "trash");
  fs::rename(live("p1"), trashed("p1"));
  write_text(trashed("p1") / ".trash-meta.json", "{}");
  repair_marked_trash_placement();
  EXPECT_TRUE(fs::exists(live("p1") / "images"));
  EXPECT_FALSE(fs::exists(live("p1") / ".trash-meta.json"));
  EXPECT_FALSE(fs::exists(trashed("p1")));
}

// The first start on a fresh root has nothing to repair: its repairs create neither the trash
// nor the projects folder (each would cost a flush of the data root), yet record that their full
// pass has run. A root with only one of the folders still gets the full pass.
TEST_F(TrashTest, RepairsOnAFreshRootCreateNoFolderAndRecordTheirScans) {
  ASSERT_FALSE(fs::exists(root() / "trash"));
  ASSERT_FALSE(fs::exists(root() / "projects"));
  repair_marked_trash_placement();
  (void)settle_marked_store_leftovers();
  EXPECT_FALSE(fs::exists(root() / "trash"));
  EXPECT_FALSE(fs::exists(root() / "projects"));
  EXPECT_TRUE(fs::exists(root() / ".repairs" / "scanned-trash-move"));
  EXPECT_TRUE(fs::exists(root() / ".repairs" / "scanned-photo-rename"));

  // With only the trash present, the full pass still brings back what the registry lists.
  fs::remove_all(root() / ".repairs");
  seed();
  fs::create_directories(root() / "trash");
  fs::rename(live("p1"), trashed("p1"));
  fs::remove_all(root() / "projects");
  repair_marked_trash_placement();
  EXPECT_TRUE(fs::exists(live("p1") / "images"));
  EXPECT_FALSE(fs::exists(trashed("p1")));
}

TEST_F(TrashTest, MirrorRefreshRewritesOnlyIdentityFilesThatDiffer) {
  const Registry r = seed();
  write_text(live("p1") / "project.json", "{\"stale\": true}");
  const auto untouched = fs::last_write_time(live("p2") / "project.json");
  refresh_project_mirrors();
  EXPECT_EQ(read_text(live("p1") / "project.json"), json::to_pretty(r.projects[0]));
  EXPECT_EQ(fs::last_write_time(live("p2") / "project.json"), untouched);
}

class TrashListTest : public TrashTest {
 protected:
  void trash_entry(const std::string& id, std::optional<std::string> org, std::string deleted,
                   std::string expires, bool with_project = true) {
    if (with_project) {
      write_text(trashed(id) / "project.json", json::to_pretty(project(id, "T " + id, org)));
    }
    nlohmann::ordered_json m;
    m["deleted_at"] = deleted;
    m["expires_at"] = expires;
    m["project_id"] = id;
    write_text(trashed(id) / ".trash-meta.json", m.dump(2));
  }
  static std::string at(std::chrono::seconds from_now) {
    return timefmt::rfc3339(test::t0() + from_now);
  }
};

TEST_F(TrashListTest, DaysLeftRoundUpAndNeverCoversFarFutureAndUnparsedTimes) {
  EXPECT_TRUE(list_trash_filtered(std::nullopt).empty()) << "no trash root at all";
  struct Case {
    std::string expires;
    std::uint32_t days_left;
  };
  const std::vector<Case> cases = {
      {at(std::chrono::seconds(1)), 1},
      {at(std::chrono::seconds(86400)), 1},
      {at(std::chrono::seconds(86401)), 2},
      {at(std::chrono::seconds(0)), 0},
      {at(std::chrono::seconds(-5)), 0},
      {"9999-01-01T00:00:00Z", types::kDaysLeftNever},
      {"9999-01-01T00:00:00+00:00", types::kDaysLeftNever},
      {"soon", types::kDaysLeftNever},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    fs::remove_all(root() / "trash");
    trash_entry("p" + std::to_string(i), std::nullopt, at(std::chrono::seconds(0)),
                cases[i].expires);
    const auto list = list_trash_filtered(std::nullopt);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].days_left, cases[i].days_left) << cases[i].expires;
  }
}

TEST_F(TrashListTest, NewestFirstFilteredByOrganisationAndTolerantOfDamage) {
  trash_entry("old", "o1", "2026-01-01T00:00:00+00:00", "x");
  trash_entry("new", "o1", "2026-02-01T00:00:00+00:00", "x");
  trash_entry("bare", std::nullopt, "2026-01-15T00:00:00+00:00", "x", false);
  trash_entry("none", std::nullopt, "", "x");
  write_text(trashed("nomarker") / "project.json", "{}");
  write_text(trashed("badmarker") / ".trash-meta.json", "not json");

  auto ids = [](const std::vector<types::TrashEntry>& l) {
    std::vector<std::string> out;
    for (const auto& e : l) out.push_back(e.project_id);
    return out;
  };
  const auto all = list_trash_filtered(std::nullopt);
  EXPECT_EQ(ids(all), (std::vector<std::string>{"new", "bare", "old", "none"}));
  EXPECT_EQ(all[1].title, "Unknown");
  EXPECT_EQ(ids(list_trash_filtered(std::optional<std::string>("o1"))),
            (std::vector<std::string>{"new", "old"}));
  EXPECT_EQ(ids(list_trash_filtered(std::optional<std::string>())),
            (std::vector<std::string>{"bare", "none"}));
}

TEST_F(TrashListTest, ExpiryPassPurgesOnlyWhatHasExpiredAndOnlyWhenSwitchedOn) {
  put(Registry{});
  trash_entry("gone", std::nullopt, at(std::chrono::seconds(-100)), at(std::chrono::seconds(-1)));
  trash_entry("kept", std::nullopt, at(std::chrono::seconds(-50)), at(std::chrono::seconds(60)));
  trash_entry("never", std::nullopt, at(std::chrono::seconds(-10)), "9999-01-01T00:00:00Z");

  settings_days(0);
  EXPECT_EQ(purge_expired_trash(), 0u);
  EXPECT_TRUE(fs::exists(trashed("gone")));

  settings_days(30);
  EXPECT_EQ(purge_expired_trash(), 1u);
  EXPECT_FALSE(fs::exists(trashed("gone")));
  EXPECT_TRUE(fs::exists(trashed("kept")));
  advance(std::chrono::seconds(61));
  EXPECT_EQ(purge_expired_trash(), 1u);
  EXPECT_FALSE(fs::exists(trashed("kept")));
  EXPECT_TRUE(fs::exists(trashed("never")));
}

}  // namespace
}  // namespace zorv::registry
