#include "registry/project_store.hpp"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "registry/neighbours.hpp"
#include "registry/purge.hpp"
#include "registry/startup_repairs.hpp"
#include "registry_test_util.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "support/crash_harness.hpp"
#include "support/signed_in.hpp"

namespace zorv::registry {
namespace {

using test::StoreTest;

class ProjectStoreTest : public StoreTest {
 protected:
  fs::path intents() const { return activity() / "registry-pending-upserts.json"; }
  void make_evidence() { write_text(intents(), "[]"); }
  zorv::test::CrashSweep backup_save_sweep(const Registry& old_r, const Registry& new_r);
};

TEST_F(ProjectStoreTest, NoFileReadsAsEmptyAndTheFirstSaveMakesNoBackup) {
  const Registry r = load_registry();
  EXPECT_EQ(r, Registry{});
  EXPECT_EQ(r.version, 1u);

  Registry next;
  next.projects.push_back(project("p1", "One"));
  save_registry(next);
  EXPECT_EQ(on_disk(), next);
  EXPECT_TRUE(fsutil::newest_backups(registry_path()).empty());
  // Pretty with two spaces, keys in the record's order.
  const std::string text = read_text(registry_path());
  EXPECT_TRUE(text.starts_with("{\n  \"projects\": [\n    {\n      \"id\": \"p1\",")) << text;
  EXPECT_LT(text.find("\"clients\""), text.find("\"version\""));
  EXPECT_LT(text.find("\"orgs\""), text.find("\"talents\""));
}

TEST_F(ProjectStoreTest, StatusesReadBackCanonical) {
  const struct {
    const char* stored;
    const char* read;
  } cases[] = {
      {"Draft", "Active"},        {"", "Active"},     {"   ", "Active"},    {" Draft ", "Active"},
      {" Archived ", "Archived"}, {"draft", "draft"}, {"Paused", "Paused"}, {"Active", "Active"},
  };
  Registry r;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    r.projects.push_back(project("p" + std::to_string(i), "T" + std::to_string(i)));
    r.projects.back().status = cases[i].stored;
  }
  put(r);
  const Registry loaded = load_registry();
  ASSERT_EQ(loaded.projects.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(loaded.projects[i].status, cases[i].read) << "stored '" << cases[i].stored << "'";
    EXPECT_EQ(canonical_status(cases[i].stored), cases[i].read);
  }
  // Reads normalise; the file keeps what was written until the next save.
  EXPECT_EQ(on_disk().projects[0].status, "Draft");
}

TEST_F(ProjectStoreTest, AnUnparsableRegistryIsNeverReplacedByTheEmptyOneReadsShow) {
  write_text(registry_path(), "{ not json");
  EXPECT_EQ(load_registry(), Registry{});

  Registry next;
  next.orgs.push_back(org("o1"));
  try {
    save_registry(next);
    FAIL() << "save accepted";
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "io: " + registry_path().string() + " is present but could not be read");
  }
  EXPECT_EQ(read_text(registry_path()), "{ not json");
  // The loader set the broken file aside where nothing overwrites it.
  EXPECT_TRUE(fs::exists(root() / ".quarantine"));
  EXPECT_FALSE(fs::exists(intents()));
}

TEST_F(ProjectStoreTest, AnUnparsableRegistryWithAParsableBackupReadsTheBackup) {
  Registry old;
  old.projects.push_back(project("p1", "Kept"));
  put(old);
  advance(std::chrono::seconds(5));
  Registry newer = old;
  newer.projects.push_back(project("p2", "Newer"));
  put(newer);  // backs up `old`
  ASSERT_EQ(fsutil::newest_backups(registry_path()).size(), 1u);
  write_text(registry_path(), "garbage");
  EXPECT_EQ(load_registry(), old);
}

// A registry read from its backup is nobody else's: the mirror refresh must hold it while it
// walks the projects (the sanitizer build sees a use after free otherwise).
TEST_F(ProjectStoreTest, TheMirrorRefreshWalksARegistryReadFromItsBackup) {
  Registry old;
  old.projects.push_back(project("p1", "Kept"));
  old.projects.push_back(project("p2", "Also kept"));
  put(old);
  advance(std::chrono::seconds(5));
  put(old);  // backs up `old`
  write_text(registry_path(), "garbage");
  CancelToken stop;
  EXPECT_TRUE(refresh_project_mirrors_while_serving(stop));
  EXPECT_EQ(load_registry(), old);
}

