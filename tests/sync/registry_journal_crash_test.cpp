// Deletes and restores through the registry with sync's journal, killed at every durable step
// and then at every step of the recovery start-up runs: afterwards the entity is either gone
// with its changed link rows queued before its one delete, or present with no delete queued,
// and no journal is left. Also the journals of the stand-in that came before, converted at
// start-up.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory/distill_lock.hpp"
#include "registry/clients.hpp"
#include "registry/entity_recovery.hpp"
#include "registry/internal/repair_marks.hpp"
#include "registry/startup_repairs.hpp"
#include "registry/talent.hpp"
#include "registry/trash.hpp"
#include "registry_journal_fixture.hpp"
#include "store/account_boundary.hpp"
#include "support/crash_harness.hpp"
#include "support/error_text.hpp"
#include "support/log_capture.hpp"

namespace zorv::sync {
namespace {

using journal_test::entity_row;
using journal_test::project_row;
namespace fs = std::filesystem;

enum class Op { DeleteProject, RestoreProject, DeleteClient, DeleteTalent };

struct OpCase {
  Op op;
  std::string type, id;
  std::vector<std::string> links;  // "type id" of the rows whose links change
};

const std::vector<OpCase>& op_cases() {
  static const std::vector<OpCase> cases = {
      {Op::DeleteProject, "project", "p1", {"client c1", "talent t1"}},
      {Op::RestoreProject, "project", "p1", {"client c1", "talent t1"}},
      {Op::DeleteClient, "client", "c1", {"project p1"}},
      {Op::DeleteTalent, "talent", "t1", {"project p1"}},
  };
  return cases;
}

class RegistryJournalCrash : public journal_test::JournalTest {
 protected:
  // w1 alone: p1 linked to c1 and t1, with their folders; for a restore p1 starts in the trash
  // with nothing queued.
  void reseed(Op op) {
    fs::remove_all(root());
    fs::create_directories(root());
    test::sign_in_for_sync();
    types::Registry r;
    r.orgs = {reg.orgs[0]};
    r.projects = {reg.projects[0]};
    r.clients = {reg.clients[0]};
    r.talents = {reg.talents[0]};
    registry::save_registry_unchecked(r);
    const fs::path p1 = root() / "projects" / "p1";
    test::spit(p1 / "project.json", json::to_pretty(r.projects[0]));
    test::spit(p1 / "images" / "a.png", "png");
    test::spit(root() / "clients" / "c1" / "client.json", json::to_pretty(r.clients[0]));
    test::spit(root() / "clients" / "t1" / "talent.json", json::to_pretty(r.talents[0]));
    if (op == Op::RestoreProject) {
      registry::delete_project("p1");
      fs::remove(root() / "activity" / "w1.outbox.jsonl");
    }
  }
  static void run(Op op) {
    switch (op) {
      case Op::DeleteProject: registry::delete_project("p1"); break;
      case Op::RestoreProject: registry::restore_project("p1"); break;
      case Op::DeleteClient:
        registry::clients::delete_client_from_org_with_feed_guard(
            "c1", "w1", memory::distill_lock("c1")->acquire());
        break;
      case Op::DeleteTalent:
        registry::talent::delete_talent_from_org_with_feed_guard(
            "t1", "w1", memory::distill_lock("t1")->acquire());
        break;
    }
  }
  // What start-up runs, in its order.
  static void start_up() {
    (void)convert_registry_journal_leftovers();
    auto resolved = reconcile_pending_registry_deletes_at(account_boundary::generation(),
                                                          JournalFailureLog::Error);
    if (!resolved) throw resolved.error();
    registry::repair_trash_placement();
    registry::refresh_project_mirrors();
    (void)registry::recover_staged_entity_deletions();
  }
  bool present(const OpCase& c) const {
    const types::Registry r = registry::load_registry();
    auto has = [&](const auto& rows) {
      return std::any_of(rows.begin(), rows.end(), [&](const auto& row) { return row.id == c.id; });
    };
    if (c.type == "project") return has(r.projects);
    return c.type == "client" ? has(r.clients) : has(r.talents);
  }
  // Journal files only: a write_atomic temporary left by a crash is the upkeep sweep's.
  std::vector<fs::path> journal_files() const {
    std::vector<fs::path> out;
    for (const fs::path& p : journals())
      if (p.extension() == ".json") out.push_back(p);
    return out;
  }
  void expect_settled(const OpCase& c, const std::string& where) {
    EXPECT_TRUE(journal_files().empty()) << where;
    const std::vector<std::string> lines = queued();
    const std::string self = c.type + " " + c.id;
    const auto first_delete = std::find(lines.begin(), lines.end(), self + " delete");
    auto queued_before = [&](const std::string& line, auto end) {
      return std::find(lines.begin(), end, line) != end;
    };
    if (c.op == Op::RestoreProject) {
      EXPECT_EQ(first_delete, lines.end()) << where;
      if (!present(c)) {
        EXPECT_TRUE(lines.empty()) << where;
        return;
      }
      // Its own row first, then its links.
      ASSERT_FALSE(lines.empty()) << where;
      EXPECT_EQ(lines.front(), self + " upsert") << where;
      for (const std::string& link : c.links)
        EXPECT_TRUE(queued_before(link + " upsert", lines.end())) << where << " " << link;
      return;
    }
    if (present(c)) {
      EXPECT_EQ(first_delete, lines.end()) << where;
      return;
    }
    ASSERT_NE(first_delete, lines.end()) << where;
    // A crash between the delete's line and the journal's removal publishes the journal again,
    // links and delete: the delete still comes last.
    EXPECT_EQ(lines.back(), self + " delete") << where;
    for (const std::string& link : c.links)
      EXPECT_TRUE(queued_before(link + " upsert", first_delete)) << where << " " << link;
  }
  test::CrashSweep sweep_of(const OpCase& c, std::uint64_t part, std::uint64_t parts) {
    test::CrashSweep sweep;
    sweep.part = part;
    sweep.parts = parts;
    sweep.setup = [this, c] { reseed(c.op); };
    sweep.operation = [c] { run(c.op); };
    sweep.recover = [](const test::CrashPoint&) { start_up(); };
    sweep.check = [this, c](const test::CrashPoint& at) {
      const std::string where = c.type + " " + c.id + " step " + std::to_string(at.step);
      expect_settled(c, where);
      if (at.completed) EXPECT_EQ(present(c), c.op == Op::RestoreProject) << where;
    };
    return sweep;
  }
};

// An operation and the share of its kill points one test runs: several tests per operation, so
// that the test shards share the sweeps.
struct OpShare {
  std::size_t op = 0;
  std::uint64_t part = 0;
  std::uint64_t parts = 1;
};

std::vector<OpShare> op_shares() {
  // The restore's journal is the longest to recover.
  const std::uint64_t parts[] = {2, 4, 2, 2};
  std::vector<OpShare> out;
  for (std::size_t op = 0; op < op_cases().size(); ++op)
    for (std::uint64_t part = 0; part < parts[op]; ++part) out.push_back({op, part, parts[op]});
  return out;
}

class RegistryJournalCrashSweep : public RegistryJournalCrash,
                                  public ::testing::WithParamInterface<OpShare> {};

TEST_P(RegistryJournalCrashSweep, TheOperationSurvivesACrashAtEveryStepAndInItsRecovery) {
  const OpShare& share = GetParam();
  const OpCase& c = op_cases()[share.op];
  EXPECT_GT(test::run_crash_sweep(sweep_of(c, share.part, share.parts)), 5u);
  std::uint64_t steps = 0;
  EXPECT_GT(test::run_recovery_crash_sweep(sweep_of(c, share.part, share.parts), 4, &steps), 0u);
  // The whole recovery sweep kills the operation at every fourth of its steps, each point followed
  // by at least one recovery run: more than five runs in all.
  EXPECT_GT((steps + 3) / 4, 5u);
}

std::string operation_name(const ::testing::TestParamInfo<OpShare>& info) {
  static const char* const names[] = {"ProjectDelete", "ProjectRestore", "ClientDelete",
                                      "TalentDelete"};
  return std::string(names[info.param.op]) + "_" + std::to_string(info.param.part + 1) + "of" +
         std::to_string(info.param.parts);
}

INSTANTIATE_TEST_SUITE_P(Operations, RegistryJournalCrashSweep, ::testing::ValuesIn(op_shares()),
                         operation_name);

TEST_F(RegistryJournalCrash, SignedOutTheJournalWaitsThroughStartUpForASignedInPass) {
  for (const OpCase& c : op_cases()) {
    SCOPED_TRACE(c.type + " " + c.id);
    reseed(c.op);
    test::sign_out_of_sync();
    run(c.op);
    ASSERT_EQ(journal_files().size(), 1u);
    start_up();
    EXPECT_EQ(journal_files().size(), 1u);
    EXPECT_TRUE(queued().empty());
    test::sign_in_for_sync();
    EXPECT_EQ(reconcile_pending_registry_deletes_at(account_boundary::generation()).value(), 1u);
    expect_settled(c, "signed in again");
    EXPECT_FALSE(queued().empty());
  }
}

// Every registry save refused, as a guard of the agent journals may.
class RefusingGuards final : public registry::TransitionGuards {
 public:
  void validate_action_journal(const types::Registry&, const types::Registry&) override {
    throw AppError::client(409, "guarded");
  }
  void validate_turn_recovery(const types::Registry&, const types::Registry&) override {}
};

TEST_F(RegistryJournalCrash, AFailedLocalChangeCancelsItsJournal) {
  for (const OpCase& c : op_cases()) {
    SCOPED_TRACE(c.type + " " + c.id);
    reseed(c.op);
    registry::Neighbours refusing;
    refusing.guards = std::make_shared<RefusingGuards>();
    const registry::Neighbours previous = registry::set_neighbours(refusing);
    EXPECT_EQ(test::message_of([&] { run(c.op); }), "request rejected (409): guarded");
    registry::set_neighbours(previous);
    EXPECT_EQ(present(c), c.op != Op::RestoreProject);
    EXPECT_TRUE(journal_files().empty());
    EXPECT_TRUE(queued().empty());
  }
}

TEST_F(RegistryJournalCrash, AFailedPublishKeepsTheChangeAndItsJournal) {
  // The outbox path is a folder: the append fails after the local change. The change has
  // happened: the delete answers success, records its event and logs the journal it keeps.
  for (const std::size_t i : {std::size_t{0}, std::size_t{2}}) {
    const OpCase& c = op_cases()[i];
    SCOPED_TRACE(c.type + " " + c.id);
    reseed(c.op);
    fs::create_directories(root() / "activity" / "w1.outbox.jsonl");
    test::LogCapture log("zorv_lib::sync", spdlog::level::warn);
    const std::string error = test::message_of([&] { run(c.op); });
    EXPECT_FALSE(present(c));
    EXPECT_EQ(journal_files().size(), 1u);
    const fs::path events = root() / "activity" / "w1.jsonl";
    const bool event =
        fs::exists(events) && test::slurp(events).find(c.type + ".deleted") != std::string::npos;
    EXPECT_EQ(error, "(no error)");
    EXPECT_TRUE(event);
    EXPECT_NE(log.text().find(c.type + " " + c.id + " is changed; its journal"), std::string::npos)
        << log.text();
    fs::remove_all(root() / "activity" / "w1.outbox.jsonl");
    start_up();
    expect_settled(c, "after the outbox came back");
  }
}

TEST_F(RegistryJournalCrash, ARefusedJournalChangesNothing) {
  // c9 of w2 lists p1: the delete of p1 is refused before anything moves.
  reseed(Op::DeleteProject);
  types::Registry r = registry::load_registry();
  auto c9 = entity_row<types::Client>("c9", "w2");
  c9.project_ids = {"p1"};
  r.clients.push_back(c9);
  registry::save_registry_unchecked(r);
  EXPECT_EQ(test::message_of([] { registry::delete_project("p1"); }),
            "pending registry graph upsert client c9 belongs to workspace w2, not w1");
  EXPECT_TRUE(present(op_cases()[0]));
  EXPECT_TRUE(fs::exists(root() / "projects" / "p1" / "images" / "a.png"));
  EXPECT_TRUE(journals().empty());
  EXPECT_TRUE(registry::internal::marked_projects(registry::internal::RepairKind::TrashMove).empty());
}

class StandInConversion : public journal_test::JournalTest {
 protected:
  fs::path stand_in_dir() const { return root() / "activity" / "registry-journal"; }
  // The stand-in's layout: full rows, op first.
  fs::path put_stand_in(const std::string& name, const std::string& op, const std::string& type,
                        const std::string& id, const std::string& created,
                        const std::vector<types::Project>& projects,
                        const std::vector<types::Client>& clients) {
    nlohmann::ordered_json doc;
    doc["op"] = op;
    doc["org_id"] = "w1";
    doc["entity_type"] = type;
    doc["entity_id"] = id;
    doc["created_at"] = created;
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const auto& p : projects) rows.push_back(nlohmann::ordered_json::parse(json::to_pretty(p)));
    doc["projects"] = rows;
    rows = nlohmann::ordered_json::array();
    for (const auto& c : clients) rows.push_back(nlohmann::ordered_json::parse(json::to_pretty(c)));
    doc["clients"] = rows;
    doc["talent"] = nlohmann::ordered_json::array();
    doc["summary"] = "Deleted " + type + " " + id;
    const fs::path file = stand_in_dir() / name;
    test::spit(file, doc.dump(2));
    return file;
  }
};

TEST_F(StandInConversion, OldJournalsBecomeJournalsOfThisLayoutAndArePublishedByTheNextPass) {
  // c2 was deleted under the stand-in; p1 (of no workspace in this copy) is left out.
  types::Registry next = reg;
  next.clients.erase(next.clients.begin() + 1);
  registry::save_registry_unchecked(next);
  const fs::path converted = put_stand_in("w1.client.c2.json", "delete", "client", "c2",
                                          reg.clients[1].created_at,
                                          {reg.projects[0], reg.projects[1]}, {});
  const fs::path unreadable = stand_in_dir() / "w1.client.c3.json";
  test::spit(unreadable, "{\"op\": \"delete\"}");
  const fs::path foreign = put_stand_in("w1.project.p1.json", "delete", "project", "p1",
                                        reg.projects[0].created_at, {}, {reg.clients[2]});

  test::LogCapture log("zorv_lib::sync", spdlog::level::warn);
  EXPECT_EQ(convert_registry_journal_leftovers(), 1u);
  EXPECT_FALSE(fs::exists(converted));
  EXPECT_TRUE(fs::exists(unreadable));
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_NE(log.text().find(unreadable.string() + " left in place"), std::string::npos)
      << log.text();
  ASSERT_EQ(journals().size(), 1u);
  EXPECT_EQ(read_registry_delete_journal(test::slurp(journals()[0])).value(),
            (RegistryDeleteJournal{"w1", "client", "c2", reg.clients[1].created_at, "delete",
                                   "Deleted client c2",
                                   {{"project", "p1", reg.projects[0].created_at, "w1"}}}));

  EXPECT_EQ(reconcile_pending_registry_deletes_at(account_boundary::generation()).value(), 1u);
  EXPECT_EQ(queued(), (std::vector<std::string>{"project p1 upsert", "client c2 delete"}));
  EXPECT_TRUE(journals().empty());
}

TEST_F(StandInConversion, ADeleteManifestNamingAGoneJournalFinishesCleanly) {
  // The manifest records the stand-in's path, which conversion (or a pass) has removed; once
  // with c1 gone (the delete is finished), once with c1 still saved (it is undone).
  for (const bool saved : {false, true}) {
    SCOPED_TRACE(saved ? "row still saved" : "row gone");
    fs::create_directories(root() / "clients");
    types::Registry r = reg;
    if (!saved) r.clients.erase(r.clients.begin());
    registry::save_registry_unchecked(r);
    const fs::path staging = root() / ".entity-delete-staging";
    test::spit(staging / "c1" / "client.json", json::to_pretty(reg.clients[0]));
    nlohmann::ordered_json m;
    m["entity_type"] = "client";
    m["entity_id"] = "c1";
    m["org_id"] = "w1";
    m["created_at"] = reg.clients[0].created_at;
    m["journal"] = {{"org_id", "w1"},
                    {"entity_type", "client"},
                    {"entity_id", "c1"},
                    {"path", (stand_in_dir() / "w1.client.c1.json").string()}};
    test::spit(staging / "c1.json", m.dump(2));
    EXPECT_EQ(registry::recover_staged_entity_deletions(), 1u);
    EXPECT_TRUE(fs::is_empty(staging));
    EXPECT_EQ(fs::exists(root() / "clients" / "c1" / "client.json"), saved);
    fs::remove_all(root() / "clients");
  }
}

}  // namespace
}  // namespace zorv::sync
