// run_technique through mcp_call_tool_cmd on project p1: the argument checks that come before the
// lookup, input binding by label, graph id or captured id, refusals that leave board.json
// byte-identical, a generation-free technique that runs to "ok", a technique whose generation
// node preparation refuses, copies side by side, a failed walk that names its run, and a
// cancelled run recorded once.

#include "node_graph/run_technique.hpp"

#include <filesystem>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/mcp_tool_commands.hpp"
#include "app/org_fixture.hpp"
#include "app/services.hpp"
#include "board/board.hpp"
#include "imagegen/render_runs.hpp"
#include "node_graph/node_tools.hpp"
#include "registry/projects.hpp"
#include "support/command_harness.hpp"
#include "tools/agent_engines.hpp"
#include "tools/dispatch.hpp"
#include "tools/registry.hpp"
#include "workflows/workflow_runs.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// The shipped registry plus two workflows only tests need: a generation-free technique with a
// text input (its wire is dropped: the collection's only image port is taken), an image input with a
// captured id, an unwired image input, a collection and an output; and one without graph.
std::string fixture_snapshot() {
  Json doc = Json::parse(first_party_mcp::embedded_snapshot_text());
  Json in_text = {{"id", "caption"}, {"label", "Caption"}, {"type", "textBlock"},
                  {"config", {{"direction", "input"}, {"ioType", "text"}}}};
  Json in_image = {{"id", "img"}, {"label", "Shot"}, {"type", "staticImageBlock"},
                   {"config", {{"direction", "input"}, {"ioType", "imageUrl"}, {"capturedId", "img-cap"}}}};
  Json unlabelled = {{"id", "extra"}, {"type", "staticImageBlock"}, {"config", {{"direction", "input"}}}};
  Json collect = {{"id", "collect"}, {"label", "Collect"}, {"type", "collectionNode"}};
  Json out = {{"id", "out"}, {"label", "Sheet"}, {"type", "resultImageBlock"}, {"config", {{"direction", "output"}}}};
  doc["artifacts"].push_back(
      {{"id", "technique-fixture-sheet"}, {"kind", "workflow"}, {"title", "Fixture Sheet"},
       {"graph",
        {{"nodes", {in_text, in_image, unlabelled, collect, out}},
         {"edges", {{{"from", "img"}, {"to", "collect"}, {"label", "imageUrl"}},
                    {{"from", "caption"}, {"to", "collect"}, {"label", "text"}},  // in:image is taken
                    {{"from", "collect"}, {"to", "out"}, {"label", "imageUrl"}}}}}}});
  doc["artifacts"].push_back({{"id", "technique-graphless"}, {"kind", "workflow"}, {"title", "Graphless"}});
  return doc.dump();
}

class RunTechniqueTest : public test::OrgFixture {
 protected:
  RunTechniqueTest() {
    first_party_mcp::replace_snapshot_for_testing(fixture_snapshot());
    install_services();
    register_mcp_tool_commands(harness_.dispatcher());
    arrange("o1");
    // Board runs read the settings strictly: a whole settings file, as the application writes it.
    workspace::install_settings_services();
    fs::remove(workspace::settings_file_path());
    types::Settings settings;
    settings.active_org_id = "o1";
    EXPECT_TRUE(workspace::save_settings(settings));
    node_graph::install_node_graph_handlers();
    fs::create_directories(images());
    for (const char* name : {"a.png", "b.png"}) std::ofstream(images() / name) << "png";
  }
  ~RunTechniqueTest() override {
    first_party_mcp::reset_handler_families();
    first_party_mcp::replace_snapshot_for_testing(std::nullopt);
  }

  static fs::path images() { return registry::project_dir_path("p1") / "images"; }