TEST_F(ProjectStoreTest, AMissingRegistryWithBackupsReadsEmptyButRefusesSaves) {
  Registry r;
  r.projects.push_back(project("p1", "One"));
  put(r);
  advance(std::chrono::seconds(5));
  put(r);
  fs::remove(registry_path());
  ASSERT_FALSE(fsutil::newest_backups(registry_path()).empty());

  EXPECT_EQ(load_registry(), Registry{});
  try {
    save_registry(Registry{});
    FAIL() << "save accepted";
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(),
              "io: " + registry_path().string() + " is missing while older safety evidence exists");
  }
  EXPECT_FALSE(fs::exists(registry_path()));

  // With pending intents even the read refuses.
  make_evidence();
  EXPECT_THROW(load_registry(), AppError);
  try {
    load_registry();
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(),
              "io: " + registry_path().string() + " is missing while older safety evidence exists");
  }
}

// The start-up's restore of a registry that went missing beside its backups: the newest backup
// that parses is written back (the newer broken one skipped), every backup stays, and a note in
// the quarantine says what happened; a registry that is there, or has no backups, is left alone.
TEST_F(ProjectStoreTest, AMissingRegistryIsRestoredFromItsNewestParsableBackupAtStartUp) {
  const fs::path quarantine = fsutil::data_root() / std::string(fsutil::kQuarantineDir);
  EXPECT_EQ(restore_missing_registry(), std::nullopt) << "no file, no backups";
  EXPECT_FALSE(fs::exists(registry_path()));

  Registry older, newer;
  older.projects.push_back(project("p1", "One"));
  newer = older;
  newer.projects.push_back(project("p2", "Two"));
  const fs::path base = registry_path();
  const auto backup = [&](const char* stamp) { return fs::path(base.native() + ".bak." + stamp); };
  // Each written over no file, so that the writes make no backups of their own.
  put(older);
  fs::rename(base, backup("20260101T000000000"));
  put(newer);
  fs::rename(base, backup("20260101T000010000"));
  write_text(backup("20260101T000020000"), "{ not a registry");
  EXPECT_EQ(restore_missing_registry(), backup("20260101T000010000"));
  EXPECT_EQ(on_disk(), newer);
  EXPECT_EQ(fsutil::newest_backups(base).size(), 3u) << "every backup stays";
  std::vector<std::string> notes;
  for (const auto& e : fs::directory_iterator(quarantine)) notes.push_back(read_text(e.path()));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes.front().find("restored from registry.json.bak.20260101T000010000"), std::string::npos)
      << notes.front();
  EXPECT_EQ(load_registry_current(), newer);

  // There now: nothing to restore, nothing written.
  put(older);
  EXPECT_EQ(restore_missing_registry(), std::nullopt);
  EXPECT_EQ(on_disk(), older);
}

TEST_F(ProjectStoreTest, WithPendingIntentsABrokenRegistryIsAnErrorNotABackup) {
  Registry r;
  r.projects.push_back(project("p1", "One"));
  put(r);
  advance(std::chrono::seconds(5));
  put(r);
  write_text(registry_path(), "garbage");
  make_evidence();
  try {
    load_registry();
    FAIL() << "read accepted";
  } catch (const AppError& e) {
    EXPECT_TRUE(e.is<app_error::Json>()) << e.message();
  }
  EXPECT_EQ(read_text(registry_path()), "garbage");
}

// Scripted transition guards: which ran, in order, with which registries, whether the
// field-stamp store lock was free meanwhile, and an optional refusal of each.
class ScriptedGuards final : public TransitionGuards {
 public:
  struct Call {
    std::string guard;
    Registry current, next;
    bool store_lock_free = false;
  };
  explicit ScriptedGuards(std::shared_ptr<StampJournals> stamps) : stamps_(std::move(stamps)) {}
  void validate_action_journal(const Registry& current, const Registry& next) override {
    note("action_journal", current, next);
    if (refuse_action_journal) throw AppError::client(409, "action journal refuses");
  }
  void validate_turn_recovery(const Registry& current, const Registry& next) override {
    note("turn_recovery", current, next);
    if (refuse_turn_recovery) throw AppError::client(409, "turn recovery refuses");
  }
  std::vector<std::string> order() const {
    std::vector<std::string> out;
    for (const Call& c : calls) out.push_back(c.guard);
    return out;
  }
  std::vector<Call> calls;
  bool refuse_action_journal = false;
  bool refuse_turn_recovery = false;

 private:
  void note(std::string guard, const Registry& current, const Registry& next) {
    // Asked from another thread: a second take by this one would not tell.
    bool free = false;
    std::thread([&] {
      std::unique_lock<std::mutex> lock = stamps_->lock_store();
      free = true;
    }).join();
    calls.push_back({std::move(guard), current, next, free});
  }
  std::shared_ptr<StampJournals> stamps_;
};

