// The active-turn lease, the registry guard of leased and kept project lives, the task sources
// kept replies protect, and the markup test of finished replies.

#include "recovery/turn_lease.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/action_journal_guards.hpp"
#include "recovery/harness_recovery.hpp"
#include "recovery/recovery_fixture.hpp"
#include "registry/neighbours.hpp"
#include "registry/project_store.hpp"
#include "store/fsutil.hpp"

namespace zorv::recovery::harness_recovery {
namespace {

namespace fs = std::filesystem;
using recovery_test::kCreated;
using recovery_test::outcome_of;
using recovery_test::project_row;

TEST(HarnessCandidateTest, MarkersCountOnlyAsWholeTagNames) {
  const struct {
    std::string_view reply;
    bool candidate;
  } cases[] = {
      {"", false},
      {"Plain prose, nothing to run.", false},
      {"Done. <TOOL_CALL>{\"name\":\"x\"}</TOOL_CALL>", true},
      {"<Action {\"action\":\"add_note\"}", true},
      {"<action/>", true},
      {"a\t<task\n{}", true},
      {"<taskbar> only", false},
      {"<action-item> and <tool_call_x>", false},
      {"ends with <invoke", true},
      {"<invoked once, then <invoke name=\"x\">", true},
      {"<task1 <task_2 <task-3", false},
      {"<tasks\r<task\r", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contains_harness_candidate(c.reply), c.candidate) << c.reply;
  }
}

class TurnLeaseTest : public recovery_test::RecoveryFixture {};

// A lease needs a registry row with the same creation time and organisation, that organisation
// being active, and a local owner equal to the one the turn names. Requests without a usable
// creation time or organisation get 400, a missing project 404 and any mismatch 409.
TEST_F(TurnLeaseTest, ATurnIsLeasedOnlyForTheCurrentProjectLife) {
  const std::string created = kCreated;
  const struct {
    const char* what;
    std::function<void()> arrange;
    std::optional<std::string> created_at, owner, org;
    // Compared as a prefix of the result, so "404 " pins the status alone and leaves the wording
    // free.
    std::string want;
  } cases[] = {
      {"current", [] {}, created, std::nullopt, "o1", "ok"},
      {"no creation time", [] {}, std::nullopt, std::nullopt, "o1",
       "400 Project chat is missing its immutable project incarnation."},
      {"empty creation time", [] {}, "", std::nullopt, std::nullopt,
       "400 Project chat is missing its immutable project incarnation."},
      {"empty organisation", [] {}, created, std::nullopt, "",
       "400 Project chat is missing its workspace origin."},
      {"project gone", [] { put_registry(types::Registry{}); }, created, std::nullopt, "o1",
       "404 "},
      {"recreated",
       [] { change_project("p1", [](types::Project& p) { p.created_at = "2026-02-01T00:00:00Z"; }); },
       created, std::nullopt, "o1", "409 The project changed before this AI turn could start."},
      {"moved", [] { change_project("p1", [](types::Project& p) { p.org_id = "o2"; }); }, created,
       std::nullopt, "o1", "409 The project changed"},
      {"organisation not active", [] { set_active("o2"); }, created, std::nullopt, "o1",
       "409 The project changed"},
      {"turn names an owner, none is local", [] {}, created, "u1", "o1", "409 The project changed"},
      {"another local owner", [] { set_owner("u2"); }, created, "u1", "o1", "409 The project changed"},
      {"no owner named, one is local", [] { set_owner("u1"); }, created, std::nullopt, "o1",
       "409 The project changed"},
      {"same owner", [] { set_owner("u1"); }, created, "u1", "o1", "ok"},
  };
  for (const auto& c : cases) {
    // Each case starts from the same state, because the arrange steps write to disk and would
    // leak. Without this, "recreated" would still see the empty registry of "project gone" and get
    // 404 instead of 409.
    put_registry(recovery_test::base_registry());
    set_active("o1");
    set_owner(std::nullopt);
    c.arrange();
    auto lease = begin_active_turn("p1", c.created_at, c.owner, c.org);
    const std::string got = lease ? "ok" : recovery_test::error_text(lease.error());
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.what << ": " << got;
    if (lease) {
      EXPECT_EQ(lease->incarnation(), incarnation("p1", "o1", c.owner));
      // The lease lives until the end of this iteration, so the count is exactly 1 here and back
      // to 0 before the next case.
      EXPECT_EQ(active_turn_count(lease->incarnation()), 1u) << c.what;
    } else {
      // A refused start must not leave a unit behind, or the project would stay protected with no
      // turn running.
      EXPECT_EQ(active_turn_count(incarnation("p1", "o1", c.owner)), 0u) << c.what;
    }
  }
}

TEST_F(TurnLeaseTest, LeasesCountPerTurnAndAMoveHandsTheReleaseOver) {
  // base_registry() lists p1 first, so erasing begin() drops p1 and nothing else.
  const types::Registry without_p1 = [] {
    types::Registry r = recovery_test::base_registry();
    r.projects.erase(r.projects.begin());
    return r;
  }();
  // Only asks whether the change would be allowed and saves nothing, so p1 is still there for the
  // leases taken further down.
  const auto drop_p1 = [&] { validate_registry_transition(registry_now(), without_p1); };
  const ProjectIncarnation p1 = incarnation();
  // Held in an optional so that reset() releases the lease at a chosen point instead of at the end
  // of the scope.
  std::optional<ActiveTurnLease> first(lease_on());
  std::optional<ActiveTurnLease> second(lease_on());
  EXPECT_EQ(active_turn_count(p1), 2u);
  first.reset();
  EXPECT_EQ(active_turn_count(p1), 1u);
  // One remaining lease out of two is enough to refuse the delete.
  EXPECT_EQ(outcome_of(drop_p1).substr(0, 4), "409 ");
  second.reset();
  EXPECT_EQ(active_turn_count(p1), 0u);
  EXPECT_EQ(outcome_of(drop_p1), "ok");

  {
    // The unit passes from a to b to c, and the count stays 1 although all three objects are still
    // alive. A moved-from lease must own nothing, since its destructor still runs at the end of
    // the block.
    ActiveTurnLease a = lease_on();
    ActiveTurnLease b(std::move(a));
    std::optional<ActiveTurnLease> c;
    c.emplace(std::move(b));
    EXPECT_EQ(active_turn_count(p1), 1u);
    // The count is 2 at this point, with one unit in c and one in d, so the 1 after the assignment
    // shows that exactly one was given up.
    ActiveTurnLease d = lease_on();
    d = std::move(*c);  // d's own unit is released, c's is taken over
    EXPECT_EQ(active_turn_count(p1), 1u);
  }
  EXPECT_EQ(active_turn_count(p1), 0u);
}

// The guard over one protected life of p1 (o1, kCreated), held by a lease or by a kept reply.
class RegistryGuardTest : public recovery_test::RecoveryFixture {
 protected:
  // Appends one kept reply by loading, extending and saving the store, so replies from earlier
  // calls survive. It does not look at the registry, which lets a test keep a reply for a life
  // that no project row has. Calls within one test pass different message ids to keep the records
  // apart.
  static void keep_reply(const ProjectIncarnation& inc, const std::string& message_id = "m1") {
    HarnessRecoveryStore store = load_in(recovery_path());
    chat::HarnessRecoveryRecord r;
    r.key = {inc.account_owner, inc.org_id, inc.project_id, inc.project_created_at, "t1", message_id};
    r.request_id = "req-" + message_id + "-" + inc.project_created_at;
    r.message = recovery_test::assistant_reply(message_id);
    r.created_at = r.updated_at = "2026-01-02T00:00:00+00:00";
    store.records.push_back(r);
    save_in(recovery_path(), store);
  }
};

// Runs every edit twice, once with p1 protected by a lease and once by a kept reply, and expects
// the same answer. What is protected is the one row with this id, organisation and creation time:
// it must remain and stay the only row with that id, while its title, its status and other
// projects may change.
TEST_F(RegistryGuardTest, AProtectedLifeCannotBeDroppedMovedRecreatedOrDoubled) {
  using Edit = std::function<void(types::Registry&)>;
  // Relies on p1 being the first row. The "second row" case pushes a reference into the same
  // vector, which push_back must handle even when it reallocates.
  const auto p1 = [](types::Registry& r) -> types::Project& { return r.projects[0]; };
  const struct {
    const char* what;
    Edit edit;
    bool refused;
  } cases[] = {
      {"drop", [](types::Registry& r) { r.projects.erase(r.projects.begin()); }, true},
      {"organisation changed", [&](types::Registry& r) { p1(r).org_id = "o2"; }, true},
      {"organisation cleared", [&](types::Registry& r) { p1(r).org_id.reset(); }, true},
      {"created_at changed", [&](types::Registry& r) { p1(r).created_at = "2026-03-01T00:00:00Z"; }, true},
      {"second row of the same life", [&](types::Registry& r) { r.projects.push_back(p1(r)); }, true},
      {"another row with the id elsewhere",
       [](types::Registry& r) { r.projects.push_back(project_row("p1", "o2")); }, true},
      {"another row with the id and no organisation",
       [](types::Registry& r) { r.projects.push_back(project_row("p1", std::nullopt)); }, true},
      {"rename", [&](types::Registry& r) { p1(r).title = "Renamed"; }, false},
      {"status", [&](types::Registry& r) { p1(r).status = "Archived"; }, false},
      {"other projects only", [](types::Registry& r) { r.projects.erase(r.projects.begin() + 1); }, false},
      {"unchanged", [](types::Registry&) {}, false},
  };
  // The whole text is compared, so both kinds of protection must give the same message.
  const std::string kRefusal =
      "409 That project has an AI turn awaiting crash recovery and cannot be deleted or replaced "
      "yet. Reopen its chat to finish reconciliation.";
  for (const bool by_lease : {true, false}) {
    // Leaves no kept reply, so in the first round only the lease can cause a refusal. Removing a
    // file that does not exist is no error for fs::remove.
    fs::remove(recovery_path());
    for (const fs::path& b : fsutil::newest_backups(recovery_path())) fs::remove(b);
    // Declared inside the loop body, so the lease is gone before the round that relies on the kept
    // reply.
    std::optional<ActiveTurnLease> lease;
    if (by_lease) lease.emplace(lease_on());
    else keep_reply(incarnation());
    for (const auto& c : cases) {
      const types::Registry current = registry_now();
      types::Registry next = current;
      c.edit(next);
      EXPECT_EQ(outcome_of([&] { validate_registry_transition(current, next); }),
                c.refused ? kRefusal : "ok")
          << c.what << (by_lease ? " (lease)" : " (kept reply)");
    }
  }
}

TEST_F(RegistryGuardTest, OtherOwnersDeadLivesAndTheUnprotectedPassAndADamagedStoreRefusesAll) {
  const types::Registry current = registry_now();
  types::Registry without_p1 = current;
  without_p1.projects.erase(without_p1.projects.begin());
  // The same delete of p1 is tried after each change to the store or the leases, so a different
  // outcome can only come from that change.
  const auto drop_p1 = [&] { validate_registry_transition(current, without_p1); };

  EXPECT_EQ(outcome_of(drop_p1), "ok") << "nothing protected";
  // Kept replies of another owner and of a life the registry no longer holds.
  keep_reply(incarnation("p1", "o1", "someone-else"));
  // Same project and organisation but an older creation time, so it belongs to an earlier life
  // than the current p1. The next reply names o2, where p1 does not live.
  keep_reply(incarnation("p1", "o1", std::nullopt, "2025-06-01T00:00:00Z"), "m2");
  keep_reply(incarnation("p1", "o2"), "m3");
  EXPECT_EQ(outcome_of(drop_p1), "ok");
  {
    // A lease of another owner (granted while that owner was local).
    set_owner("u9");
    // Taking the lease needs u9 as local owner. Clearing the owner afterwards leaves the lease
    // alive but belonging to another owner than the one the guard checks for.
    const ActiveTurnLease other = lease_on("p1", "o1", "u9");
    set_owner(std::nullopt);
    EXPECT_EQ(outcome_of(drop_p1), "ok");
  }

  // JSON cut off in the middle of the array. With the store unreadable the guard cannot tell what
  // is protected, so it refuses instead of assuming nothing is.
  std::ofstream(recovery_path(), std::ios::trunc) << "{\"version\":1,\"records\":[";
  const std::string damaged = outcome_of(drop_p1);
  EXPECT_EQ(damaged.substr(0, 5), "json ") << damaged;
  EXPECT_NE(damaged.find(recovery_path().string()), std::string::npos) << damaged;
  // Renaming p3 touches no protected life, yet it must fail with the same error as the delete.
  types::Registry renamed = current;
  renamed.projects[2].title = "Any save at all";
  EXPECT_EQ(outcome_of([&] { validate_registry_transition(current, renamed); }), damaged);
}

TEST_F(RegistryGuardTest, ProtectedTaskSourcesAreThePairsOfOneLife) {
  keep_reply(incarnation(), "m1");
  keep_reply(incarnation(), "m2");
  keep_reply(incarnation("p1", "o1", std::nullopt, "2025-06-01T00:00:00Z"), "m3");
  keep_reply(incarnation("p1", "o1", "u1"), "m4");
  keep_reply(incarnation("p2"), "m5");
  using Pairs = std::set<std::pair<std::string, std::string>>;
  // Of the five replies only m1 and m2 match in full: m3 differs in creation time, m4 in owner and
  // m5 in project.
  EXPECT_EQ(protected_task_sources(incarnation()), (Pairs{{"t1", "m1"}, {"t1", "m2"}}));
  EXPECT_EQ(protected_task_sources(incarnation("p1", "o1", "u1")), (Pairs{{"t1", "m4"}}));
  EXPECT_EQ(protected_task_sources(incarnation("p9")), Pairs{});
  const ActiveTurnLease lease = lease_on("p2");
  EXPECT_EQ(protected_task_sources(incarnation("p2")), (Pairs{{"t1", "m5"}})) << "leases add nothing";

  // Valid JSON but not a valid store, which must raise an error and not read as an empty set.
  std::ofstream(recovery_path(), std::ios::trunc) << "{}";
  EXPECT_EQ(outcome_of([] { (void)protected_task_sources(incarnation()); }).substr(0, 5), "json ");
}

// A delete of p1 through the registry races turns starting on it: a granted lease and a
// registry without p1 never meet.
TEST_F(RegistryGuardTest, ADeleteRacingTurnStartsNeverLeavesALeaseOnAGoneProject) {
  registry::Neighbours n;
  // The delete below goes through save_registry, which needs these guards to see the leases.
  // put_registry uses the unchecked save, so it can restore p1 in every round.
  n.guards = app::journal_transition_guards();
  registry::set_neighbours(n);
  for (int round = 0; round < 20; ++round) {
    put_registry(recovery_test::base_registry());
    // Holds all eight threads at a spin loop until they are released together, which makes their
    // starts overlap.
    std::atomic<bool> go{false};
    std::atomic<int> granted{0};
    // One vector per thread, so the threads append without a lock. The leases stay held until the
    // round ends, so a granted one cannot vanish before the delete looks.
    std::vector<std::vector<ActiveTurnLease>> held(7);
    std::vector<std::thread> threads;
    for (int t = 0; t < 7; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 5; ++i) {
          auto lease = begin_active_turn("p1", std::string(kCreated), std::nullopt, std::string("o1"));
          // A refusal is expected once the delete has won, so it is skipped and not reported.
          if (!lease) continue;
          ++granted;
          held[t].push_back(std::move(*lease));
        }
      });
    }
    std::string deleted;
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      deleted = outcome_of([] {
        // Held across load, edit and save, so the three steps act as one change to the registry.
        const registry::RegistryOwnership owned = registry::lock_registry_ownership();
        types::Registry r = registry::load_registry();
        std::erase_if(r.projects, [](const types::Project& p) { return p.id == "p1"; });
        registry::save_registry(r);
      });
    });
    go = true;
    for (std::thread& t : threads) t.join();
    const bool p1_kept = std::ranges::any_of(registry_now().projects,
                                             [](const types::Project& p) { return p.id == "p1"; });
    if (deleted == "ok") {
      EXPECT_FALSE(p1_kept);
      // No lease is released during a round, so one granted before the delete would have refused
      // it, and one granted after would sit on a missing project. A successful delete therefore
      // means none of the 35 attempts got through.
      EXPECT_EQ(granted.load(), 0) << "round " << round;
    } else {
      EXPECT_EQ(deleted.substr(0, 4), "409 ") << deleted;
      EXPECT_TRUE(p1_kept);
      EXPECT_GT(granted.load(), 0);
    }
    // The leases in held are still alive, so the count must equal the number granted, which is 0
    // when the delete won.
    EXPECT_EQ(active_turn_count(incarnation()), static_cast<std::size_t>(granted.load()));
  }
  // The neighbours are shared by the whole process, so the recording ones are put back for later
  // tests.
  registry::set_neighbours(registry::recording_neighbours());
}

}  // namespace
}  // namespace zorv::recovery::harness_recovery
