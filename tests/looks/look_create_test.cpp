// create_look against a scripted model on 127.0.0.1 and a registry snapshot of our own: a brief
// compiled and saved, the corrective second attempt, a failed call ended at once, the account or
// the project's organisation changing while the model works (nothing saved), the source rules,
// template lookups and the board refusal, names, concurrent calls asking for one name, and one
// brief compiled end to end by the mock-llm npm peer.
#include "looks/look_create.hpp"

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "directions/compile.hpp"
#include "directions/directions_store.hpp"
#include "llm/llm_test_util.hpp"
#include "llm/provider.hpp"
#include "looks/look_render.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "support/fake_http.hpp"
#include "support/file_bytes.hpp"
#include "support/mock_llm.hpp"
#include "tools/registry.hpp"

namespace zorv::looks::look_create_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The values come back in the template test: 3 steps in the base prompt, "4:5" as the aspect
// ratio, and the two palette colours, in this order, as primary and secondary.
const Json kTechniquePayload = Json::parse(R"({"inputs":[{"specified_aspect_ratio":"4:5"}],
  "outputs":[{"type":"imageUrl"}],"actionSteps":3,"palette":["#C2B280","#9CAF88"]})");

// One template that can become a look and two entries that must be refused for different reasons:
// tpl-board is a template with the board surface, and tool-linen has a known id but another kind.
std::string snapshot() {
  const Json artifacts = Json::array({
      {{"id", "tpl-linen"}, {"kind", "template"}, {"title", "Transform template - Linen"},
       {"category", "technique"}, {"tags", {"linen"}}, {"template", kTechniquePayload}},
      {{"id", "tpl-board"}, {"kind", "template"}, {"title", "Columns"}, {"template", {{"surface", "board"}}}},
      {{"id", "tool-linen"}, {"kind", "mcp-tool"}, {"title", "A tool"}},
  });
  return Json{{"generatedAt", "2026-01-01T00:00:00.000Z"}, {"counts", Json::object()},
              {"targets", Json::object()}, {"artifacts", artifacts}}
      .dump();
}

// The smallest reply these tests use that compiles with a name and a prompt of its own. The
// "direction" object is what makes it usable: a reply holding a name alone is rejected further
// down.
const Json kCompiled = {{"name", "Sunlit linen"},
                        {"base_prompt", "Linen in soft noon sun"},
                        {"direction", {{"lighting", {{"quality", "soft"}}}}}};
constexpr const char* kBrief = "Sunlit linen, soft noon shadows, muted sage and sand";

test::FakeResponse model_reply(const std::string& content) {
  test::FakeResponse r;
  r.content_type = "text/event-stream";
  const Json delta = {{"choices", Json::array({{{"delta", {{"content", content}}}}})}};
  r.body.push_back({"data: " + delta.dump() + "\n\ndata: [DONE]\n\n"});
  return r;
}

// Turns the outcome into text, so a call that wrongly succeeds shows up as "(no error)" in the
// comparison. An exception of another type isn't caught and fails the test itself.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.message();
  }
  return "(no error)";
}

class LookCreateTest : public llm::test::LlmTest {
 protected:
  void SetUp() override {
    LlmTest::SetUp();
    // The snapshot and the provider bases are both set outside the fixture object, so TearDown
    // hands each of them std::nullopt before the base class cleans up.
    first_party_mcp::replace_snapshot_for_testing(snapshot());
    llm::BaseTable bases = llm::default_bases();
    bases[llm::Provider::OpenAI] = srv.url("/openai");
    llm::set_default_bases(bases);
    ::setenv("OPENAI_API_KEY", "sk-look-key", 1);
    settings({{"ai_provider", "openai"}});
    // The project is created while the settings name no active organisation; the organisation test
    // relies on this when it sets one later.
    project_ = registry::create_project_inner("Harbour", std::nullopt, false).id;
  }
  void TearDown() override {
    llm::set_default_bases(std::nullopt);
    first_party_mcp::replace_snapshot_for_testing(std::nullopt);
    LlmTest::TearDown();
  }
  Json args(Json extra) const {
    extra["fileId"] = project_;
    return extra;
  }
  // The generation is read anew for each call, so a call made here starts out current and can
  // become stale only while it runs. A test that needs a stale start has to call h_create_look
  // itself.
  Json create(Json extra) const { return h_create_look(args(std::move(extra)), account_boundary::generation()); }
  // Reads the looks back from the store, independently of what the tool answered.
  std::vector<directions_store::DirectionArtifact> looks() const {
    return directions_store::list_directions(project_);
  }

