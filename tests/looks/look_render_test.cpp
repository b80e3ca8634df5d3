// Look render support: a Look's JSON and list row; the render plan from a tool's arguments over a
// project with saved Looks; the owned render through the prompt improver (a real
// OpenAI-compatible peer, tests/peers) and a fake ComfyUI server, its credential kept out of
// every log line, error and outcome; and the status messages of a hosted run as read.
#include "looks/look_render.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "comfy/local_job.hpp"
#include "comfy/server.hpp"
#include "directions/directions_store.hpp"
#include "imagegen/cloud_engine_fixture.hpp"
#include "imagegen/render_targets.hpp"
#include "json/json.hpp"
#include "prompt_improver/improve.hpp"
#include "registry/projects.hpp"
#include "support/fake_comfy.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/mock_llm.hpp"
#include "support/wait_step_clock.hpp"
#include "tools/resolve_project.hpp"
#include "types/settings.hpp"

namespace zorv::looks {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using zorv::test::FakeResponse;
using directions_store::DirectionArtifact;

// Builds a look in memory and saves nothing. The expected JSON in the tests below repeats these
// values as literals, so a change here has to be made there too.
DirectionArtifact make_look(std::optional<Json> overrides = {}, std::optional<Json> template_ref = {}) {
  DirectionArtifact a;
  a.id = "a1b2c3d4";
  a.name = "Harbour";
  a.created_at = "2026-12-28T10:00:00Z";
  a.base_prompt = "at dusk";
  a.direction = types::FreeJson(Json{{"lighting", "soft"}});
  a.compiled_prompt = "Harbour at dusk, soft light";
  a.mode = "full_9_step";
  a.renders = {"look-01.png", "look-02.png"};
  // An optional that holds JSON null is not an empty optional: the field is then set to a null
  // value, which the null reference case depends on.
  if (overrides) a.overrides = types::FreeJson(std::move(*overrides));
  if (template_ref) a.template_ref = types::FreeJson(std::move(*template_ref));
  return a;
}

// An error as the caller sees it: kind, message and detail.
template <class F>
Json error_of(F&& f) {
  try {
    f();
  } catch (const AppError& e) {
    // Dumped and parsed again so that both sides of a comparison are plain Json values. Expected
    // errors built from AppError go through the same conversion, so kind, message and detail are
    // compared together.
    return Json::parse(e.to_json().dump());
  }
  return "no error";
}

TEST(LookJson, KeysTemplateAndOverridesAsTheToolsAnswer) {
  struct Case {
    const char* label;
    std::optional<Json> template_ref;
    std::optional<Json> overrides;
    // look_json answers with an object or null, while the list row has only a yes or no, so the
    // two expectations are kept apart.
    Json from_template;  // in look_json
    bool row_from_template;
  };
  // Only id and title are taken from a reference, whatever their type: "pack" is dropped and a
  // missing title becomes null. A reference that is not an object still counts as a template, with
  // both members null, but JSON null counts as no reference at all.
  const Case cases[] = {
      {"no template reference", std::nullopt, std::nullopt, nullptr, false},
      {"a reference with both members", Json{{"id", "tpl-9"}, {"title", "Noir"}, {"pack", 2}},
       Json{{"batch", 2}}, Json{{"id", "tpl-9"}, {"title", "Noir"}}, true},
      {"a reference without a title", Json{{"id", 7}}, std::nullopt, Json{{"id", 7}, {"title", nullptr}},
       true},
      {"members of any type, copied", Json{{"id", Json::array({1})}, {"title", false}}, std::nullopt,
       Json{{"id", Json::array({1})}, {"title", false}}, true},
      {"a reference that is not an object", Json("tpl-9"), std::nullopt,
       Json{{"id", nullptr}, {"title", nullptr}}, true},
      {"a null reference reads as absent", Json(nullptr), Json(nullptr), nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const DirectionArtifact look = make_look(c.overrides, c.template_ref);
    const Json j = look_json("p1", look);
    // Overrides that were never set and overrides set to null have to look the same in the answer,
    // so both are expected as null.
    const Json overrides = c.overrides ? *c.overrides : Json(nullptr);
    EXPECT_EQ(j, (Json{{"basePrompt", "at dusk"},
                       {"compiledPrompt", "Harbour at dusk, soft light"},
                       {"createdAt", "2026-12-28T10:00:00Z"},
                       {"file", "p1"},
                       {"fromTemplate", c.from_template},
                       {"look", "a1b2c3d4"},
                       {"name", "Harbour"},
                       {"overrides", overrides},
                       {"renders", {"look-01.png", "look-02.png"}}}));
    std::vector<std::string> keys;
    for (const auto& [key, value] : j.items()) keys.push_back(key);
    // A nlohmann object keeps its keys sorted, so this order is alphabetical whatever order
    // look_json adds them in.
    EXPECT_EQ(keys, (std::vector<std::string>{"basePrompt", "compiledPrompt", "createdAt", "file",
                                              "fromTemplate", "look", "name", "overrides", "renders"}));
    // The row replaces details with summaries: the two render names become 2, and the overrides
    // become a flag that is false for null as well as for absent.
    EXPECT_EQ(look_list_row(look), (Json{{"createdAt", "2026-12-28T10:00:00Z"},
                                         {"fromTemplate", c.row_from_template},
                                         {"hasOverrides", !overrides.is_null()},
                                         {"id", "a1b2c3d4"},
                                         {"mode", "full_9_step"},
                                         {"name", "Harbour"},
                                         {"renders", 2}}));
  }
  // A stored null reads as absent too.
  auto stored = Json::parse(json::to_compact(make_look(Json{{"seed", 1}}, Json{{"id", "t"}})));
  // Here the null goes through the file reader and is not set in memory. The seed stays in the
  // overrides, so the flag for those has to remain true.
  stored["template_ref"] = nullptr;
  const auto read = json::from_text<DirectionArtifact>(stored.dump());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(look_json("p1", *read)["fromTemplate"], nullptr);
  EXPECT_EQ(look_list_row(*read)["fromTemplate"], false);
  EXPECT_EQ(look_list_row(*read)["hasOverrides"], true);
}

// ---------------------------------------------------------------------------------------------
// resolve_render_look_plan

class RenderLookPlanTest : public imagegen::test::ImagegenTest {
 protected:
  // The project is created after the base fixture is set up. The engine set here is what each plan
  // is expected to name, and the improver flag is only a starting value that the flag table
  // changes.
  void SetUp() override {
    ImagegenTest::SetUp();
    project_ = registry::create_project_inner("Harbour", std::nullopt, false).id;
    settings_.render_engine = "comfy";
    settings_.prompt_improve = true;
  }

  // Writes to the path the store uses for the look's id, so the plan finds it through the ordinary
  // lookup.
  void save(const DirectionArtifact& a) const {
    const fs::path path = directions_store::artifact_path(project_, a.id);
    fs::create_directories(path.parent_path());
    zorv::test::spit(path, json::to_pretty(a));
  }
  // The default direction is an empty object, so a look made without one has no aspect ratio to
  // offer.
  static DirectionArtifact with(std::string id, std::optional<Json> overrides, Json direction = Json::object()) {
    DirectionArtifact a = make_look(std::move(overrides));
    a.id = std::move(id);
    a.direction = types::FreeJson(std::move(direction));
    return a;
  }
  // Passes settings_ as it is at the moment of the call, so a test can change a setting between
  // two plans. An error is not caught here, so that error_of can see it.
  RenderLookPlan plan(Json args) const {
    args["fileId"] = project_;
    return resolve_render_look_plan(args, settings_);
  }

  std::string project_;
  types::Settings settings_;
};

TEST_F(RenderLookPlanTest, TheLookItsOptionsAndTheImproverFlagByTheEdgeList) {
  // The spaces around 4:5 are deliberate: the cases expect the aspect exactly as it is stored, not
  // trimmed.
  save(with("batch4", Json{{"batch", 4}, {"seed", 9}}, Json{{"composition", {{"aspect_ratio", " 4:5 "}}}}));
  // Two unusable values in one look: overrides that are an array supply no options, and an aspect
  // ratio that is a number is not taken as text. The plan falls to batch 1 and no aspect.
  save(with("listy", Json::array({"batch", 3}), Json{{"composition", {{"aspect_ratio", 16}}}}));
  // Names an aspect in both places, so the expected 16:9 shows that the overrides come before the
  // direction.
  save(with("wide", Json{{"aspect", "16:9"}}, Json{{"composition", {{"aspect_ratio", "4:5"}}}}));
  // A direction that is plain text has no composition to look into. The plan has to come out
  // without an aspect and without an error.
  save(with("plain", std::nullopt, Json("a direction that is not an object")));
  struct Case {
    const char* label;
    Json args;
    std::string look;
    std::uint32_t batch;
    std::optional<std::string> aspect;
  };
  // The batch argument replaces the saved one when it is a usable whole number: 2 over a saved 4
  // gives 2, while -1, 2.5 and the text "2" are ignored and leave 4. With neither an argument nor
  // a readable override the batch is 1.
  const Case cases[] = {
      {"blank lookId, valid look_id", {{"lookId", " \t"}, {"look_id", " batch4 "}}, "batch4", 4, " 4:5 "},
      {"lookId not a string", {{"lookId", 7}, {"look_id", "batch4"}}, "batch4", 4, " 4:5 "},
      {"lookId first", {{"lookId", "plain"}, {"look_id", "batch4"}}, "plain", 1, std::nullopt},
      {"batch 2 over a saved 4", {{"lookId", "batch4"}, {"batch", 2}}, "batch4", 2, " 4:5 "},
      {"batch -1 keeps 4", {{"lookId", "batch4"}, {"batch", -1}}, "batch4", 4, " 4:5 "},
      {"batch 2.5 keeps 4", {{"lookId", "batch4"}, {"batch", 2.5}}, "batch4", 4, " 4:5 "},
      {"batch as text keeps 4", {{"lookId", "batch4"}, {"batch", "2"}}, "batch4", 4, " 4:5 "},
      {"overrides not an object: batch alone", {{"lookId", "listy"}, {"batch", 3}}, "listy", 3, std::nullopt},
      {"overrides not an object: none", {{"lookId", "listy"}}, "listy", 1, std::nullopt},
      {"the options' own aspect wins", {{"lookId", "wide"}}, "wide", 1, "16:9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const RenderLookPlan p = plan(c.args);
    EXPECT_EQ(p.project_id, project_);
    EXPECT_EQ(p.look.id, c.look);
    EXPECT_EQ(p.opts.batch, c.batch);
    EXPECT_EQ(p.opts.aspect, c.aspect);
    EXPECT_EQ(p.engine, "comfy");
    // No workflow is set in the settings at this point, so the plan carries none, and without a
    // workflow there is no reference slot to fill.
    EXPECT_FALSE(p.workflow);
    EXPECT_FALSE(p.requires_reference);
    EXPECT_TRUE(p.references.empty());
    // render_negative has not been set yet, so the default is used. The end of this test sets it
    // and expects the user's text with its outer spaces kept.
    EXPECT_EQ(p.negative, imagegen::kDefaultNegative);
  }
  EXPECT_EQ(plan({{"lookId", "batch4"}}).opts.seed, 9U) << "the other overrides stay";

  struct Flag {
    const char* label;
    Json args;
    bool setting;
    bool want;
  };
  // Presence decides here, not usability. Once prompt_improve is there, promptImprove is not
  // looked at, even if the first is text or null: "yes" with promptImprove true and the setting
  // off gives false. The look id works the other way, since an unusable lookId falls to look_id.
  const Flag flags[] = {
      {"absent: the setting", {}, true, true},
      {"absent: the setting, off", {}, false, false},
      {"prompt_improve false", {{"prompt_improve", false}}, true, false},
      {"prompt_improve true", {{"prompt_improve", true}, {"promptImprove", false}}, false, true},
      {"prompt_improve as text means the setting", {{"prompt_improve", "yes"}, {"promptImprove", true}}, false,
       false},
      {"prompt_improve null means the setting", {{"prompt_improve", nullptr}, {"promptImprove", false}}, true,
       true},
      {"promptImprove alone", {{"promptImprove", false}}, true, false},
      {"promptImprove as text", {{"promptImprove", "false"}}, true, true},
  };
  for (const Flag& f : flags) {
    SCOPED_TRACE(f.label);
    // Set before the plan is made, because the setting is what an absent or unusable flag falls
    // back to.
    settings_.prompt_improve = f.setting;
    Json args = f.args;
    args["lookId"] = "plain";
    EXPECT_EQ(plan(args).prompt_improve, f.want);
  }

  // Set only after the two tables, since the cases above expect the default negative.
  settings_.render_negative = "  no text  ";
  EXPECT_EQ(plan({{"lookId", "plain"}}).negative, "  no text  ");
}

TEST_F(RenderLookPlanTest, RefusalsAndTheErrorsOfWhatItCalls) {
  save(with("plain", std::nullopt));
  const std::string not_found_text = "Look \"no such look\" not found in this file - call list_looks for the ids.";
  // Neither alias is usable, a number in one and blanks in the other, so the answer is the 400 for
  // a missing id and not a 404 that quotes nothing.
  EXPECT_EQ(error_of([&] { plan({{"look_id", 5}, {"lookId", "  "}}); }),
            Json::parse(AppError::client(400, "render_look requires lookId.").to_json().dump()));
  // The id is trimmed before it is quoted, so the newline and the outer spaces are gone while the
  // spaces between the words stay.
  EXPECT_EQ(error_of([&] { plan({{"lookId", "  no such look\n"}}); }),
            Json::parse(AppError::client(404, not_found_text).to_json().dump()));
  // A file that is not a Look is not found either.
  zorv::test::spit(directions_store::artifact_path(project_, "broken"), "{");
  EXPECT_EQ(error_of([&] { plan({{"lookId", "broken"}}); }), Json::parse(look_not_found("broken").to_json().dump()));

  // The project's and the render targets' errors pass through unchanged.
  const Json nope = {{"fileId", "Nope"}, {"lookId", "plain"}};
  // Called directly because plan() would replace the fileId with the test's own project. The
  // expected value is the resolver's error for the same arguments, so the test does not depend on
  // its wording.
  EXPECT_EQ(error_of([&] { resolve_render_look_plan(nope, settings_); }),
            error_of([&] { first_party_mcp::resolve_project(nope); }));
  zorv::test::spit(root() / "workflow.json", "not json");
  // From here on the settings point at this file. Writing the file again changes what the next
  // plan reads, with no further change to the settings.
  settings_.comfyui_workflow = (root() / "workflow.json").string();
  const Json targets_error =
      error_of([&] { imagegen::render_targets(settings_, project_, directions_store::get_direction(project_, "plain")); });
  // Without this check the comparison below would also pass if neither call failed, since "no
  // error" equals "no error".
  EXPECT_NE(targets_error, "no error");
  EXPECT_EQ(error_of([&] { plan({{"lookId", "plain"}}); }), targets_error);

  // A workflow with a reference slot and no matching asset: the plan says so.
  zorv::test::spit(root() / "workflow.json", R"({"1":{"class_type":"LoadImage","inputs":{"image":"{{REF_IMAGE}}"}}})");
  // An unmatched reference slot is not an error while planning. The plan only records it, and
  // run_render_look is what refuses it, as a later test shows.
  const RenderLookPlan p = plan({{"lookId", "plain"}});
  EXPECT_TRUE(p.requires_reference);
  EXPECT_TRUE(p.references.empty());
  ASSERT_TRUE(p.workflow);
  EXPECT_EQ(p.workflow->value()["1"]["class_type"], "LoadImage");
}

// ---------------------------------------------------------------------------------------------
// run_render_look

constexpr const char* kKey = "sk-owned-improver-secret-0123456789abcdef";
// The peer gives this text only to the exact request built in SetUp, so finding it in a graph
// proves both what was asked and that the answer was used.
constexpr const char* kRewrite = "A moody harbour at dusk, wet cobbles under sodium light.";
// The hint and the learnings go into the prepared look and into the request that SetUp expects.
// Both sides use these constants, so they cannot drift apart.
constexpr const char* kHint = "juggernaut";
constexpr const char* kLearnings = "Approved: muted teal. Rejected: neon.";

// A chat completion whose content is `content`, as the peer's rule file writes it.
std::string completion(const std::string& content) {
  // The additional braces around choices matter: they make an array with one object in it, which
  // is the shape of a chat completion.
  return Json{{"id", "c1"},
              {"object", "chat.completion"},
              {"created", 1},
              {"model", "m"},
              {"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", "stop"}}}}}
      .dump();
}