TEST_F(ProjectStoreTest, GuardsRunJournalFirstOverTheRegistryOnDiskAndTheFirstRefusalWins) {
  auto guards = std::make_shared<ScriptedGuards>(neighbours().stamps);
  Neighbours n;
  n.guards = guards;
  set_neighbours(n);

  Registry r;
  r.orgs.push_back(org("o1"));
  r.projects.push_back(project("p1", "Guarded", "o1"));
  save_registry(r);
  EXPECT_TRUE(guards->calls.empty()) << "no registry file yet: nothing to guard";

  Registry next = r;
  next.projects.clear();
  const struct {
    bool refuse_action_journal, refuse_turn_recovery;
    std::vector<std::string> order;
    const char* want;
  } cases[] = {
      {true, false, {"action_journal"}, "action journal refuses"},
      {true, true, {"action_journal"}, "action journal refuses"},
      {false, true, {"action_journal", "turn_recovery"}, "turn recovery refuses"},
      {false, false, {"action_journal", "turn_recovery"}, nullptr},
  };
  for (const auto& c : cases) {
    put(r);
    const std::string intents_before = read_text(intents());
    guards->calls.clear();
    guards->refuse_action_journal = c.refuse_action_journal;
    guards->refuse_turn_recovery = c.refuse_turn_recovery;
    std::string got = "saved";
    try {
      save_registry(next);
    } catch (const AppError& e) {
      got = e.get<app_error::Client>() ? e.get<app_error::Client>()->text : e.message();
    }
    EXPECT_EQ(got, c.want ? c.want : "saved");
    EXPECT_EQ(guards->order(), c.order);
    for (const ScriptedGuards::Call& call : guards->calls) {
      EXPECT_EQ(call.current, r) << call.guard;
      EXPECT_EQ(call.next, next) << call.guard;
      EXPECT_TRUE(call.store_lock_free) << call.guard << " ran under the field-stamp store lock";
    }
    EXPECT_EQ(on_disk(), c.want ? r : next);
    if (c.want) EXPECT_EQ(read_text(intents()), intents_before) << "a refusal records no intent";
  }
}

// A scripted registry intent journal: a refusal in prepare must keep the registry file as it was.
class RefusingIntents final : public RegistryIntents {
 public:
  bool has_recovery_evidence() override { return false; }
  void prepare(const Registry&, const Registry&) override {
    ++prepared;
    throw AppError::io(IoKind::InvalidData, "registry intent cannot retarget an owned entity");
  }
  int prepared = 0;
};

TEST_F(ProjectStoreTest, ARefusedIntentWritesNothingButCountsTheMutation) {
  Registry r;
  r.projects.push_back(project("p1", "One"));
  put(r);
  auto intents = std::make_shared<RefusingIntents>();
  Neighbours n;
  n.registry_intents = intents;
  set_neighbours(n);
  const std::uint64_t before = local_mutation_revision().load();
  Registry next = r;
  next.projects[0].title = "Two";
  EXPECT_THROW(save_registry(next), AppError);
  EXPECT_EQ(intents->prepared, 1);
  EXPECT_EQ(local_mutation_revision().load(), before + 1);
  EXPECT_EQ(on_disk(), r);
}

TEST_F(ProjectStoreTest, ASaveDuringAnAccountTransitionIsRefusedBeforeAnythingIsRead) {
  write_text(registry_path(), "{ not json");
  std::optional<account_boundary::AccountTransition> transition;
  transition.emplace(account_boundary::begin_transition());
  try {
    save_registry(Registry{});
    FAIL() << "save accepted";
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), account_boundary::kRefusal);
  }
  transition.reset();
  // Refused before the read: the broken file was not even quarantined.
  EXPECT_FALSE(fs::exists(root() / ".quarantine"));
}

TEST_F(ProjectStoreTest, AnInterruptedStampCommitIsReplayedBeforeEveryRead) {
  Registry committed;
  committed.projects.push_back(project("p9", "From sync"));
  put(Registry{});
  write_text(activity() / "registry-stamp-commit.json",
             R"({"target":{"kind":"Registry","registry":)" + json::to_compact(committed) +
                 R"(},"stamps":{}})");
  EXPECT_EQ(load_registry(), committed);
  EXPECT_FALSE(fs::exists(activity() / "registry-stamp-commit.json"));
  EXPECT_EQ(on_disk(), committed);

  write_text(activity() / "registry-stamp-commit.json", "{broken");
  EXPECT_THROW(load_registry(), AppError);
  EXPECT_THROW(save_registry(committed), AppError);
}

