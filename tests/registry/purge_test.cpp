// Permanent purge: the journal, the chain of steps, recovery after a crash, cancellation for a
// live project, the backup scrub and the quarantine of journals that cannot be recovered.

#include <algorithm>

#include "core/error.hpp"
#include "registry/backup_scrub.hpp"
#include "registry/purge.hpp"
#include "registry/startup_repairs.hpp"
#include "registry/trash.hpp"
#include "registry_test_util.hpp"
#include "store/fsutil.hpp"
#include "store/account_boundary.hpp"
#include "support/crash_harness.hpp"
#include "support/signed_in.hpp"
#include "sync/registry_intent.hpp"

namespace zorv::registry {
namespace {

using test::StoreTest;
using types::Registry;

// Sync whose queueing fails, or that queues nothing (no session): which rows it was asked for.
struct ScriptedOutbox final : SyncOutbox {
  bool fail = true;
  std::vector<std::string> asked;
  void enqueue_org_upsert(const types::Org&) noexcept override {}
  void enqueue_project_upsert(const types::Project&) noexcept override {}
  Enqueued enqueue_client_upsert_fallible(const types::Client& c) override { return answer(c.id); }
  Enqueued enqueue_talent_upsert_fallible(const types::Talent& t) override { return answer(t.id); }
  Enqueued answer(const std::string& id) {
    asked.push_back(id);
    if (fail) throw AppError::io(IoKind::Other, "outbox unwritable");
    return Enqueued::NothingToSend;
  }
};

class PurgeTest : public StoreTest {
 protected:
  zorv::test::CrashSweep purge_sweep();
  fs::path journal() const { return root() / ".project-purge-pending" / "p1.json"; }
  fs::path trashed() const { return root() / "trash" / "p1"; }

  // p1 of o1 in the trash, still linked from c1 and t1 (o1) and from c2 (o2); one backup holds
  // the live row of p1.
  void seed_trashed() {
    Registry r;
    r.orgs = {org("o1"), org("o2")};
    types::Project p1 = project("p1", "Launch", "o1");
    p1.client_id = "c1";
    r.projects = {p1};
    types::Client c1 = client("c1", "Acme", "o1");
    c1.project_ids = {"p1"};
    types::Client c2 = client("c2", "Beta", "o2");
    c2.project_ids = {"p1"};
    types::Talent t1 = talent("t1", "Ann");
    t1.org_id = "o1";
    t1.project_ids = {"p1"};
    r.clients = {c1, c2};
    r.talents = {t1};
    write_text(root() / "registry.json.bak.20260101T000000000", json::to_pretty(r));
    write_text(root() / "projects" / "p1" / "project.json", json::to_pretty(p1));
    write_text(root() / "projects" / "p1" / "images" / "a.png", "png");
    put(r);
    delete_project("p1");
    // delete cut the links; put them back as an interrupted older state would have them.
    Registry linked = on_disk();
    linked.clients[0].project_ids = {"p1"};
    linked.clients[1].project_ids = {"p1"};
    linked.talents[0].project_ids = {"p1"};
    put(linked);
  }