  // The structured result, or {"error": message} for a tool failure.
  Json run(Json args) {
    if (!args.contains("fileId")) args["fileId"] = "p1";
    const auto a = harness_.call("mcp_call_tool_cmd", {{"serverId", "zorv-media"}, {"name", "run_technique"},
                                                       {"arguments", std::move(args)},
                                                       {"expectedAccountGeneration", kGeneration}});
    EXPECT_TRUE(a.ok) << a.text;
    if (a.value.value("isError", false))
      return {{"error", Json::parse(a.value["content"][0]["text"].get<std::string>()).value("message", "")}};
    return a.value["structuredContent"];
  }
  static std::string board_text() {
    std::ifstream in(board::board_path(registry::project_dir_path("p1")), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  static const board::BoardItem& item(const board::Board& b, const std::string& id) {
    for (const auto& i : b.items)
      if (i.id == id) return i;
    throw std::runtime_error("no item " + id);
  }
  // A board with one photo, so that board.json exists and can be compared byte for byte.
  static void one_photo() {
    board::Board b;
    b.items.push_back({.id = "ph", .kind = "photo", .src = "a.png", .x = 0, .y = 0, .w = 100, .h = 100, .z = 4});
    board::save_board("p1", b);
  }

  test::CommandHarness harness_;
};

TEST_F(RunTechniqueTest, RefusalsBeforeTheSaveWriteNothing) {
  one_photo();
  const std::string before = board_text();
  const std::string sheet = "technique-fixture-sheet";
  struct Case {
    Json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"techniqueId", "  "}}, "run_technique requires techniqueId."},
      // Mode and callback are checked before the lookup.
      {{{"techniqueId", "no-such"}, {"mode", "async"}},
       "mode \"async\" needs the hosted render API; this build runs techniques locally and synchronously (omit "
       "mode or pass \"sync\")."},
      {{{"techniqueId", sheet}, {"mode", " SYNC "}},
       "mode \"SYNC\" needs the hosted render API; this build runs techniques locally and synchronously (omit "
       "mode or pass \"sync\")."},
      {{{"techniqueId", "no-such"}, {"mode", "sync"}, {"callbackUrl", "x"}},
       "callback_url needs the hosted render API's webhooks; runs here are local and synchronous — the result (and "
       "the file's run history) carries the outcome."},
      {{{"techniqueId", " no-such "}, {"mode", 1}, {"callbackUrl", "   "}},
       "No technique workflow \"no-such\". Call search_techniques to browse the catalog (ids look like "
       "\"technique-<slug>\")."},
      {{{"techniqueId", "graphless"}}, "technique \"technique-graphless\" carries no graph to instantiate."},
      {{{"techniqueId", "shoot-day-plan"}},
       "technique \"technique-shoot-day-plan\" declares no output nodes — there is nothing to run toward."},
      // Input keys: graph ids by exact case only; a bad key after a good one still fails.
      {{{"techniqueId", sheet}, {"inputs", {{"Img", "a.png"}}}},
       "\"Img\" is not an input of \"Fixture Sheet\" — valid inputs: Caption, Shot, extra. Nothing was written."},
      {{{"techniqueId", sheet}, {"inputs", {{"caption", "x"}, {"zzz", "y"}}}},
       "\"zzz\" is not an input of \"Fixture Sheet\" — valid inputs: Caption, Shot, extra. Nothing was written."},
      {{{"techniqueId", sheet}, {"inputs", {{"caption", true}}}},
       "input \"caption\" needs a string value (an asset filename for image inputs)."},
      {{{"techniqueId", sheet}, {"inputs", {{"img-cap", "nested/dir/missing.png"}}}},
       "input \"img-cap\" names asset \"missing.png\", which is not in this file's Assets (see list_assets). "
       "Nothing was written."},
      {{{"techniqueId", sheet}, {"inputs", {{"caption", std::string(20001, 'x')}}}},
       "caption exceeds the 20000-byte cap."},
      // Generation nodes carry the model "comfy": preparation refuses them before the save.
      {{{"techniqueId", "Product Hero Shot"}, {"inputs", {{"Brief", "a red chair"}, {"product photo", "a.png"}}}},
       std::string(first_party_mcp::kProviderRefusal)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.args).value("error", "<no error>"), c.error) << c.args.dump();
    EXPECT_EQ(board_text(), before) << c.args.dump();
  }
  EXPECT_TRUE(workflows::list_runs("p1", std::nullopt).empty());
}

TEST_F(RunTechniqueTest, AGenerationFreeTechniqueRunsToOkWithItsBoundAsset) {
  one_photo();
  // "Shot" by label in other letter case, then its graph id: the later key (byte order) wins and
  // both are named; a number binds as its shortest text.
  const Json r = run({{"technique_id", "fixture-sheet"}, {"techniqueId", 5}, {"mode", " sync "},
                      {"inputs", {{"SHOT", "x/a.png"}, {"img", "b.png"}, {"caption", 7}, {"extra", "a.png"}}},
                      {"agentName", " Board agent "}});
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["fileId"], "p1");
  EXPECT_EQ(r["technique"], "Fixture Sheet");
  EXPECT_EQ(r["techniqueId"], "technique-fixture-sheet");
  EXPECT_EQ(r["inputsApplied"], (Json{"Shot", "Caption", "extra", "Shot"}));
  EXPECT_TRUE(r["runId"].get<std::string>().starts_with("agent-"));
  EXPECT_EQ(r["runId"].get<std::string>().size(), 6u + 36u);
  EXPECT_TRUE(r["note"].get<std::string>().starts_with("Execution is LOCAL and synchronous"));
  ASSERT_EQ(r["targetNodeIds"].size(), 1u);
  const std::string out = r["targetNodeIds"][0];
  EXPECT_EQ(r["images"], (Json{{out, {"b.png"}}}));
  ASSERT_EQ(r["transforms"].size(), 1u);

  const board::Board b = board::load_board("p1");
  ASSERT_EQ(b.items.size(), 6u);
  ASSERT_EQ(b.edges.size(), 2u);
  // Plan order: image input, collection, output; each "ok".
  ASSERT_EQ(r["nodes"].size(), 3u);
  for (const Json& n : r["nodes"]) {
    EXPECT_EQ(n["status"], "ok") << n.dump();
    EXPECT_EQ(item(b, n["nodeId"]).node->state, "done");
    EXPECT_EQ(n["kind"], item(b, n["nodeId"]).node->nodeKind);
  }
  EXPECT_EQ(r["nodes"][0]["nodeId"], b.items[2].id);
  EXPECT_EQ(r["nodes"][2], (Json{{"kind", "output"}, {"label", "Sheet"}, {"nodeId", out}, {"status", "ok"}}));
  EXPECT_EQ(b.items[1].text, "7");
  EXPECT_EQ(b.items[2].src, "b.png");
  EXPECT_EQ(b.items[3].src, "a.png");
  EXPECT_EQ(item(b, out).src, "b.png");
  // The photo ends at x 100: the columns start at 180.
  EXPECT_EQ(b.items[1].x, 180.f);
  EXPECT_EQ(item(b, out).x, 180.f + 930);

  const auto runs = workflows::list_runs("p1", std::nullopt);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].status, "ok");
  EXPECT_EQ(runs[0].agent_name, "Board agent");
  EXPECT_EQ(runs[0].workflow_id, "technique-fixture-sheet");
  EXPECT_EQ(runs[0].workflow_name, "Fixture Sheet");
}

