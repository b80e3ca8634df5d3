// generate: the plan's rules and refusals as tables (nothing rendered, nothing stored); the
// local road on a fake ComfyUI server (a reference slot without references, success with its
// asset, tagging and render-log line, the improver off and fallen back, an account change
// during the render); storing results (names in one second, extensions, the record's improver
// keys, a failing save, two calls in one second never replacing each other, a crash sweep); and
// the hosted road through the Looks bridge answered as the page would.
#include "media_tools/generate.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "registry/stored_renders.hpp"
#include "agent_gen/looks_generate.hpp"
#include "agent_gen/looks_pending.hpp"
#include "app/org_fixture.hpp"
#include "chat/spend_records.hpp"
#include "comfy/server.hpp"
#include "json/json.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "support/crash_harness.hpp"
#include "support/error_text.hpp"
#include "support/fake_comfy.hpp"
#include "support/file_bytes.hpp"
#include "support/fake_image_tool.hpp"
#include "support/installed_fake_clock.hpp"
#include "tools/agent_engines.hpp"
#include "types/settings.hpp"
#include "usage/render_spend.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::first_party_mcp::generate_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Builds the full message of a refused request, for example rejected(400, "x") gives "request
// rejected (400): x". The tables compare whole messages, so both the status and the wording are
// pinned.
std::string rejected(int status, std::string_view text) {
  return "request rejected (" + std::to_string(status) + "): " + std::string(text);
}

// ---------------------------------------------------------------------------------------------
// The plan.

TEST(GeneratePlanRules, KindsPromptsAndEnginesByTheEdgeList) {
  // This is for an engine named in the call. The same engine coming from the setting is not
  // refused but replaced by zorv:auto, as a case below shows.
  const std::string wrong_kind_image =
      "zorv:kling-video is a video engine — this is a image request. Pass a image route (list_models) or omit "
      "model to use the Looks default.";
  struct Case {
    const char* label;
    Json args;
    std::optional<std::string> render_engine;  // the setting; its default when absent
    std::string outcome;  // "<kind> <engine>" or the error's message
  };
  // With this setting and no model or engine in the call, the plan comes out as zorv:auto, not as
  // this value.
  const std::string dflt = "fal:fal-ai/flux-pro/v1.1";
  // The kind is settled first, so "gif" without a prompt gets the kind's error. The engine is then
  // the trimmed model, or engine if model is blank, or the setting if it is a served one of the
  // right kind, or else zorv:auto. The refused provider names match in any case, while the fal:
  // prefix does not: "FAL:x" is refused for video.
  const std::vector<Case> cases = {
      {"upper-case video and a blank", {{"type", "VIDEO "}, {"prompt", "p"}, {"model", "zorv:kling-video"}}, dflt,
       "video zorv:kling-video"},
      {"an empty type is an image", {{"type", ""}, {"prompt", "p"}}, dflt, "image zorv:auto"},
      {"a blank type is an image", {{"type", "  "}, {"prompt", "p"}}, dflt, "image zorv:auto"},
      {"a type that is not a text is an image", {{"type", 3}, {"prompt", "p"}}, dflt, "image zorv:auto"},
      {"audio", {{"type", "Audio"}, {"prompt", "p"}}, dflt, rejected(400, kGenerateNoAudio)},
      {"an unsupported kind, lower-cased", {{"type", " GIF "}, {"prompt", "p"}}, dflt,
       rejected(400, "generate type must be image | video | audio (got \"gif\").")},
      {"the kind before the prompt", {{"type", "gif"}}, dflt,
       rejected(400, "generate type must be image | video | audio (got \"gif\").")},
      {"no prompt", Json::object(), dflt, rejected(400, kGenerateNeedsPrompt)},
      {"a blank prompt", {{"prompt", " \n "}}, dflt, rejected(400, kGenerateNeedsPrompt)},
      {"a prompt that is not a text", {{"prompt", 5}}, dflt, rejected(400, kGenerateNeedsPrompt)},
      {"a blank model gives way to engine, explicit",
       {{"prompt", "p"}, {"model", "  "}, {"engine", "zorv:kling-video"}}, dflt, rejected(400, wrong_kind_image)},
      {"engine zorv:auto", {{"prompt", "p"}, {"model", ""}, {"engine", " zorv:auto "}}, dflt, "image zorv:auto"},
      {"the default setting takes the hosted road", {{"prompt", "p"}}, std::nullopt, "image zorv:auto"},
      {"a served setting is used", {{"prompt", "p"}}, "zorv:flux-2", "image zorv:flux-2"},
      {"a served setting of the other kind becomes zorv:auto", {{"prompt", "p"}}, "zorv:kling-video",
       "image zorv:auto"},
      {"the model keeps its case", {{"prompt", "p"}, {"model", " fal:Fal-AI/Flux "}}, dflt, "image fal:Fal-AI/Flux"},
      {"video on fal", {{"type", "video"}, {"prompt", "p"}, {"model", "fal:fal-ai/kling"}}, dflt,
       "video fal:fal-ai/kling"},
      {"video on openai", {{"type", "video"}, {"prompt", "p"}, {"model", "openai:gpt-image-1"}}, dflt,
       rejected(400, kGenerateVideoHosted)},
      {"video on a ComfyUI id", {{"type", "video"}, {"prompt", "p"}, {"model", "local-sdxl"}}, dflt,
       rejected(400, kGenerateVideoHosted)},
      {"video on FAL: in capitals", {{"type", "video"}, {"prompt", "p"}, {"model", "FAL:x"}}, dflt,
       rejected(400, kGenerateVideoHosted)},
      {"Higgsfield in any case", {{"prompt", "p"}, {"model", "my-HiggsField-v2"}}, dflt,
       rejected(400, kHiggsfieldLongRefusal)},
      {"Higgsfield on a video request", {{"type", "video"}, {"prompt", "p"}, {"engine", "higgsfield"}}, dflt,
       rejected(400, kHiggsfieldLongRefusal)},
      {"ComfyUI", {{"prompt", "p"}, {"model", "ComfyUI-local"}}, dflt, rejected(400, kProviderRefusal)},
      {"comfy", {{"prompt", "p"}, {"model", "COMFY"}}, dflt, rejected(400, kProviderRefusal)},
      {"Comfy Cloud", {{"prompt", "p"}, {"model", "x-cloud.comfy.org"}}, dflt, rejected(400, kProviderRefusal)},
  };
  for (const Case& c : cases) {
    types::Settings settings;
    settings.render_engine = c.render_engine;
    std::string outcome;
    // Plans and refusals end up in one string, so a case that goes the wrong way prints what
    // happened instead of ending the table.
    try {
      const GeneratePlan plan = resolve_generate_plan(c.args, settings, "p1", "Title p1");
      outcome = plan.kind + " " + plan.engine;
      EXPECT_EQ(plan.project_id, "p1") << c.label;
      EXPECT_EQ(plan.project_title, "Title p1") << c.label;
      // Each case that yields a plan passes "p", so this holds for the whole table.
      EXPECT_EQ(plan.prompt, "p") << c.label;
    } catch (const AppError& e) {
      outcome = e.message();
    }
    EXPECT_EQ(outcome, c.outcome) << c.label;
  }
}

