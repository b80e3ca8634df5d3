// One node render end to end through the executable: `zorv invoke --events` renders on a fake
// ComfyUI server, prints the progress events and answers the stored names.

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

// Runs the built program as a user would and checks its exit code, standard output and standard
// error. Each test first scripts a fake ComfyUI server, then lets project_on create an
// organisation and a project through the program and write settings that point at that server, and
// only then renders. State passes from one run to the next through the files under root_.
class NodeRenderEndToEnd : public test::ExecutableTest {
 protected:
  // For set-up calls, which must succeed; empty output is read as JSON null. The render under test
  // calls zorv directly, because it needs the error stream or a failing exit code.
  Json invoke(const std::string& name, const Json& args) {
    const auto r = zorv({"invoke", name, args.dump()});
    EXPECT_EQ(r.exit_code, 0) << name << ": " << r.out << r.err;
    return Json::parse(r.out.empty() ? "null" : r.out);
  }
  // An organisation and its project rendering on `comfy`; answers the project's id.
  std::string project_on(const zorv::test::FakeComfyServer& comfy) {
    const Json org = invoke("create_org", {{"name", "Studio"}});
    const std::string org_id = org.at("id");
    const Json project = invoke("create_project", {{"title", "Chairs"}, {"orgId", org_id}});
    // Changes a copy of the program's current settings, so the fields not named here keep their
    // values.
    Json settings = invoke("get_settings", Json::object());
    settings["active_org_id"] = org_id;
    settings["render_engine"] = "comfy";
    settings["render_backend"] = "comfyui";
    settings["comfyui_url"] = comfy.base();
    // The renders below pass no promptImprove argument, so this setting is what keeps the improver
    // out of them.
    settings["prompt_improve"] = false;
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the next run of the program reads it.
    std::ofstream(root_ / "settings.json", std::ios::trunc) << settings.dump(2);
    return project.at("id");
  }
};

zorv::test::FakeResponse json_reply(const Json& body) {
  auto reply = zorv::test::FakeResponse::text(200, body.dump());
  reply.content_type = "application/json";
  return reply;
}

const Json& checkpoints() {
  static const Json list = {{"CheckpointLoaderSimple",
                              {{"input", {{"required", {{"ckpt_name", {{"a.safetensors"}}}}}}}}}};
  return list;
}

TEST_F(NodeRenderEndToEnd, RendersIntoAssetsWithItsEvents) {
  const std::string png = *zorv::testing::make_image(zorv::testing::FixtureFormat::Png, {});
  zorv::test::FakeComfyServer comfy;
  comfy.set_fallback([&](const zorv::test::RecordedRequest& r) {
    if (r.path == comfy::server::kCheckpointsPath) return json_reply(checkpoints());
    // The history reply has to use this same id as its key. It reports the job as finished at the
    // first request, so the render goes straight on to the download.
    if (r.path == comfy::server::kPromptPath) return json_reply({{"prompt_id", "job-1"}});
    if (r.path.starts_with(comfy::server::kHistoryPath)) {
      const Json images = Json::array({{{"filename", "out.png"}, {"type", "output"}}});
      return json_reply({{"job-1", {{"outputs", {{"9", {{"images", images}}}}}}}});
    }
    if (r.path == comfy::server::kViewPath) return zorv::test::FakeResponse::text(200, png);
    return zorv::test::FakeResponse::text(404, "");
  });

  const std::string project_id = project_on(comfy);

  // With --events the progress goes to the error stream as JSON lines, while standard output holds
  // just the answer and can be parsed whole.
  const auto r = zorv({"invoke", "--events", "render_board_node_cmd",
                       Json{{"workspaceId", project_id}, {"nodeId", "gen-1"}, {"runId", "run-1"},
                            {"prompt", "a red chair"}}
                           .dump()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const Json names = Json::parse(r.out);
  ASSERT_EQ(names.size(), 1u) << r.out;
  const std::string name = names[0];
  EXPECT_TRUE(name.starts_with("render_node_gen-1_") && name.ends_with("_0.png")) << name;

  std::vector<Json> progress;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    // The last argument turns off exceptions: a line that is not JSON becomes a discarded value,
    // fails is_object() and is skipped.
    const Json event = Json::parse(line, nullptr, false);
    if (event.is_object() && event.value("event", "") == "zorv://render-progress") progress.push_back(event["payload"]);
  }
  ASSERT_GE(progress.size(), 2u) << r.err;
  EXPECT_EQ(progress.front()["status"], "Queued");
  EXPECT_EQ(progress.back()["status"], "Done — 1 image(s) added to Assets");
  EXPECT_EQ(progress.back()["done"], true);
  EXPECT_EQ(progress.back()["runId"], "run-1");

  bool found = false;
  // Searches the whole root for the answered name in a folder called "images", so the test does
  // not depend on where a project's directory lies.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root_))
    found = found || (e.path().filename() == name && e.path().parent_path().filename() == "images");
  EXPECT_TRUE(found) << name;
}

// A submission answered with an image's bytes: the command fails with the submission's own error,
// the bytes replaced, not with the JSON writer's complaint about them.
TEST_F(NodeRenderEndToEnd, ASubmissionAnsweredWithAPictureFailsWithItsOwnError) {
  // A PNG starts with the byte 0x89, which cannot begin a UTF-8 character, so these bytes cannot
  // go into a JSON string as they are.
  const std::string png = *zorv::testing::make_image(zorv::testing::FixtureFormat::Png, {});
  zorv::test::FakeComfyServer comfy;
  comfy.set_fallback([&](const zorv::test::RecordedRequest& r) {
    if (r.path == comfy::server::kCheckpointsPath) return json_reply(checkpoints());
    // The status is 200, so the failure has to come from reading the body. The history and
    // download paths need no reply, since the render ends at the submission.
    if (r.path == comfy::server::kPromptPath) return zorv::test::FakeResponse::text(200, png);
    return zorv::test::FakeResponse::text(404, "");
  });
  const std::string project_id = project_on(comfy);

  const auto r = zorv({"invoke", "render_board_node_cmd",
                       Json{{"workspaceId", project_id}, {"nodeId", "gen-1"}, {"runId", "run-1"},
                            {"prompt", "a red chair"}}
                           .dump()});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  // The error is read from standard output. Parsing without exceptions lets malformed output fail
  // the ASSERT, which prints it.
  const Json error = Json::parse(r.out, nullptr, false);
  ASSERT_TRUE(error.is_object()) << r.out;
  EXPECT_EQ(error.value("kind", ""), "stream") << r.out;
  const std::string message = error.value("message", "");
  EXPECT_TRUE(message.starts_with("stream interrupted: Submit failed: ")) << r.out;
  // These three bytes are U+FFFD in UTF-8, the replacement character standing where the picture's
  // invalid bytes were.
  EXPECT_NE(message.find("\xEF\xBF\xBD"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace zorv::app
