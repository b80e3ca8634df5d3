// A saved look's render targets over a temporary project: the engine id from the overrides or
// the settings, the workflow file read only for ComfyUI ids, and the project's assets listed
// only for a cloud engine or a reference slot (a project whose listing fails shows whether they
// were), at most three references best first; and the modality key per reference count.
#include "imagegen/render_targets.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "directions/direction_artifact.hpp"
#include "imagegen/imagegen_fixture.hpp"
#include "registry/assets.hpp"
#include "support/file_bytes.hpp"
#include "types/settings.hpp"
#include "workspace/paths.hpp"

namespace zorv::imagegen {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class RenderTargetsTest : public test::ImagegenTest {
 protected:
  void SetUp() override {
    ImagegenTest::SetUp();
    // "p1": four images that share words with the look, one that does not. "p2": only the one
    // that does not. "broken": matching images, but a board that cannot be read, so that every
    // listing of its assets fails.
    for (const char* name : {"harbour-dusk-boats.png", "harbour-dusk.png", "harbour.png",
                             "boats.png", "zebra.png"})
      image("p1", name);
    image("p2", "zebra.png");
    image("broken", "harbour-dusk.png");
    fs::create_directories(workspace::project_dir_path("broken") / "board.json" / "x");
    ASSERT_THROW(registry::list_project_assets("broken"), AppError);

    zorv::test::spit(root() / "slot.json",
                     R"({"1":{"class_type":"LoadImage","inputs":{"image":"{{REF_IMAGE}}"}}})");
    zorv::test::spit(root() / "plain.json",
                     R"({"1":{"class_type":"CLIPTextEncode","inputs":{"text":"{{PROMPT}}"}}})");
    zorv::test::spit(root() / "empty.json", "");
  }

  static void image(const char* project, const char* name) {
    const fs::path dir = workspace::project_dir_path(project) / "images";
    fs::create_directories(dir);
    zorv::test::spit(dir / name, "png");
  }