// A JMESPath literal of the JSON text of `v`.
std::string jmes_literal(const Json& v) {
  std::string out = "`";
  // A JMESPath literal is enclosed in backticks, so a backtick inside the text gets a backslash in
  // front. dump() writes a line break as a backslash and an n, which keeps the literal on one
  // line, as the YAML block around it needs.
  for (const char ch : v.dump()) {
    if (ch == '`') out += '\\';
    out += ch;
  }
  return out + "`";
}

// Puts a render between two local servers: the mock-llm process answers the improver and the fake
// ComfyUI takes the graph. Both record what they receive, so the tests can check what was sent as
// well as what came back.
class RunRenderLookTest : public imagegen::test::CloudEngineTest {
 protected:
  void SetUp() override {
    CloudEngineTest::SetUp();
    const auto node = zorv::test::node_program();
    // A skip in SetUp keeps the test body from running, so the peer is not used when it could not
    // be started.
    if (!node) GTEST_SKIP() << "node is not installed, so the mock-llm peer cannot run";
    const fs::path main = zorv::test::mock_llm_main();
    ASSERT_TRUE(fs::exists(main)) << main << " is missing: run scripts/setup";
    // The improver's request for the applied case, exactly: anything else gets a reply that would
    // show in the prompt the engine receives.
    const auto request = prompt_improver::improve_prompt(kHint, "IMAGE,IMAGE:IMAGE", "Harbour at dusk, soft light",
                                                         std::nullopt, std::string(kLearnings));
    // The expected request comes from the same function that makes the improver's request, with
    // the modality for two references. A change to the prompt, hint, learnings or number of
    // references in the applied case has to be made here too, or the peer gives its catch-all
    // reply.
    ASSERT_TRUE(request) << request.error().message();
    // The temperature is matched within a narrow range and not for equality, because 0.3 has no
    // exact binary form and can arrive as a value right beside it.
    const std::string exact =
        "body.temperature > `0.2999` && body.temperature < `0.3001` && length(body.messages) == `2` && "
        "body.messages[0].role == 'system' && body.messages[0].content == " +
        jmes_literal(request->system) + " && body.messages[1].role == 'user' && body.messages[1].content == " +
        jmes_literal(request->user);
    // The first rule matches any request and the special ones follow, so the tests count on a
    // later match winning over an earlier one. Replies are streamed seven at a time, so the
    // improver has to join the pieces. The exact expression is a YAML block because it holds
    // quotes and colons.
    const std::string rules = "streaming:\n  chunkSize: 7\n  chunkIntervalMs: 2\nrules:\n" +
                              rule("\"@\"", "UNEXPECTED IMPROVER REQUEST") +
                              rule("|-\n      " + exact, kRewrite) +
                              rule("\"contains(body.messages[-1].content, 'blank reply please')\"", " \n\t ") +
                              rule("\"contains(body.messages[-1].content, 'refuse me')\"", "", 401);
    const fs::path folder = root() / "peer";
    fs::create_directories(folder);
    zorv::test::spit(folder / "mock-llm.yaml", rules);
    peer_ = std::make_unique<zorv::test::MockLlm>(*node, main, folder);
    // Checked before base() is used below, and the peer's own output is added to the failure
    // because the process runs outside the test.
    ASSERT_TRUE(peer_->ready()) << "mock-llm did not start:\n" << peer_->output();
    types::Settings s;
    s.ai_provider = "openai";
    s.provider_base_urls.emplace();
    (*s.provider_base_urls)["openai"] = peer_->base();
    // run_render_look is given no Settings, so the peer's address has to be saved for the improver
    // to reach it in place of the provider.
    save(s);

    // Plays a whole job without state of its own beyond the recorded graphs: a graph gets an id,
    // the history reports that id as finished at once, and the view returns the image. One poll is
    // therefore enough for a render.
    comfy_.set_fallback([this](const zorv::test::RecordedRequest& r) {
      if (r.path == comfy::server::kPromptPath) {
        const std::lock_guard lock(mu_);
        // Parsed and dumped again so that the stored text is compact, whatever spacing the client
        // used. The tests search it for a prompt in its JSON form.
        prompts_.push_back(Json::parse(r.body).dump());
        // The graph has already been added, so the first one gets the id "p-1" and the second
        // "p-2".
        return imagegen::test::json_reply({{"prompt_id", "p-" + std::to_string(prompts_.size())}});
      }
      if (r.path.starts_with(comfy::server::kHistoryPath)) {
        // The id is what remains of the path after the prefix, so a history request for "p-1"
        // names the output file "p-1.png".
        const std::string id = r.path.substr(comfy::server::kHistoryPath.size());
        Json images = Json::array({{{"filename", id + ".png"}, {"type", "output"}}});
        return imagegen::test::json_reply({{id, {{"outputs", {{"9", {{"images", images}}}}}}}});
      }
      if (r.path == comfy::server::kViewPath) return FakeResponse::text(200, imagegen::test::png_bytes());
      if (r.path == comfy::server::kUploadImagePath)
        return imagegen::test::json_reply({{"name", "ref.png"}, {"subfolder", "in"}});
      return FakeResponse::text(404, "");
    });
  }

