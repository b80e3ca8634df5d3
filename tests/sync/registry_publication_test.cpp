// Registry rows to the outbox: the current row stamped and queued, then its intent dropped.
#include "sync/registry_publication.hpp"

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "support/error_text.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/signed_in.hpp"
#include "support/sync_services.hpp"
#include "sync/config.hpp"
#include "sync/registry_intent.hpp"

namespace zorv::sync {
namespace {

namespace fs = std::filesystem;
namespace intent = sync_registry_intent;
using Json = nlohmann::json;

class RegistryPublicationTest : public test::SignedInTest {
 protected:
  RegistryPublicationTest() {
    reg.orgs.push_back(types::Org{"w1", "Studio", "2026-01-01T00:00:00+00:00", std::nullopt});
    types::Client c;
    c.id = "c1";
    c.name = "Acme";
    c.created_at = "2026-01-02T00:00:00+00:00";
    c.org_id = "w1";
    reg.clients.push_back(c);
    types::Project p;
    p.id = "p1";
    p.title = "Film";
    p.status = "Active";
    p.created_at = "2026-01-03T00:00:00+00:00";
    p.org_id = "w1";
    reg.projects.push_back(p);
    p.id = "p0";
    p.org_id.reset();
    reg.projects.push_back(p);
    types::Talent t;
    t.id = "t1";
    t.name = "Ines";
    t.created_at = "2026-01-04T00:00:00+00:00";
    t.org_id = "w1";
    reg.talents.push_back(t);
    // A save: its intents, then the registry.
    intent::prepare(types::Registry{}, reg);
    registry::save_registry_unchecked(reg);
  }
  fs::path outbox() const { return root() / "activity" / "w1.outbox.jsonl"; }
  std::vector<Json> lines() const {
    std::vector<Json> out;
    std::istringstream in(fs::exists(outbox()) ? test::slurp(outbox()) : "");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  std::vector<std::string> pending() const {
    std::vector<std::string> out;
    for (const intent::Intent& in : intent::read_intents_at(intent::journal_path()))
      out.push_back(in.kind + " " + in.entity_id);
    return out;
  }
  test::ScopedSyncServices services;
  types::Registry reg;
};

TEST_F(RegistryPublicationTest, EachKindQueuesItsStampedRowAndDropsItsIntent) {
  struct Case {
    std::string kind, id, summary;
    std::function<bool()> publish;
  };
  const std::vector<Case> cases = {
      {"workspace", "w1", "Updated workspace Studio",
       [&] { return enqueue_org_upsert_fallible(reg.orgs[0]); }},
      {"client", "c1", "Updated client Acme",
       [&] { return enqueue_client_upsert_fallible(reg.clients[0]); }},
      {"project", "p1", "Updated project Film",
       [&] { return enqueue_project_upsert_fallible(reg.projects[0]); }},
      {"talent", "t1", "Updated talent Ines",
       [&] { return enqueue_talent_upsert_fallible(reg.talents[0]); }},
  };
  std::vector<std::string> left = pending();
  ASSERT_EQ(left, (std::vector<std::string>{"workspace w1", "client c1", "project p1", "talent t1"}));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.kind);
    ASSERT_TRUE(c.publish());
    const std::vector<Json> queued = lines();
    ASSERT_EQ(queued.size(), i + 1);
    const Json& line = queued.back();
    EXPECT_EQ(line["workspace_id"], "w1");
    EXPECT_EQ(line["entity_type"], c.kind);
    EXPECT_EQ(line["entity_id"], c.id);
    EXPECT_EQ(line["op"], "upsert");
    EXPECT_EQ(line["summary"], c.summary);
    EXPECT_EQ(line["payload"]["id"], c.id);
    EXPECT_TRUE(line["payload"].contains("_stamps")) << line.dump();
    left.erase(left.begin());
    if (left.empty()) EXPECT_FALSE(fs::exists(intent::journal_path()));
    else EXPECT_EQ(pending(), left);
  }
  EXPECT_EQ(account_boundary::active_writes_for_testing(), 0u);
}

TEST_F(RegistryPublicationTest, NothingQueuedLeavesTheIntentForRecovery) {
  types::Project other_incarnation = reg.projects[0];
  other_incarnation.created_at = "2027-01-01T00:00:00+00:00";
  types::Client owned_elsewhere = reg.clients[0];
  owned_elsewhere.org_id = "w2";
  types::Talent gone = reg.talents[0];
  gone.id = "t9";
  struct Case {
    std::string name;
    std::function<bool()> publish;
  };
  const std::vector<Case> cases = {
      {"a project of no workspace", [&] { return enqueue_project_upsert_fallible(reg.projects[1]); }},
      {"another incarnation", [&] { return enqueue_project_upsert_fallible(other_incarnation); }},
      {"a row the registry gives another workspace",
       [&] { return enqueue_client_upsert_fallible(owned_elsewhere); }},
      {"a row the registry does not hold", [&] { return enqueue_talent_upsert_fallible(gone); }},
  };
  const std::string journal = test::slurp(intent::journal_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.publish());
  }
  test::sign_out_of_sync();
  EXPECT_FALSE(enqueue_org_upsert_fallible(reg.orgs[0]));
  EXPECT_FALSE(enqueue_current_registry_upsert("w1", "client", "c1", reg.clients[0].created_at, ""));
  EXPECT_TRUE(lines().empty());
  EXPECT_FALSE(fs::exists(root() / "activity" / "w2.outbox.jsonl"));
  EXPECT_EQ(test::slurp(intent::journal_path()), journal);
}

