/*
 * Runs the agent store commands against recording fakes in place of the real stores. A call goes
 * through the harness to the command, and from there into a fake, which notes its arguments and
 * the lock state before it returns whatever the test put in its public fields. The fixture
 * installs the fakes through free functions, so they are shared state outside the fixture object
 * and its destructor has to take them out again. Tests prepare answers and read logs through the
 * fixture's own pointers to the same fakes. Answers must be set before the call that uses them.
 */
#pragma once
// The command tests over the agent's stores: the org fixture (o1, o2; p1 in o1, p2 in o2, p3 in
// none) with the five command families registered on a hand-driven dispatcher, and fake stores
// that log every call together with whether the registry ownership lock and an account write
// were held while it ran.

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "actions/action_journal.hpp"
#include "app/agent_store_commands.hpp"
#include "app/org_fixture.hpp"
#include "design/design_sessions.hpp"
#include "recovery/harness_recovery.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "support/command_harness.hpp"
#include "tasks/task_store.hpp"
#include "tools/agent_surface.hpp"
#include "undo/chat_undo.hpp"

namespace zorv::test {

// Whether this thread holds the registry ownership lock (the test build refuses a second take).
inline bool registry_lock_held_here() {
  try {
    // If the lock is free the probe takes it and gives it back on return, so asking leaves the
    // lock as it was found.
    const registry::RegistryOwnership probe = registry::lock_registry_ownership();
    return false;
  } catch (const std::logic_error&) {
    // The refused second take arrives as a logic_error, and that refusal is the answer; an
    // exception of another type would pass through to the caller.
    return true;
  }
}

// One entry per store call. The two flags describe the moment of the call, not the moment the test
// reads the log.
struct StoreCall {
  std::string name;
  // Null when the fake logs a name without arguments, as the undo registration does.
  nlohmann::json args;
  bool registry_locked = false;
  bool write_open = false;
};

struct StoreLog {
  std::vector<StoreCall> calls;
  // Must be called from inside the store method and on its thread, because the lock state is
  // sampled here. Called after the command had returned, it would report both as released.
  void note(std::string name, nlohmann::json args = nullptr) {
    calls.push_back({std::move(name), std::move(args), registry_lock_held_here(),
                     account_boundary::active_writes_for_testing() > 0});
  }
};

// Keeps an absent value apart from an empty one in the logs: nullopt becomes null, while "" stays
// "".
inline nlohmann::json opt_json(const std::optional<std::string>& s) {
  return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
}

// Stands in for the chat undo registry. It applies no rules of its own: the answers come from the
// fields below, whatever the arguments are.
class FakeUndoStore : public undo::chat_undo::Store {
 public:
  using Entry = undo::chat_undo::ChatUndoEntry;
  StoreLog log;
  std::vector<Entry> listed;
  // Shared by both phase steps and by consume; while unset, all three answer nullopt.
  std::optional<Entry> row;
  undo::chat_undo::ChatUndoRegistration registration;
  // Holds the complete entry last passed to register_entry, since the log line for that call
  // carries only the name.
  std::optional<Entry> registered;
  // This flag and the next start as true, so a test that prepares nothing sees both board checks
  // succeed.
  bool gone = true;
  bool restored = true;

  std::vector<Entry> list_for_org(const std::optional<std::string>& org) override {
    log.note("list_for_org", {{"org", opt_json(org)}});
    return listed;
  }
  undo::chat_undo::ChatUndoRegistration register_entry(const Entry& entry) override {
    log.note("register");
    registered = entry;
    return registration;
  }
  std::optional<Entry> transition_for_org(const std::string& row_id, const std::string& project,
                                          const std::optional<std::string>& org,
                                          undo::chat_undo::ChatUndoStep step) override {
    // Both phase steps come through this one method, so the log name is taken from the step:
    // BeginApply gives "begin_apply" and any other value gives "mark_applied".
    log.note(step == undo::chat_undo::ChatUndoStep::BeginApply ? "begin_apply" : "mark_applied",
             {{"row", row_id}, {"project", project}, {"org", opt_json(org)}});
    return row;
  }
  std::optional<Entry> consume_for_org(const std::string& row_id, const std::string& project,
                                       const std::optional<std::string>& org) override {
    log.note("consume", {{"row", row_id}, {"project", project}, {"org", opt_json(org)}});
    return row;
  }
  bool target_gone(const std::string& project, const std::string& action,
                   const nlohmann::json& payload) override {
    log.note("target_gone", {{"project", project}, {"action", action}, {"payload", payload}});
    return gone;
  }
  bool restore_board_status_cas(const std::string& project, const nlohmann::json& payload) override {
    log.note("restore_board_status_cas", {{"project", project}, {"payload", payload}});
    return restored;
  }
};

// Stands in for the action journal. It keeps no record between calls, so a settle does not change
// what a later begin answers.
class FakeJournal : public actions::action_journal::Store {
 public:
  using Outcome = actions::action_journal::ActionExecutionOutcome;
  using Scope = actions::action_journal::ActionScope;
  StoreLog log;
  actions::action_journal::ActionExecutionBegin began;
  std::optional<Outcome> held;  // the outcome settle answers; the given one when unset