  // One rule of the peer's file: requests that `match` (YAML text) get `content`, or an error
  // status whose message echoes the request's Authorization header.
  static std::string rule(const std::string& match, const std::string& content, int status = 200) {
    // The error reply sends back the Authorization header it received. The key thus really returns
    // in the provider's message, and the tests can see whether it is removed before it reaches an
    // outcome or a log.
    const std::string body =
        status == 200 ? completion(content)
                      : R"({"error":{"message":"Incorrect API key provided: {{jmes request headers.authorization}}","type":"invalid_request_error"}})";
    // The body is put into an indented block scalar with only its first line indented, so it has
    // to be a single line. Both forms of the body are.
    return "  - path: \"/v1/chat/completions\"\n    method: POST\n    match: " + match +
           "\n    response:\n      status: " + std::to_string(status) + "\n      content: |\n        " + body + "\n";
  }

  // Fills in the prepared render by hand, without planning or looking up a key, so each case sets
  // just the prompt, the flag, the improver and the number of references.
  PreparedRenderLook prepared(std::string compiled, bool improve, imagegen::OwnedImprover improver,
                              std::size_t references = 2) {
    PreparedRenderLook p;
    p.plan.project_id = "p1";
    p.plan.look = make_look();
    p.plan.look.compiled_prompt = std::move(compiled);
    p.plan.engine = "comfy";
    p.plan.negative = "blurry";
    p.plan.opts.seed = 1;
    // The user's workflow, so that the fake need not list checkpoints.
    p.plan.workflow = types::FreeJson(
        Json{{"3", {{"class_type", "KSampler"}, {"inputs", {{"seed", 1}, {"text", "{{PROMPT}}"}}}}}});
    p.plan.prompt_improve = improve;
    p.image_engine = imagegen::ImageEngine{imagegen::ImageEngine::Comfy{
        comfy::RenderBackend{comfy::RenderBackend::Local{comfy_.base(), comfy::kLocalConfiguredLabel}}}};
    // The plan's names and the file paths are added in pairs, so they stay in the same order. The
    // workflow above has no reference slot; what the number changes is the modality: 0 is
    // TEXT:IMAGE, 1 is IMAGE:IMAGE and 2 is IMAGE,IMAGE:IMAGE.
    for (std::size_t i = 0; i < references; ++i) {
      const std::string name = "ref-" + std::to_string(i) + ".png";
      p.plan.references.push_back(name);
      p.reference_paths.push_back(reference(name));
    }
    p.model_hint = kHint;
    p.brand_learnings = kLearnings;
    p.improver = std::move(improver);
    return p;
  }
  static imagegen::OwnedImprover ready() {
    // The provider has to be the one whose base URL SetUp replaced with the peer's, or the request
    // would go elsewhere.
    return {imagegen::OwnedImprover::Ready{kKey, "gpt-5-mini", llm::Provider::OpenAI}};
  }
  // Counts from the start of the peer and does not go back to zero between cases, so a table has
  // to compare it with a running total.
  std::size_t model_calls() { return peer_->requests_seen("POST /v1/chat/completions"); }
  std::vector<std::string> prompts() {
    // Returns a copy made under the lock, since the fake server's handler can add a graph while
    // the test is reading.
    const std::lock_guard lock(mu_);
    return prompts_;
  }

