// The board run tools through mcp_call_tool_cmd against the OpenAI Images fake: run_board_node's
// key fallbacks, prompt-improvement choice, a plain run's result and the strict settings read;
// cancel_board_render on a held render from a second caller (own organisation, another
// organisation, twice) and on runs it may not reach, next to an engine error that merely
// contains the word; and board_render_safe_name.

#include "node_graph/board_run_tools.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/mcp_tool_commands.hpp"
#include "app/services.hpp"
#include "board_run_fixture.hpp"
#include "core/ids.hpp"
#include "imagegen/render_runs.hpp"
#include "node_graph/node_tools.hpp"
#include "support/command_harness.hpp"
#include "tools/dispatch.hpp"

namespace zorv::node_graph::board_run_test {
namespace {

using nlohmann::json;

// One caller of the canvas tools; each thread that calls uses its own.
class ToolCaller {
 public:
  ToolCaller() { app::register_mcp_tool_commands(harness_.dispatcher()); }
  // The structured result, or {"error": message} for a tool failure.
  json call(const std::string& name, json args) {
    const auto a = harness_.call("mcp_call_tool_cmd", {{"serverId", "zorv-canvas"},
                                                       {"name", name},
                                                       {"arguments", std::move(args)},
                                                       {"expectedAccountGeneration", account_boundary::generation()}});
    EXPECT_TRUE(a.ok) << a.text;
    if (a.value.value("isError", false))
      return {{"error", json::parse(a.value["content"][0]["text"].get<std::string>()).value("message", "")}};
    return a.value["structuredContent"];
  }

 private:
  zorv::test::CommandHarness harness_;
};

class BoardRunToolTest : public BoardWalkTest {
 protected:
  void SetUp() override {
    BoardWalkTest::SetUp();
    app::install_services();
    install_node_graph_handlers();
  }
  void TearDown() override {
    // A run left waiting by a failed check: the fake's stop ends its render.
    if (runner_.joinable()) {
      api_.stop();
      runner_.join();
    }
    set_board_run_ids_for_testing(nullptr);
    first_party_mcp::reset_handler_families();
    BoardWalkTest::TearDown();
  }

  json run(json args) {
    args["fileId"] = project_;
    return caller_.call("run_board_node", std::move(args));
  }
  json cancel(ToolCaller& caller, const std::string& run_id) {
    return caller.call("cancel_board_render", {{"runId", run_id}});
  }
  void text_to_generation() {
    put({text_input("t", "a chair"), generation("g")}, {wire("t", "g", "out:text", "in:text")});
  }
  void hold_next_render() {
    zorv::test::FakeResponse held = json_reply(b64_images({png_bytes()}));
    held.stall_before_headers = zorv::test::kForever;
    api_.push(held);
  }
  // Starts run_board_node of "g" under `run_id` on runner_ and waits until the engine holds it.
  void start_held_run(const std::string& run_id) {
    set_board_run_ids_for_testing([run_id] { return run_id; });
    hold_next_render();
    const std::size_t before = api_.requests().size();
    runner_ = std::thread([this] { held_out_ = run({{"nodeId", "g"}}); });
    ASSERT_TRUE(api_.wait_for_requests(before + 1, std::chrono::seconds(30)));
  }

  ToolCaller caller_;
  std::thread runner_;
  std::optional<json> held_out_;
};

TEST_F(BoardRunToolTest, NodeAndAgentKeysFallBackAndAreTrimmed) {
  text_to_generation();
  struct Case {
    json args;
    std::string want;  // the targetId, or the error
  };
  const std::vector<Case> cases = {
      {{{"nodeId", "   "}, {"node_id", "g"}, {"agentName", " "}, {"agent_name", " Ada "}}, "g"},
      {{{"nodeId", 5}, {"node_id", " g "}, {"agentName", "Bo"}, {"agent_name", "Ada"}}, "g"},
      {{{"nodeId", 5}}, "run_board_node requires nodeId."},
      {json::object(), "run_board_node requires nodeId."},
      {{{"nodeId", "nope"}}, "Node \"nope\" not found on the board of this file."},
  };
  for (const auto& c : cases) {
    api_.push(json_reply(b64_images({png_bytes()})));
    const json r = run(c.args);
    EXPECT_EQ(r.contains("error") ? r["error"] : r["targetId"], c.want) << c.args.dump();
  }
  const auto runs = history();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].agent_name, "Ada");  // newest first
  EXPECT_EQ(runs[0].agent_name, "Bo");
  EXPECT_EQ(runs[0].target_node_id, "g");
  // Refused before the walk: no request reached the engine.
  EXPECT_EQ(api_.requests().size(), 2u);
}

