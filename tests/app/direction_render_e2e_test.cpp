// A saved look rendered end to end through the running application: `zorv invoke --events
// render_direction_cmd` hands the render to the started instance, which renders on a fake
// ComfyUI server chosen in the settings, prints the "render-progress" events and answers the
// stored names, which the project's asset listing then shows.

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
#include "support/image_fixtures.hpp"

namespace zorv::app {
namespace {

using Json = nlohmann::json;

class DirectionRenderEndToEnd : public test::ExecutableTest {
 protected:
  // Runs one command as its own process and returns its parsed output. A bad exit code is recorded
  // without stopping the test; empty output becomes null, on which a caller's at("id") then
  // throws.
  Json invoke(const std::string& name, const Json& args) {
    const auto r = zorv({"invoke", name, args.dump()});
    EXPECT_EQ(r.exit_code, 0) << name << ": " << r.out << r.err;
    return Json::parse(r.out.empty() ? "null" : r.out);
  }
};

zorv::test::FakeResponse json_reply(const Json& body) {
  auto reply = zorv::test::FakeResponse::text(200, body.dump());
  reply.content_type = "application/json";
  return reply;
}

TEST_F(DirectionRenderEndToEnd, RendersALookIntoAssetsWithItsEvents) {
  const std::string png = *zorv::testing::make_image(zorv::testing::FixtureFormat::Png, {});
  zorv::test::FakeComfyServer comfy;
  // Replies are chosen by path instead of queued in order, so the application may ask for the
  // history as often as it likes. The image text is declared before the server, and so outlives
  // the handler that refers to it.
  comfy.set_fallback([&](const zorv::test::RecordedRequest& r) {
    if (r.path == comfy::server::kCheckpointsPath)
      return json_reply({{"CheckpointLoaderSimple", {{"input", {{"required", {{"ckpt_name", {{"a.safetensors"}}}}}}}}}});
    if (r.path == comfy::server::kPromptPath) return json_reply({{"prompt_id", "job-1"}});
    // Matched by its beginning, so a path that goes on with the job id is answered too.
    if (r.path.starts_with(comfy::server::kHistoryPath)) {
      // Both files are served with the same PNG bytes, yet the second is expected to be stored
      // with the ending .webp. The stored ending therefore follows the listed name, not the
      // content.
      const Json images = Json::array({{{"filename", "one.png"}, {"type", "output"}},
                                       {{"filename", "two.webp"}, {"type", "output"}}});
      return json_reply({{"job-1", {{"outputs", {{"9", {{"images", images}}}}}}}});
    }
    if (r.path == comfy::server::kViewPath) return zorv::test::FakeResponse::text(200, png);
    return zorv::test::FakeResponse::text(404, "");
  });

  const std::string org_id = invoke("create_org", {{"name", "Studio"}}).at("id");
  const std::string project_id = invoke("create_project", {{"title", "Harbour"}, {"orgId", org_id}}).at("id");
  // Starting from the current settings keeps every field the test does not name.
  Json settings = invoke("get_settings", Json::object());
  settings["active_org_id"] = org_id;
  settings["render_engine"] = "comfy";
  settings["render_backend"] = "comfyui";
  settings["comfyui_url"] = comfy.base();
  settings["prompt_improve"] = false;
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // the next command reads it.
  std::ofstream(root_ / "settings.json", std::ios::trunc) << settings.dump(2);
  const Json look = invoke("save_direction_from_template_cmd",
                           {{"workspaceId", project_id}, {"name", "Harbour dusk"}, {"basePrompt", "Harbour at dusk"},
                            {"direction", {{"lighting", {{"quality", "soft"}}}}}, {"templateRef", nullptr}});
  const std::string look_id = look.at("id");

  // The commands above ran without a started instance. It comes up only now, with the fake
  // server's address already in the settings.
  start_instance();
  // With --events the answer is read from standard output and the events from standard error, so
  // the two are parsed apart.
  const auto r = zorv({"invoke", "--events", "render_direction_cmd",
                       Json{{"workspaceId", project_id}, {"directionId", look_id}, {"batch", 2}, {"renderId", "r-7"}}
                           .dump()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const Json names = Json::parse(r.out);
  ASSERT_EQ(names.size(), 2u) << r.out;
  const std::string prefix = "render_" + look_id + "_";
  // The number before the ending is the image's place in the batch, counted from 0, so the order
  // of the answer is checked as well.
  EXPECT_TRUE(names[0].get<std::string>().starts_with(prefix) && names[0].get<std::string>().ends_with("_0.png"))
      << names;
  EXPECT_TRUE(names[1].get<std::string>().starts_with(prefix) && names[1].get<std::string>().ends_with("_1.webp"))
      << names;

  std::vector<Json> progress;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    // Parsing without exceptions turns a line that is not JSON into a discarded value, which is
    // not an object and is skipped. Other log output may thus share the stream.
    const Json event = Json::parse(line, nullptr, false);
    if (event.is_object() && event.value("event", "") == "render-progress") progress.push_back(event["payload"]);
  }
  // Only the first and the last event are pinned; how many come between them is left open.
  ASSERT_GE(progress.size(), 2u) << r.err;
  EXPECT_EQ(progress.front()["status"], "Connecting to ComfyUI...");
  EXPECT_EQ(progress.front()["renderId"], "r-7");
  EXPECT_EQ(progress.back(), (Json{{"workspaceId", project_id},
                                   {"directionId", look_id},
                                   {"renderId", "r-7"},
                                   {"status", "Done \u2014 2 image(s) added to Assets"},
                                   {"done", true}}));

  const Json assets = invoke("list_project_assets_cmd", {{"projectId", project_id}});
  std::vector<std::string> listed;
  for (const auto& asset : assets) listed.push_back(asset.value("filename", ""));
  // Each name is searched for, because the listing's order is not part of this check.
  for (const auto& name : names)
    EXPECT_NE(std::find(listed.begin(), listed.end(), name.get<std::string>()), listed.end()) << assets;
  const Json looks = invoke("list_directions_cmd", {{"workspaceId", project_id}});
  ASSERT_EQ(looks.size(), 1u);
  // The look must record the same names in the same order as the command answered them.
  EXPECT_EQ(looks[0]["renders"], names);
}

}  // namespace
}  // namespace zorv::app
