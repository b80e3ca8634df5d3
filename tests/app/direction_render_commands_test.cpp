// The improved-prompt preview of a saved look through the dispatcher, against a scripted
// improver model on 127.0.0.1: the target model and modality the look's engine and references
// give, the mode, the improvement on whatever the settings say, the errors of the look and its
// workflow passed on, and nothing written.
#include "app/direction_render_commands.hpp"

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/services.hpp"
#include "directions/direction_artifact.hpp"
#include "directions/directions_store.hpp"
#include "json/json.hpp"
#include "llm/llm_test_util.hpp"
#include "llm/provider.hpp"
#include "prompt_improver/improve.hpp"
#include "support/command_harness.hpp"
#include "support/fake_http.hpp"
#include "support/file_bytes.hpp"
#include "workspace/paths.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using zorv::test::FakeResponse;

// A missing value becomes an explicit JSON null instead of a left-out key, so the expected object
// has the same keys as the answer and the two texts can be compared whole.
nlohmann::ordered_json or_null(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// Puts the scripted server behind the improver's provider and sends the command through a harness.
// A test saves settings and a look, queues a reply on srv if a model call is due, and then calls
// preview.
class PreviewImprovedPrompt : public llm::test::LlmTest {
 protected:
  void SetUp() override {
    LlmTest::SetUp();
    // The whole default table is taken and one entry replaced, so the other providers keep their
    // addresses. The override outlives a test object, which is why TearDown has to drop it again.
    llm::BaseTable bases = llm::default_bases();
    bases[llm::Provider::DeepSeek] = srv.url("/deepseek");
    llm::set_default_bases(bases);
    secret("deepseek_api_key", "sk-improver-test-0123456789");
    register_direction_render_commands(harness.dispatcher());
    // Three images that share words with the look, one that does not.
    const fs::path images = workspace::project_dir_path("p1") / "images";
    fs::create_directories(images);
    // Each file holds just the three letters "png", so what the tests expect of references can
    // rest on the file names but not on picture content.
    for (const char* name : {"harbour-dusk.png", "harbour.png", "dusk.png", "zebra.png"})
      zorv::test::spit(images / name, "png");
  }
  void TearDown() override {
    llm::set_default_bases(std::nullopt);
    LlmTest::TearDown();
  }

  // settings.json: the improver's provider, with `fields` over it.
  void use(Json fields) const {
    // The provider is set last, so a row of settings cannot replace it. The argument is a copy,
    // and the case it came from stays as it was.
    fields["ai_provider"] = "deepseek";
    settings(fields);
  }
  // Writes the artifact straight to its path, so a test can store any compiled prompt, a blank one
  // included. The id is fixed, so a second save for the same project goes to the same path.
  static void save_look(const char* project, const std::string& compiled,
                        std::optional<Json> overrides = {}) {
    directions_store::DirectionArtifact a;
    a.id = "a1b2c3d4";
    a.name = "Harbour";
    a.created_at = "2026-12-28T10:00:00Z";
    // This differs from the compiled prompts the tests pass in, so a raw_prompt equal to the
    // compiled text shows which of the two the preview used.
    a.base_prompt = "at dusk";
    a.direction = types::FreeJson(Json{{"lighting", "soft"}});
    a.compiled_prompt = compiled;
    a.mode = "full_9_step";
    if (overrides) a.overrides = types::FreeJson(std::move(*overrides));
    const fs::path path = directions_store::artifact_path(project, a.id);
    fs::create_directories(path.parent_path());
    zorv::test::spit(path, json::to_pretty(a));
  }
  test::CommandAnswer preview(const char* project, Json args) {
    Json full = {{"workspaceId", project}, {"directionId", "a1b2c3d4"}};
    // The extra arguments are merged over the two ids. A null value stays in as an explicit null,
    // so {"mode": null} is sent and differs from leaving the mode out.
    full.update(args);
    return harness.call("preview_improved_prompt_cmd", full);
  }
  // Builds a streamed answer with the whole content in one delta, followed by the end marker. Each
  // event needs its blank line to be complete, and dump escapes quotes and line breaks in the
  // content.
  static FakeResponse reply(const std::string& content) {
    FakeResponse r;
    r.content_type = "text/event-stream";
    const Json delta = {{"choices", Json::array({{{"delta", {{"content", content}}}}})}};
    r.body.push_back({"data: " + delta.dump() + "\n\ndata: [DONE]\n\n"});
    return r;
  }
  // Every file and folder under the data root with its size and change time.
  std::map<std::string, std::tuple<std::uintmax_t, fs::file_time_type>> tree() const {
    std::map<std::string, std::tuple<std::uintmax_t, fs::file_time_type>> out;
    for (const auto& e : fs::recursive_directory_iterator(root())) {
      // A folder is given size 0, because file_size has no portable meaning there. The change time
      // shows a file rewritten with the same length, which the size alone would miss.
      out[e.path().string()] = {e.is_regular_file() ? e.file_size() : 0, e.last_write_time()};
    }
    return out;
  }

  zorv::test::FakeHttpServer srv;
  test::CommandHarness harness;
};

// Each row saves a look and settings and runs the preview, then calls improve_prompt with the
// model, modality and mode the row expects. The answer and the two messages sent must match that
// request, so what is tested is the command's choice of inputs, not the improver's wording.
TEST_F(PreviewImprovedPrompt, TargetModelModalityAndModeAsARenderWouldChoose) {
  zorv::test::spit(root() / "workflow.json", R"({"1":{"inputs":{"text":"{{PROMPT}}"}}})");
  struct Case {
    const char* label;
    const char* project;  // "p1" holds matching images, "p2" none
    Json settings;
    std::optional<Json> overrides;
    Json args;                             // beside the two ids
    // No value and empty text are both handed to improve_prompt as empty text, so the comparison
    // cannot tell these two apart.
    std::optional<std::string> model;      // the target model the improver is asked for
    std::optional<std::string> mode_sent;  // as the improver gets it
    const char* modality;
  };
  // The look's own engine wins over the settings: "openai:gpt-image-2" is used although they say
  // "fal:x". The model is the part after the first colon for openai and openrouter, the file name
  // without folder and ending for a checkpoint, and none for fal.
  const Case cases[] = {
      {"the look's openai engine, no references, no mode", "p2", {{"render_engine", "fal:x"}},
       Json{{"engine", "openai:gpt-image-2"}}, Json::object(), "gpt-image-2", std::nullopt,
       "TEXT:IMAGE"},
      {"\"openai:\" alone: the empty model", "p2", {{"render_engine", "openai:"}}, std::nullopt,
       Json::object(), "", std::nullopt, "TEXT:IMAGE"},
      {"checkpoint stem, no workflow: no references", "p1",
       {{"render_engine", "comfy"}, {"comfyui_checkpoint", "/models/juggernaut_xl.safetensors"}},
       std::nullopt, {{"mode", "conservative"}}, "juggernaut_xl", "conservative", "TEXT:IMAGE"},
      {"ComfyUI template without a slot: no references", "p1",
       {{"render_engine", "comfy"}, {"comfyui_workflow", (root() / "workflow.json").string()}},
       std::nullopt, {{"mode", nullptr}}, std::nullopt, std::nullopt, "TEXT:IMAGE"},
      {"cloud engine: three references, an unknown mode", "p1",
       {{"render_engine", "fal:fal-ai/flux"}}, std::nullopt, {{"mode", "wild"}}, std::nullopt,
       "wild", "IMAGE,IMAGE:IMAGE"},
      {"improvement off in the settings: still improves", "p1",
       {{"render_engine", "openrouter:google/gemini"}, {"prompt_improve", false}}, std::nullopt,
       Json::object(), "google/gemini", std::nullopt, "IMAGE,IMAGE:IMAGE"},
  };
  // The server keeps the requests of earlier rows, so the expected total grows by one per row,
  // from 1 to 6. A row that made no call, or two, breaks the count.
  std::size_t calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    save_look(c.project, "Harbour at dusk, soft light", c.overrides);
    use(c.settings);
    // The reply has to be queued before the call that uses it. Its two spaces on either side are
    // missing from the expected final_prompt, which checks the trimming.
    srv.push(reply("  A calm harbour at dusk.  "));
    const test::CommandAnswer a = preview(c.project, c.args);
    ASSERT_TRUE(a.ok) << a.text;
    const auto request = prompt_improver::improve_prompt(
        c.model.value_or(""), c.modality, "Harbour at dusk, soft light", c.mode_sent,
        std::nullopt);
    ASSERT_TRUE(request) << request.error().message();
    // An ordered object is needed because the comparison is on text: keys in another order would
    // fail even with equal values.
    const nlohmann::ordered_json want = {{"final_prompt", "A calm harbour at dusk."},
                                         {"raw_prompt", "Harbour at dusk, soft light"},
                                         {"status", "applied"},
                                         {"improver_id", or_null(request->improver_id)},
                                         {"mapped_model", or_null(request->mapped_model)},
                                         {"mode", request->mode},
                                         {"modality", c.modality},
                                         {"detail", nullptr}};
    EXPECT_EQ(a.text, want.dump());
    // An unknown mode falls back too: "wild" goes in and "balanced" comes out, as it does when no
    // mode is given.
    EXPECT_EQ(request->mode, c.mode_sent == "conservative" ? "conservative" : "balanced");
    ASSERT_EQ(srv.requests().size(), ++calls);
    const Json body = Json::parse(srv.requests().back().body);
    EXPECT_EQ(body["messages"][0]["content"], request->system);
    EXPECT_EQ(body["messages"][1]["content"], request->user);
  }
}