  test::FakeHttpServer srv;
  std::string project_;
};

TEST_F(LookCreateTest, ABriefIsCompiledWithOneRequestAndSaved) {
  // The object comes wrapped in a sentence and a code fence, and the single request checked below
  // shows that this is accepted without a corrective attempt.
  srv.push(model_reply("Here it is:\n```json\n" + kCompiled.dump() + "\n```"));
  const Json out = create({{"brief", std::string("  ") + kBrief + " "}});
  const auto saved = looks();
  ASSERT_EQ(saved.size(), 1u);
  // The expected answer is built from the look read back from the store, so the answer must agree
  // with what was saved, including the final name. The note is added by hand because look_json
  // doesn't supply this one.
  Json want = look_json(project_, saved[0]);
  want["note"] = std::string(kBriefNote);
  EXPECT_EQ(out, want);
  EXPECT_EQ(out["name"], "Sunlit linen");
  EXPECT_EQ(out["basePrompt"], "Linen in soft noon sun");
  EXPECT_EQ(out["fromTemplate"], nullptr);
  EXPECT_EQ(out["overrides"], nullptr);
  EXPECT_EQ(out["renders"], Json::array());
  EXPECT_FALSE(saved[0].template_ref);
  EXPECT_EQ(saved[0].mode, "full_9_step");

  const auto requests = srv.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-look-key");
  const Json body = Json::parse(requests[0].body);
  const std::string model = llm::clamp_model(llm::Provider::OpenAI, direction::kCompileModel);
  // Accepts the clamped id either whole or without the part before its slash; the slash in the
  // comparison rules out a partial model name.
  EXPECT_TRUE(model.ends_with("/" + body["model"].get<std::string>()) || body["model"] == model) << body["model"];
  EXPECT_NEAR(body["temperature"].get<double>(), 0.3, 1e-6);
  EXPECT_FALSE(body.contains("tools"));
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["content"], std::string(direction::embedded::kCompileSystemPrompt));
  // The brief went in with spaces around it, but the message is built from the bare kBrief, so it
  // must be trimmed before it is sent.
  EXPECT_EQ(body["messages"][1], (Json{{"role", "user"}, {"content", direction::excerpt_message(kBrief)}}));
}

// The first reply holds no JSON at all, which costs one corrective request and not the whole call.
TEST_F(LookCreateTest, AnInvalidFirstReplyIsCorrectedByTheSecondAttempt) {
  srv.push(model_reply("I would go for linen."));
  srv.push(model_reply(kCompiled.dump()));
  const Json out = create({{"context", kBrief}});
  EXPECT_EQ(out["name"], "Sunlit linen");
  const auto requests = srv.requests();
  ASSERT_EQ(requests.size(), 2u);
  const Json body = Json::parse(requests[1].body);
  // The retry repeats the conversation: a system prompt of its own, the same brief, the bad reply
  // word for word, then a user message with the reason it was invalid. The model can thus see what
  // it is asked to correct.
  ASSERT_EQ(body["messages"].size(), 4u);
  EXPECT_EQ(body["messages"][0]["content"], std::string(direction::embedded::kCompileRetrySystemPrompt));
  EXPECT_EQ(body["messages"][1]["content"], direction::excerpt_message(kBrief));
  EXPECT_EQ(body["messages"][2], (Json{{"role", "assistant"}, {"content", "I would go for linen."}}));
  EXPECT_EQ(body["messages"][3]["role"], "user");
  EXPECT_TRUE(body["messages"][3]["content"].get<std::string>().starts_with("Your previous output was invalid: "))
      << body["messages"][3];
  EXPECT_EQ(looks().size(), 1u);
}

