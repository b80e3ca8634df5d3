// Tombstones of deleted registry rows: which pulled upserts they refuse, what a pulled delete
// records, what the recovery pass drops, and a crash at every step of a pulled delete and of a
// local one never leaving a deleted row without its tombstone.
#include "sync/tombstones.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "pulled_fixture.hpp"
#include "registry/project_store.hpp"
#include "registry/startup_repairs.hpp"
#include "registry/trash.hpp"
#include "core/time.hpp"
#include "store/account_boundary.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "sync/batch_apply.hpp"
#include "sync/field_stamps.hpp"
#include "sync/registry_journal.hpp"
#include "sync/registry_publication.hpp"

namespace zorv::sync {
namespace {

using test_pulled::Json;
using test_pulled::pulled_change;
using test_pulled::pulled_client;
using test_pulled::pulled_project;
using tombstones::Tombstone;
namespace fs = std::filesystem;

constexpr const char* kDeleted = "2026-03-01T00:00:00+00:00";

Json stamped(Json row, std::initializer_list<std::pair<const char*, Json>> stamps) {
  Json s = Json::object();
  for (const auto& [field, at] : stamps) s[field] = at;
  row["_stamps"] = s;
  return row;
}

TEST(TombstoneStaleness, OnlyAStampNewerThanTheDeleteWins) {
  const Tombstone grave{"client", "c1", kDeleted, kDeleted};
  const Json row = json::to_value(pulled_client("c1", "w1"));
  struct Case {
    const char* name;
    Json payload;
    bool stale;
  };
  const std::vector<Case> cases = {
      {"no stamps", row, true},
      {"stamps not an object", [&] { Json r = row; r["_stamps"] = "x"; return r; }(), true},
      {"every stamp older", stamped(row, {{"name", "2026-02-01T00:00:00+00:00"},
                                          {"color", "2026-01-01T00:00:00Z"}}), true},
      {"a stamp equal to the delete", stamped(row, {{"name", kDeleted}}), true},
      {"one stamp a second newer", stamped(row, {{"color", "2026-01-01T00:00:00Z"},
                                                 {"name", "2026-03-01T00:00:01+00:00"}}), false},
      {"newer once its offset is applied", stamped(row, {{"name", "2026-03-01T01:30:00+01:00"}}), false},
      {"a hold entry newer", stamped(row, {{"holds.p1", "2027-01-01T00:00:00Z"}}), false},
      {"a stamp that is no text", stamped(row, {{"name", 5}}), true},
      {"not an object", Json::array(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tombstones::is_stale_upsert(grave, c.payload), c.stale);
  }
}

class TombstoneBatchTest : public test_pulled::PulledTest {
 protected:
  TombstoneBatchTest() { save(seed()); }
  ~TombstoneBatchTest() override { set_before_batch_commit_for_testing(nullptr); }
  static bool has_client(const char* id) {
    const types::Registry r = registry::load_registry_current();
    return std::any_of(r.clients.begin(), r.clients.end(),
                       [&](const types::Client& c) { return c.id == id; });
  }
  static const Tombstone* grave_of(const tombstones::TombstoneSet& set, const char* id) {
    return set.find("client", id);
  }
  fs::path tombstone_file() const { return activity() / "w1.tombstones.json"; }
};

TEST_F(TombstoneBatchTest, APulledDeleteRefusesOlderCopiesUntilANewerEditComes) {
  const Json old_copy = stamped(json::to_value(pulled_client("c1", "w1", "Old")),
                                {{"name", "2026-01-15T00:00:00+00:00"}});
  const Applied first = apply({pulled_change(1, "client", "c1", "delete",
                                             tombstones::delete_payload("w1", "c1", kDeleted)),
                               pulled_change(2, "client", "c1", "upsert", old_copy)});
  EXPECT_FALSE(has_client("c1"));
  const tombstones::TombstoneSet set = tombstones::load("w1");
  ASSERT_NE(grave_of(set, "c1"), nullptr);
  EXPECT_EQ(grave_of(set, "c1")->deleted_at, kDeleted);
  ASSERT_EQ(first.stale_upserts.size(), 1u);
  EXPECT_EQ(first.stale_upserts[0].seq, 2);
  EXPECT_EQ(first.stale_upserts[0].summary, "Deleted client Old");
  EXPECT_EQ(first.stale_upserts[0].deleted_at, kDeleted);

  // The same old copy pulled again is still refused; an edit stamped after the delete wins.
  EXPECT_EQ(apply({pulled_change(3, "client", "c1", "upsert", old_copy)}).stale_upserts.size(), 1u);
  EXPECT_FALSE(has_client("c1"));
  const Json edited = stamped(json::to_value(pulled_client("c1", "w1", "New")),
                              {{"name", "2026-04-01T00:00:00+00:00"}});
  const Applied won = apply({pulled_change(4, "client", "c1", "upsert", edited)});
  EXPECT_TRUE(won.stale_upserts.empty());
  EXPECT_TRUE(has_client("c1"));
  EXPECT_FALSE(fs::exists(tombstone_file())) << "the last tombstone went with its file";
}

TEST_F(TombstoneBatchTest, ADeleteOlderThanAnEditHereLeavesTheRowAndRecordsNothing) {
  // c1 was renamed after the delete was made on the other device.
  const Json renamed = stamped(json::to_value(pulled_client("c1", "w1", "Renamed")),
                               {{"name", "2026-03-05T00:00:00+00:00"}});
  (void)apply({pulled_change(1, "client", "c1", "upsert", renamed)});
  ASSERT_TRUE(has_client("c1"));
  (void)apply({pulled_change(2, "client", "c1", "delete",
                             tombstones::delete_payload("w1", "c1", kDeleted))});
  EXPECT_TRUE(has_client("c1"));
  EXPECT_FALSE(fs::exists(tombstone_file()));
  // A delete without a stamp (an older peer's) still deletes.
  (void)apply({pulled_change(3, "client", "c1", "delete")});
  EXPECT_FALSE(has_client("c1"));
  EXPECT_TRUE(fs::exists(tombstone_file()));
}

TEST_F(TombstoneBatchTest, TheRecoveryPassDropsTombstonesOfRowsBackWorkspacesGoneAndOldOnes) {
  tombstones::TombstoneSet w1;
  w1.put({"client", "c1", kDeleted, timefmt::now_rfc3339()});        // c1 is in the registry
  w1.put({"client", "c9", kDeleted, timefmt::now_rfc3339()});        // stays
  w1.put({"talent", "t1", kDeleted, "2020-01-01T00:00:00+00:00"});   // past 90 days
  w1.put({"project", "q1", kDeleted, timefmt::now_rfc3339()});       // q1 is w2's, not w1's
  tombstones::save("w1", w1);
  tombstones::TombstoneSet gone;
  gone.put({"client", "x", kDeleted, timefmt::now_rfc3339()});
  tombstones::save("w9", gone);
  {
    const registry::RegistryOwnership owned = registry::lock_registry_ownership();
    EXPECT_EQ(tombstones::reconcile(registry::load_registry_current()), 3u);
  }
  const tombstones::TombstoneSet left = tombstones::load("w1");
  EXPECT_EQ(left.size(), 2u);
  EXPECT_NE(left.find("client", "c9"), nullptr);
  EXPECT_NE(left.find("project", "q1"), nullptr);
  EXPECT_FALSE(fs::exists(activity() / "w9.tombstones.json"));
}

TEST_F(TombstoneBatchTest, AnUnreadableFileFailsThePullWithItsPath) {
  test::spit(tombstone_file(), "{\"tombstones\":[{\"entity_type\":1}]}");
  const std::string error = error_of({pulled_change(1, "client", "c1", "delete")});
  EXPECT_NE(error.find("w1.tombstones.json"), std::string::npos) << error;
  EXPECT_TRUE(has_client("c1"));
}

// A workspace republished whole sends each row with the stamps it has: a member never stamped
// takes the row's newest stamp, a member changed since its stamp takes the clock's time.
TEST_F(TombstoneBatchTest, ARepublishedRowKeepsItsStoredStamps) {
  types::Registry r = seed();
  r.clients[0].name = "Renamed while signed out";
  save(r);
  {
    std::lock_guard lock(field_stamps::store_mutex());
    field_stamps::StampStore store;
    store.entities["client:c1"]["name"] = {"2026-02-01T00:00:00+00:00", "\"C\"", true};
    store.entities["client:c1"]["created_at"] = {"2026-02-02T00:00:00+00:00",
                                                 "\"2026-01-01T00:00:00+00:00\"", true};
    field_stamps::save_unlocked(store);
  }
  StampedRegistryRows rows("w1", {client_seed(r.clients[0])});
  ASSERT_TRUE(rows.queue_row(0));
  const std::string text = test::slurp(live());
  const Json line = Json::parse(text.substr(0, text.find('\n')));
  const Json& stamps = line["payload"]["_stamps"];
  EXPECT_EQ(stamps["created_at"], "2026-02-02T00:00:00+00:00");
  EXPECT_EQ(stamps["org_id"], "2026-02-02T00:00:00+00:00") << "never stamped: the newest stamp";
  EXPECT_GT(field_stamps::compare_stamp_times(stamps["name"].get<std::string>(),
                                              "2026-12-01T00:00:00+00:00"),
            0)
      << "changed since its stamp: stamped now";
}

// At every step of a batch that applies a delete: the row is there without a tombstone, or gone
// with one, once the recovery pass has run.
TEST_F(TombstoneBatchTest, CrashAtEveryStepOfAPulledDelete) {
  test::CrashSweep sweep;
  sweep.setup = [&] {
    fs::remove(tombstone_file());
    fs::remove(activity() / "field-stamps.json");
    save(seed());
  };
  sweep.operation = [&] {
    (void)apply({pulled_change(1, "client", "c1", "delete",
                               tombstones::delete_payload("w1", "c1", kDeleted))});
  };
  sweep.recover = [](const test::CrashPoint&) {
    (void)field_stamps::try_load_global();
    const registry::RegistryOwnership owned = registry::lock_registry_ownership();
    (void)tombstones::reconcile(registry::load_registry_current());
  };
  sweep.check = [&](const test::CrashPoint& at) {
    const bool present = has_client("c1");
    const bool grave = tombstones::load("w1").find("client", "c1") != nullptr;
    EXPECT_NE(present, grave);
    if (at.completed) EXPECT_FALSE(present);
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 3u);
}

// The same for a project deleted on this device that has no folder here yet (pulled from a
// teammate): it goes to the trash as its row, and the recovery at the next start publishes the
// journal a crash left.
TEST_F(TombstoneBatchTest, CrashAtEveryStepOfALocalDeleteOfAPulledProject) {
  ASSERT_FALSE(fs::exists(root() / "projects" / "p1"));
  const auto has_project = [] {
    const types::Registry r = registry::load_registry_current();
    return std::any_of(r.projects.begin(), r.projects.end(),
                       [](const types::Project& p) { return p.id == "p1"; });
  };
  test::CrashSweep sweep;
  sweep.setup = [&] {
    fs::remove(tombstone_file());
    fs::remove(live());
    fs::remove_all(activity() / "registry-pending-deletes");
    fs::remove_all(root() / "trash");
    fs::remove_all(root() / "projects");
    save(seed());
  };
  sweep.operation = [&] { registry::delete_project("p1"); };
  sweep.recover = [](const test::CrashPoint&) {
    registry::repair_trash_placement();
    (void)reconcile_pending_registry_deletes_at(account_boundary::generation());
  };
  sweep.check = [&](const test::CrashPoint& at) {
    const bool present = has_project();
    const bool grave = tombstones::load("w1").find("project", "p1") != nullptr;
    EXPECT_NE(present, grave);
    if (!present) {
      EXPECT_TRUE(fs::exists(root() / "trash" / "p1" / "project.json"));
      EXPECT_NE(test::slurp(live()).find("\"op\":\"delete\""), std::string::npos);
    }
    if (at.completed) EXPECT_FALSE(present);
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 5u);
}

}  // namespace
}  // namespace zorv::sync