TEST(GeneratePlanRules, ReferencesKeepOnlyFileNames) {
  struct Case {
    Json references;
    std::vector<std::string> names;
  };
  // A reference is cut to its last real path component: "a/./" gives "a" and "x//y//" gives "y",
  // while "a/..", ".." and "/" leave no name and are dropped. Entries that are not texts are
  // dropped too, a byte that is not UTF-8 becomes the replacement character, and a value that is
  // not an array gives no references.
  const std::vector<Case> cases = {
      {Json::array({"../../etc/passwd", "shots/day 1/chair.png", "", 7}), {"passwd", "chair.png"}},
      {Json::array({"a/..", "..", "/", ".", "./", "a/./", "x//y//", "plain.jpg", nullptr}), {"a", "y", "plain.jpg"}},
      {Json::array({std::string("bad\xff.png")}), {"bad\xEF\xBF\xBD.png"}},
      {Json("one.png"), {}},
      {Json::object(), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(reduce_references({{"references", c.references}}), c.names) << c.references;
  EXPECT_TRUE(reduce_references(Json::object()).empty());
}

TEST(GeneratePlanRules, TheImprovementFlag) {
  struct Case {
    Json args;
    bool setting;
    bool flag;
  };
  // The flag in params wins over the one beside it, and that one over the setting. A value that is
  // not a boolean is passed over, not converted: "no" in params gives way to the outer false, and
  // 0 leaves the setting's true in force.
  const std::vector<Case> cases = {
      {Json::object(), true, true},
      {Json::object(), false, false},
      {{{"params", {{"prompt_improve", false}}}, {"prompt_improve", true}}, true, false},
      {{{"params", {{"prompt_improve", true}}}, {"prompt_improve", false}}, false, true},
      {{{"params", {{"prompt_improve", "no"}}}, {"prompt_improve", false}}, true, false},
      {{{"params", Json::array({false})}, {"prompt_improve", true}}, false, true},
      {{{"prompt_improve", 0}}, true, true},
      {{{"prompt_improve", nullptr}}, false, false},
  };
  for (const Case& c : cases) {
    types::Settings settings;
    settings.prompt_improve = c.setting;
    EXPECT_EQ(generate_prompt_improve(c.args, settings), c.flag) << c.args << " setting " << c.setting;
    // The plan refuses a call without a prompt, so one is added to a copy before the same flag is
    // checked through the plan.
    Json args = c.args;
    args["prompt"] = "p";
    EXPECT_EQ(resolve_generate_plan(args, settings, "p1", "t").prompt_improve, c.flag) << c.args;
  }
}

TEST(GeneratePlanRules, TheParamsGiveTheRenderOptions) {
  types::Settings settings;
  // The spaces are there to show that the negative prompt is passed on as written, whereas the
  // prompt is trimmed.
  settings.render_negative = "  no text  ";
  const GeneratePlan plan = resolve_generate_plan(
      {{"prompt", "  a vase  "}, {"model", "local-sdxl"}, {"params", {{"width", 640}, {"height", 480}, {"seed", 9}}}},
      settings, "p1", "t");
  EXPECT_EQ(plan.prompt, "a vase");
  EXPECT_EQ(plan.opts.width, 640u);
  EXPECT_EQ(plan.opts.height, 480u);
  EXPECT_EQ(plan.opts.seed, 9u);
  EXPECT_EQ(plan.negative, "  no text  ");
  // Params that are not an object are ignored, not refused.
  EXPECT_NO_THROW(resolve_generate_plan({{"prompt", "p"}, {"params", "not an object"}}, settings, "p1", "t"));
}

// ---------------------------------------------------------------------------------------------
// The handler over a data root: o1 active, p1 in o1, p2 in o2, p3 in none.

class GenerateTest : public test::OrgFixture {
 protected:
  // Makes o1 the active workspace and replaces the render tagger with one that records
  // "project/name@generation". The recorder takes mu_ because one test stores results from two
  // threads at once.
  GenerateTest() {
    workspace::install_settings_services();
    arrange("o1");
    registry::set_render_tagger([this](std::string project, std::string name, std::uint64_t generation) {
      const std::lock_guard lock(mu_);
      tagged_.push_back(project + "/" + name + "@" + std::to_string(generation));
    });
  }
  // The recorder captures this fixture, so it has to be removed before tagged_ and mu_ are
  // destroyed.
  ~GenerateTest() override { registry::set_render_tagger(nullptr); }

  // Changes a copy of the current settings and saves it whole, so that settings the callback
  // leaves alone keep their values. A failed ASSERT here ends this helper, not the calling test.
  static void change_settings(const std::function<void(types::Settings&)>& change) {
    auto s = workspace::get_settings();
    ASSERT_TRUE(s);
    change(*s);
    ASSERT_TRUE(workspace::save_settings(*s));
  }
  static fs::path images(const std::string& project = "p1") {
    return fs::path(registry::project_dir_str(project)) / "images";
  }
  // The error code makes a missing images folder read as empty instead of throwing. The names are
  // sorted because a directory is listed in no fixed order.
  static std::vector<std::string> image_names(const std::string& project = "p1") {
    std::vector<std::string> out;
    std::error_code ec;
    // Hidden names are write temporaries, which asset listings skip.
    for (const auto& e : fs::directory_iterator(images(project), ec)) {
      std::string name = e.path().filename().string();
      if (!name.starts_with(".")) out.push_back(std::move(name));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Gathers the entries of all files in the project's renders folder; a missing folder gives none.
  // A line that does not parse fails the test and is left out. Files come in no fixed order, so
  // callers should not rely on the order of entries from different files.
  static std::vector<chat::RenderSpendEntry> render_log(const std::string& project = "p1") {
    std::vector<chat::RenderSpendEntry> out;
    auto dir = usage::renders_dir(project);
    if (!dir || !fs::exists(*dir)) return out;
    for (const auto& file : fs::directory_iterator(*dir)) {
      std::istringstream lines(test::slurp(file.path()));
      for (std::string line; std::getline(lines, line);) {
        auto entry = json::from_text<chat::RenderSpendEntry>(line);
        EXPECT_TRUE(entry) << line;
        if (entry) out.push_back(*entry);
      }
    }
    return out;
  }
  std::vector<std::string> tagged() {
    const std::lock_guard lock(mu_);
    return tagged_;
  }
  // Clears images, log lines and recorded tags, so a table or sweep can start each round from
  // nothing. Settings and registry stay as they are.
  void reset_stores() {
    fs::remove_all(images());
    if (auto dir = usage::renders_dir("p1")) fs::remove_all(*dir);
    const std::lock_guard lock(mu_);
    tagged_.clear();
  }

  std::mutex mu_;
  std::vector<std::string> tagged_;
};

TEST_F(GenerateTest, RefusalsComeFirstAndLeaveNothing) {
  const std::string no_project = rejected(400, kGenerateNeedsProject);
  struct Case {
    const char* label;
    Json args;
    std::string message;
  };
  // The project keys are tried in order, and a blank or non-text value falls to the next.
  // "project_id wins" shows it by its error: p2 from fileId would give the 403, but p1 is accepted
  // and the call gets as far as the audio refusal. In the same way the numeric project_id gives
  // way to projectId, and the call reaches the prompt check.
  const std::vector<Case> cases = {
      {"a project of another workspace", {{"project_id", "p2"}, {"prompt", "p"}},
       rejected(403, "That project does not belong to the active workspace.")},
      {"an unknown project", {{"project_id", "nope"}, {"prompt", "p"}}, "(resolve_file_ref)"},
      {"project_id wins over fileId", {{"project_id", " p1 "}, {"fileId", "p2"}, {"type", "audio"}, {"prompt", "p"}},
       rejected(400, kGenerateNoAudio)},
      {"a blank project_id falls to fileId", {{"project_id", " "}, {"fileId", "p2"}, {"prompt", "p"}},
       rejected(403, "That project does not belong to the active workspace.")},
      {"a numeric project_id is not a key", {{"project_id", 1}, {"projectId", "p1"}, {"prompt", ""}},
       rejected(400, kGenerateNeedsPrompt)},
      {"video on openai", {{"project", "p1"}, {"type", "video"}, {"prompt", "p"}, {"model", "openai:x"}},
       rejected(400, kGenerateVideoHosted)},
      {"ComfyUI named", {{"filePath", "p1"}, {"prompt", "p"}, {"model", "comfyui"}}, rejected(400, kProviderRefusal)},
  };
  for (const Case& c : cases) {
    const std::string message = test::message_of([&] { (void)h_generate(c.args, kGeneration); });
    // This marker stands for whatever resolve_file_ref itself reports for an unknown project, so
    // its wording is not pinned here.
    if (c.message == "(resolve_file_ref)") {
      EXPECT_EQ(message, test::message_of([] { (void)resolve_file_ref("nope"); })) << c.label;
      // If neither call threw, the two sides would be equal; this check rules that out.
      EXPECT_NE(message, "(no error)") << c.label;
    } else {
      EXPECT_EQ(message, c.message) << c.label;
    }
  }
  // The stores are checked once after the whole table, as none of the refusals may leave anything
  // behind.
  EXPECT_TRUE(image_names().empty());
  EXPECT_TRUE(render_log().empty());
  EXPECT_TRUE(tagged().empty());
  // No project key and nothing to fall back on.
  arrange(std::nullopt);
  // Without a project in the registry the handler has no default to take, so a call that names
  // none is refused.
  types::Registry empty = registry::load_registry_current();
  empty.projects.clear();
  registry::save_registry_unchecked(empty);
  EXPECT_EQ(test::message_of([] { (void)h_generate({{"prompt", "p"}}, kGeneration); }), no_project);
}

TEST_F(GenerateTest, TheAccountBoundaryComesBeforeEverything) {
  // The call is wrong twice, with an unknown project and another generation. Getting the account
  // refusal shows that the generation is checked before the project is looked up.
  EXPECT_EQ(test::message_of([] { (void)h_generate({{"prompt", "p"}, {"project_id", "nope"}}, kGeneration + 1); }),
            account_boundary::kRefusal);
}

// ---------------------------------------------------------------------------------------------
// The local road on a fake ComfyUI server.

class GenerateLocalTest : public GenerateTest {
 protected:
  // Points the settings at the fake ComfyUI server and a small workflow file, with the improver
  // off, so that a plain local model name renders without outside services.
  GenerateLocalTest() {
    png_ = zorv::testing::FakeImageTool::tiny_png();
    const fs::path workflow = root() / "workflow.json";
    // The graph's {{PROMPT}} slot is where the render puts its prompt, which lets a test look for
    // the prompt in the request body.
    test::spit(workflow, Json{{"3", {{"class_type", "KSampler"}, {"inputs", {{"seed", 1}, {"text", "{{PROMPT}}"}}}}}}.dump());
    change_settings([&](types::Settings& s) {
      s.render_backend = "comfyui";
      s.comfyui_url = comfy_.base();
      s.comfyui_workflow = workflow.string();
      s.prompt_improve = false;
    });
    // Plays a whole render: the prompt request gets a job id, the history request for that id
    // reports one finished image at once, and the view request returns the PNG bytes. For the
    // first job that is "job-1" and then "job-1.png". Other paths apart from the upload get a 404.
    comfy_.set_fallback([this](const zorv::test::RecordedRequest& r) {
      if (r.path == comfy::server::kPromptPath) {
        const std::lock_guard lock(comfy_mu_);
        prompts_.push_back(r.body);
        // The hook runs with comfy_mu_ held, so it must not call prompts(), which would lock the
        // same mutex again.
        if (on_prompt_) on_prompt_();
        return reply({{"prompt_id", "job-" + std::to_string(prompts_.size())}});
      }
      if (r.path.starts_with(comfy::server::kHistoryPath)) {
        // The job id is whatever follows the history path, so each job is answered with an image
        // named after itself.
        const std::string id = r.path.substr(comfy::server::kHistoryPath.size());
        const Json images = Json::array({{{"filename", id + ".png"}, {"type", "output"}}});
        return reply({{id, {{"outputs", {{"9", {{"images", images}}}}}}}});
      }
      if (r.path == comfy::server::kViewPath) return zorv::test::FakeResponse::text(200, png_);
      if (r.path == comfy::server::kUploadImagePath) return reply({{"name", "ref.png"}, {"subfolder", "in"}});
      return zorv::test::FakeResponse::text(404, "");
    });
  }
  static zorv::test::FakeResponse reply(const Json& body) {
    auto r = zorv::test::FakeResponse::text(200, body.dump());
    r.content_type = "application/json";
    return r;
  }
  std::vector<std::string> prompts() {
    const std::lock_guard lock(comfy_mu_);
    return prompts_;
  }

  std::string png_;
  std::mutex comfy_mu_;
  std::vector<std::string> prompts_;
  std::function<void()> on_prompt_;
  // Declared last so that it is destroyed first: its handler uses the members above.
  zorv::test::FakeComfyServer comfy_;
};

TEST_F(GenerateLocalTest, ARenderLandsInAssetsTaggedAndLogged) {
  const Json result = h_generate({{"project_id", "p1"},
                                  {"prompt", "  a ceramic vase on linen  "},
                                  {"model", "local-sdxl"},
                                  {"params", {{"seed", 4}}}},
                                 kGeneration);
  ASSERT_EQ(result["saved"].size(), 1u) << result.dump();
  // The middle of the name depends on the clock, so just the stem, the index 0 and the extension
  // are checked.
  const std::string name = result["saved"][0];
  EXPECT_TRUE(name.starts_with("render_agent_") && name.ends_with("_0.png")) << name;
  // nlohmann::json keeps object keys sorted, so the expected list is alphabetical. A key added to
  // or dropped from the result fails here.
  std::vector<std::string> keys;
  for (auto it = result.begin(); it != result.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"count", "engine", "note", "projectId", "projectName", "promptImproved",
                                            "referencesUsed", "saved", "type"}));
  EXPECT_EQ(result["count"], 1);
  EXPECT_EQ(result["engine"], "local-sdxl");
  EXPECT_EQ(result["note"], std::string(kGenerateNote));
  EXPECT_EQ(result["projectId"], "p1");
  EXPECT_EQ(result["projectName"], "Title p1");
  EXPECT_EQ(result["promptImproved"], false);
  EXPECT_EQ(result["type"], "image");
  // The stored file holds the very bytes the server returned.
  EXPECT_EQ(test::slurp(images() / name), png_);
  // The tag carries the generation the call was made under, here 7.
  EXPECT_EQ(tagged(), std::vector<std::string>{"p1/" + name + "@7"});
  const auto log = render_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].engine, "local-sdxl");
  EXPECT_EQ(log[0].direction_id, "agent:generate");
  EXPECT_EQ(log[0].images, 1u);
  EXPECT_TRUE(log[0].success);
  // With the improver off the record leaves out the prompts, and with no cost reported it leaves
  // out the cost.
  EXPECT_FALSE(log[0].raw_prompt || log[0].prompt_improver || log[0].cost);
  // The trimmed prompt reached the graph.
  ASSERT_EQ(prompts().size(), 1u);
  // Searching with the quotes around it shows that the value in the graph is exactly the trimmed
  // prompt, with nothing before or after.
  EXPECT_NE(prompts()[0].find("\"a ceramic vase on linen\""), std::string::npos) << prompts()[0];
}