// Two kinds of failure are told apart: a refused HTTP call isn't repeated, whereas an unusable
// reply gets exactly one more attempt.
TEST_F(LookCreateTest, AFailedModelCallEndsAtOnceAndSavesNothing) {
  srv.push(test::FakeResponse::text(401, R"({"error":{"message":"bad key"}})"));
  const std::string message = error_of([&] { create({{"brief", kBrief}}); });
  EXPECT_NE(message, "(no error)");
  EXPECT_EQ(srv.requests().size(), 1u);
  // Not even the folder exists, so the store isn't touched before the model has answered.
  EXPECT_FALSE(fs::exists(directions_store::directions_dir(project_)));

  // Still unusable after the second attempt: the compile's error, nothing saved.
  srv.push(model_reply("no"));
  // This one parses as JSON but has no direction, so being well formed isn't enough to be saved.
  srv.push(model_reply(R"({"name":"x"})"));
  try {
    create({{"brief", kBrief}});
    ADD_FAILURE() << "saved an unusable compile";
  } catch (const AppError& e) {
    EXPECT_TRUE(e.is<app_error::InvalidDirection>()) << e.message();
  }
  // One request from the refused call plus two from this one gives 3; a third attempt would make
  // it 4.
  EXPECT_EQ(srv.requests().size(), 3u);
  EXPECT_TRUE(looks().empty());
}

// The cases share one project and each saves a look, so their order matters: the numbered names
// depend on the looks saved by earlier rows.
TEST_F(LookCreateTest, NameAndBasePromptRulesOfTheCompiledObject) {
  struct Case {
    const char* label;
    Json compiled;
    Json name_arg;  // null: not given
    std::string name;
    std::string base_prompt;
  };
  const Json direction = kCompiled["direction"];
  // Numbering in action: the second row takes "Untitled look", so the third gets "Untitled look
  // 2"; the first takes "Sunlit linen", so the fifth gets "Sunlit linen 2"; "Mine" is taken by the
  // fourth, so "MINE" becomes "MINE 2", keeping the case that was asked for. The third row also
  // gives a number as its prompt, which counts as none.
  const Case cases[] = {
      {"the compiled name and prompt", kCompiled, nullptr, "Sunlit linen", "Linen in soft noon sun"},
      {"a blank compiled name is the store's untitled name; no prompt is empty",
       {{"name", "   "}, {"direction", direction}}, nullptr, "Untitled look", ""},
      {"no name at all", {{"base_prompt", 4}, {"direction", direction}}, nullptr, "Untitled look 2", ""},
      {"the name argument wins, trimmed", kCompiled, " Mine ", "Mine", "Linen in soft noon sun"},
      {"a blank name argument counts as absent", kCompiled, "  ", "Sunlit linen 2", "Linen in soft noon sun"},
      {"a name already used, in another case, is numbered", kCompiled, "MINE", "MINE 2", "Linen in soft noon sun"},
  };
  for (const Case& c : cases) {
    srv.push(model_reply(c.compiled.dump()));
    Json call = {{"brief", kBrief}};
    // A null stands for leaving the key out, which differs from the row that passes a blank
    // string.
    if (!c.name_arg.is_null()) call["name"] = c.name_arg;
    const Json out = create(call);
    EXPECT_EQ(out["name"], c.name) << c.label;
    EXPECT_EQ(out["basePrompt"], c.base_prompt) << c.label;
  }
}

TEST_F(LookCreateTest, AnAccountChangeDuringTheModelCallSavesNothing) {
  // The account changes inside the server's handler, after the request was sent and before the
  // answer arrives. The transition object is destroyed at the inner brace, so the change is
  // complete by then and the generation held by the call is out of date.
  srv.set_fallback([](const test::RecordedRequest&) {
    { auto transition = account_boundary::begin_transition(); }
    return model_reply(kCompiled.dump());
  });
  EXPECT_EQ(error_of([&] { create({{"brief", kBrief}}); }),
            "account changed while an account-scoped operation was in flight");
  EXPECT_EQ(srv.requests().size(), 1u);
  EXPECT_FALSE(fs::exists(directions_store::directions_dir(project_)));

  // A generation that is already stale is refused before anything is read or sent.
  const std::uint64_t stale = account_boundary::generation();
  { auto transition = account_boundary::begin_transition(); }
  // Goes round create(), which would fetch the current generation. The template is a valid one, so
  // the generation is the sole reason for the refusal.
  EXPECT_EQ(error_of([&] { h_create_look(args({{"templateId", "tpl-linen"}}), stale); }),
            "account changed while an account-scoped operation was in flight");
  // Still the one request from the first half of the test.
  EXPECT_EQ(srv.requests().size(), 1u);
  EXPECT_TRUE(looks().empty());
}