TEST_F(RunTechniqueTest, ASecondCopyGoesRightOfTheFirstWithItsOwnRun) {
  const Json first = run({{"techniqueId", "contact-sheet"}, {"inputs", {{"Photo", "a.png"}}}});
  ASSERT_FALSE(first.contains("error")) << first.dump();
  const Json second = run({{"techniqueId", "Contact Sheet"}, {"inputs", {{"photo", "a.png"}}}});
  ASSERT_FALSE(second.contains("error")) << second.dump();
  EXPECT_NE(first["runId"], second["runId"]);
  const board::Board b = board::load_board("p1");
  ASSERT_EQ(b.items.size(), 6u);
  // Empty board: origin 60; the first copy's output ends at 60 + 930 + 244, the second starts 80 on.
  EXPECT_EQ(b.items[0].x, 60.f);
  EXPECT_EQ(b.items[3].x, 60.f + 930 + 244 + 80);
  EXPECT_EQ(b.items[3].z, b.items[2].z + 1);
  EXPECT_EQ(workflows::list_runs("p1", std::nullopt).size(), 2u);
}

TEST_F(RunTechniqueTest, AFailedWalkKeepsTheNodesAndNamesItsRun) {
  // No inputs: the image input has no image, so the walk fails at it after the save.
  const Json r = run({{"techniqueId", "technique-contact-sheet"}, {"inputs", Json::array()}});
  const std::string error = r.value("error", "");
  const auto runs = workflows::list_runs("p1", std::nullopt);
  ASSERT_EQ(runs.size(), 1u);
  // The run named is the one list_workflow_runs shows.
  EXPECT_EQ(error, "\"Contact Sheet\" was instantiated onto the board (3 nodes) but the local run failed: request "
                   "rejected (400): Image input \"Photo\" has no image - pick one first.. Run " +
                       runs[0].id + " is in the file's run history (list_workflow_runs).");
  EXPECT_EQ(runs[0].status, "error");
  EXPECT_EQ(runs[0].agent_name, "run_technique");
  const board::Board b = board::load_board("p1");
  ASSERT_EQ(b.items.size(), 3u);
  EXPECT_EQ(b.items[0].node->state, "error");
}

TEST_F(RunTechniqueTest, ACancelledRunIsRecordedOnceAndNamedInTheAnswer) {
  std::optional<AppError> failure;
  std::thread call;
  {
    // The collection step waits for the board write lock: the run is registered and cannot end.
    const std::lock_guard hold(board::board_write_lock());
    call = std::thread([&] {
      try {
        (void)node_graph::h_run_technique({{"fileId", "p1"}, {"techniqueId", "contact-sheet"}, {"inputs", {{"Photo", "a.png"}}}},
                                          kGeneration, "agent-to-cancel");
      } catch (const AppError& e) {
        failure = e;
      }
    });
    bool cancelled = false;
    for (int i = 0; i < 10000 && !cancelled; ++i) {
      cancelled = imagegen::cancel_render_run("agent-to-cancel");
      if (!cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(cancelled);
  }
  call.join();
  ASSERT_TRUE(failure);
  const auto runs = workflows::list_runs("p1", std::nullopt);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(failure->message(),
            "request rejected (500): \"Contact Sheet\" was instantiated onto the board (3 nodes) but the local run "
            "failed: stream interrupted: cancelled. Run " +
                runs[0].id + " is in the file's run history (list_workflow_runs).");
  EXPECT_EQ(runs[0].status, "cancelled");
  EXPECT_EQ(runs[0].error, "cancelled");
  ASSERT_EQ(runs[0].nodes.size(), 3u);
  for (const auto& n : runs[0].nodes) EXPECT_EQ(n.status, "skipped");
  // The technique stays on the board; nothing of the cancelled walk was persisted.
  const board::Board b = board::load_board("p1");
  ASSERT_EQ(b.items.size(), 3u);
  for (const auto& item : b.items) EXPECT_EQ(item.node->state, "idle");
}

}  // namespace
}  // namespace zorv::app