  // Logs all three parts of the scope, so a test can check that the command passed on the
  // project's creation time as well as the two ids.
  static nlohmann::json scope_json(const Scope& s) {
    return {{"project", s.project_id}, {"org", opt_json(s.org_id)}, {"created", s.project_created_at}};
  }
  actions::action_journal::ActionExecutionBegin begin(const Scope& scope, const std::string& key,
                                                    const std::string& action,
                                                    const std::string& digest) override {
    log.note("begin", {{"scope", scope_json(scope)}, {"key", key}, {"action", action},
                       {"digest", digest}});
    return began;
  }
  Outcome settle(const Scope& scope, const std::string& key, const Outcome& outcome) override {
    // Logs the outcome the command passed in, even when held replaces it in the answer.
    log.note("settle", {{"scope", scope_json(scope)}, {"key", key},
                        {"outcome", json::to_value(outcome)}});
    // With held unset the caller gets its own outcome back. With held set it gets that one
    // instead, which lets a test tell whether a command reports the store's answer or its own
    // argument.
    return held.value_or(outcome);
  }
  void acknowledge_many_after_marker(const Scope& scope,
                                     const std::vector<std::string>& keys) override {
    log.note("acknowledge", {{"scope", scope_json(scope)}, {"keys", keys}});
  }
};

// Stands in for the recovery store. The organisation is a plain string in this interface, so
// unlike in the other fakes it is logged without a null case.
class FakeRecovery : public recovery::harness_recovery::Store {
 public:
  StoreLog log;
  std::vector<chat::HarnessRecoveryRecord> records;
  // The same record answers both the durable mark and the legacy import.
  chat::HarnessRecoveryRecord record;
  // Unset by default, so action_authority answers that there is none until a test supplies one.
  std::optional<chat::HarnessActionAuthority> authority;

  std::vector<chat::HarnessRecoveryRecord> list_for_current_org(const std::string& org) override {
    log.note("list_for_current_org", {{"org", org}});
    return records;
  }
  chat::HarnessRecoveryRecord mark_receipts_durable(const std::string& project,
                                                    const std::string& thread,
                                                    const std::string& message,
                                                    const std::string& org) override {
    log.note("mark_receipts_durable",
             {{"project", project}, {"thread", thread}, {"message", message}, {"org", org}});
    return record;
  }
  void remove(const std::string& project, const std::string& thread, const std::string& message,
              const std::string& org) override {
    log.note("remove", {{"project", project}, {"thread", thread}, {"message", message}, {"org", org}});
  }
  chat::HarnessRecoveryRecord import_legacy(const std::string& project, const std::string& thread,
                                            const chat::Message& message, bool durable,
                                            const std::string& org) override {
    // Only the id of the message is logged; its role and content are not visible to a test through
    // this entry.
    log.note("import_legacy", {{"project", project}, {"thread", thread}, {"message", message.id},
                               {"durable", durable}, {"org", org}});
    return record;
  }
  std::optional<chat::HarnessActionAuthority> action_authority(const std::string& project,
                                                               const std::string& thread,
                                                               const std::string& message,
                                                               const std::string& org) override {
    log.note("action_authority",
             {{"project", project}, {"thread", thread}, {"message", message}, {"org", org}});
    return authority;
  }
};

// Stands in for the task store. It runs no task logic, so advancing or cancelling leaves the
// prepared task as it is.
class FakeTasks : public tasks::task_store::Store {
 public:
  using Origin = tasks::task_store::TaskOrigin;
  StoreLog log;
  std::vector<tasks::TaskRecord> listed;
  // One field answers four operations. While it is unset, create and interrupt return nullopt, but
  // complete and cancel must return a record and fall back to an empty one.
  std::optional<tasks::TaskRecord> task;
  tasks::AdvanceDirective directive;
  std::optional<tasks::TaskSourceExecution> execution;