TEST(BoardRunImprovementChoice, TheFirstPresentKeyDecidesWithABooleanOnly) {
  struct Case {
    json args;
    std::optional<bool> want;
  };
  const std::vector<Case> cases = {
      {json::object(), std::nullopt},
      {{{"prompt_improve", true}}, true},
      {{{"promptImprove", false}}, false},
      {{{"prompt_improve", false}, {"promptImprove", true}}, false},
      {{{"prompt_improve", "false"}, {"promptImprove", false}}, std::nullopt},
      {{{"prompt_improve", nullptr}, {"promptImprove", true}}, std::nullopt},
      {{{"promptImprove", 0}}, std::nullopt},
      {json::array({true}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(board_run_improvement_choice(c.args), c.want) << c.args.dump();
}

TEST_F(BoardRunToolTest, APlainRunAnswersItsImagesTransformsAndRunId) {
  put_image("photo.png");
  types::BoardItem tone = node("x", "transform");
  tone.node->transformId = "style.film";
  put({text_input("t", "a chair"), image_input("i", "photo.png"), tone, generation("g", "openai:gpt-image-2", "oak")},
      {wire("t", "g", "out:text", "in:text"), wire("i", "x"), wire("x", "g")});
  api_.push(json_reply(b64_images({png_bytes(), png_bytes()})));
  const json r = run({{"nodeId", "g"}, {"agentName", "Ada"}, {"prompt_improve", "yes"}});
  ASSERT_FALSE(r.contains("error")) << r.dump();
  const std::string run_id = r["runId"];
  EXPECT_TRUE(run_id.starts_with("agent-") && ids::is_uuid(run_id.substr(6))) << run_id;
  EXPECT_EQ(r["file"], project_);
  EXPECT_EQ(r["targetId"], "g");
  ASSERT_EQ(r["images"].size(), 1u);
  const json names = r["images"]["g"];
  ASSERT_EQ(names.size(), 2u);
  std::vector<std::string> files = {"photo.png", names[0], names[1]};
  std::sort(files.begin(), files.end());
  EXPECT_EQ(stored(), files);
  EXPECT_EQ(item("g").src, names[0]);
  EXPECT_EQ(r["transforms"], (json{{"x",
                                    {{"path", "directive"},
                                     {"summary", "Not a local transform \u2014 passed through as a prompt directive."},
                                     {"transformId", "style.film"}}}}));
  EXPECT_TRUE(r["note"].get<std::string>().starts_with("Ran synchronously through the app's render path")) << r;
  const auto runs = history();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].status, "ok");
  EXPECT_EQ(runs[0].agent_name, "Ada");
  // The run is over: its id is no longer cancellable.
  EXPECT_EQ(cancel(caller_, run_id), (json{{"cancelled", false}, {"runId", run_id}}));
}

TEST_F(BoardRunToolTest, AnUnreadableSettingsFileFailsTheRunInsteadOfFallingBackToDefaults) {
  text_to_generation();
  std::ofstream(workspace::settings_file_path(), std::ios::trunc) << "{ not json";
  const json r = run({{"nodeId", "g"}});
  EXPECT_NE(r.value("error", "").find("could not be read"), std::string::npos) << r.dump();
  EXPECT_TRUE(api_.requests().empty());
  EXPECT_TRUE(history().empty());
}

TEST_F(BoardRunToolTest, CancelDuringAHeldRenderStopsTheRunOnceAndStoresNothing) {
  text_to_generation();
  start_held_run("agent-held");
  // The tool's account write ended before the walk: a sign-out would not wait for the render.
  EXPECT_EQ(account_boundary::active_writes_for_testing(), 0u);
  ToolCaller other;
  EXPECT_EQ(cancel(other, " agent-held "), (json{{"cancelled", true}, {"runId", "agent-held"}}));
  runner_.join();
  ASSERT_TRUE(held_out_);
  // The dispatcher's text of the Stream "cancelled" error.
  EXPECT_EQ(*held_out_, (json{{"error", "stream interrupted: cancelled"}}));
  EXPECT_EQ(cancel(other, "agent-held"), (json{{"cancelled", false}, {"runId", "agent-held"}}));
  EXPECT_FALSE(imagegen::cancel_render_run("agent-held")) << "the registry still held the run";
  EXPECT_EQ(stored(), std::vector<std::string>{});
  EXPECT_EQ(state("g"), std::nullopt);
  const auto runs = history();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].status, "cancelled");
  EXPECT_EQ(runs[0].error, "cancelled");
}