  void expect_purged() {
    const Registry r = on_disk();
    EXPECT_TRUE(r.clients[0].project_ids.empty());
    EXPECT_EQ(r.clients[1].project_ids, std::vector<std::string>{"p1"}) << "other organisation";
    EXPECT_TRUE(r.talents[0].project_ids.empty());
    EXPECT_FALSE(fs::exists(trashed()));
    EXPECT_FALSE(fs::exists(journal()));
    for (const fs::path& b : fsutil::newest_backups(registry_path())) {
      const Registry old = json::from_text_or_throw<Registry>(read_text(b));
      EXPECT_TRUE(std::none_of(old.projects.begin(), old.projects.end(),
                               [](const types::Project& p) { return p.id == "p1"; }))
          << b;
    }
  }
};

// The chat undo slot: which incarnations the purge handed over.
struct ConsumedIncarnations final : ChatUndoRows {
  std::vector<std::string> seen;
  bool fail = false;
  std::size_t consume_project_incarnation(std::string_view project,
                                          const std::optional<std::string>& org,
                                          std::string_view created_at) override {
    if (fail) throw AppError::io(IoKind::Other, "undo ledger unwritable");
    seen.push_back(std::string(project) + "|" + org.value_or("-") + "|" + std::string(created_at));
    return 1;
  }
};

TEST_F(PurgeTest, PurgeUnlinksScrubsRemovesAndPublishes) {
  seed_trashed();
  zorv::test::sign_in_for_sync();
  auto undo_rows = std::make_shared<ConsumedIncarnations>();
  Neighbours n;
  n.chat_undo = undo_rows;
  set_neighbours(n);
  purge_project("p1");
  expect_purged();
  const auto outbox = read_lines(activity() / "o1.outbox.jsonl");
  EXPECT_TRUE(std::any_of(outbox.begin(), outbox.end(), [](const nlohmann::json& l) {
    return l.value("entity_id", "") == "c1";
  }));
  EXPECT_EQ(undo_rows->seen, std::vector<std::string>{"p1|o1|2026-01-01T00:00:00+00:00"});
}

TEST_F(PurgeTest, AChatUndoFailureStopsThePurgeUntilRecoveryFinishesIt) {
  seed_trashed();
  auto undo_rows = std::make_shared<ConsumedIncarnations>();
  undo_rows->fail = true;
  Neighbours n;
  n.chat_undo = undo_rows;
  set_neighbours(n);
  EXPECT_THROW(purge_project("p1"), AppError);
  EXPECT_TRUE(fs::exists(trashed())) << "the step stopped before the folder went";
  EXPECT_TRUE(fs::exists(journal()));
  undo_rows->fail = false;
  EXPECT_EQ(recover_project_purge_transactions(), 1u);
  expect_purged();
  EXPECT_EQ(undo_rows->seen, std::vector<std::string>{"p1|o1|2026-01-01T00:00:00+00:00"});
}

TEST_F(PurgeTest, AFailedPublicationKeepsTheJournalAndNothingQueuedCompletesIt) {
  seed_trashed();
  auto sync = std::make_shared<ScriptedOutbox>();
  Neighbours n;
  n.outbox = sync;
  set_neighbours(n);
  EXPECT_THROW(purge_project("p1"), AppError);
  EXPECT_FALSE(fs::exists(trashed()));
  ASSERT_TRUE(fs::exists(journal()));
  const ProjectPurgeJournal j = parse_project_purge_journal(read_text(journal()));
  EXPECT_TRUE(j.ready_to_remove);
  EXPECT_EQ(j.client_upserts.size(), 1u);
  EXPECT_THROW(recover_project_purge_transactions(), AppError);
  EXPECT_TRUE(fs::exists(journal()));
  // Nothing queued now is not a reason to wait: the rows' intents carry them.
  sync->fail = false;
  sync->asked.clear();
  EXPECT_EQ(recover_project_purge_transactions(), 1u);
  expect_purged();
  EXPECT_EQ(sync->asked, (std::vector<std::string>{"c1", "t1"}));
}

TEST_F(PurgeTest, SignedOutThePurgeFinishesAndTheUnlinkedRowsWaitInTheirIntents) {
  seed_trashed();
  purge_project("p1");
  expect_purged();
  std::vector<std::string> waiting;
  for (const sync_registry_intent::Intent& in :
       sync_registry_intent::read_intents_at(sync_registry_intent::journal_path())) {
    waiting.push_back(in.kind + " " + in.entity_id);
  }
  EXPECT_EQ(waiting, (std::vector<std::string>{"client c1", "talent t1"}));

  zorv::test::sign_in_for_sync();
  EXPECT_EQ(sync_registry_intent::reconcile_pending_at(account_boundary::generation()), 2u);
  EXPECT_FALSE(fs::exists(sync_registry_intent::journal_path()));
  std::vector<std::string> queued;
  for (const nlohmann::json& l : read_lines(activity() / "o1.outbox.jsonl")) {
    if (l["op"] == "upsert") queued.push_back(l["entity_type"].get<std::string>() + " " +
                                              l["entity_id"].get<std::string>());
  }
  EXPECT_EQ(queued, (std::vector<std::string>{"client c1", "talent t1"}));
}

TEST_F(PurgeTest, APurgeOfALiveProjectIsCancelledWithoutTouchingIt) {
  seed_trashed();
  (void)journal_project_purge_in(root(), project("p1", "Launch", "o1"));
  EXPECT_THROW(restore_project("p1"), AppError) << "a purge is pending";
  // The project comes back live (same incarnation) while the journal waits: the purge cancels.
  fs::remove(journal());
  restore_project("p1");
  (void)journal_project_purge_in(root(), project("p1", "Launch", "o1"));
  EXPECT_EQ(recover_project_purge_transactions(), 1u);
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_TRUE(fs::exists(root() / "projects" / "p1" / "images" / "a.png"));
  EXPECT_EQ(on_disk().projects.size(), 1u);
}

// Purge of the trashed p1, with start-up's recovery, and what must hold afterwards: the
// project whole in the trash (no journal written yet) or purged.
zorv::test::CrashSweep PurgeTest::purge_sweep() {
  zorv::test::CrashSweep sweep;
  sweep.setup = [&] {
    fs::remove_all(root());
    fs::create_directories(root());
    seed_trashed();
  };
  sweep.operation = [] { purge_project("p1"); };
  sweep.recover = [](const zorv::test::CrashPoint&) {
    (void)recover_project_purge_transactions();
    repair_trash_placement();
  };
  sweep.check = [&](const zorv::test::CrashPoint& at) {
    if (fs::exists(journal()) || fs::exists(trashed())) {
      // Crashed before the journal was written: the project is still whole in the trash.
      EXPECT_FALSE(fs::exists(journal())) << at.step;
      EXPECT_TRUE(fs::exists(trashed() / ".trash-meta.json")) << at.step;
    } else {
      expect_purged();
    }
  };
  return sweep;
}

TEST_F(PurgeTest, APurgeCrashedAtAnyStepIsFinishedOnTheNextStart) {
  EXPECT_GT(zorv::test::run_crash_sweep(purge_sweep()), 5u);
}

TEST_F(PurgeTest, ARecoveryCrashedAtAnyStepIsFinishedOnTheStartAfter) {
  // Every seventh crash point of the purge, and every step of the recovery after it.
  EXPECT_GT(zorv::test::run_recovery_crash_sweep(purge_sweep(), 7), 5u);
}

TEST_F(PurgeTest, AFailedStepThenAKillIsFinishedOnTheNextStart) {
  // Every fourth failing step, and every fourth crash point after it.
  EXPECT_GT(zorv::test::run_fault_crash_sweep(purge_sweep(), 4), 10u);
}

// A backup a killed save left empty or cut short stops neither the purge's scrub nor start-up:
// it is set aside and the purge finishes.
TEST_F(PurgeTest, ABackupThatDoesNotParseIsSetAsideAndThePurgeFinishes) {
  seed_trashed();
  (void)journal_project_purge_in(root(), project("p1", "Launch", "o1"));
  const fs::path empty = root() / "registry.json.bak.20260301T000000000";
  const fs::path torn = root() / "registry.json.bak.20260302T000000000";
  write_text(empty, "");
  write_text(torn, "{\"projects\": [");
  EXPECT_EQ(recover_project_purge_transactions(), 1u);
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_FALSE(fs::exists(torn));
  expect_purged();
}

// The scrub refusing after the registry change landed keeps the journal (the unsent client
// update and the trash folder stay with it), and the project cannot be restored without the
// links the purge already removed.
TEST_F(PurgeTest, AScrubRefusalAfterTheRegistryChangeKeepsTheJournalAndBlocksRestore) {
  seed_trashed();
  (void)journal_project_purge_in(root(), project("p1", "Launch", "o1"));
  Registry newer_r;
  types::Project newer = project("p1", "New", "o1");
  newer.created_at = "2026-02-02T00:00:00+00:00";
  newer_r.projects = {newer};
  write_text(root() / "registry.json.bak.20260301T000000000", json::to_pretty(newer_r));

  EXPECT_NO_THROW((void)recover_project_purge_transactions());
  EXPECT_TRUE(fs::exists(journal()));
  EXPECT_FALSE(fs::exists(root() / ".quarantine" / "project-purge-pending"));
  EXPECT_TRUE(on_disk().clients[0].project_ids.empty()) << "the registry change landed";
  EXPECT_THROW(restore_project("p1"), AppError);
  EXPECT_TRUE(fs::exists(trashed()));

  // Once the refusing backup is gone, a later recovery finishes the purge.
  fs::remove(root() / "registry.json.bak.20260301T000000000");
  EXPECT_EQ(recover_project_purge_transactions(), 1u);
  expect_purged();
}

TEST_F(PurgeTest, AnUnreadableJournalIsQuarantinedAndRecoveryGoesOn) {
  write_text(root() / ".project-purge-pending" / "bad.json", "not json");
  EXPECT_EQ(recover_project_purge_transactions(), 0u);
  EXPECT_FALSE(fs::exists(root() / ".project-purge-pending" / "bad.json"));
  bool kept = false;
  for (const auto& e : fs::directory_iterator(root() / ".quarantine" / "project-purge-pending")) {
    kept = kept || e.path().filename().string().starts_with("bad.json.");
  }
  EXPECT_TRUE(kept);
}

TEST_F(PurgeTest, ScrubRefusesABackupWhereTheIdBelongsToANewerIncarnation) {
  Registry r;
  types::Project newer = project("p1", "New", "o1");
  newer.created_at = "2026-02-02T00:00:00+00:00";
  r.projects = {newer};
  write_text(root() / "registry.json.bak.20260101T000000000", json::to_pretty(r));
  EXPECT_THROW(scrub_registry_backups_for_deleted_entity(registry_path(), "project", "p1",
                                                         std::string("o1"),
                                                         "2026-01-01T00:00:00+00:00"),
               AppError);
  EXPECT_EQ(scrub_registry_backups_for_deleted_entity(registry_path(), "project", "p1",
                                                      std::string("o2"),
                                                      "2026-01-01T00:00:00+00:00"),
            0u) << "another organisation's row is not the deleted one";
}

}  // namespace
}  // namespace zorv::registry