// The values are written out here because the test above takes its expected ones from
// improve_prompt, and would follow a change in the shipped map without noticing.
TEST_F(PreviewImprovedPrompt, ShippedMapForAnOpenAiEngine) {
  use({{"render_engine", "openai:gpt-image-2"}});
  save_look("p2", "Harbour");
  srv.push(reply("rewritten"));
  const test::CommandAnswer a = preview("p2", Json::object());
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.value["improver_id"], "improver-t08");
  EXPECT_EQ(a.value["mapped_model"], "gpt-image-2-t2i");
  EXPECT_EQ(a.value["modality"], "TEXT:IMAGE");
}

// No reply is queued, since the blank prompt must end the work before any request. The mode and
// modality are still worked out and reported.
TEST_F(PreviewImprovedPrompt, ABlankPromptIsDisabledWithoutAModelCall) {
  use({{"render_engine", "fal:x"}});
  save_look("p1", "  \n ");
  const auto before = tree();
  const test::CommandAnswer plain = preview("p1", Json::object());
  ASSERT_TRUE(plain.ok) << plain.text;
  // The blank text comes back untrimmed in both prompt fields, spaces and line break included.
  EXPECT_EQ(plain.text,
            R"({"final_prompt":"  \n ","raw_prompt":"  \n ","status":"disabled","improver_id":null,)"
            R"("mapped_model":null,"mode":"balanced","modality":"IMAGE,IMAGE:IMAGE","detail":null})");
  const test::CommandAnswer moded = preview("p1", {{"mode", "conservative"}});
  EXPECT_EQ(moded.value["mode"], "conservative");
  EXPECT_EQ(moded.value["status"], "disabled");
  EXPECT_TRUE(srv.requests().empty());
  EXPECT_EQ(tree(), before);
}