  std::unique_ptr<zorv::test::MockLlm> peer_;
  zorv::test::FakeComfyServer comfy_;
  std::mutex mu_;
  std::vector<std::string> prompts_;  // the graphs sent to /prompt, as compact JSON
};

// Every logger the render path writes through, at trace level, for the test's life.
struct TraceLogs {
  // The captures last as long as this object, so a test creates it before its first render.
  // Otherwise the lines written earlier would be missing from the search for the key.
  std::vector<std::unique_ptr<zorv::test::LogCapture>> captures;
  TraceLogs() {
    for (const char* name : {"zorv_lib", "zorv_lib::llm", "zorv_lib::http", "runtime", "directions", "shell"})
      captures.push_back(std::make_unique<zorv::test::LogCapture>(name, spdlog::level::trace));
  }
  std::string text() {
    std::string all;
    // Joins the logs one logger after another and not in order of time, which is enough for a
    // search but shows nothing about the sequence of events.
    for (auto& c : captures) all += c->text();
    return all;
  }
};

TEST_F(RunRenderLookTest, TheImproverThenTheEngineByTheEdgeList) {
  using imagegen::ImproveStatus;
  using imagegen::OwnedImprover;
  TraceLogs logs;
  // Every render polls the engine's history once: the poll's wait passes on a clock that moves
  // while it is waited on, instead of 1.5 s of real time per case.
  zorv::test::WaitStepClock clock(comfy::kPollInterval);
  // Stands for an improver that could not be set up. Its text has to appear as the detail, but
  // only in cases where an improvement was really wanted.
  const OwnedImprover unavailable{OwnedImprover::Unavailable{"No AI key for the selected provider."}};
  const std::string empty_rewrite = "stream interrupted: prompt improver returned an empty rewrite";
  struct Case {
    const char* label;
    std::string compiled;
    bool improve;
    OwnedImprover improver;
    std::size_t references;
    ImproveStatus status;
    std::string rendered;  // the prompt the engine receives
    // An empty value here means that the detail is not compared in the loop, not that the outcome
    // has none.
    std::optional<std::string> detail;
    std::size_t calls;  // model calls this case makes
    const char* modality;
  };
  // The flag and the blank prompt are decided before the improver is looked at, so an unavailable
  // improver still gives Disabled in those cases. Fallback means that an improvement was wanted
  // and failed, and the look's own prompt is rendered. Keep the refused key last, because the
  // check after the loop reads the last outcome.
  const std::vector<Case> cases = {
      {"flag off", "Harbour at dusk, soft light", false, ready(), 2, ImproveStatus::Disabled,
       "Harbour at dusk, soft light", std::nullopt, 0, "IMAGE,IMAGE:IMAGE"},
      {"blank prompt", "  \n ", true, ready(), 0, ImproveStatus::Disabled, "  \n ", std::nullopt, 0, "TEXT:IMAGE"},
      {"flag off, improver an error text", "Harbour at dusk, soft light", false, unavailable, 1,
       ImproveStatus::Disabled, "Harbour at dusk, soft light", std::nullopt, 0, "IMAGE:IMAGE"},
      {"blank prompt, improver an error text", "", true, unavailable, 1, ImproveStatus::Disabled, "",
       std::nullopt, 0, "IMAGE:IMAGE"},
      {"improver an error text", "Harbour at dusk, soft light", true, unavailable, 0, ImproveStatus::Fallback,
       "Harbour at dusk, soft light", "No AI key for the selected provider.", 0, "TEXT:IMAGE"},
      {"improver not prepared", "Harbour at dusk, soft light", true, OwnedImprover{}, 0, ImproveStatus::Fallback,
       "Harbour at dusk, soft light", std::string(imagegen::kImproverNotPrepared), 0, "TEXT:IMAGE"},
      {"a reply of white space", "blank reply please", true, ready(), 1, ImproveStatus::Fallback,
       "blank reply please", empty_rewrite, 1, "IMAGE:IMAGE"},
      {"applied", "Harbour at dusk, soft light", true, ready(), 2, ImproveStatus::Applied, kRewrite,
       std::nullopt, 1, "IMAGE,IMAGE:IMAGE"},
      {"the provider refuses the key", "refuse me", true, ready(), 0, ImproveStatus::Fallback, "refuse me",
       std::nullopt, 1, "TEXT:IMAGE"},
  };
  std::size_t calls = 0;
  std::vector<std::string> seen_texts;  // outcomes, as JSON
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::size_t sent_before = prompts().size();
    const auto [output, outcome] = run_render_look(prepared(c.compiled, c.improve, c.improver, c.references));
    // A running total: a case that should make no model call fails if the peer's count moves at
    // all.
    calls += c.calls;
    EXPECT_EQ(model_calls(), calls);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.raw_prompt, c.compiled);
    EXPECT_EQ(outcome.final_prompt, c.rendered);
    if (c.detail) EXPECT_EQ(outcome.detail, c.detail);
    EXPECT_EQ(outcome.mode, "balanced");
    EXPECT_EQ(outcome.modality, c.modality);
    EXPECT_EQ(output.outputs.size(), 1U);
    const auto sent = prompts();
    // Stops the test here if no graph was sent, since the lines below read the last element.
    ASSERT_EQ(sent.size(), sent_before + 1) << "one graph per render";
    // Searches for the prompt as a quoted JSON string, because the graph is stored as JSON: a line
    // break in the prompt appears there as an escape and the raw text would not be found.
    EXPECT_NE(sent.back().find(Json(c.rendered).dump()), std::string::npos) << sent.back();
    // The catch-all reply would be rendered like any other rewrite, so its text in a graph means
    // that the improver's request differed from the expected one.
    EXPECT_EQ(sent.back().find("UNEXPECTED"), std::string::npos);
    seen_texts.push_back(imagegen::to_json(outcome).dump());
  }
  // The provider's refusal quoted the key: the outcome says why without it.
  const Json refused = Json::parse(seen_texts.back());
  // Only the key is replaced. The rest of the provider's message stays, so the user can still see
  // why the improver was not used.
  EXPECT_EQ(refused["detail"],
            "stream interrupted: provider stream error: Incorrect API key provided: Bearer [REDACTED]");
  for (const std::string& t : seen_texts) EXPECT_EQ(t.find(kKey), std::string::npos) << t;
  EXPECT_EQ(logs.text().find(kKey), std::string::npos) << logs.text();
}