TEST_F(GenerateLocalTest, AnImproverWithoutAKeyFallsBackAndTheRecordSaysSo) {
  // The improver is switched on but has no key. That does not fail the call: the render goes ahead
  // with the prompt as given.
  change_settings([](types::Settings& s) { s.prompt_improve = true; });
  const Json result = h_generate({{"project_id", "p1"}, {"prompt", "a vase"}, {"model", "local-sdxl"}}, kGeneration);
  EXPECT_EQ(result["promptImproved"], false);
  const auto log = render_log();
  ASSERT_EQ(log.size(), 1u);
  // A fallback records the raw prompt but no improved one, so the record shows that improvement
  // was tried and not applied.
  EXPECT_EQ(log[0].raw_prompt, "a vase");
  EXPECT_FALSE(log[0].improved_prompt);
  ASSERT_TRUE(log[0].prompt_improver);
  EXPECT_TRUE(log[0].prompt_improver->starts_with("fallback:")) << *log[0].prompt_improver;
  // The argument turns it off for this call.
  reset_stores();
  (void)h_generate({{"project_id", "p1"}, {"prompt", "a vase"}, {"model", "local-sdxl"}, {"prompt_improve", false}},
                   kGeneration);
  // The setting is still on, so the missing improver fields come from the argument. The stores
  // were cleared first, which is why there is one line and not two.
  ASSERT_EQ(render_log().size(), 1u);
  EXPECT_FALSE(render_log()[0].raw_prompt || render_log()[0].prompt_improver);
}

