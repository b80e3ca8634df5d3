// The eight task commands answered by the file task store, as the front end drives a chat task:
// create from a reply, list, advance, complete, interrupt, cancel, delete and the execution keys.

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/agent_store_commands.hpp"
#include "app/org_fixture.hpp"
#include "support/command_harness.hpp"
#include "task_plans/task_file_store.hpp"
#include "tasks/task_store.hpp"

namespace zorv::task_plans {
namespace {

using Json = nlohmann::json;

// Takes one chat task from reply text to deletion by sending named commands with JSON arguments,
// and checks the answers both as parsed values and as raw text. The fixture puts a file-backed
// store behind the commands for its own lifetime, and its call helper adds the project,
// organisation and account generation to each request. The calls depend on their order: the task
// id from the create and the step id from the first advance feed the later ones.
class TaskCommandsTest : public test::OrgFixture {
 protected:
  TaskCommandsTest() {
    arrange("o1");
    app::register_agent_store_commands(harness_.dispatcher());
    tasks::task_store::set_store(std::make_shared<FileTaskStore>());
  }
  ~TaskCommandsTest() override { tasks::task_store::set_store(nullptr); }

  test::CommandAnswer call(const std::string& name, Json args) {
    args["projectId"] = "p1";
    // A generation given by the test is kept, which lets the stale call near the end through; the
    // project and organisation are overwritten.
    if (!args.contains("expectedAccountGeneration")) args["expectedAccountGeneration"] = kGeneration;
    args["expectedOrgId"] = "o1";
    return harness_.call(name, std::move(args));
  }

  test::CommandHarness harness_;
};

TEST_F(TaskCommandsTest, FrontEndDrivesAChatTask) {
  const std::string plan =
      R"(Plan: <task>{"title":"Shoot","steps":[{"title":"Look","action":"create_look","params":{"b":1,"a":2}},)"
      R"({"title":"Shots","action":"add_shots"}]}</task>)";
  const test::CommandAnswer made = call("task_create_cmd", {{"plan", plan}, {"sourceMessageId", "msg-41"}});
  ASSERT_TRUE(made.ok) << made.text;
  const std::string id = made.value["id"];
  EXPECT_NE(made.text.find(R"("params":{"a":2,"b":1})"), std::string::npos) << made.text;
  // The source message is the same, so the first task comes back byte for byte and the new plan
  // text is ignored.
  EXPECT_EQ(call("task_create_cmd", {{"plan", "other"}, {"sourceMessageId", "msg-41"}}).text, made.text);

  const test::CommandAnswer run = call("task_advance_cmd", {{"taskId", id}});
  ASSERT_TRUE(run.ok) << run.text;
  EXPECT_EQ(run.value["kind"], "run");
  const std::string step = run.value["step"]["id"];
  const test::CommandAnswer done =
      call("task_complete_step_cmd", {{"taskId", id}, {"stepId", step}, {"ok", true}, {"detail", "ok"},
                                      {"undoSpec", {{"action", "delete_look"}, {"payload", {{"id", "l1"}}}, {"undone", "Look removed"}}}});
  ASSERT_TRUE(done.ok) << done.text;
  EXPECT_EQ(done.value["steps"][0]["undoSpec"]["undone"], "Look removed");
  // Only the completed step has a key, and "general" finds a task that was created without a
  // thread.
  EXPECT_EQ(call("task_execution_keys_for_source_cmd", {{"sourceMessageId", "msg-41"}, {"sourceThreadId", "general"}}).text,
            R"({"taskPlanValid":true,"executionKeys":["task:)" + id + ":" + step + R"("]})");

  EXPECT_EQ(call("task_advance_cmd", {{"taskId", id}}).value["kind"], "run");
  EXPECT_EQ(call("task_interrupt_cmd", {{"taskId", id}}).value["status"], "interrupted");
  EXPECT_EQ(call("task_interrupt_cmd", {{"taskId", id}}).text, "null");
  EXPECT_EQ(call("task_cancel_cmd", {{"taskId", id}}).value["cancelRequested"], false) << "not while interrupted";
  EXPECT_EQ(call("task_delete_cmd", {{"taskId", id}}).text, "null");
  const test::CommandAnswer listed = call("tasks_list_cmd", Json::object());
  ASSERT_TRUE(listed.ok) << listed.text;
  // Deleting keeps the record: it is still listed, now dismissed and with its cancel requested.
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0]["dismissed"], true);
  EXPECT_EQ(listed.value[0]["cancelRequested"], true);

  // Refusals arrive as the front end's errors.
  const test::CommandAnswer stale = call("tasks_list_cmd", {{"expectedAccountGeneration", kGeneration - 1}});
  // The generation is one behind the current one, so even a plain listing is refused.
  EXPECT_FALSE(stale.ok);
  const test::CommandAnswer missing = call("task_advance_cmd", {{"taskId", "nope"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.text.find("task nope not found"), std::string::npos) << missing.text;
  EXPECT_EQ(call("task_create_cmd", {{"plan", "prose only"}}).text, "null");
}

}  // namespace
}  // namespace zorv::task_plans