TEST_F(ProjectStoreTest, OwnedRowsGetIntentsUntilTheirUpsertReachesTheOutbox) {
  Registry r;
  r.orgs.push_back(org("o1"));
  r.projects.push_back(project("p1", "Owned", "o1"));
  r.projects.push_back(project("p2", "Loose"));
  save_registry(r);
  const auto intents_after_save = nlohmann::json::parse(read_text(intents()));
  ASSERT_EQ(intents_after_save.size(), 2u);
  EXPECT_EQ(intents_after_save[0]["kind"], "workspace");
  EXPECT_EQ(intents_after_save[1]["kind"], "project");
  EXPECT_EQ(intents_after_save[1]["entity_id"], "p1");

  zorv::test::sign_in_for_sync();
  neighbours().outbox->enqueue_org_upsert(r.orgs[0]);
  neighbours().outbox->enqueue_project_upsert(r.projects[0]);
  neighbours().outbox->enqueue_project_upsert(r.projects[1]);  // no organisation: nothing queued
  EXPECT_FALSE(fs::exists(intents()));
  const auto outbox = read_lines(activity() / "o1.outbox.jsonl");
  ASSERT_EQ(outbox.size(), 2u);
  EXPECT_EQ(outbox[0]["entity_type"], "workspace");
  EXPECT_EQ(outbox[1]["entity_type"], "project");
  EXPECT_EQ(outbox[1]["summary"], "Updated project Owned");

  // Moving an owned row to another organisation is refused.
  Registry next = on_disk();
  next.orgs.push_back(org("o2"));
  next.projects[0].org_id = "o2";
  try {
    save_registry(next);
    FAIL() << "save accepted";
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "io: registry intent cannot retarget an owned entity");
  }
  EXPECT_EQ(on_disk(), r);
}

TEST_F(ProjectStoreTest, TwoLockedCyclesNeverLoseAProject) {
  put(Registry{});
  auto add = [](std::string id) {
    for (int i = 0; i < 10; ++i) {
      RegistryOwnership lock = lock_registry_ownership();
      Registry r = load_registry();
      r.projects.push_back(project(id + std::to_string(i), id + std::to_string(i)));
      save_registry(r);
    }
  };
  std::thread a(add, "a");
  std::thread b(add, "b");
  a.join();
  b.join();
  EXPECT_EQ(load_registry().projects.size(), 20u);
}