TEST_F(RegistryPublicationTest, AFailureAfterTheLineKeepsTheIntentAndIsLoggedByThePlainForms) {
  // The journal cannot be read: the line is queued, its intent stays for the next pass.
  test::spit(intent::journal_path(), "[");
  EXPECT_NE(test::message_of([&] { (void)enqueue_client_upsert_fallible(reg.clients[0]); })
                .find("json: "),
            std::string::npos);
  ASSERT_EQ(lines().size(), 1u);
  test::LogCapture log("zorv_lib::sync", spdlog::level::warn);
  enqueue_client_upsert(reg.clients[0]);
  enqueue_org_upsert(reg.orgs[0]);
  enqueue_project_upsert(reg.projects[0]);
  enqueue_talent_upsert(reg.talents[0]);
  const std::string text = log.text();
  for (const char* kind : {"client", "workspace", "project", "talent"}) {
    EXPECT_NE(text.find(std::string(kind) + " publication retained for recovery: json: "),
              std::string::npos)
        << text;
  }
  EXPECT_EQ(lines().size(), 5u);  // at least once
  EXPECT_EQ(test::slurp(intent::journal_path()), "[");
}

TEST_F(RegistryPublicationTest, BestEffortEnqueueLogsARefusalOnly) {
  test::LogCapture log("zorv_lib::sync", spdlog::level::warn);
  enqueue("w1", "project", "p1", "upsert", Json{{"id", "p1"}, {"org_id", "w2"}}, "s");
  enqueue("w1", "board", "b1", "upsert", Json::object(), "Saved");
  EXPECT_EQ(lines().size(), 1u);
  test::sign_out_of_sync();
  enqueue("w1", "board", "b1", "upsert", Json::object(), "Saved");  // nothing written, no log
  const std::string text = log.text();
  EXPECT_NE(text.find("sync enqueue rejected project p1 for workspace w1: refusing "
                      "tenant-inconsistent project p1 upsert for workspace w1"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("board"), std::string::npos) << text;
  EXPECT_EQ(lines().size(), 1u);
}

// ---- the recovery pass ------------------------------------------------------------------------

std::uint64_t generation() { return config().value().account_generation; }

TEST_F(RegistryPublicationTest, ARecoveryPassQueuesEachCommittedRowOnce) {
  // A save prepared but never written: its intent is not committed and goes without a line.
  types::Registry lost = reg;
  lost.clients[0].name = "Never saved";
  intent::prepare(reg, lost);
  ASSERT_EQ(pending().size(), 5u);
  EXPECT_EQ(intent::reconcile_pending_at(generation()), 4u);
  std::vector<std::string> queued;
  for (const Json& line : lines()) {
    queued.push_back(line["entity_type"].get<std::string>() + " " +
                     line["entity_id"].get<std::string>());
    EXPECT_TRUE(line["payload"].contains("_stamps"));
    EXPECT_EQ(line["payload"].dump().find("Never saved"), std::string::npos);
  }
  EXPECT_EQ(queued, (std::vector<std::string>{"workspace w1", "client c1", "project p1", "talent t1"}));
  EXPECT_FALSE(fs::exists(intent::journal_path()));
  // A pass with no journal queues nothing.
  EXPECT_EQ(intent::reconcile_pending_at(generation()), 0u);
  EXPECT_EQ(lines().size(), 4u);
  EXPECT_FALSE(fs::exists(intent::journal_path()));
}

TEST_F(RegistryPublicationTest, ARecoveryPassKeepsWhatItCouldNotQueue) {
  // Only uncommitted intents: the file goes, nothing is queued.
  types::Registry lost = reg;
  lost.projects[0].title = "Lost";
  intent::write_intents({});
  intent::prepare(reg, lost);
  ASSERT_EQ(pending(), std::vector<std::string>{"project p1"});
  EXPECT_EQ(intent::reconcile_pending_at(generation()), 0u);
  EXPECT_FALSE(fs::exists(intent::journal_path()));

  // Signed out: every committed intent stays.
  intent::prepare(types::Registry{}, reg);
  const std::string journal = test::slurp(intent::journal_path());
  test::sign_out_of_sync();
  EXPECT_EQ(intent::reconcile_pending_at(account_boundary::generation()), 0u);
  EXPECT_EQ(test::slurp(intent::journal_path()), journal);
  EXPECT_TRUE(lines().empty());

  // A generation that moved on fails before anything is read.
  test::sign_in_for_sync();
  test::spit(intent::journal_path(), "[");
  EXPECT_EQ(test::message_of([&] { (void)intent::reconcile_pending_at(generation() + 1); }),
            account_boundary::kRefusal);

  // The second queueing fails: the first row is published, the second stays for the next pass.
  types::Registry two;
  two.orgs = {reg.orgs[0], types::Org{"w2", "Other", "2026-02-01T00:00:00+00:00", std::nullopt}};
  intent::write_intents({});
  registry::save_registry_unchecked(two);
  intent::prepare(types::Registry{}, two);
  fs::create_directories(root() / "activity" / "w2.outbox.jsonl");  // cannot be appended to
  EXPECT_NE(test::message_of([&] { (void)intent::reconcile_pending_at(generation()); }),
            "(no error)");
  EXPECT_EQ(pending(), std::vector<std::string>{"workspace w2"});
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0]["entity_id"], "w1");
}

}  // namespace
}  // namespace zorv::sync