TEST_F(RunRenderLookTest, RefusalsAndEngineErrorsComeBackUnchanged) {
  TraceLogs logs;
  // A reference slot without a reference reaches neither the model nor the engine.
  PreparedRenderLook slot = prepared("Harbour at dusk, soft light", true, ready(), 0);
  // The improver is ready and wanted, so zero model calls below show that this refusal comes
  // before the improver step and not only before the engine.
  slot.plan.requires_reference = true;
  slot.plan.workflow = types::FreeJson(Json{{"1", {{"class_type", "LoadImage"}, {"inputs", {{"image", "{{REF_IMAGE}}"}}}}}});
  EXPECT_EQ(error_of([&] { run_render_look(slot); }),
            Json::parse(AppError(app_error::Stream{std::string(kReferenceSlotUnmatched)}).to_json().dump()));
  EXPECT_EQ(model_calls(), 0U);
  EXPECT_TRUE(comfy_.requests().empty());

  // The engine's own error, as engine_render gives it for the same render.
  comfy_.set_fallback([](const zorv::test::RecordedRequest&) {
    return imagegen::test::json_reply({{"error", {{"type", "invalid_prompt"}, {"message", "bad graph"}}}}, 400);
  });
  const PreparedRenderLook p = prepared("Harbour at dusk, soft light", true, ready(), 2);
  // The direct call is given the rewrite as its prompt, because that is what run_render_look will
  // have in hand after its improver step. It does not use the improver itself, so the one model
  // call counted below belongs to run_render_look.
  const Json direct = error_of([&] {
    imagegen::engine_render(p.image_engine, kRewrite, p.plan.negative, p.plan.opts, p.reference_paths,
                            &p.plan.workflow->value(), [](const comfy::RenderProgress&) {});
  });
  // Makes sure that there is an error to compare, since two calls that both succeed would look
  // equal.
  ASSERT_NE(direct, "no error");
  EXPECT_EQ(error_of([&] { run_render_look(p); }), direct);
  EXPECT_EQ(model_calls(), 1U);
  EXPECT_EQ(direct.dump().find(kKey), std::string::npos);
  EXPECT_EQ(logs.text().find(kKey), std::string::npos) << logs.text();
}