TEST_F(ProjectStoreTest, SavesWithinTwoSecondsMakeAtMostOneBackupAndThreeAreKept) {
  Registry r;
  put(r);
  for (int i = 0; i < 4; ++i) {
    r.projects.push_back(project("p" + std::to_string(i), "T" + std::to_string(i)));
    save_registry(r);
    advance(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(fsutil::newest_backups(registry_path()).size(), 1u);
  for (int i = 0; i < 4; ++i) {
    advance(std::chrono::seconds(3));
    r.projects[0].title = "v" + std::to_string(i);
    save_registry(r);
  }
  EXPECT_EQ(fsutil::newest_backups(registry_path()).size(), 3u);
}

TEST_F(ProjectStoreTest, TheOwnershipLockIsNotReentrant) {
  RegistryOwnership held = lock_registry_ownership();
  EXPECT_THROW((void)lock_registry_ownership(), std::logic_error);
  // Another thread waits instead, and gets the lock once it is released.
  std::atomic<bool> got{false};
  std::thread other([&] {
    RegistryOwnership mine = lock_registry_ownership();
    got = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(got.load());
  { RegistryOwnership released = std::move(held); }
  other.join();
  EXPECT_TRUE(got.load());
  RegistryOwnership again = lock_registry_ownership();
  EXPECT_TRUE(again.owns_lock());
}

// A save killed at every durable step leaves a registry that reads as the old or the new one,
// and never more than three backups.
// A registry save that takes a backup, with what start-up runs first (the leftover sweep and the
// purge recovery, which reads every backup); after any kill the registry is old or new, every
// backup is a whole old registry and there are never more than three.
zorv::test::CrashSweep ProjectStoreTest::backup_save_sweep(const Registry& old_r,
                                                           const Registry& new_r) {
  zorv::test::CrashSweep sweep;
  sweep.setup = [this, &old_r] {
    fs::remove_all(activity());
    fs::remove(registry_path());
    for (const fs::path& b : fsutil::newest_backups(registry_path())) fs::remove(b);
    put(old_r);
    // Three backups already, each older than two seconds: the save makes a new one.
    for (int i = 0; i < 3; ++i) {
      advance(std::chrono::seconds(3));
      put(old_r);
    }
    advance(std::chrono::seconds(3));
  };
  sweep.operation = [&new_r] { save_registry(new_r); };
  sweep.recover = [](const zorv::test::CrashPoint&) {
    (void)sweep_store_leftovers();
    (void)recover_project_purge_transactions();
  };
  sweep.check = [&old_r, &new_r](const zorv::test::CrashPoint& at) {
    const std::string where = "step " + std::to_string(at.step) + " after a fault at " +
                              std::to_string(at.fault_step);
    const Registry loaded = load_registry();
    if (at.completed && at.fault_step == 0) {
      EXPECT_EQ(loaded, new_r);
    } else {
      EXPECT_TRUE(loaded == old_r || loaded == new_r) << where;
    }
    EXPECT_LE(fsutil::newest_backups(registry_path()).size(), 3u) << where;
    for (const fs::path& b : fsutil::newest_backups(registry_path())) {
      auto backup = json::from_text<Registry>(read_text(b));
      ASSERT_TRUE(backup.has_value()) << b << " " << where;
      EXPECT_EQ(*backup, old_r) << b << " " << where;
    }
    // The next save goes through whatever the crash left.
    Registry again = loaded;
    again.projects[0].title = "After";
    save_registry(again);
    EXPECT_EQ(load_registry().projects[0].title, "After");
  };
  return sweep;
}

TEST_F(ProjectStoreTest, ASaveKilledAtAnyStepLeavesTheOldOrTheNewRegistry) {
  Registry old_r;
  old_r.orgs.push_back(org("o1"));
  old_r.projects.push_back(project("p1", "Old", "o1"));
  Registry new_r = old_r;
  new_r.projects[0].title = "New";
  new_r.projects.push_back(project("p2", "Added", "o1"));
  EXPECT_GT(zorv::test::run_crash_sweep(backup_save_sweep(old_r, new_r)), 10u);
  EXPECT_GT(zorv::test::run_fault_crash_sweep(backup_save_sweep(old_r, new_r), 2), 20u);
}

// Backups a killed process left beyond three (older builds pruned only after the copy) are
// pruned at start-up, oldest first.
TEST_F(ProjectStoreTest, StartUpPrunesBackupsToTheNewestThree) {
  Registry r;
  r.projects.push_back(project("p1", "One"));
  put(r);
  for (int i = 0; i < 5; ++i) {
    write_text(fs::path(registry_path().string() + ".bak.2026010" + std::to_string(i) +
                        "T000000000"),
               json::to_pretty(r));
  }
  EXPECT_EQ(sweep_store_leftovers().backups, 2u);
  std::vector<std::string> names;
  for (const fs::path& b : fsutil::newest_backups(registry_path())) {
    names.push_back(b.filename().string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"registry.json.bak.20260104T000000000",
                                             "registry.json.bak.20260103T000000000",
                                             "registry.json.bak.20260102T000000000"}));
}

// A save whose disk fills up or fails at any durable step reports the error and leaves a
// registry that reads whole; the next save goes through.
TEST_F(ProjectStoreTest, ASaveFailingAtAnyStepReportsItAndKeepsAWholeRegistry) {
  Registry old_r;
  old_r.orgs.push_back(org("o1"));
  old_r.projects.push_back(project("p1", "Old", "o1"));
  Registry new_r = old_r;
  new_r.projects[0].title = "New";

  zorv::test::FaultSweep sweep;
  sweep.setup = [&] {
    fs::remove_all(activity());
    for (const fs::path& b : fsutil::newest_backups(registry_path())) fs::remove(b);
    put(old_r);
    advance(std::chrono::seconds(3));
  };
  sweep.operation = [&] { save_registry(new_r); };
  sweep.check = [&](const zorv::test::FaultPoint& at,
                    const std::optional<AppError>& failure) {
    const Registry loaded = load_registry();
    if (!failure) {
      EXPECT_EQ(loaded, new_r) << "step " << at.step;
    } else {
      EXPECT_TRUE(loaded == old_r || loaded == new_r) << "step " << at.step;
    }
    for (const auto& e : fs::directory_iterator(root())) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << e.path();
    }
    save_registry(new_r);
    EXPECT_EQ(load_registry(), new_r);
  };
  EXPECT_GT(zorv::test::run_fault_sweep(sweep), 5u);
}

}  // namespace
}  // namespace zorv::registry