TEST_F(GenerateLocalTest, AReferenceSlotWithoutReferencesFailsAndIsLogged) {
  const fs::path slot = root() / "slot.json";
  // This workflow has an image slot, which cannot be filled without a reference.
  test::spit(slot, Json{{"1", {{"class_type", "LoadImage"}, {"inputs", {{"image", "{{REF_IMAGE}}"}}}}}}.dump());
  change_settings([&](types::Settings& s) { s.comfyui_workflow = slot.string(); });
  // Both references reduce to nothing, an empty text and "..", so the call counts as having none
  // although the array has two entries.
  const Json args = {{"project_id", "p1"}, {"prompt", "a vase"}, {"model", "local-sdxl"}, {"references", {"", ".."}}};
  EXPECT_EQ(test::message_of([&] { (void)h_generate(args, kGeneration); }),
            "stream interrupted: " + std::string(kGenerateReferenceSlot));
  EXPECT_TRUE(prompts().empty()) << "nothing rendered";
  EXPECT_TRUE(image_names().empty());
  EXPECT_TRUE(tagged().empty());
  const auto log = render_log();
  // Unlike the argument refusals, this failure happens in the render attempt and so leaves a log
  // line, marked as failed and with no images.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_FALSE(log[0].success);
  EXPECT_EQ(log[0].images, 0u);
  EXPECT_EQ(log[0].engine, "local-sdxl");
  EXPECT_EQ(log[0].direction_id, "agent:generate");
  EXPECT_FALSE(log[0].cost || log[0].cost_source || log[0].raw_prompt || log[0].improved_prompt ||
               log[0].prompt_improver);
}