// The tool call's token (a turn's stop, the call's time-out, a transition's stop) ends the run
// as a cancel by its id does: at the held render, recorded "cancelled", the first node's image
// kept among the project's files, the run gone from the registry.
TEST_F(BoardRunToolTest, TheCallsTokenCancelsTheRunLikeACancelByItsId) {
  for (const CancelReason reason : {CancelReason::Cancelled, CancelReason::TimedOut}) {
    SCOPED_TRACE(cancel_reason_text(reason));
    put({generation("g1", "openai:gpt-image-2", "a chair"), generation("g2", "openai:gpt-image-2", "in blue")},
        {wire("g1", "g2")});
    std::filesystem::remove_all(images());
    const auto runs_before = history().size();
    api_.push(json_reply(b64_images({png_bytes()})));
    hold_next_render();
    set_board_run_ids_for_testing([] { return std::string("agent-by-token"); });
    CancelSource call;
    const std::size_t before = api_.requests().size();
    std::optional<std::expected<json, AppError>> out;
    std::thread runner([&] {
      out = first_party_mcp::call_tool_at_with_design_context(
          "zorv-canvas", "run_board_node", {{"fileId", project_}, {"nodeId", "g2"}}, account_boundary::generation(),
          std::nullopt, call.token());
    });
    ASSERT_TRUE(api_.wait_for_requests(before + 2, std::chrono::seconds(30)));
    const auto stopped = std::chrono::steady_clock::now();
    call.cancel(reason);
    runner.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(1));
    ASSERT_TRUE(out && *out);
    EXPECT_TRUE((**out).value("isError", false)) << (**out).dump();
    EXPECT_FALSE(imagegen::cancel_render_run("agent-by-token")) << "the registry still held the run";
    const auto runs = history();
    ASSERT_EQ(runs.size(), runs_before + 1);
    EXPECT_EQ(runs[0].status, "cancelled");
    const auto kept = stored();
    ASSERT_EQ(kept.size(), 1u) << "the first node's image stays";
    EXPECT_TRUE(kept[0].starts_with("render_node_g1_")) << kept[0];
    EXPECT_EQ(api_.requests().size(), before + 2) << "nothing rendered after the stop";
  }
}

TEST_F(BoardRunToolTest, ARunOfAnotherOrganisationsProjectIsNotCancelled) {
  text_to_generation();
  start_held_run("agent-elsewhere");
  // The user switches to the other organisation while the render runs.
  const std::string mine = *settings_.active_org_id;
  settings_.active_org_id = registry::get_project(foreign_).org_id;
  save_settings();
  ToolCaller other;
  EXPECT_EQ(cancel(other, "agent-elsewhere"), (json{{"cancelled", false}, {"runId", "agent-elsewhere"}}));
  // Back in the run's organisation the same cancel reaches it.
  settings_.active_org_id = mine;
  save_settings();
  EXPECT_EQ(cancel(other, "agent-elsewhere"), (json{{"cancelled", true}, {"runId", "agent-elsewhere"}}));
  runner_.join();
  EXPECT_EQ(held_out_, (json{{"error", "stream interrupted: cancelled"}}));
}

TEST_F(BoardRunToolTest, CancelAnswersFalseForRunsItMayNotOrCannotReach) {
  imagegen::RenderRun foreign = imagegen::register_render_run("run-foreign", foreign_);
  imagegen::RenderRun gone = imagegen::register_render_run("run-gone", "p-deleted");
  struct Case {
    json args;
    json want;
  };
  const std::vector<Case> cases = {
      {{{"runId", "   "}, {"run_id", " run-foreign "}}, {{"cancelled", false}, {"runId", "run-foreign"}}},
      {{{"runId", "run-gone"}}, {{"cancelled", false}, {"runId", "run-gone"}}},
      {{{"runId", "never-issued"}}, {{"cancelled", false}, {"runId", "never-issued"}}},
      {{{"runId", 5}}, {{"error", "cancel_board_render requires runId."}}},
      {json::object(), {{"error", "cancel_board_render requires runId."}}},
  };
  for (const auto& c : cases) EXPECT_EQ(caller_.call("cancel_board_render", c.args), c.want) << c.args.dump();
  EXPECT_FALSE(foreign.token().is_cancelled());
  EXPECT_FALSE(gone.token().is_cancelled());
  // A refused run stays registered for a cancel that may reach it.
  EXPECT_TRUE(imagegen::cancel_render_run("run-foreign"));
}

TEST(BoardRenderSafeName, KeepsAsciiLettersDigitsAndHyphensOnly) {
  struct Case {
    std::string title, want;
  };
  const std::vector<Case> cases = {
      {"Hero shot #1", "Hero_shot__1"}, {"Caf\xC3\xA9", "Caf_"}, {"", "node"},
      {"___", "___"},                   {"a-b_c", "a-b_c"},      {"\xF0\x9F\x8E\xA8x", "_x"},
      {"a\xFF" "b", "a_b"},            {"../x", "___x"},
  };
  for (const auto& c : cases) EXPECT_EQ(board_render_safe_name(c.title), c.want) << c.title;
}

TEST_F(BoardRunToolTest, AnEngineErrorNamingCancellationIsRecordedOnceAsAnError) {
  text_to_generation();
  api_.push(json_reply({{"error", {{"message", "Request cancelled by the upstream provider"}}}}, 400));
  const json r = run({{"nodeId", "g"}});
  EXPECT_NE(r.value("error", "").find("Request cancelled by the upstream provider"), std::string::npos) << r.dump();
  const auto runs = history();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].status, "error");
  EXPECT_EQ(state("g"), "error");
}

}  // namespace
}  // namespace zorv::node_graph::board_run_test