TEST_F(LookCreateTest, AProjectMovedToAnotherOrganisationMeanwhileIsRefused) {
  // The account generation stays as it was; just the active organisation changes. The project
  // therefore has to be checked against the active workspace again after the model has answered,
  // not only when the call begins.
  srv.set_fallback([this](const test::RecordedRequest&) {
    settings({{"ai_provider", "openai"}, {"active_org_id", "o-elsewhere"}});
    return model_reply(kCompiled.dump());
  });
  EXPECT_EQ(error_of([&] { create({{"brief", kBrief}}); }),
            "request rejected (403): That project does not belong to the active workspace.");
  EXPECT_FALSE(fs::exists(directions_store::directions_dir(project_)));
}

// The successful rows save into one project, so "Linen" has to come before the row that expects
// "Linen 2".
TEST_F(LookCreateTest, SourcesTemplatesAndTheBoardRefusal) {
  const std::string needs = "request rejected (400): " + std::string(kCreateLookNeedsSource);
  const std::string both = "request rejected (400): " + std::string(kCreateLookTwoSources);
  // The id is quoted as it was looked up: " tool-linen " is reported without its spaces, while
  // "TPL-LINEN" keeps its case.
  auto unknown = [](const std::string& id) {
    return "request rejected (404): No template \"" + id +
           "\" in the registry - browse ids with zorv-media search_techniques.";
  };
  struct Case {
    const char* label;
    Json call;
    std::string outcome;  // the saved look's name, or the error text
  };
  // A blank value counts as absent for the brief, the template and the name alike. That is why a
  // blank brief beside a template isn't a case of two sources. The long brief has 99,999 + 2 =
  // 100,001 characters, one over the limit.
  const Case cases[] = {
      {"no source", Json::object(), needs},
      {"a blank brief and no template", {{"brief", "  "}, {"templateId", ""}}, needs},
      {"both sources", {{"brief", kBrief}, {"templateId", "tpl-linen"}}, both},
      {"both, by their aliases", {{"context", kBrief}, {"template", "tpl-linen"}}, both},
      {"a brief over 100,000 characters", {{"brief", std::string(99999, 'b') + "\u00e9\u00e9"}},
       "request rejected (400): " + std::string(kCreateLookBriefTooLong)},
      {"another letter case is unknown", {{"template_id", "TPL-LINEN"}}, unknown("TPL-LINEN")},
      {"an entry of another kind is not a template", {{"templateId", " tool-linen "}}, unknown("tool-linen")},
      {"a board template", {{"templateId", "tpl-board"}},
       "request rejected (400): " + std::string(kBoardTemplateNotLook)},
      {"a blank brief with a template uses the template", {{"brief", "   "}, {"templateId", "tpl-linen"}}, "Linen"},
      {"a blank name is the template's name", {{"template", "tpl-linen"}, {"name", "  "}}, "Linen 2"},
      {"the name argument", {{"template_id", "tpl-linen"}, {"name", " Sage "}}, "Sage"},
  };
  for (const Case& c : cases) {
    std::string outcome;
    try {
      // A success yields the saved name and a failure the error text, so one expected column
      // serves both kinds of row.
      outcome = create(c.call)["name"].get<std::string>();
    } catch (const AppError& e) {
      outcome = e.message();
    }
    EXPECT_EQ(outcome, c.outcome) << c.label;
  }
  EXPECT_TRUE(srv.requests().empty()) << "a template needs no model call";
  // Just the last three rows save: "Linen", "Linen 2" and "Sage". A refused row that left a look
  // behind would raise the count.
  EXPECT_EQ(looks().size(), 3u);
}