TEST_F(GenerateLocalTest, AnAccountChangeDuringTheRenderStoresNothing) {
  // The handler's write is closed while the engine runs, so the transition goes through.
  on_prompt_ = [] { auto transition = account_boundary::begin_transition(); };
  EXPECT_EQ(test::message_of([] {
              (void)h_generate({{"project_id", "p1"}, {"prompt", "a vase"}, {"model", "local-sdxl"}}, kGeneration);
            }),
            account_boundary::kRefusal);
  // The render itself was sent; what is refused is the storing of its result.
  EXPECT_EQ(prompts().size(), 1u);
  EXPECT_TRUE(image_names().empty());
  EXPECT_TRUE(render_log().empty());
  EXPECT_TRUE(tagged().empty());
}

TEST_F(GenerateLocalTest, ACredentialErrorComesBackUnchanged) {
  EXPECT_EQ(test::message_of([] {
              (void)h_generate({{"project_id", "p1"}, {"prompt", "a vase"}, {"model", "openai:gpt-image-1"}},
                               kGeneration);
            }),
            test::message_of([] {
              // The expected text is taken from the engine factory itself, so the test pins that
              // the handler passes the error on without a prefix of its own, not what the error
              // says.
              auto e = imagegen::engine_from_settings(*workspace::get_settings(), "openai:gpt-image-1");
              if (!e) throw e.error();
            }));
  EXPECT_TRUE(render_log().empty()) << "no render was attempted";
}

// ---------------------------------------------------------------------------------------------
// Storing results.

class FinishGenerateTest : public GenerateTest {
 protected:
  // A hand-made plan lets finish_generate be tested by itself, with no engine and no server.
  FinishGenerateTest() {
    prepared_.plan.project_id = "p1";
    prepared_.plan.project_title = "Title p1";
    prepared_.plan.kind = "image";
    prepared_.plan.engine = "local-sdxl";
  }
  // Gives each output 64 bytes of the same value. Different fill values let a test tell from a
  // stored file which call wrote it, and a short file shows up as torn.
  static imagegen::EngineOutput output(std::vector<std::string> names, std::uint8_t fill = 1) {
    imagegen::EngineOutput out;
    for (auto& n : names) out.outputs.push_back({std::move(n), std::vector<std::uint8_t>(64, fill)});
    out.references = {"ref.png"};
    return out;
  }
  static std::vector<std::string> saved_of(const Json& result) { return result["saved"].get<std::vector<std::string>>(); }

