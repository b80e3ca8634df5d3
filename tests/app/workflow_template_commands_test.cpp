// The workflow template commands through the dispatcher: the exact answers of save, list and
// delete, and the active-project guard on all three (no file or folder for a refused call).
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/looks_workflow_commands.hpp"
#include "app/org_fixture.hpp"
#include "core/clock.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "support/board_files.hpp"
#include "support/command_harness.hpp"
#include "support/file_bytes.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The smallest x belongs to "a" and the smallest y to "b", so the corner that offsets are measured
// from, (100, 20), is not the position of either node.
types::Board template_board() {
  types::Board b;
  for (const auto& [id, x, y] : {std::tuple{"a", 100.0f, 50.0f}, std::tuple{"b", 300.0f, 20.0f}}) {
    types::BoardItem item;
    item.id = id;
    item.kind = "node";
    item.x = x;
    item.y = y;
    item.w = 200;
    item.h = 100;
    item.node = types::BoardNodeData{.nodeKind = "input", .inputType = "text"};
    b.items.push_back(item);
  }
  return b;
}

class WorkflowTemplateCommandsTest : public test::OrgFixture {
 protected:
  void SetUp() override {
    arrange("o1");
    // Both projects get the same board, so a refusal for "p2" can't come from a missing board.
    for (const char* p : {"p1", "p2"}) test::put_board(p, template_board());
    register_looks_workflow_commands(harness.dispatcher());
  }
  // The padded name and category must be stored trimmed, and the null description must be left out
  // of the record. The ids are in reverse board order to show that the record follows the request.
  static Json save_args(const char* project) {
    return {{"projectId", project}, {"name", " Pair "}, {"description", nullptr},
            {"category", "  people "}, {"nodeIds", {"b", "a"}}};
  }
  test::CommandHarness harness;
};

TEST_F(WorkflowTemplateCommandsTest, SaveListAndDeleteAnswerTheStoredRecords) {
  // The clock is fixed to the microsecond so that both created_at texts can be compared exactly.
  auto previous_clock = set_clock(std::make_shared<FakeClock>(
      SystemTime(std::chrono::microseconds(1'780'000'000'123'456))));
  const test::CommandAnswer saved = harness.call("save_workflow_template_cmd", save_args("p1"));
  // Put back before the first ASSERT, so a failed save can't leave the fake clock in place for
  // other tests.
  set_clock(previous_clock);
  ASSERT_TRUE(saved.ok) << saved.text;
  // The id is taken from the answer because it isn't known beforehand; the rest of the record is
  // spelled out.
  const std::string id = saved.value["id"];
  // Offsets are measured from (100, 20): "b" gives 300 - 100 = 200 and 20 - 20 = 0, and "a" gives
  // 100 - 100 = 0 and 50 - 20 = 30. The board has no edges, so none are stored or counted as
  // dropped.
  const std::string record =
      R"({"id":")" + id + R"(","name":"Pair","category":"people",)"
      R"("created_at":"2026-05-28T20:26:40.123456+00:00","versions":[{"version":1,)"
      R"("created_at":"2026-05-28T20:26:40.123456+00:00","graph":{"nodes":[)"
      R"({"id":"b","dx":200.0,"dy":0.0,"node":{"nodeKind":"input","inputType":"text"}},)"
      R"({"id":"a","dx":0.0,"dy":30.0,"node":{"nodeKind":"input","inputType":"text"}}],)"
      R"("edges":[]},"dropped_edges":0}]})";
  EXPECT_EQ(saved.text, record);
  EXPECT_EQ(harness.call("list_workflow_templates_cmd", {{"projectId", "p1"}}).text,
            "[" + record + "]");

  // A name of spaces alone is empty once trimmed and is refused. Json::array is spelled out
  // because a braced list with one string may be read as the string itself.
  const test::CommandAnswer blank = harness.call(
      "save_workflow_template_cmd",
      {{"projectId", "p1"}, {"name", "  "}, {"nodeIds", Json::array({"a"})}});
  EXPECT_FALSE(blank.ok);
  EXPECT_EQ(blank.value["message"], "request rejected (400): A workflow template needs a name.");

  EXPECT_EQ(harness.call("delete_workflow_template_cmd", {{"projectId", "p1"}, {"templateId", id}})
                .text,
            "null");
  // Deleting isn't idempotent: the second call finds no record and answers 404.
  const test::CommandAnswer again =
      harness.call("delete_workflow_template_cmd", {{"projectId", "p1"}, {"templateId", id}});
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.value["message"],
            "request rejected (404): Custom workflow template \"" + id + "\" not found.");
  EXPECT_EQ(harness.call("list_workflow_templates_cmd", {{"projectId", "p1"}}).text, "[]");
}

TEST_F(WorkflowTemplateCommandsTest, EveryCommandHoldsTheActiveProjectGuard) {
  const std::map<std::string, std::string> before = test::file_tree(registry::projects_dir());
  struct Case {
    const char* project;
    bool transition;
    const char* message;
  };
  // One row for each way to fail the guard: an unknown project, a project outside the active
  // workspace, and a valid project while the account is changing.
  const Case cases[] = {
      {"ghost", false, "request rejected (404): Project ghost not found"},
      {"p2", false, "request rejected (403): That project does not belong to the active workspace."},
      {"p1", true, "account changed while an account-scoped operation was in flight"},
  };
  for (const Case& c : cases) {
    // Lives for one pass of the loop, so the transition is held during all three calls of its row
    // and released afterwards.
    std::optional<account_boundary::AccountTransition> transition;
    if (c.transition) transition.emplace(account_boundary::begin_transition());
    // Kept in the same order as `names`, since the two arrays are paired by index. "t1" matches no
    // template, so getting the guard's message shows that the guard answers before the template
    // lookup.
    const Json calls[] = {
        save_args(c.project),
        {{"projectId", c.project}},
        {{"projectId", c.project}, {"templateId", "t1"}},
    };
    const char* names[] = {"save_workflow_template_cmd", "list_workflow_templates_cmd",
                           "delete_workflow_template_cmd"};
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(std::string(names[i]) + " on " + c.project);
      const test::CommandAnswer answer = harness.call(names[i], calls[i]);
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.value["message"], c.message) << answer.text;
    }
  }
  // After nine refused calls, the files must match the snapshot taken at the start.
  EXPECT_EQ(test::file_tree(registry::projects_dir()), before);
  EXPECT_FALSE(fs::exists(registry::projects_dir() / "ghost"));
}

}  // namespace
}  // namespace zorv::app
