// Guard order of the commands over the agent's stores: every refusal comes before any store call,
// in the order generation, project, organisation; the locks each command holds while its store
// runs; and the not-available answers of the stores whose seams are not installed.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/agent_store_fixture.hpp"
#include "app/command_guards.hpp"
#include "design/design_sessions.hpp"
#include "tools/agent_surface.hpp"

namespace zorv::app {
namespace {

using Json = nlohmann::json;
using Opt = std::optional<std::string>;
using test::AgentStoreCommandsTest;
using test::CommandAnswer;

// An organisation that is not given is sent as an explicit null; the key is still present in the
// arguments.
Json agent_guard_org(const Opt& org) { return org ? Json(*org) : Json(nullptr); }

using Build = std::function<Json(const std::string& project, std::uint64_t generation, const Opt& org)>;

// Arguments of a project command: `project_key` names the project, `rest` holds the others.
Build agent_guard_project_args(const char* project_key, Json rest) {
  // The closure owns a copy of rest and copies it again per call, so one call cannot change the
  // next. project_key is kept as a bare pointer and must outlive the Build, which the string
  // literals passed below do.
  return [project_key, rest](const std::string& project, std::uint64_t generation, const Opt& org) {
    Json args = rest;
    args[project_key] = project;
    args["expectedAccountGeneration"] = generation;
    args["expectedOrgId"] = agent_guard_org(org);
    return args;
  };
}

Build agent_guard_account_args() {
  // Takes the project only to share the Build signature and then ignores it. The loops below can
  // therefore treat account and project commands alike.
  return [](const std::string&, std::uint64_t generation, const Opt& org) {
    return Json{{"expectedAccountGeneration", generation}, {"expectedOrgId", agent_guard_org(org)}};
  };
}

// A complete undo entry in which only the project varies. The register command is given its
// project inside this entry and not as an argument of its own.
Json agent_guard_undo_entry(const std::string& project) {
  return {{"row_id", "r1"},          {"project_id", project}, {"action", "delete_board_item"},
          {"payload", {{"item_id", "i1"}}}, {"undone", "Removed the note"}, {"created_at", "t1"}};
}

// One row of the table that drives the tests below: a command and the way to build its arguments
// for a chosen project, generation and organisation.
struct GuardedCommand {
  std::string name;
  Build build;
  // True for a command that names no project. It is then expected to refuse a foreign organisation
  // with the account text, and the case of another organisation's project does not apply to it.
  bool account_origin = false;
};

// A command added here is picked up by the refusal, success and lock tests. Its arguments must be
// valid apart from the three guarded values, because the same row is also used where the call has
// to succeed.
std::vector<GuardedCommand> guarded_commands() {
  const Json row{{"rowId", "r1"}};
  return {
      {"chat_undo_list_cmd", agent_guard_account_args(), true},
      {"chat_undo_register_cmd",
       [](const std::string& project, std::uint64_t generation, const Opt& org) {
         // Built by hand because the project sits inside the entry, where the project helper would
         // not put it.
         return Json{{"entry", agent_guard_undo_entry(project)},
                     {"expectedAccountGeneration", generation},
                     {"expectedOrgId", agent_guard_org(org)}};
       }},
      {"chat_undo_begin_apply_cmd", agent_guard_project_args("projectId", row)},
      {"chat_undo_mark_applied_cmd", agent_guard_project_args("projectId", row)},
      {"chat_undo_consume_cmd", agent_guard_project_args("projectId", row)},
      {"chat_undo_target_gone_cmd",
       agent_guard_project_args("projectId", {{"action", "delete_board_item"}, {"payload", {{"item_id", "i"}}}})},
      {"chat_undo_restore_board_status_cas_cmd",
       agent_guard_project_args("projectId", {{"payload", {{"prev", Json::object()}}}})},
      {"action_execution_begin_cmd",
       agent_guard_project_args("projectId",
                    {{"executionKey", "k1"}, {"action", "add_note"}, {"actionDigest", std::string(64, 'a')}})},
      {"action_execution_settle_cmd",
       agent_guard_project_args("projectId", {{"executionKey", "k1"}, {"outcome", {{"ok", true}, {"confirm", "Done"}}}})},
      {"action_execution_acknowledge_cmd", agent_guard_project_args("projectId", {{"executionKeys", {"k1"}}})},
      {"chat_action_scope_cmd",
       agent_guard_project_args("projectId", {{"sourceMessageId", "m1"}, {"threadId", "general"}, {"action", "add_note"}})},
      {"harness_recovery_list_cmd", agent_guard_account_args(), true},
      {"harness_recovery_mark_receipts_durable_cmd",
       agent_guard_project_args("contextId", {{"threadId", "general"}, {"messageId", "m1"}})},
      {"harness_recovery_remove_cmd",
       agent_guard_project_args("contextId", {{"threadId", "general"}, {"messageId", "m1"}})},
      {"harness_recovery_import_legacy_cmd",
       agent_guard_project_args("contextId", {{"threadId", "general"},
                                  {"message", {{"id", "m1"}, {"role", "assistant"}, {"content", "hi"},
                                               {"timestamp", "t"}}},
                                  {"receiptsDurable", false}})},
      {"delete_design_session_log_cmd", agent_guard_project_args("projectId", {{"sessionId", "ds-1"}})},
      {"bind_design_session_thread_cmd",
       agent_guard_project_args("projectId", {{"sessionId", "ds-1"}, {"threadId", "general"}})},
      {"spawn_design_agents_cmd", agent_guard_project_args("projectId", {{"brief", "Redo the board"}})},
  };
}

// Adds counting seams for the design session store and the agent surface. These are sets of
// functions without a StoreLog, so a plain counter takes its place.
class AgentStoreGuardsTest : public AgentStoreCommandsTest {
 protected:
  AgentStoreGuardsTest() {
    design::design_sessions::DesignSessionSeams seams;
    // Captures this, so the seam must not outlive the fixture; the base destructor resets it. The
    // empty braces are the success value of an expected<void>.
    seams.delete_log = [this](const std::string&, const std::string&) -> std::expected<void, AppError> {
      ++session_calls_;
      return {};
    };
    seams.bind_thread_admitted = [this](const std::string&, const std::string&,
                                        const std::string&) -> std::expected<void, AppError> {
      ++session_calls_;
      return {};
    };
    // Succeeds without counting: the binding itself is already counted by the seam above.
    seams.remember_session_thread = [](const std::string&,
                                       const std::string&) -> std::expected<void, AppError> {
      return {};
    };
    design::design_sessions::set_design_session_seams(std::move(seams));
    first_party_mcp::AgentSurfaceSeams surface;
    // Counted so that a refused spawn which still started a session would show up in seen(). The
    // returned id is fixed, since the refusal tests never get that far.
    surface.start_session = [this](const shell::AppHandle&, const first_party_mcp::DesignAdmission&,
                                   const std::string&, const std::string&,
                                   std::optional<std::uint32_t>, const std::optional<std::string>&)
        -> std::expected<std::string, AppError> {
      ++session_calls_;
      return "ds-00000000";
    };
    first_party_mcp::set_agent_surface_seams(std::move(surface));
  }