TEST_F(RunRenderLookTest, TheCallsTokenEndsARenderThatHangs) {
  FakeResponse stalled = imagegen::test::json_reply({{"prompt_id", "never"}});
  // The server takes the request but holds back its headers, so the client is left waiting inside
  // the call and only the token can end it.
  stalled.stall_before_headers = zorv::test::kForever;
  comfy_.push(std::string(comfy::server::kPromptPath), stalled);
  CancelSource stop;
  std::thread canceller([&] {
    // Cancels once the request has arrived, so the token ends a call in progress and not one that
    // has yet to start.
    if (comfy_.wait_for_requests(1, std::chrono::seconds(30))) stop.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(run_render_look(prepared("Harbour at dusk, soft light", false, ready(), 0), stop.token()),
               Cancelled);
  // The thread uses stop and the fake server by reference, so it has to end before they do.
  // Destroying a std::thread that has not been joined would also end the process.
  canceller.join();
  // The bound is generous for slow machines, yet far below the length of the stall, so passing it
  // means that the cancel ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(model_calls(), 0U);

  // A token that has already ended stops the render after the improver step.
  CancelSource ended;
  ended.cancel();
  // The first half of this test has already sent requests, so the check is that the number does
  // not grow, not that it is zero.
  const std::size_t before = comfy_.requests().size();
  EXPECT_THROW(run_render_look(prepared("Harbour at dusk, soft light", false, ready(), 0), ended.token()), Cancelled);
  EXPECT_EQ(comfy_.requests().size(), before);
}

// ---------------------------------------------------------------------------------------------
// HostedLookStatus

TEST(HostedLookStatusRead, ObjectAndPositionalFormsAndWhatIsUnreadable) {
  // The members are given in the order of the positional form: request id, status, saved names,
  // count, error. The same value is therefore expected from both an object and an array.
  const HostedLookStatus full{"r1", "delivered", {"look-01.png"}, 1, std::nullopt};
  struct Case {
    const char* label;
    std::string text;
    std::optional<HostedLookStatus> want;
  };
  // Only requestId and status are required: without the others, saved is empty and count and error
  // are absent, and a null count or error reads the same. Unknown keys are skipped, but a repeated
  // requestId makes the message unreadable even with the same value. White space may follow the
  // value, other text may not.
  const Case cases[] = {
      {"object", R"({"requestId":"r1","status":"delivered","saved":["look-01.png"],"count":1})", full},
      {"extra keys ignored, whitespace after", R"( {"status":"delivered","extra":{"a":[1]},"count":1,"saved":["look-01.png"],"requestId":"r1"} )" "\n\t",
       full},
      {"only the two required", R"({"requestId":"r1","status":"running"})", HostedLookStatus{"r1", "running", {}, {}, {}}},
      {"nulls read as absent", R"({"requestId":"r1","status":"error","count":null,"error":null})",
       HostedLookStatus{"r1", "error", {}, {}, {}}},
      {"positional", R"(["r1","refused",[],null,"over quota"])",
       HostedLookStatus{"r1", "refused", {}, {}, "over quota"}},
      {"positional, all five", R"(["r1","delivered",["look-01.png"],1,null])", full},
      {"trailing text", R"({"requestId":"r1","status":"delivered"} x)", std::nullopt},
      {"two values", R"({"requestId":"r1","status":"delivered"}{})", std::nullopt},
      {"missing status", R"({"requestId":"r1","saved":[]})", std::nullopt},
      {"missing requestId", R"({"status":"delivered"})", std::nullopt},
      {"repeated key", R"({"requestId":"r1","status":"delivered","requestId":"r1"})", std::nullopt},
      {"count of the wrong type", R"({"requestId":"r1","status":"delivered","count":"1"})", std::nullopt},
      {"negative count", R"({"requestId":"r1","status":"delivered","count":-1})", std::nullopt},
      {"saved not strings", R"({"requestId":"r1","status":"delivered","saved":[1]})", std::nullopt},
      {"requestId not a string", R"({"requestId":1,"status":"delivered"})", std::nullopt},
      {"positional, too short", R"(["r1"])", std::nullopt},
      {"not JSON", "delivered", std::nullopt},
      {"null", "null", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Compares the optional as a whole, so a row fails both when an unreadable text gives a status
    // and when one member of a readable status is wrong.
    EXPECT_EQ(read_hosted_look_status(c.text), c.want);
  }
  // A readable status padded to exactly 1 MiB is read; one byte more is ignored unread.
  const std::string head = R"({"requestId":"r1","status":"running"})";
  // White space after the value is accepted, as the table shows, so the two texts differ only in
  // size. The head is 37 bytes long, so 1048539 spaces bring it to 1048576, and one more space has
  // to make it unreadable.
  for (const auto& [size, readable] : {std::pair{kMaxLookStatusBytes, true}, std::pair{kMaxLookStatusBytes + 1, false}}) {
    SCOPED_TRACE(size);
    const std::string padded = head + std::string(size - head.size(), ' ');
    EXPECT_EQ(read_hosted_look_status(padded).has_value(), readable);
  }
}

}  // namespace
}  // namespace zorv::looks