  // Puts the account generation and the organisation into one nested object, so a test can compare
  // the whole origin at once.
  static nlohmann::json origin_json(const Origin& o) {
    return {{"generation", o.generation}, {"org", opt_json(o.org_id)}};
  }
  std::vector<tasks::TaskRecord> load_tasks(const std::string& project, const Origin& o) override {
    log.note("load_tasks", {{"project", project}, {"origin", origin_json(o)}});
    return listed;
  }
  std::optional<tasks::TaskRecord> create_task(const std::string& project, const std::string& plan,
                                               const std::optional<std::string>& source,
                                               const std::optional<std::string>& thread,
                                               const Origin& o) override {
    log.note("create_task", {{"project", project}, {"plan", plan}, {"source", opt_json(source)},
                             {"thread", opt_json(thread)}, {"origin", origin_json(o)}});
    return task;
  }
  tasks::AdvanceDirective advance(const std::string& project, const std::string& id,
                                  const Origin& o) override {
    log.note("advance", {{"project", project}, {"task", id}, {"origin", origin_json(o)}});
    return directive;
  }
  tasks::TaskRecord complete_step(const std::string& project, const std::string& id,
                                  const std::string& step, bool ok, const std::string& detail,
                                  const std::optional<types::ActionUndoSpec>& undo,
                                  const Origin& o) override {
    // An absent undo is logged as null, so a step completed without one can be told from a step
    // whose undo was lost or altered on the way.
    log.note("complete_step",
             {{"project", project}, {"task", id}, {"step", step}, {"ok", ok}, {"detail", detail},
              {"undo", undo ? json::to_value(*undo) : nlohmann::json(nullptr)},
              {"origin", origin_json(o)}});
    return task.value_or(tasks::TaskRecord{});
  }
  std::optional<tasks::TaskRecord> interrupt_task(const std::string& project, const std::string& id,
                                                  const Origin& o) override {
    log.note("interrupt_task", {{"project", project}, {"task", id}, {"origin", origin_json(o)}});
    return task;
  }
  tasks::TaskRecord request_cancel(const std::string& project, const std::string& id,
                                   const Origin& o) override {
    log.note("request_cancel", {{"project", project}, {"task", id}, {"origin", origin_json(o)}});
    return task.value_or(tasks::TaskRecord{});
  }
  void delete_task(const std::string& project, const std::string& id, const Origin& o) override {
    log.note("delete_task", {{"project", project}, {"task", id}, {"origin", origin_json(o)}});
  }
  std::optional<tasks::TaskSourceExecution> execution_keys_for_source(
      const std::string& project, const std::string& source,
      const std::optional<std::string>& thread, const Origin& o) override {
    log.note("execution_keys_for_source", {{"project", project}, {"source", source},
                                           {"thread", opt_json(thread)}, {"origin", origin_json(o)}});
    // Unset by default, which tells the command that the source has no execution.
    return execution;
  }
};

// Joins the organisation data of the base fixture with the commands and the four fakes. Derived
// fixtures may add design session and agent surface seams; this class clears those too.
class AgentStoreCommandsTest : public OrgFixture {
 protected:
  // The members, fakes included, are built before this body runs, so the pointers handed to
  // set_store are already valid.
  AgentStoreCommandsTest() {
    app::register_agent_store_commands(harness_.dispatcher());
    undo::chat_undo::set_store(undo_);
    actions::action_journal::set_store(journal_);
    recovery::harness_recovery::set_store(recovery_);
    tasks::task_store::set_store(tasks_);
  }
  // Runs before the members and the base fixture are destroyed, so no fake stays installed for the
  // next test.
  ~AgentStoreCommandsTest() override { uninstall_stores(); }

  // No fake store or seam installed: each command reaches its store as built (the not-available
  // error where the store is still to come).
  static void uninstall_stores() {
    undo::chat_undo::set_store(nullptr);
    actions::action_journal::set_store(nullptr);
    recovery::harness_recovery::set_store(nullptr);
    tasks::task_store::set_store(nullptr);
    // Nothing in this class installs these seams, but a derived fixture may do so with lambdas
    // that capture its this pointer. Resetting them here spares it a destructor of its own.
    design::design_sessions::reset_design_session_seams();
    first_party_mcp::reset_agent_surface_seams();
  }

  // Calls the command; no account write may outlive it.
  CommandAnswer call(const std::string& name, nlohmann::json args) {
    // The count is compared with its value before the call and not with zero, so a test may hold a
    // write of its own open around the call.
    const std::size_t writes = account_boundary::active_writes_for_testing();
    CommandAnswer a = harness_.call(name, std::move(args));
    EXPECT_EQ(account_boundary::active_writes_for_testing(), writes) << name << " kept a write";
    // Checked after the command has returned. These are EXPECT checks, so a leak is reported under
    // the command's name and the test still gets its answer.
    EXPECT_FALSE(registry_lock_held_here()) << name << " kept the registry ownership lock";
    return a;
  }

  // The front-end message of a refused call, or "ok".
  static std::string outcome(const CommandAnswer& a) {
    if (a.ok) return "ok";
    // An object refusal gives its message, or the whole text if it has none. Refusals that are not
    // objects fall through to the text below.
    if (a.value.is_object()) return a.value.value("message", a.text);
    return a.text;
  }

  // Adds up the four logs, which nothing here clears, so the sum only grows within a test. Compare
  // it before and after a call to see whether a fake was reached.
  std::size_t store_calls() const {
    return undo_->log.calls.size() + journal_->log.calls.size() + recovery_->log.calls.size() +
           tasks_->log.calls.size();
  }

  CommandHarness harness_;
  // The fixture keeps its own pointer to each fake, so a test can set answers and read logs while
  // the fake is installed, and can still read them after it is uninstalled.
  std::shared_ptr<FakeUndoStore> undo_ = std::make_shared<FakeUndoStore>();
  std::shared_ptr<FakeJournal> journal_ = std::make_shared<FakeJournal>();
  std::shared_ptr<FakeRecovery> recovery_ = std::make_shared<FakeRecovery>();
  std::shared_ptr<FakeTasks> tasks_ = std::make_shared<FakeTasks>();
};

}  // namespace zorv::test