  // The one figure that covers both the fakes and the seams. The tests compare it before and after
  // a call.
  std::size_t seen() const { return store_calls() + session_calls_; }

  std::size_t session_calls_ = 0;
};

// The stale text is used as it stands, while the other three carry a "request rejected" prefix
// with a status code.
const std::string kAgentGuardStale = account_boundary::kRefusal;
// The two 403 texts differ by kind of command: this one is expected from commands that name a
// project, the next from those that act on the account alone.
const std::string kAgentGuardSession = "request rejected (403): " + std::string(kSessionWorkspaceChanged);
const std::string kAgentGuardAccount = "request rejected (403): " + std::string(kActiveWorkspaceChanged);
const std::string kAgentGuardNoProject = "request rejected (404): Project nope not found";

TEST_F(AgentStoreGuardsTest, RefusalsComeFirstInGuardOrderAndReachNoStore) {
  // From here on calls naming o1 match the active organisation, and calls naming o2 count as
  // foreign.
  arrange("o1");
  for (const GuardedCommand& c : guarded_commands()) {
    // Each of the first three rows removes one fault, which proves the order. The first has an old
    // generation, an unknown project and a foreign organisation, and must report the generation.
    // The second corrects the generation, so the project is reported; the third corrects the
    // project, so the organisation is. The last pairs a matching organisation with a project from
    // another one.
    const struct {
      const char* what;
      std::string project;
      std::uint64_t generation;
      Opt org;
      std::string want;
    } cases[] = {
        // A stale generation wins over every other fault of the call.
        {"stale", "nope", kGeneration - 1, "o2", kAgentGuardStale},
        {"unknown project", "nope", kGeneration, "o2", c.account_origin ? kAgentGuardAccount : kAgentGuardNoProject},
        {"foreign organisation", "p1", kGeneration, "o2", c.account_origin ? kAgentGuardAccount : kAgentGuardSession},
        {"project of another organisation", "p2", kGeneration, "o1",
         c.account_origin ? "ok"
                          : "request rejected (403): That project does not belong to the active "
                            "workspace."},
    };
    for (const auto& k : cases) {
      // An account command ignores the project, so the last row holds no fault for it. The call
      // would rightly succeed and reach its store, which is not what this test checks.
      if (std::string(k.want) == "ok") continue;
      // Taken anew for each case, so a store call is blamed on the case that made it.
      const std::size_t before = seen();
      const CommandAnswer a = call(c.name, c.build(k.project, k.generation, k.org));
      EXPECT_EQ(outcome(a), k.want) << c.name << ": " << k.what;
      EXPECT_EQ(seen(), before) << c.name << ": " << k.what << " reached a store";
    }
  }
}

TEST_F(AgentStoreGuardsTest, GuardedCommandsReachTheirStoreOnceWhenEveryCheckPasses) {
  arrange("o1");
  for (const GuardedCommand& c : guarded_commands()) {
    if (c.name == "spawn_design_agents_cmd") continue;  // admission needs a key: its own tests
    const std::size_t before = seen();
    // p1 belongs to o1 and the generation is current, so no guard has a reason to refuse.
    const CommandAnswer a = call(c.name, c.build("p1", kGeneration, "o1"));
    EXPECT_TRUE(a.ok) << c.name << ": " << a.text;
    // The bind command reaches two seams of one store, the action scope the recovery store.
    EXPECT_GE(seen(), before + 1) << c.name;
  }
}

TEST_F(AgentStoreGuardsTest, LocksHeldWhileEachStoreRuns) {
  arrange("o1");
  // Makes the fake answer the register command with a definite registration, not with a
  // default-constructed one.
  undo_->registration.kind = undo::chat_undo::ChatUndoRegistration::Kind::Registered;
  for (const GuardedCommand& c : guarded_commands()) {
    if (c.name == "spawn_design_agents_cmd") continue;
    // An ASSERT, because a command that failed early would leave gaps in the logs and make the
    // comparison below fail for a misleading reason.
    ASSERT_TRUE(call(c.name, c.build("p1", kGeneration, "o1")).ok) << c.name;
  }
  // The registry ownership lock is the command's for list, register, the phase steps and the
  // journal; target-gone and the status restore hold the account write only; the recovery store
  // takes the lock itself.
  const std::map<std::string, bool> want_locked = {
      {"list_for_org", true},        {"register", true},
      {"begin_apply", true},         {"mark_applied", true},
      {"consume", true},             {"target_gone", false},
      {"restore_board_status_cas", false}, {"begin", true},
      {"settle", true},              {"acknowledge", true},
      {"action_authority", false},   {"list_for_current_org", false},
      {"mark_receipts_durable", false}, {"remove", false},
      {"import_legacy", false},
  };
  // Keyed by store method, not by command. If a method were called twice, the later call would
  // decide the entry.
  std::map<std::string, bool> seen_locked;
  // The task log is left out because no task command is in the table, and the design session seams
  // keep no log of lock state.
  for (const auto* log : {&undo_->log, &journal_->log, &recovery_->log}) {
    for (const test::StoreCall& call : log->calls) {
      seen_locked[call.name] = call.registry_locked;
      // Unlike the registry lock, the account write is required for all logged calls, so it needs
      // no table of expectations.
      EXPECT_TRUE(call.write_open) << call.name << " ran without the account write";
    }
  }
  // Comparing whole maps also catches a store method that was never reached and one that is not
  // listed above.
  EXPECT_EQ(seen_locked, want_locked);
}

// Without any store installed, each store's command answers its not-installed error.
TEST_F(AgentStoreGuardsTest, UninstalledStoresAnswerTheirNotInstalledText) {
  arrange("o1");
  // Also removes the seams set by this fixture's constructor, so the design session commands below
  // no longer reach the counters.
  uninstall_stores();

  // Maps each command to the operation named in its error. The first, for example, must answer
  // "design_sessions::delete_log: the design session store is not installed in this process".
  std::map<std::string, std::string> want = {
      {"delete_design_session_log_cmd", "delete_log"},
      {"bind_design_session_thread_cmd", "bind_thread_admitted"},
  };
  for (const GuardedCommand& c : guarded_commands()) {
    auto it = want.find(c.name);
    // The shared table is reused only for its argument builders; commands without an entry in want
    // are passed over.
    if (it == want.end()) continue;
    EXPECT_EQ(outcome(call(c.name, c.build("p1", kGeneration, "o1"))),
              "design_sessions::" + it->second +
                  ": the design session store is not installed in this process")
        << c.name;
  }
  // The chat undo registry and the turn recovery store are no seams: without a fake the
  // commands reach them.
  EXPECT_EQ(call("chat_undo_list_cmd", {{"expectedAccountGeneration", kGeneration}, {"expectedOrgId", "o1"}}).text,
            "[]");
  EXPECT_EQ(call("harness_recovery_list_cmd", {{"expectedAccountGeneration", kGeneration}, {"expectedOrgId", "o1"}}).text,
            "[]");
  // The 404 is about a missing record and not about a missing store, which shows that the call got
  // through to a working store.
  EXPECT_EQ(outcome(call("harness_recovery_remove_cmd",
                         {{"contextId", "p1"}, {"threadId", "t"}, {"messageId", "m"},
                          {"expectedAccountGeneration", kGeneration}, {"expectedOrgId", "o1"}})),
            "request rejected (404): Harness recovery record not found.");

  // Shared by the four commands that need only a task id beside the guarded values.
  const Json task_args{{"projectId", "p1"}, {"taskId", "t1"}, {"expectedAccountGeneration", kGeneration},
                       {"expectedOrgId", "o1"}};
  // Rows written out in full leave out expectedOrgId and must still get as far as the store, so
  // the task commands accept a call without it.
  const struct {
    const char* name;
    Json args;
    const char* operation;
  } task_cases[] = {
      {"tasks_list_cmd", {{"projectId", "p1"}, {"expectedAccountGeneration", kGeneration}}, "load_tasks"},
      {"task_create_cmd", {{"projectId", "p1"}, {"plan", "x"}, {"expectedAccountGeneration", kGeneration}},
       "create_task"},
      {"task_advance_cmd", task_args, "advance"},
      {"task_complete_step_cmd",
       {{"projectId", "p1"}, {"taskId", "t"}, {"stepId", "s"}, {"ok", true}, {"detail", ""},
        {"expectedAccountGeneration", kGeneration}},
       "complete_step"},
      {"task_interrupt_cmd", task_args, "interrupt_task"},
      {"task_cancel_cmd", task_args, "request_cancel"},
      {"task_delete_cmd", task_args, "delete_task"},
      {"task_execution_keys_for_source_cmd",
       {{"projectId", "p1"}, {"sourceMessageId", "m"}, {"expectedAccountGeneration", kGeneration}},
       "execution_keys_for_source"},
  };
  for (const auto& t : task_cases) {
    // The operation name in the error ties each command to its own store method, so two commands
    // wired to the same method would be noticed.
    EXPECT_EQ(outcome(call(t.name, t.args)),
              std::string("tasks::") + t.operation +
                  ": the task store is not installed in this process")
        << t.name;
  }

  // Recovery staging records nothing yet: the action scope goes on without an authority.
  const CommandAnswer scope = call("chat_action_scope_cmd",
                                   {{"projectId", "p1"}, {"sourceMessageId", "m1"}, {"threadId", "general"},
                                    {"action", "add_note"}, {"expectedAccountGeneration", kGeneration},
                                    {"expectedOrgId", "o1"}});
  // Compared as raw text, which fixes the key order and the form of the empty values: an empty
  // string for the request and null for the model.
  EXPECT_EQ(scope.text, R"({"allowed":true,"userRequest":"","canPin":false,"model":null})");
}

}  // namespace
}  // namespace zorv::app
