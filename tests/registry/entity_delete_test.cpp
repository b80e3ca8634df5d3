// The guarded delete of a client or talent: all or nothing, across crashes and I/O failures.

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "memory/distill_lock.hpp"
#include "registry/clients.hpp"
#include "registry/entity_recovery.hpp"
#include "registry/projects.hpp"
#include "registry/startup_repairs.hpp"
#include "registry/talent.hpp"
#include "registry_test_util.hpp"
#include "support/crash_harness.hpp"

namespace zorv::registry {
namespace {

using test::fs::path;

class EntityDeleteTest : public test::StoreTest {
 protected:
  // Deletion of c1 with start-up's recovery; afterwards c1 is whole or gone.
  zorv::test::CrashSweep delete_sweep() {
    zorv::test::CrashSweep sweep;
    sweep.stride = 2;
    sweep.setup = [this] { seed(); };
    sweep.operation = [] { delete_c1(); };
    sweep.recover = [](const zorv::test::CrashPoint&) {
      (void)recover_staged_entity_deletions();
    };
    sweep.check = [this](const zorv::test::CrashPoint& at) {
      expect_whole_or_gone("step " + std::to_string(at.step));
      // A run that ended after a failed step may have rolled the delete back; only a run
      // without a fault must have deleted.
      if (at.completed && at.fault_step == 0) {
        EXPECT_TRUE(on_disk().clients.empty());
      }
    };
    return sweep;
  }
  // o1 with projects p1 (client c1, talent t1) and p2; c1 with a picture; a registry backup
  // that still holds c1 and t1.
  void seed() {
    fs::remove_all(root());
    fs::create_directories(root());
    Registry r;
    r.orgs = {org("o1")};
    types::Project p1 = project("p1", "One", "o1");
    p1.client_id = "c1";
    p1.talent_ids = {"t1"};
    r.projects = {p1, project("p2", "Two", "o1")};
    types::Client c1 = client("c1", "Acme", "o1");
    c1.project_ids = {"p1"};
    r.clients = {c1};
    types::Talent t1 = talent("t1", "Tess");
    t1.org_id = "o1";
    t1.project_ids = {"p1"};
    r.talents = {t1};
    put(r);
    put(r);  // the second save leaves a backup of the first
    for (const auto& p : r.projects) write_text(projects_dir() / p.id / "project.json", json::to_pretty(p));
    write_text(root() / "clients" / "c1" / "client.json", json::to_pretty(c1));
    write_text(root() / "clients" / "c1" / "picture.png", "png");
    write_text(root() / "clients" / "t1" / "talent.json", json::to_pretty(t1));
  }

  static types::Project project_file(std::string_view id) {
    return json::from_text_or_throw<types::Project>(
        read_text(root_path() / "projects" / std::string(id) / "project.json"));
  }
  static path root_path() { return fsutil::data_root(); }

  static bool backups_mention_client() {
    for (const path& b : fsutil::newest_backups(registry_path())) {
      const auto r = json::from_text_or_throw<Registry>(read_text(b));
      for (const auto& c : r.clients) if (c.id == "c1") return true;
      for (const auto& p : r.projects) if (p.client_id == std::optional<std::string>("c1")) return true;
    }
    return false;
  }

  static std::string staging_listing() {
    std::string out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root_path() / ".entity-delete-staging", ec), end;
         !ec && it != end; it.increment(ec))
      out += " " + it->path().lexically_relative(root_path()).string();
    return out;
  }
  static bool staging_empty() {
    const path staging = root_path() / ".entity-delete-staging";
    return !fs::exists(staging) || fs::is_empty(staging);
  }

  // Either the client is whole (row, link in registry and project file, folder) or gone
  // entirely (also from the backups), with nothing staged.
  void expect_whole_or_gone(const std::string& where) {
    const Registry r = on_disk();
    const bool present = std::any_of(r.clients.begin(), r.clients.end(),
                                     [](const types::Client& c) { return c.id == "c1"; });
    const auto p1 = std::find_if(r.projects.begin(), r.projects.end(),
                                 [](const types::Project& p) { return p.id == "p1"; });
    ASSERT_NE(p1, r.projects.end()) << where;
    EXPECT_TRUE(staging_empty()) << where << staging_listing();
    if (present) {
      EXPECT_EQ(p1->client_id, std::optional<std::string>("c1")) << where;
      EXPECT_EQ(project_file("p1").client_id, std::optional<std::string>("c1")) << where;
      EXPECT_EQ(read_text(root() / "clients" / "c1" / "picture.png"), "png") << where;
    } else {
      EXPECT_EQ(p1->client_id, std::nullopt) << where;
      EXPECT_EQ(project_file("p1").client_id, std::nullopt) << where;
      EXPECT_EQ(p1->talent_ids, std::vector<std::string>{"t1"}) << where;
      EXPECT_FALSE(fs::exists(root() / "clients" / "c1")) << where;
      EXPECT_FALSE(backups_mention_client()) << where;
    }
  }

  static void delete_c1() {
    clients::delete_client_from_org_with_feed_guard("c1", "o1",
                                                    memory::distill_lock("c1")->acquire());
  }
};

TEST_F(EntityDeleteTest, DeleteRemovesRowLinksFolderAndBackupsAndReleasesTheLock) {
  seed();
  delete_c1();
  expect_whole_or_gone("after delete");
  EXPECT_TRUE(on_disk().clients.empty());
  EXPECT_FALSE(memory::distill_lock("c1")->held());
  const auto events = read_lines(activity() / "o1.jsonl");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["kind"], "client.deleted");
  EXPECT_EQ(events.back()["summary"], "Deleted client Acme");

  talent::delete_talent_from_org_with_feed_guard("t1", "o1", memory::distill_lock("t1")->acquire());
  EXPECT_TRUE(on_disk().talents.empty());
  EXPECT_TRUE(project_file("p1").talent_ids.empty());
  EXPECT_FALSE(fs::exists(root() / "clients" / "t1"));
}

