// Turn-recovery and task commands over fake stores: the workspace-origin rule of recovery, and
// the task commands' pass-through of arguments and answers.

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/agent_store_fixture.hpp"
#include "tasks/task_records.hpp"

namespace zorv::app {
namespace {

using Json = nlohmann::json;
using test::CommandAnswer;

// Compared whole, with the status prefix, so a change to either the status or the wording shows up
// in both tests that use it.
const std::string kRecoveryNoOrigin = "request rejected (400): Harness recovery requires a workspace origin.";

class RecoveryTaskCommandsTest : public test::AgentStoreCommandsTest {};

// Each row leaves out expectedOrgId and runs with no active organisation. The origin rule has to
// answer ahead of the generation check, so the same refusal is expected whether the generation is
// current or one behind.
TEST_F(RecoveryTaskCommandsTest, ReplyCommandsWithoutAnOrganisationAreRefusedBeforeTheGeneration) {
  const Json message{{"id", "m1"}, {"role", "assistant"}, {"content", "hi"}, {"timestamp", "t"}};
  const struct {
    const char* name;
    Json args;
  } cases[] = {
      {"harness_recovery_mark_receipts_durable_cmd",
       {{"contextId", "p3"}, {"threadId", "general"}, {"messageId", "m1"}}},
      {"harness_recovery_remove_cmd", {{"contextId", "p3"}, {"threadId", "general"}, {"messageId", "m1"}}},
      {"harness_recovery_import_legacy_cmd",
       {{"contextId", "p3"}, {"threadId", "general"}, {"message", message}, {"receiptsDurable", true}}},
  };
  arrange(std::nullopt);
  for (const auto& c : cases) {
    // The second value is the telling one: if the generation were checked first, kGeneration - 1
    // would bring the account boundary's refusal instead of the origin text.
    for (const std::uint64_t generation : {kGeneration, kGeneration - 1}) {
      // The table row is const and is used for two generations, so each pass adds its own number
      // to a copy.
      Json args = c.args;
      args["expectedAccountGeneration"] = generation;
      EXPECT_EQ(outcome(call(c.name, args)), kRecoveryNoOrigin) << c.name << " at " << generation;
    }
  }
  // Covers all six calls, three commands at two generations: a refusal must come before a store is
  // touched.
  EXPECT_EQ(store_calls(), 0u);
}

// Listing checks in the opposite order to the reply commands above: generation and active
// organisation first, the origin rule last. The three refusals are set up so that each shows one
// step of that order.
TEST_F(RecoveryTaskCommandsTest, ListingRunsItsGuardBeforeTheOriginRule) {
  const Json no_org{{"expectedAccountGeneration", kGeneration}};
  arrange("o1");
  EXPECT_EQ(outcome(call("harness_recovery_list_cmd", no_org)),
            "request rejected (403): The active workspace changed before this operation completed.");
  // With no organisation active and none expected the two agree, so the guard lets the call
  // through and the origin rule is left to refuse it.
  arrange(std::nullopt);
  EXPECT_EQ(outcome(call("harness_recovery_list_cmd", no_org)), kRecoveryNoOrigin);
  // Here both faults are present, a stale generation and no origin, and the generation's refusal
  // wins. The same pair sent to a reply command gives the origin text.
  EXPECT_EQ(outcome(call("harness_recovery_list_cmd", {{"expectedAccountGeneration", kGeneration - 1}})),
            account_boundary::kRefusal);
  EXPECT_EQ(store_calls(), 0u);

  arrange("o1");
  chat::HarnessRecoveryRecord record;
  // The key is filled by position, so a field added or moved in that type shifts these values. The
  // last one, "m1", comes back as key.messageId.
  record.key = {std::nullopt, "o1", "p1", "2026-01-01T00:00:00Z", "general", "m1"};
  record.request_id = "req-1";
  record.message.id = "m1";
  record.message.role = "assistant";
  record.phase = chat::HarnessRecoveryPhase::ReceiptsDurable;
  recovery_->records = {record};
  const CommandAnswer listed =
      call("harness_recovery_list_cmd", {{"expectedAccountGeneration", kGeneration}, {"expectedOrgId", "o1"}});
  ASSERT_TRUE(listed.ok) << listed.text;
  EXPECT_EQ(listed.value.at(0)["key"]["messageId"], "m1");
  EXPECT_EQ(listed.value.at(0)["phase"], "receipts_durable");
  // The record sets no authority, and the key must then be left out of the answer, not written as
  // null.
  EXPECT_FALSE(listed.value.at(0).contains("actionAuthority"));
  // The store is asked by organisation alone; the generation is used up by the guard and is not
  // passed on.
  EXPECT_EQ(recovery_->log.calls.at(0).args, (Json{{"org", "o1"}}));
}

// Follows the arguments of an import down to the fake store, then checks that a removal, which has
// nothing to return, answers the JSON text null.
TEST_F(RecoveryTaskCommandsTest, ImportPassesTheMessageAndFlag) {
  arrange("o1");
  const CommandAnswer a = call("harness_recovery_import_legacy_cmd",
                               {{"contextId", "p1"},
                                {"threadId", "t1"},
                                {"message", {{"id", "m9"}, {"role", "assistant"}, {"content", "x"}, {"timestamp", "t"}}},
                                {"receiptsDurable", true},
                                {"expectedAccountGeneration", kGeneration},
                                {"expectedOrgId", "o1"}});
  ASSERT_TRUE(a.ok) << a.text;
  // The argument names change on the way down: contextId is logged as project, threadId as thread
  // and receiptsDurable as durable. The log notes the message by its id, "m9", and holds no
  // generation.
  EXPECT_EQ(recovery_->log.calls.at(0).args,
            (Json{{"project", "p1"}, {"thread", "t1"}, {"message", "m9"}, {"durable", true}, {"org", "o1"}}));
  EXPECT_EQ(call("harness_recovery_remove_cmd", {{"contextId", "p1"}, {"threadId", "t1"}, {"messageId", "m9"},
                                                 {"expectedAccountGeneration", kGeneration},
                                                 {"expectedOrgId", "o1"}})
                .text,
            "null");
}

// Fields left unset here, such as the summary or the step's detail, appear as null or false in
// kRecoverySampleTaskText. A change to this record needs the same change in that text.
tasks::TaskRecord recovery_sample_task() {
  tasks::TaskRecord t;
  t.id = "t1";
  t.project_id = "p1";
  t.org_id = "o1";
  t.project_created_at = "2026-01-01T00:00:00Z";
  t.title = "Tidy the board";
  t.source_message_id = "m1";
  t.status = "running";
  t.created_at = "c";
  t.updated_at = "u";
  tasks::TaskStepRecord s;
  s.id = "s1";
  s.n = 1;
  s.title = "Group";
  s.action = "group_items";
  // The keys are given as b, a on purpose. nlohmann::json keeps object keys sorted, so the text
  // below has {"a":2,"b":1}.
  s.params = types::FreeJson(Json{{"b", 1}, {"a", 2}});
  s.status = "running";
  t.steps = {s};
  return t;
}

// Compared character by character, so it fixes the order of the keys as well as their values. An
// unset sourceThreadId is written as null, while an unset driver leaves no key at all.
const std::string kRecoverySampleTaskText =
    R"({"id":"t1","projectId":"p1","orgId":"o1","projectCreatedAt":"2026-01-01T00:00:00Z",)"
    R"("title":"Tidy the board","sourceMessageId":"m1","sourceThreadId":null,"status":"running",)"
    R"("summary":null,"createdAt":"c","updatedAt":"u","steps":[{"id":"s1","n":1,"title":"Group",)"
    R"("action":"group_items","params":{"a":2,"b":1},"blocking":false,"status":"running",)"
    R"("detail":null,"startedAt":null,"finishedAt":null}],"cancelRequested":false,)"
    R"("dismissed":false,"invalidPlan":false})";

// Every call sends a generation one behind and organisation o2 while o1 is active. A command that
// checked these itself would refuse, so getting the store's answer back proves that the check is
// left to the store.
TEST_F(RecoveryTaskCommandsTest, TaskCommandsPassTheirArgumentsAndAnswerTheStoreInJson) {
  // The task store runs its own guard: a stale generation and a foreign organisation reach it.
  arrange("o1");
  tasks_->task = recovery_sample_task();
  tasks_->listed = {recovery_sample_task()};
  tasks_->directive = {tasks::AdvanceDirective::Kind::Run, recovery_sample_task(), recovery_sample_task().steps[0], ""};
  tasks_->execution = tasks::TaskSourceExecution{false, {"task:t1:s1"}};
  // The form in which the fake store logs the caller's origin: the stale generation and the
  // foreign organisation must arrive unchanged.
  const Json origin{{"generation", kGeneration - 1}, {"org", "o2"}};
  // Adds the three arguments shared by all the task commands. For args({}) the parameter starts as
  // a null value, which the first indexed assignment turns into an object.
  auto args = [&](Json a) {
    a["projectId"] = "p1";
    a["expectedAccountGeneration"] = kGeneration - 1;
    a["expectedOrgId"] = "o2";
    return a;
  };
  // One row for each command: what is sent, which store operation it must reach, what that
  // operation sees and the exact text answered. An optional argument that was not sent is seen as
  // null, as with the thread of create_task.
  const struct {
    const char* name;
    Json args;
    const char* operation;
    Json seen;  // what the store saw besides the project and origin
    std::string answer;
  } cases[] = {
      {"tasks_list_cmd", args({}), "load_tasks", Json::object(), "[" + kRecoverySampleTaskText + "]"},
      {"task_create_cmd", args({{"plan", "<task>{}</task>"}, {"sourceMessageId", "m1"}}), "create_task",
       {{"plan", "<task>{}</task>"}, {"source", "m1"}, {"thread", nullptr}}, kRecoverySampleTaskText},
      {"task_advance_cmd", args({{"taskId", "t1"}}), "advance", {{"task", "t1"}},
       R"({"kind":"run","task":)" + kRecoverySampleTaskText + R"(,"step":)" +
           json::to_compact(recovery_sample_task().steps[0]) + "}"},
      {"task_complete_step_cmd",
       args({{"taskId", "t1"}, {"stepId", "s1"}, {"ok", false}, {"detail", "no room"},
             {"undoSpec", {{"action", "ungroup"}, {"payload", nullptr}, {"undone", "Ungrouped"}}}}),
       "complete_step",
       {{"task", "t1"}, {"step", "s1"}, {"ok", false}, {"detail", "no room"},
        {"undo", {{"action", "ungroup"}, {"payload", nullptr}, {"undone", "Ungrouped"}}}},
       kRecoverySampleTaskText},
      {"task_interrupt_cmd", args({{"taskId", "t1"}}), "interrupt_task", {{"task", "t1"}}, kRecoverySampleTaskText},
      {"task_cancel_cmd", args({{"taskId", "t1"}}), "request_cancel", {{"task", "t1"}}, kRecoverySampleTaskText},
      {"task_delete_cmd", args({{"taskId", "t1"}}), "delete_task", {{"task", "t1"}}, "null"},
      {"task_execution_keys_for_source_cmd", args({{"sourceMessageId", "m1"}, {"sourceThreadId", "th"}}),
       "execution_keys_for_source", {{"source", "m1"}, {"thread", "th"}},
       R"({"taskPlanValid":false,"executionKeys":["task:t1:s1"]})"},
  };
  for (const auto& c : cases) {
    const CommandAnswer a = call(c.name, c.args);
    EXPECT_EQ(a.text, c.answer) << c.name;
    // Must stop the test when nothing was logged, because back() on an empty vector is undefined.
    ASSERT_FALSE(tasks_->log.calls.empty());
    const test::StoreCall& seen = tasks_->log.calls.back();
    EXPECT_EQ(seen.name, c.operation);
    // The project and origin are the same for every row, so they are added here and the table
    // holds just what differs. For tasks_list_cmd the row is empty and the store should see these
    // two keys alone.
    Json want = c.seen;
    want["project"] = "p1";
    want["origin"] = origin;
    EXPECT_EQ(seen.args, want) << c.name;
    // The command must not hold the registry lock while it calls the store.
    EXPECT_FALSE(seen.registry_locked) << c.name;
    EXPECT_EQ(seen.write_open, false) << c.name << ": the store opens its own guard";
  }

  // Nothing to answer: null; the other two forms of the directive.
  tasks_->task.reset();
  tasks_->execution.reset();
  // One set of arguments serves three commands. Keys that a command has no use for, such as plan
  // for an interrupt, must be ignored and not refused.
  for (const char* name : {"task_create_cmd", "task_interrupt_cmd", "task_execution_keys_for_source_cmd"}) {
    EXPECT_EQ(call(name, args({{"plan", "x"}, {"taskId", "t1"}, {"sourceMessageId", "m1"}})).text, "null")
        << name;
  }
  // A stopped directive has no step and writes its reason even when it is empty. The run form in
  // the table writes the step and leaves the reason out.
  tasks_->directive = {tasks::AdvanceDirective::Kind::Stopped, recovery_sample_task(), std::nullopt, ""};
  EXPECT_EQ(call("task_advance_cmd", args({{"taskId", "t1"}})).text,
            R"({"kind":"stopped","task":)" + kRecoverySampleTaskText + R"(,"reason":""})");
  // Only the kind changes, so the directive still holds its empty reason; the done form must write
  // neither reason nor step.
  tasks_->directive.kind = tasks::AdvanceDirective::Kind::Done;
  EXPECT_EQ(call("task_advance_cmd", args({{"taskId", "t1"}})).text,
            R"({"kind":"done","task":)" + kRecoverySampleTaskText + "}");
}

// Reads a sparse record, writes it back, and then breaks it in one way at a time to find which
// parts a reader insists on. The step's null undoSpec is accepted on reading and is not written
// back.
TEST_F(RecoveryTaskCommandsTest, TaskRecordsReadAndWriteTheirOneForm) {
  // A record without the defaulted keys reads, and comes back with every key but an empty driver.
  const Json minimal{{"id", "t"}, {"projectId", "p"}, {"title", "T"}, {"status", "done"},
                     {"createdAt", "c"}, {"updatedAt", "u"},
                     {"steps", {{{"id", "s"}, {"n", 1}, {"title", "S"}, {"action", "a"}, {"status", "done"},
                                 {"undoSpec", nullptr}}}}};
  const auto task = json::from_value<tasks::TaskRecord>(minimal);
  ASSERT_TRUE(task) << task.error().message();
  EXPECT_EQ(json::to_compact(*task),
            R"({"id":"t","projectId":"p","orgId":null,"projectCreatedAt":"","title":"T",)"
            R"("sourceMessageId":null,"sourceThreadId":null,"status":"done","summary":null,)"
            R"("createdAt":"c","updatedAt":"u","steps":[{"id":"s","n":1,"title":"S","action":"a",)"
            R"("params":null,"blocking":false,"status":"done","detail":null,"startedAt":null,)"
            R"("finishedAt":null}],"cancelRequested":false,"dismissed":false,"invalidPlan":false})");
  // A driver that is set has a fixed place: directly after the closing bracket of steps and before
  // cancelRequested, which the second search below pins down.
  tasks::TaskRecord swarm = *task;
  swarm.driver = "swarm";
  EXPECT_NE(json::to_compact(swarm).find(R"("steps":[)"), std::string::npos);
  EXPECT_NE(json::to_compact(swarm).find(R"(}],"driver":"swarm","cancelRequested")"), std::string::npos);

  // These seven keys have no default. Each pass erases one from a fresh copy of a record known to
  // read, so a failure can come from that key alone. The others, such as orgId or dismissed, may
  // be absent.
  for (const char* missing : {"id", "projectId", "title", "status", "createdAt", "updatedAt", "steps"}) {
    Json bad = minimal;
    bad.erase(missing);
    EXPECT_FALSE(json::from_value<tasks::TaskRecord>(bad)) << missing;
  }
  Json negative = minimal;
  // The step number must not be negative, and a fault in one nested step makes the whole task
  // unreadable; the step is not dropped.
  negative["steps"][0]["n"] = -1;
  EXPECT_FALSE(json::from_value<tasks::TaskRecord>(negative));
}

}  // namespace
}  // namespace zorv::app