  test::InstalledFakeClock clock_;  // standing still: every output is named in the same second
  PreparedGenerate::Local prepared_;
};

TEST_F(FinishGenerateTest, NamesFromTheSecondTheIndexAndTheExtension) {
  // The number is the second at which the fake clock stands.
  const std::string stem = "render_agent_1700000000_";
  struct Case {
    const char* label;
    std::vector<std::string> outputs;
    std::vector<std::string> saved;
  };
  // A stored name is the stem, the output's index and its extension, so the engine's folder and
  // file name are dropped. The extension keeps its case, and one that is missing or not UTF-8
  // becomes ".png".
  const std::vector<Case> cases = {
      {"three in one second", {"/tmp/o/a.png", "b.webp", "c.jpg"}, {stem + "0.png", stem + "1.webp", stem + "2.jpg"}},
      {"no extension", {"/tmp/o/out"}, {stem + "0.png"}},
      {"a capital extension", {"OUT.JPG"}, {stem + "0.JPG"}},
      {"an extension that is not UTF-8", {"out.\xff\xfe"}, {stem + "0.png"}},
      {"none at all", {}, {}},
  };
  for (const Case& c : cases) {
    // Needed because the clock stands still: with the last case's files left in place, index 0
    // would be taken and the next name would become "0-2.png".
    reset_stores();
    const Json result = finish_generate(prepared_, output(c.outputs), imagegen::ImproveOutcome{}, kGeneration);
    EXPECT_EQ(saved_of(result), c.saved) << c.label;
    EXPECT_EQ(result["count"], c.saved.size()) << c.label;
    EXPECT_EQ(result["referencesUsed"], Json::array({"ref.png"})) << c.label;
    // image_names() is sorted by name while the expected names follow the output index, so a copy
    // is sorted before comparing.
    EXPECT_EQ(image_names(), [&] {
      auto s = c.saved;
      std::sort(s.begin(), s.end());
      return s;
    }()) << c.label;
    EXPECT_EQ(tagged().size(), c.saved.size()) << c.label;
    const auto log = render_log();
    // Even a call with no outputs writes its one log line, with zero images and marked as a
    // success.
    ASSERT_EQ(log.size(), 1u) << c.label;
    EXPECT_EQ(log[0].images, c.saved.size()) << c.label;
    EXPECT_TRUE(log[0].success) << c.label;
  }
}

TEST_F(FinishGenerateTest, TheRecordFollowsTheImproverAndTheCost) {
  using imagegen::ImproveStatus;
  struct Case {
    const char* label;
    ImproveStatus status;
    std::optional<std::string> improver_id;
    std::optional<double> cost;
    std::optional<std::string> raw, improved, improver;
  };
  // Disabled leaves out all three improver fields even if an improver is named. Applied records
  // both prompts, and the improver if it has a name. Fallback records the raw prompt and
  // "fallback:" with the name, or "unknown" without one.
  const std::vector<Case> cases = {
      {"off", ImproveStatus::Disabled, "imp-1", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"applied", ImproveStatus::Applied, "imp-1", 0.04, "raw", "final", "imp-1"},
      {"applied without a name", ImproveStatus::Applied, std::nullopt, std::nullopt, "raw", "final", std::nullopt},
      {"fell back", ImproveStatus::Fallback, "imp-1", std::nullopt, "raw", std::nullopt, "fallback:imp-1"},
      {"fell back without a name", ImproveStatus::Fallback, std::nullopt, 0.5, "raw", std::nullopt,
       "fallback:unknown"},
  };
  for (const Case& c : cases) {
    reset_stores();
    imagegen::ImproveOutcome outcome;
    outcome.status = c.status;
    outcome.raw_prompt = "raw";
    // On a fallback the final prompt is set to the raw one, so the missing improved prompt in the
    // record is decided by the status and not by an empty value.
    outcome.final_prompt = c.status == ImproveStatus::Applied ? "final" : "raw";
    outcome.improver_id = c.improver_id;
    imagegen::EngineOutput out = output({"one.png"});
    out.cost = c.cost;
    const Json result = finish_generate(prepared_, out, outcome, kGeneration);
    EXPECT_EQ(result["promptImproved"], c.status == ImproveStatus::Applied) << c.label;
    const auto log = render_log();
    ASSERT_EQ(log.size(), 1u) << c.label;
    EXPECT_EQ(log[0].cost, c.cost) << c.label;
    // The source is written together with a cost and is absent without one.
    EXPECT_EQ(log[0].cost_source, c.cost ? std::optional<std::string>("reported") : std::nullopt) << c.label;
    EXPECT_EQ(log[0].raw_prompt, c.raw) << c.label;
    EXPECT_EQ(log[0].improved_prompt, c.improved) << c.label;
    EXPECT_EQ(log[0].prompt_improver, c.improver) << c.label;
  }
}

