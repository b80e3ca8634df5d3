// The engine catalog and the engine status through the dispatcher: answers' bytes, the chosen
// engine id, the back-end refusals and checks, and no key text in any answer.
#include "app/image_engine_commands.hpp"

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/secret_store.hpp"
#include "app/dispatcher.hpp"
#include "app/services.hpp"
#include "comfy/backend.hpp"
#include "comfy/endpoints.hpp"
#include "imagegen/engines.hpp"
#include "support/command_harness.hpp"
#include "support/fake_http.hpp"
#include "support/temp_root.hpp"
#include "types/settings.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app {
namespace {

using Json = nlohmann::json;

class ImageEngineCommands : public test::TempRootTest {
 protected:
  ImageEngineCommands() {
    install_services();
    register_image_engine_commands(harness.dispatcher());
  }
  static void settings(const std::string& backend, std::optional<std::string> engine) {
    types::Settings s;
    s.render_backend = backend;
    s.render_engine = std::move(engine);
    ASSERT_TRUE(workspace::save_settings(s));
  }
  std::string status(const Json& args) {
    const auto a = harness.call("comfy_status_cmd", args);
    EXPECT_TRUE(a.ok) << a.text;
    return a.text;
  }
  static std::string answer(const std::string& message, bool reachable = false) {
    return nlohmann::ordered_json{{"reachable", reachable},
                                  {"version", nullptr},
                                  {"checkpoints", Json::array()},
                                  {"message", message}}
        .dump();
  }

  test::CommandHarness harness;
};

TEST_F(ImageEngineCommands, TheCatalogKeepsItsOrderAndNoKeys) {
  ASSERT_TRUE(account::set_secret(imagegen::kFalKeyAccount, "fal-secret-1"));
  ASSERT_TRUE(account::set_secret(comfy::kCloudKeyAccount, "cloud-secret-1"));
  const auto a = harness.call("list_image_engines_cmd", Json::object());
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_TRUE(a.text.starts_with(
      R"([{"id":"comfy","label":"ComfyUI","available":true,"hint":"Workflows & checkpoints"},)"
      R"({"id":"openai:gpt-image-2",)"))
      << a.text;
  ASSERT_EQ(a.value.size(), 4u);
  EXPECT_EQ(a.value[3]["available"], true);
  EXPECT_EQ(a.text.find("secret-1"), std::string::npos);
}

TEST_F(ImageEngineCommands, TheEngineIdComesFromTheArgumentTheSettingsOrComfy) {
  const std::string cloud_refused = answer(std::string(comfy::kNoCloudSignIn));
  const std::string fal_missing =
      answer(std::string(imagegen::kFalName) + ": add the API key in Settings \u2192 AI models");
  struct Case {
    const char* name;
    std::optional<std::string> render_engine;
    Json args;
    std::string want;
  };
  const Case cases[] = {
      {"absent, no setting", std::nullopt, Json::object(), cloud_refused},
      {"null, blank setting", "   ", {{"engine", nullptr}}, cloud_refused},
      {"blank, empty setting", "", {{"engine", "   "}}, cloud_refused},
      {"absent, the setting", "fal:fal-ai/flux-pro/v1.1", Json::object(), fal_missing},
      {"the argument wins", "comfy", {{"engine", "fal:x"}}, fal_missing},
      {"zorv", std::nullopt, {{"engine", "zorv:auto"}},
       answer("Runs on Zorv's servers \u2014 nothing to connect here.")},
      {"a blank in front is not comfy", std::nullopt, {{"engine", " comfy"}},
       answer("Unknown engine")},
  };
  for (const Case& c : cases) {
    settings("cloud", c.render_engine);
    EXPECT_EQ(status(c.args), c.want) << c.name;
  }
}

TEST_F(ImageEngineCommands, AResolvedBackEndGoesToTheStatusCheck) {
  // The Comfy Cloud check goes to a loopback port nobody listens on.
  comfy::Endpoints cloud;
  cloud.cloud_mcp_url = "https://127.0.0.1:" + std::to_string(test::closed_loopback_port()) + "/mcp";
  comfy::set_endpoints_for_testing(cloud);
  {
    // A configured local server that does not answer.
    types::Settings s;
    s.render_backend = "comfyui";
    s.render_engine = std::nullopt;
    s.comfyui_url = "127.0.0.1:" + std::to_string(test::closed_loopback_port()) + "/";
    ASSERT_TRUE(workspace::save_settings(s));
    EXPECT_EQ(status(Json::object()),
              answer("Can't reach ComfyUI at http://" + s.comfyui_url.substr(0, s.comfyui_url.size() - 1) +
                     ". Is it running?"));
  }
  settings("runpod", "comfy");
  EXPECT_EQ(status(Json::object()), answer(std::string(comfy::kNoRunPodKey)));
  ASSERT_TRUE(account::set_secret(comfy::kRunPodKeyAccount, "runpod-secret-1"));
  EXPECT_EQ(status(Json::object()), answer(std::string(comfy::kNoRunPodEndpoint)));
  settings("cloud", "comfy");
  ASSERT_TRUE(account::set_secret(comfy::kCloudKeyAccount, "cloud-secret-1"));
  const std::string text = status({{"engine", "comfy"}});
  EXPECT_TRUE(text.starts_with(
      R"({"reachable":false,"version":null,"checkpoints":[],"message":"Comfy Cloud: stream )"
      R"(interrupted: can't reach 127.0.0.1 ()"))
      << text;
  EXPECT_EQ(text.find("secret-1"), std::string::npos);
  comfy::set_endpoints_for_testing(std::nullopt);
}

TEST_F(ImageEngineCommands, AnUnreadableSettingsFileMeansTheDefaultRecord) {
  std::ofstream(root() / "settings.json") << "{broken";
  EXPECT_EQ(status(Json::object()),
            answer(std::string(imagegen::kFalName) +
                   ": add the API key in Settings \u2192 AI models"))
      << "the default record's engine";
  EXPECT_EQ(status({{"engine", "comfy"}}), answer(std::string(comfy::kNoCloudSignIn)))
      << "the default record's back end";
}

TEST(ImageEngineCommandFamily, TheApplicationServesBoth) {
  test::CommandHarness harness;
  register_command_families(harness.dispatcher());
  EXPECT_TRUE(harness.dispatcher().has_handler("list_image_engines_cmd"));
  EXPECT_TRUE(harness.dispatcher().has_handler("comfy_status_cmd"));
}

TEST_F(ImageEngineCommands, AnEngineThatIsNotTextIsRefused) {
  const auto a = harness.call("comfy_status_cmd", {{"engine", 5}});
  EXPECT_FALSE(a.ok) << a.text;
}

}  // namespace
}  // namespace zorv::app