TEST_F(EntityDeleteTest, RefusalsChangeNothingAndStillReleaseTheLock) {
  seed();
  const struct {
    std::string id, org, message;
  } cases[] = {
      {"c1", "o2", "request rejected (403): That client does not belong to the captured workspace."},
      {"nope", "o1", "request rejected (404): Client nope not found"},
      {"c1", "../o1", "io: Invalid name: \"../o1\""},
  };
  for (const auto& c : cases) {
    try {
      clients::delete_client_from_org_with_feed_guard(c.id, c.org,
                                                      memory::distill_lock(c.id)->acquire());
      ADD_FAILURE() << c.id << " " << c.org;
    } catch (const AppError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_FALSE(memory::distill_lock(c.id)->held());
    expect_whole_or_gone(c.org);
    EXPECT_EQ(on_disk().clients.size(), 1u);
  }
}

TEST_F(EntityDeleteTest, CrashAtAnyStepLeavesTheClientWholeOrGoneAfterRecovery) {
  const zorv::test::CrashSweep sweep = delete_sweep();
  EXPECT_GT(zorv::test::run_crash_sweep(sweep), 8u);

  for (const char* point : {"entity_delete.after_stage", "entity_delete.after_save"}) {
    zorv::test::run_crash_at_point(sweep, point);
  }
}

// With a registry backup due, so the delete's save writes one: a kill at any step (also after a
// failed one) leaves whole backups that the recovery's scrub reads, and the delete is finished
// or undone at the next start, never left staged.
TEST_F(EntityDeleteTest, KillsWithABackupDueAndAfterAFailedStepAreSettledAtTheNextStart) {
  zorv::test::CrashSweep sweep = delete_sweep();
  sweep.setup = [this] {
    seed();
    advance(std::chrono::seconds(3));
  };
  sweep.recover = [](const zorv::test::CrashPoint&) {
    (void)sweep_store_leftovers();
    (void)recover_staged_entity_deletions();
  };
  EXPECT_GT(zorv::test::run_crash_sweep(sweep), 8u);
  EXPECT_GT(zorv::test::run_fault_crash_sweep(sweep, 5), 10u);
}

TEST_F(EntityDeleteTest, RecoveryCrashedAtAnyStepIsFinishedOnTheStartAfter) {
  // Every fifth crash point of the delete, and every step of the recovery after it.
  EXPECT_GT(zorv::test::run_recovery_crash_sweep(delete_sweep(), 5), 8u);
}

TEST_F(EntityDeleteTest, FailedStepRollsBackOrLeavesOnlyWhatRecoveryFinishes) {
  zorv::test::FaultSweep sweep;
  sweep.setup = [&] { seed(); };
  sweep.operation = [] { delete_c1(); };
  sweep.check = [&](const zorv::test::FaultPoint& at, const std::optional<AppError>& failure) {
    const std::string where = "step " + std::to_string(at.step) + " errno " + std::to_string(at.error);
    if (failure) {
      EXPECT_EQ(on_disk().clients.size(), 1u) << where << ": " << failure->what();
    } else {
      EXPECT_TRUE(on_disk().clients.empty()) << where;
      (void)recover_staged_entity_deletions();
    }
    expect_whole_or_gone(where);
    EXPECT_FALSE(memory::distill_lock("c1")->held()) << where;
  };
  EXPECT_GT(zorv::test::run_fault_sweep(sweep), 8u);
}

}  // namespace
}  // namespace zorv::registry

namespace zorv::registry {
namespace {

using test::RefusingGuards;

// A refused registry save leaves the registry, the project files and the entity's folder as
// they were, for every change that rewrites project.json.
TEST_F(EntityDeleteTest, RefusedSaveRestoresProjectFilesAndFolders) {
  seed();
  const Registry before = on_disk();
  const std::string p1_file = read_text(root() / "projects" / "p1" / "project.json");
  const std::string p2_file = read_text(root() / "projects" / "p2" / "project.json");
  set_neighbours(Neighbours{nullptr, std::make_shared<RefusingGuards>()});
  const std::function<void()> changes[] = {
      [] { clients::link_client_to_project("p2", "c1"); },
      [] { clients::unlink_client_from_project("p1"); },
      [] { talent::link_talent_to_project("p2", "t1"); },
      [] { talent::unlink_talent_from_project("p1", "t1"); },
      [] { delete_c1(); },
  };
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    try {
      changes[i]();
      ADD_FAILURE() << "change " << i << " was not refused";
    } catch (const AppError& e) {
      EXPECT_EQ(std::string(e.what()), "request rejected (409): guarded") << i;
    }
    EXPECT_EQ(on_disk(), before) << i;
    EXPECT_EQ(read_text(root() / "projects" / "p1" / "project.json"), p1_file) << i;
    EXPECT_EQ(read_text(root() / "projects" / "p2" / "project.json"), p2_file) << i;
    EXPECT_EQ(read_text(root() / "clients" / "c1" / "picture.png"), "png") << i;
    EXPECT_TRUE(staging_empty()) << i;
  }
  EXPECT_FALSE(memory::distill_lock("c1")->held());
}

}  // namespace
}  // namespace zorv::registry