TEST_F(FinishGenerateTest, AProjectThatLeftTheWorkspaceOrAStaleAccountStoresNothing) {
  // p2 belongs to o2 while o1 is active, so the membership check made when storing refuses it,
  // although the plan was prepared by hand.
  prepared_.plan.project_id = "p2";
  EXPECT_EQ(test::message_of([&] { (void)finish_generate(prepared_, output({"a.png"}), {}, kGeneration); }),
            rejected(403, "That project does not belong to the active workspace."));
  EXPECT_TRUE(image_names("p2").empty());
  prepared_.plan.project_id = "p1";
  // One generation back stands for a render started under the previous account.
  EXPECT_EQ(test::message_of([&] { (void)finish_generate(prepared_, output({"a.png"}), {}, kGeneration - 1); }),
            account_boundary::kRefusal);
  EXPECT_TRUE(image_names().empty());
  EXPECT_TRUE(render_log().empty());
  EXPECT_TRUE(tagged().empty());
}

// The second of three saves failing: the first stays, nothing is tagged or logged.
TEST_F(FinishGenerateTest, AFailedSaveKeepsWhatWasSavedAndRecordsNothing) {
  // Repeats the operation with a fault placed at successive steps and checks the stores after each
  // round; setup clears them so that one round's files do not count in the next.
  test::FaultSweep faults;
  faults.setup = [&] { reset_stores(); };
  faults.operation = [&] {
    (void)finish_generate(prepared_, output({"a.png", "b.png", "c.png"}), {}, kGeneration);
  };
  // Set once a round has been seen in which the first file alone was stored. Without it the sweep
  // could pass without meeting the case this test is for.
  bool saw_second_failing = false;
  faults.check = [&](const test::FaultPoint& at, const std::optional<AppError>& failure) {
    const std::string label = "fault at step " + std::to_string(at.step);
    const auto names = image_names();
    if (failure) {
      EXPECT_TRUE(tagged().empty()) << label;
      // A save whose last flush failed may stand in the folder all the same.
      EXPECT_LE(names.size(), 3u) << label;
      if (names == std::vector<std::string>{"render_agent_1700000000_0.png"}) saw_second_failing = true;
      // The log line is the last step: a failure there is ignored, so a failure seen here came
      // from a save and left no line.
      EXPECT_TRUE(render_log().empty()) << label << ": " << failure->message();
    } else {
      // This branch also covers a fault in the log line, which does not fail the call. That is why
      // the files and tags are checked here but the log is not.
      EXPECT_EQ(tagged().size(), 3u) << label;
      EXPECT_EQ(names.size(), 3u) << label;
    }
  };
  // A lower bound on the steps visited, so that a sweep that ends early does not pass unnoticed.
  EXPECT_GT(test::run_fault_sweep(faults), 6u);
  EXPECT_TRUE(saw_second_failing);
}

TEST_F(FinishGenerateTest, TwoCallsInOneSecondKeepBothOutputs) {
  const Json first = finish_generate(prepared_, output({"a.png", "b"}, 1), {}, kGeneration);
  // Both calls use the same second and start at index 0. "0.png" is taken, so the new file becomes
  // "0-2.png". At index 1 the first call stored "1.png", because "b" has no extension, and so
  // "1.webp" is still free and needs no suffix.
  const Json second = finish_generate(prepared_, output({"c.png", "d.webp"}, 2), {}, kGeneration);
  const std::string stem = "render_agent_1700000000_";
  EXPECT_EQ(saved_of(first), (std::vector<std::string>{stem + "0.png", stem + "1.png"}));
  EXPECT_EQ(saved_of(second), (std::vector<std::string>{stem + "0-2.png", stem + "1.webp"}));
  // The bytes show that the first call's file was left alone: it still holds 1s, and the 2s are in
  // the file with the suffix.
  EXPECT_EQ(test::slurp(images() / (stem + "0.png")), std::string(64, '\1'));
  EXPECT_EQ(test::slurp(images() / (stem + "0-2.png")), std::string(64, '\2'));
  // The tagging names what was stored.
  const auto t = tagged();
  EXPECT_EQ(t.size(), 4u);
  EXPECT_NE(std::find(t.begin(), t.end(), "p1/" + stem + "0-2.png@7"), t.end());

  // At once, from two threads: every output under a name of its own.
  reset_stores();
  std::vector<std::future<Json>> calls;
  // Both threads store two PNGs in the same second, so they compete for the same names at index 0
  // and at index 1.
  for (std::uint8_t fill : {3, 4}) {
    calls.push_back(std::async(std::launch::async, [this, fill] {
      return finish_generate(prepared_, output({"x.png", "y.png"}, fill), {}, kGeneration);
    }));
  }
  std::set<std::string> names;
  for (auto& call : calls) {
    // get() waits for the call and rethrows its exception, so a failed save is not lost. The set
    // drops duplicates, which makes four names mean four different ones.
    for (const std::string& n : saved_of(call.get())) names.insert(n);
  }
  EXPECT_EQ(names.size(), 4u);
  EXPECT_EQ(image_names().size(), 4u);
  // One line for each call, even when the two append at the same time.
  EXPECT_EQ(render_log().size(), 2u);
}

TEST_F(FinishGenerateTest, ACrashLeavesWholeAssetsAndWholeLogLines) {
  test::CrashSweep sweep;
  sweep.setup = [&] { reset_stores(); };
  sweep.operation = [&] { (void)finish_generate(prepared_, output({"a.png", "b.png"}, 5), {}, kGeneration); };
  sweep.check = [&](const test::CrashPoint& at) {
    const std::string label = "crash before step " + std::to_string(at.step);
    // At any crash point a visible image must hold all 64 bytes; it may be missing but not partly
    // written. Hidden temporaries may be left behind and are skipped by image_names().
    for (const std::string& name : image_names()) {
      EXPECT_EQ(test::slurp(images() / name), std::string(64, '\5')) << label << ": " << name;
    }
    // The same check through the asset listing, which is another way these files are found.
    for (const auto& asset : registry::list_project_assets("p1")) {
      EXPECT_EQ(test::slurp(images() / asset.filename), std::string(64, '\5')) << label << ": " << asset.filename;
    }
    if (auto dir = usage::renders_dir("p1"); dir && fs::exists(*dir)) {
      for (const auto& file : fs::directory_iterator(*dir)) {
        const std::string text = test::slurp(file.path());
        // Each record ends with a newline, so a file that has text but no newline at its end was
        // cut within a line.
        EXPECT_TRUE(text.empty() || text.back() == '\n') << label << ": a torn last line";
      }
    }
    (void)render_log();  // every line parses
    // The line is sure to be there just in the round that ran to its end; in the others the crash
    // may have come before it.
    if (at.completed) EXPECT_EQ(render_log().size(), 1u) << label;
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 4u);
}