  static directions_store::DirectionArtifact look(std::optional<Json> overrides) {
    directions_store::DirectionArtifact a;
    a.id = "a1b2c3d4";
    a.name = "Harbour";
    a.base_prompt = "at dusk";
    a.direction = types::FreeJson(Json{{"subject", {{"focus", "boats"}}}, {"mood", 3}});
    a.compiled_prompt = "Harbour at dusk";
    if (overrides) a.overrides = types::FreeJson(std::move(*overrides));
    return a;
  }
};

TEST_F(RenderTargetsTest, EngineWorkflowAndReferencesByTheEdgeList) {
  const std::vector<std::string> best3 = {"harbour-dusk-boats.png", "harbour-dusk.png",
                                          "boats.png"};
  const std::string missing = (fs::path(root()) / "missing.json").string();
  struct Case {
    const char* label;
    std::optional<std::string> render_engine;
    std::optional<std::string> workflow;  // a file name under the root, or as given when blank
    std::optional<Json> overrides;
    const char* project;
    std::string engine;
    bool has_workflow;
    bool needs_reference;
    std::vector<std::string> references;
  };
  const Case cases[] = {
      {"no override, no setting", std::nullopt, std::nullopt, std::nullopt, "broken", "comfy",
       false, false, {}},
      {"blank override beats the setting", "fal:x", std::nullopt, Json{{"engine", " \t "}},
       "broken", "comfy", false, false, {}},
      {"number override ignored", "fal:x", std::nullopt, Json{{"engine", 42}}, "p1", "fal:x",
       false, false, best3},
      {"overrides not an object", "openrouter:m", std::nullopt, Json::array({"fal:y"}), "p1",
       "openrouter:m", false, false, best3},
      {"empty setting", "", std::nullopt, std::nullopt, "broken", "comfy", false, false, {}},
      {"cloud engine, workflow missing: not read", "fal:x", "missing.json", std::nullopt, "p1",
       "fal:x", false, false, best3},
      {"cloud engine, no matching asset", std::nullopt, "slot.json",
       Json{{"engine", "openai:gpt-image-2"}}, "p2", "openai:gpt-image-2", false, false, {}},
      {"blank before fal: is no cloud id", " fal:x", "plain.json", std::nullopt, "broken",
       " fal:x", true, false, {}},
      {"zorv: consults the workflow", "zorv:auto", "slot.json", std::nullopt, "p1", "zorv:auto",
       true, true, best3},
      {"template without the slot: no listing", std::nullopt, "plain.json", std::nullopt,
       "broken", "comfy", true, false, {}},
      {"blank workflow setting: no listing", std::nullopt, "  ", std::nullopt, "broken", "comfy",
       false, false, {}},
      {"slot with no matching asset", "comfy", "slot.json", std::nullopt, "p2", "comfy", true,
       true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    types::Settings s;
    s.render_engine = c.render_engine;
    if (c.workflow)
      s.comfyui_workflow =
          c.workflow->find_first_not_of(" ") == std::string::npos ? *c.workflow
                                                                  : (root() / *c.workflow).string();
    const RenderTargets t = render_targets(s, c.project, look(c.overrides));
    EXPECT_EQ(t.engine, c.engine);
    EXPECT_EQ(t.workflow.has_value(), c.has_workflow);
    EXPECT_EQ(t.needs_reference, c.needs_reference);
    EXPECT_EQ(t.references, c.references);
  }
}

TEST_F(RenderTargetsTest, WorkflowAndListingErrorsComeBackUnchanged) {
  const auto stream_text = [](const types::Settings& s, const char* project) -> std::string {
    try {
      render_targets(s, project, look(std::nullopt));
    } catch (const AppError& e) {
      EXPECT_STREQ(e.kind(), "stream");
      return e.message();
    }
    ADD_FAILURE() << "no error";
    return "";
  };
  types::Settings s;
  s.render_engine = "OpenAI:gpt-image-2";  // letter case differs: a ComfyUI id
  s.comfyui_workflow = (root() / "missing.json").string();
  EXPECT_EQ(stream_text(s, "p1"),
            "stream interrupted: Can't read workflow file " + *s.comfyui_workflow + ": " +
                os_error_text(ENOENT));
  s.render_engine = std::nullopt;
  s.comfyui_workflow = (root() / "empty.json").string();
  EXPECT_TRUE(stream_text(s, "p1").starts_with(
      "stream interrupted: Workflow file isn't valid JSON (export it in API format): "));

  // A listing's error passes through as the listing threw it.
  std::string listing;
  try {
    registry::list_project_assets("broken");
  } catch (const AppError& e) {
    listing = e.to_json().dump();
  }
  ASSERT_FALSE(listing.empty());
  s.render_engine = "fal:x";
  s.comfyui_workflow = std::nullopt;
  try {
    render_targets(s, "broken", look(std::nullopt));
    ADD_FAILURE() << "no error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.to_json().dump(), listing);
  }

  // Nothing is cached: a corrected file counts on the next call.
  zorv::test::spit(root() / "empty.json", R"({"1":{"inputs":{"image":"{{REF_IMAGE}}"}}})");
  s.render_engine = "comfy";
  s.comfyui_workflow = (root() / "empty.json").string();
  EXPECT_TRUE(render_targets(s, "p1", look(std::nullopt)).needs_reference);
}

TEST(ReferenceModality, ByCount) {
  EXPECT_EQ(reference_modality(0), "TEXT:IMAGE");
  EXPECT_EQ(reference_modality(1), "IMAGE:IMAGE");
  EXPECT_EQ(reference_modality(2), "IMAGE,IMAGE:IMAGE");
  EXPECT_EQ(reference_modality(3), "IMAGE,IMAGE:IMAGE");
}

}  // namespace
}  // namespace zorv::imagegen
