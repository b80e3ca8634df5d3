// The agent's generate tool end to end through the executable: a running instance renders on a
// fake ComfyUI server, the output is listed among the project's assets and the month's render
// log holds its line.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/executable_fixture.hpp"
#include "comfy/server.hpp"
#include "support/fake_comfy.hpp"
#include "support/fake_image_tool.hpp"

namespace zorv::app {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Runs one render through the real executable, with the image server replaced by a scripted one in
// this process. The organisation, project and settings are written to the data root before the
// instance starts; the generate tool is then called, and its result is followed into the asset
// list and the render log. The fake server answers each step of a render by path: the checkpoints,
// the queued prompt, its history and the image bytes. json_reply() gives those answers the JSON
// content type.
zorv::test::FakeResponse json_reply(const Json& body) {
  auto reply = zorv::test::FakeResponse::text(200, body.dump());
  reply.content_type = "application/json";
  return reply;
}

class GenerateEndToEnd : public test::ExecutableTest {};

TEST_F(GenerateEndToEnd, ALocalRenderIsListedAndLogged) {
  // Declared before the server because the fallback holds it by reference: locals are destroyed in
  // reverse order, so the bytes outlive the server that hands them out.
  const std::string png = zorv::testing::FakeImageTool::tiny_png();
  zorv::test::FakeComfyServer comfy;
  comfy.set_fallback([&](const zorv::test::RecordedRequest& r) {
    if (r.path == comfy::server::kCheckpointsPath)
      return json_reply({{"CheckpointLoaderSimple", {{"input", {{"required", {{"ckpt_name", {{"a.safetensors"}}}}}}}}}});
    // The id given here is the key under which the history answer below files its outputs; the two
    // must agree for the finished job to be found.
    if (r.path == comfy::server::kPromptPath) return json_reply({{"prompt_id", "job-1"}});
    if (r.path.starts_with(comfy::server::kHistoryPath)) {
      const Json images = Json::array({{{"filename", "out.png"}, {"type", "output"}}});
      return json_reply({{"job-1", {{"outputs", {{"9", {{"images", images}}}}}}}});
    }
    if (r.path == comfy::server::kViewPath) return zorv::test::FakeResponse::text(200, png);
    // A path outside the script gets a 404, so an unexpected request is not mistaken for a step of
    // the render.
    return zorv::test::FakeResponse::text(404, "");
  });

  const Json org = invoke_ok("create_org", {{"name", "Studio"}});
  const Json project = invoke_ok("create_project", {{"title", "Vases"}, {"orgId", org.at("id")}});
  const std::string project_id = project.at("id");
  Json settings = invoke_ok("get_settings");
  settings["active_org_id"] = org.at("id");
  settings["render_backend"] = "comfyui";
  settings["comfyui_url"] = comfy.base();
  settings["prompt_improve"] = false;
  // The temporary stream is closed at the end of this statement, so the settings are complete on
  // disk before start_instance() runs. They start from get_settings, which keeps the other fields
  // as the program gave them.
  std::ofstream(root_ / "settings.json", std::ios::trunc) << settings.dump(2);

  start_instance();
  const std::uint64_t generation = invoke_ok("account_generation_cmd").get<std::uint64_t>();
  const Json result = invoke_ok(
      "mcp_call_tool_cmd",
      {{"serverId", "zorv-media"},
       {"name", "generate"},
       {"arguments", {{"project_id", project_id}, {"prompt", "a ceramic vase on linen"}, {"model", "sdxl-local"}}},
       {"expectedAccountGeneration", generation}});
  // A failed tool call reports itself in isError, so this is checked before structuredContent is
  // read; at() would throw on a missing key and hide the tool's own message.
  ASSERT_FALSE(result.value("isError", false)) << result.dump();
  const Json value = result.at("structuredContent");
  ASSERT_EQ(value.at("saved").size(), 1u) << value.dump();
  const std::string name = value["saved"][0];
  EXPECT_EQ(value["engine"], "sdxl-local");
  EXPECT_EQ(value["projectName"], "Vases");

  const Json assets = invoke_ok("list_project_assets_cmd", {{"projectId", project_id}});
  EXPECT_NE(assets.dump().find(name), std::string::npos) << assets.dump();

  bool logged = false;
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    // The log is found by its extension and by the project id somewhere in its path, so the test
    // depends neither on the folder layout nor on the month it runs in.
    if (e.path().extension() != ".jsonl" || e.path().string().find(project_id) == std::string::npos) continue;
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) {
      // With exceptions off, a line that does not parse becomes a discarded value; is_object() is
      // false for it and stops the chain before value() could throw.
      const Json entry = Json::parse(line, nullptr, false);
      logged = logged || (entry.is_object() && entry.value("direction_id", "") == "agent:generate" &&
                          entry.value("engine", "") == "sdxl-local" && entry.value("images", 0) == 1);
    }
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace zorv::app