// ---------------------------------------------------------------------------------------------
// The hosted road, with a window standing for the Looks page.

class GenerateHostedTest : public GenerateTest {
 protected:
  // Clears any handle left from before, then lets the window listen before the new handle is set,
  // so that a request cannot be sent while nobody is listening.
  GenerateHostedTest() {
    agent_gen::reset_app_handle_for_testing();
    window_ = app_.create_window(shell::WindowConfig{});
    window_->listen(std::string(agent_gen::kLooksGenerateEvent), [this](std::string_view, std::string_view payload) {
      const std::lock_guard lock(events_mu_);
      events_.push_back(Json::parse(payload));
    });
    agent_gen::set_app_handle(app_.handle());
  }
  // The handle belongs to app_, so it is taken back before the members are destroyed.
  ~GenerateHostedTest() override { agent_gen::reset_app_handle_for_testing(); }

  // Waits for the oldest request and takes it off the queue. It uses EXPECT because ASSERT needs a
  // function that returns nothing; if the wait runs out, the test gets a null value and its next
  // checks fail.
  Json next_event() {
    EXPECT_TRUE(test::eventually([&] {
      const std::lock_guard lock(events_mu_);
      return !events_.empty();
    }));
    const std::lock_guard lock(events_mu_);
    if (events_.empty()) return Json();
    Json e = events_.front();
    events_.erase(events_.begin());
    return e;
  }

  // app_ is built from the runtime, so the runtime has to be declared before it.
  runtime::Runtime rt_{runtime::RuntimeOptions{1, 2, 1000ms}};
  shell::Application app_{rt_};
  std::shared_ptr<shell::Window> window_;
  std::mutex events_mu_;
  std::vector<Json> events_;
};

TEST_F(GenerateHostedTest, TheLooksPageRunsItAndItsAnswerComesBack) {
  // On the hosted road h_generate waits for the page's answer, so it runs on a thread of its own
  // while the test plays the page.
  auto call = std::async(std::launch::async, [] {
    return h_generate({{"project_id", "p1"},
                       {"type", "Video"},
                       {"prompt", " a slow pan "},
                       {"model", "zorv:kling-video"},
                       {"references", {"shots/ref.png"}},
                       {"params", {{"width", 64}, {"prompt_improve", true}}},
                       {"prompt_improve", true}},
                      kGeneration)
        .dump();
  });
  const Json request = next_event();
  EXPECT_EQ(request["projectId"], "p1");
  EXPECT_EQ(request["kind"], "video");
  EXPECT_EQ(request["prompt"], "a slow pan");
  EXPECT_EQ(request["engine"], "zorv:kling-video");
  // The page gets the bare file name, without the folder.
  EXPECT_EQ(request["references"], Json::array({"ref.png"}));
  EXPECT_EQ(request["orgId"], "o1");
  EXPECT_EQ(request["accountGeneration"], kGeneration);
  EXPECT_TRUE(request["lookId"].is_null());
  // The render options and the improvement flag are left out of the request, although the call
  // sets the flag in both places.
  for (const char* key : {"params", "prompt_improve", "promptImprove", "width"})
    EXPECT_FALSE(request.contains(key)) << key << " in " << request.dump();
  // The request id ties this answer to the waiting call; without the answer, call.get() below
  // would go on waiting.
  ASSERT_TRUE(agent_gen::agent_looks_generate_finish(request["requestId"].get<std::string>(), {"clip.mp4"},
                                                     std::nullopt, "zorv:kling-video"));
  const Json result = Json::parse(call.get());
  // The whole object is compared: this road adds "route" and has none of the local road's
  // projectName, promptImproved and referencesUsed.
  EXPECT_EQ(result, Json({{"count", 1},
                          {"engine", "zorv:kling-video"},
                          {"note", std::string(agent_gen::kLooksNote)},
                          {"projectId", "p1"},
                          {"route", "looks"},
                          {"saved", {"clip.mp4"}},
                          {"type", "video"}}));
  // The handler writes neither the image nor a log line on this road; it passes on the names the
  // page reported.
  EXPECT_TRUE(image_names().empty());
  EXPECT_TRUE(render_log().empty());
}

TEST_F(GenerateHostedTest, NoActiveWorkspaceIs409AndNothingIsSent) {
  arrange(std::nullopt);  // p3 belongs to no organisation, as the active one is none
  EXPECT_EQ(test::message_of([] { (void)h_generate({{"project_id", "p3"}, {"prompt", "p"}}, kGeneration); }),
            rejected(409, kGenerateHostedNeedsWorkspace));
  // The refusal comes before the request is registered, so no entry is left waiting for an answer.
  EXPECT_EQ(agent_gen::pending_looks_count(), 0u);
  const std::lock_guard lock(events_mu_);
  EXPECT_TRUE(events_.empty());
}

}  // namespace
}  // namespace zorv::first_party_mcp::generate_test