// A server error does not fail the command: the answer is still ok, carries the saved prompt as
// the final one and gives the reason in detail.
TEST_F(PreviewImprovedPrompt, AFailedImprovementIsAFallbackAndNothingIsWritten) {
  use({{"render_engine", "fal:x"}});
  save_look("p1", "Harbour at dusk");
  FakeResponse refused;
  refused.status = 500;
  refused.body.push_back({R"({"error":{"message":"overloaded"}})"});
  srv.push(refused);
  // Taken after the settings and the look are saved, so that only a write by the preview itself
  // could change the second listing.
  const auto before = tree();
  const test::CommandAnswer a = preview("p1", Json::object());
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.value["status"], "fallback");
  EXPECT_EQ(a.value["final_prompt"], "Harbour at dusk");
  EXPECT_TRUE(a.value["detail"].is_string());
  EXPECT_EQ(tree(), before);
}

TEST_F(PreviewImprovedPrompt, TheLookAndWorkflowErrorsArePassedOn) {
  use({{"render_engine", "fal:x"}});
  // No look has been saved at this point, so the lookup fails before the engine matters.
  const test::CommandAnswer missing = preview("p1", Json::object());
  ASSERT_FALSE(missing.ok);
  // The expected error is taken from the store itself. Without the failure line, a lookup that
  // succeeded would skip the comparison and let the test pass.
  try {
    directions_store::get_direction("p1", "a1b2c3d4");
    ADD_FAILURE() << "the look exists";
  } catch (const AppError& e) {
    EXPECT_EQ(missing.value, e.to_json());
  }

  save_look("p1", "Harbour at dusk");
  const std::string path = (root() / "no-such-workflow.json").string();
  // The look now exists, so the failure has to come from the workflow path, which names no file.
  use({{"render_engine", "comfy"}, {"comfyui_workflow", path}});
  const test::CommandAnswer unreadable = preview("p1", Json::object());
  ASSERT_FALSE(unreadable.ok);
  EXPECT_EQ(unreadable.value["kind"], "stream");
  EXPECT_EQ(unreadable.value["message"],
            "stream interrupted: Can't read workflow file " + path + ": " + os_error_text(ENOENT));
  EXPECT_TRUE(srv.requests().empty());
}

// Registers the application's full set of families instead of the one the fixture uses, so it
// covers the wiring. The handlers are looked up, not run.
TEST(DirectionRenderCommandFamily, TheApplicationServesThePreviewAndTheRender) {
  test::CommandHarness harness;
  register_command_families(harness.dispatcher());
  EXPECT_TRUE(harness.dispatcher().has_handler("preview_improved_prompt_cmd"));
  EXPECT_TRUE(harness.dispatcher().has_handler("render_direction_cmd"));
}

}  // namespace
}  // namespace zorv::app