TEST_F(LookCreateTest, ATemplateLookCarriesTheSeedAndTheWholePayload) {
  const Json out = create({{"templateId", "tpl-linen"}});
  EXPECT_EQ(out["note"], std::string(kTemplateNote));
  EXPECT_EQ(out["fromTemplate"], (Json{{"id", "tpl-linen"}, {"title", "Transform template - Linen"}}));
  // The prompt uses the short title: "Transform template - Linen" is cut to "Linen", while
  // fromTemplate keeps the full title. The 3 is the payload's actionSteps.
  EXPECT_EQ(out["basePrompt"], "Create an image with the \"Linen\" technique (3 action steps).");
  EXPECT_EQ(out["overrides"], nullptr);
  EXPECT_EQ(out["renders"], Json::array());
  const auto saved = looks();
  ASSERT_EQ(saved.size(), 1u);
  ASSERT_TRUE(saved[0].template_ref);
  // The saved reference keeps the payload unchanged, including parts the direction doesn't use,
  // such as "outputs".
  EXPECT_EQ(saved[0].template_ref->value()["template"], kTechniquePayload);
  // The snapshot entry has no section, so this value is added on the way to the store.
  EXPECT_EQ(saved[0].template_ref->value()["section"], "agent");
  // The seed is derived from the payload: the first palette colour becomes dominant, the second
  // becomes accent, and the aspect ratio is taken from the first input. The colours have no names
  // in the payload, so "name" is null.
  EXPECT_EQ(saved[0].direction.value(),
            Json::parse(R"({"color_palette":{"accent":{"hex":"#9CAF88","name":null,"role":"template secondary"},
              "dominant":{"hex":"#C2B280","name":null,"role":"template primary"}},
              "composition":{"aspect_ratio":"4:5"}})"));
}

// Picking a free name and saving the look must act as one step. If both calls looked for a free
// name before either had saved, both would take "Twin".
TEST_F(LookCreateTest, TwoConcurrentCallsForOneNameGetTwoNames) {
  std::vector<std::string> names(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // Each thread writes its own element of a vector sized beforehand, so the results need no
    // lock. The index is captured by value because the loop goes on changing it.
    threads.emplace_back([&, i] { names[i] = create({{"templateId", "tpl-linen"}, {"name", "Twin"}})["name"]; });
  }
  for (auto& t : threads) t.join();
  // Compared as a set because either thread may come first.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"Twin", "Twin 2"}));
  EXPECT_EQ(looks().size(), 2u);
}

// One brief compiled end to end by the mock-llm npm peer over its OpenAI-compatible stream.
TEST_F(LookCreateTest, TheMockLlmPeerCompilesABrief) {
  const auto node = test::node_program();
  // A machine without node skips the test, but a missing mock-llm script is a failure, since setup
  // is expected to have installed it.
  if (!node) GTEST_SKIP() << "node is not installed, so the mock-llm peer cannot run";
  const fs::path main = test::mock_llm_main();
  ASSERT_TRUE(fs::exists(main)) << main << " is missing: run scripts/setup";
  // The compiled object is nested as a string inside the completion, so it is encoded twice, and
  // the client has to decode the message before it can parse the look.
  const Json message = {{"role", "assistant"}, {"content", kCompiled.dump()}};
  const Json completion = {{"id", "chatcmpl-1"}, {"object", "chat.completion"}, {"created", 1}, {"model", "m"},
                           {"choices", Json::array({{{"message", message}, {"finish_reason", "stop"}}})}};
  const fs::path folder = root() / "peer";
  fs::create_directories(folder);
  // dump() gives a single line, so one indent is enough to keep the whole completion inside the
  // YAML block. The chunk size of 9 is far below the length of the reply, which makes the client
  // join many pieces before parsing.
  test::spit(folder / "mock-llm.yaml", "streaming:\n  chunkSize: 9\n  chunkIntervalMs: 1\nrules:\n"
                                       "  - path: \"/v1/chat/completions\"\n    method: POST\n    match: \"@\"\n"
                                       "    response:\n      status: 200\n      content: |\n        " +
                                           completion.dump() + "\n");
  test::MockLlm peer(*node, main, folder);
  ASSERT_TRUE(peer.ready()) << "mock-llm did not start:\n" << peer.output();
  // Withdraws the table from SetUp, which points OpenAI at srv, so that the base URL in the
  // settings leads to the peer. The check at the end that srv saw no request proves the switch
  // worked.
  llm::set_default_bases(std::nullopt);
  settings({{"ai_provider", "openai"}, {"provider_base_urls", {{"openai", peer.base()}}}});

  const Json out = create({{"brief", kBrief}});
  EXPECT_EQ(out["name"], "Sunlit linen");
  EXPECT_EQ(out["basePrompt"], "Linen in soft noon sun");
  const auto saved = looks();
  ASSERT_EQ(saved.size(), 1u);
  // The direction survives chunking, parsing and saving unchanged.
  EXPECT_EQ(saved[0].direction.value(), kCompiled["direction"]);
  EXPECT_TRUE(srv.requests().empty());
}

}  // namespace
}  // namespace zorv::looks::look_create_test
