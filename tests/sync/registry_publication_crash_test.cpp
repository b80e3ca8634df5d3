// Kills at every durable step of a registry save, of a row's publication and of the recovery
// pass (the pass killed too): the next pass queues each row of a save that happened, none of a
// save that was lost, and leaves no intent behind.
#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "registry/project_store.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/signed_in.hpp"
#include "support/sync_services.hpp"
#include "sync/config.hpp"
#include "sync/registry_intent.hpp"
#include "sync/registry_publication.hpp"

namespace zorv::sync {
namespace {

namespace fs = std::filesystem;
namespace intent = sync_registry_intent;
using Json = nlohmann::json;

class RegistryPublicationCrash : public test::TempRootTest {
 protected:
  RegistryPublicationCrash() {
    before.orgs.push_back(types::Org{"o1", "Studio", "2026-01-01T00:00:00+00:00", std::nullopt});
    types::Client c;
    c.id = "c1";
    c.name = "Acme";
    c.created_at = "2026-01-02T00:00:00+00:00";
    c.org_id = "o1";
    before.clients.push_back(c);
    types::Project p;
    p.id = "p1";
    p.title = "Film";
    p.status = "Active";
    p.created_at = "2026-01-03T00:00:00+00:00";
    p.org_id = "o1";
    before.projects.push_back(p);
    after = before;
    after.clients[0].name = "Acme 2";
    after.projects[0].title = "Film 2";
    types::Talent t;
    t.id = "t2";
    t.name = "Noor";
    t.created_at = "2026-01-04T00:00:00+00:00";
    t.org_id = "o1";
    after.talents.push_back(t);
  }

  enum class Pending { None, Client, All };
  // A fresh data root, signed in, holding `before`, as a save would have left it with the
  // intents of the client row or of every row committed and none published yet.
  void reseed(Pending pending) {
    fs::remove_all(root());
    fs::create_directories(root());
    test::sign_in_for_sync();
    if (pending == Pending::All) intent::prepare(types::Registry{}, before);
    if (pending == Pending::Client) {
      types::Registry client_only;
      client_only.clients = before.clients;
      intent::prepare(types::Registry{}, client_only);
    }
    registry::save_registry_unchecked(before);
  }

  static std::uint64_t generation() { return config().value().account_generation; }

  std::vector<std::string> queued() const {
    std::vector<std::string> out;
    const fs::path outbox = root() / "activity" / "o1.outbox.jsonl";
    std::istringstream in(fs::exists(outbox) ? test::slurp(outbox) : "");
    for (std::string line; std::getline(in, line);) {
      const Json l = Json::parse(line);
      out.push_back(l["entity_type"].get<std::string>() + " " + l["entity_id"].get<std::string>());
    }
    return out;
  }
  // Each of `rows` queued at least once and nothing else.
  void expect_each_at_least_once(const std::vector<std::string>& rows, const std::string& where) {
    const std::vector<std::string> got = queued();
    for (const std::string& row : rows) {
      EXPECT_GE(std::count(got.begin(), got.end(), row), 1) << row << " " << where;
    }
    for (const std::string& row : got) {
      EXPECT_NE(std::find(rows.begin(), rows.end(), row), rows.end()) << row << " " << where;
    }
  }

  test::ScopedSyncServices services;
  types::Registry before, after;
};

std::string at_text(const test::CrashPoint& at) {
  return "kill before step " + std::to_string(at.step) + (at.completed ? " (completed)" : "");
}

TEST_F(RegistryPublicationCrash, APassAfterASaveQueuesTheRowsOfASaveThatHappenedOnly) {
  test::CrashSweep sweep;
  sweep.setup = [&] { reseed(Pending::None); };
  sweep.operation = [&] { registry::save_registry(after); };
  sweep.check = [&](const test::CrashPoint& at) {
    const types::Registry now = registry::load_registry_current();
    const bool happened = now == after;
    if (!happened) EXPECT_EQ(now, before) << at_text(at);
    if (at.completed) EXPECT_TRUE(happened);
    (void)intent::reconcile_pending_at(generation());
    const std::vector<std::string> rows_of_the_save = {"client c1", "project p1", "talent t2"};
    EXPECT_EQ(queued(), happened ? rows_of_the_save : std::vector<std::string>{}) << at_text(at);
    EXPECT_FALSE(fs::exists(intent::journal_path())) << at_text(at);
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 5u);
}

TEST_F(RegistryPublicationCrash, ARowKilledWhilePublishedIsQueuedAtLeastOnce) {
  test::CrashSweep sweep;
  sweep.setup = [&] { reseed(Pending::All); };
  sweep.operation = [&] { (void)enqueue_client_upsert_fallible(before.clients[0]); };
  sweep.check = [&](const test::CrashPoint& at) {
    (void)intent::reconcile_pending_at(generation());
    expect_each_at_least_once({"workspace o1", "client c1", "project p1"}, at_text(at));
    if (at.completed) {
      EXPECT_EQ(queued(),
                (std::vector<std::string>{"client c1", "workspace o1", "project p1"}));
    }
    EXPECT_FALSE(fs::exists(intent::journal_path())) << at_text(at);
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 3u);
}

TEST_F(RegistryPublicationCrash, APassKilledAndItsNextPassKilledLoseNoRow) {
  test::CrashSweep sweep;
  // One pending row keeps the sweep (every kill of the pass times every kill of the next) short.
  sweep.setup = [&] { reseed(Pending::Client); };
  sweep.operation = [&] { (void)intent::reconcile_pending_at(generation()); };
  sweep.recover = [&](const test::CrashPoint&) { (void)intent::reconcile_pending_at(generation()); };
  sweep.check = [&](const test::CrashPoint& at) {
    expect_each_at_least_once({"client c1"}, at_text(at));
    EXPECT_FALSE(fs::exists(intent::journal_path())) << at_text(at);
  };
  EXPECT_GT(test::run_recovery_crash_sweep(sweep, 3), 10u);
}

}  // namespace
}  // namespace zorv::sync
