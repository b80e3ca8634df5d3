// The Looks screen's direction commands over the direction store: answers in the command form,
// the arguments the channel refuses, the account and organisation guards of both deletes, the
// creation-undo fingerprint, and a trashed project left without a stray folder. The compile of a
// look against a scripted provider on 127.0.0.1: the request each attempt sends, the name and
// base prompt rules, the saved file against the answer, and the account fence (a transition
// while the model answers, a project outside the registry refused before any call).
#include "app/direction_commands.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/agent_store_commands.hpp"
#include "app/dispatcher.hpp"
#include "app/org_fixture.hpp"
#include "directions/compile.hpp"
#include "directions/directions_store.hpp"
#include "json/json.hpp"
#include "llm/llm_test_util.hpp"
#include "llm/provider.hpp"
#include "orchestrator/orchestrator.hpp"
#include "registry/project_store.hpp"
#include "registry/trash.hpp"
#include "store/account_boundary.hpp"
#include "support/command_harness.hpp"
#include "support/fake_http.hpp"
#include "workspace/paths.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::CommandAnswer;

// Calls the direction commands by name and compares the answers with the direction store and the
// files on disk. The first fixture covers saving, renaming, overrides and the guarded deletes on
// two projects of different organisations. The second adds a fake HTTP server in the model's
// place: a test queues replies, runs compile, then reads the recorded requests back through sent.
// Both depend on the account generation and the active organisation, which the guarded commands
// compare with, so these are arranged before a command runs.
class DirectionCommandsTest : public test::OrgFixture {
 protected:
  DirectionCommandsTest() {
    register_direction_commands(harness_.dispatcher());
    register_undo_commands(harness_.dispatcher());
    arrange("o1");
    // Gives both projects a folder to save looks in. The 403 case of the delete test relies on p2
    // belonging to another organisation than the active o1.
    for (const char* p : {"p1", "p2"}) fs::create_directories(workspace::project_dir_path(p));
  }

  CommandAnswer call(const std::string& name, Json args) { return harness_.call(name, std::move(args)); }

  Json save(const std::string& project, const std::string& name) {
    const CommandAnswer a = call("save_direction_from_template_cmd",
                                 {{"workspaceId", project}, {"name", name}, {"basePrompt", "Harbour at dusk"},
                                  {"direction", {{"lighting", {{"quality", "soft"}}}}},
                                  {"templateRef", nullptr}});
    // An ASSERT macro needs a function returning void, so a failed save is only recorded here and
    // the test carries on with whatever value came back.
    EXPECT_TRUE(a.ok) << a.text;
    return a.value;
  }

  test::CommandHarness harness_;
};

TEST_F(DirectionCommandsTest, SaveListRenameAndOverridesAnswerLooksInTheirCommandForm) {
  const Json look = save("p1", "Harbour dusk");
  const std::string id = look["id"];
  const CommandAnswer listed = call("list_directions_cmd", {{"workspaceId", "p1"}});
  ASSERT_TRUE(listed.ok) << listed.text;
  ASSERT_EQ(listed.value.size(), 1u);
  // Compared as text because nlohmann::json sorts object keys when it parses; comparing parsed
  // values would hide a change in key order.
  EXPECT_EQ(listed.text, "[" + zorv::json::to_compact(directions_store::get_direction("p1", id)) + "]")
      << "keys in declaration order";
  EXPECT_EQ(listed.text.substr(0, 8), "[{\"id\":\"");
  EXPECT_EQ(look["template_ref"], nullptr);
  // Names clash without regard to case: "HARBOUR DUSK" meets "Harbour dusk" and gets the suffix 2,
  // while its own capitals are kept.
  EXPECT_EQ(save("p1", "HARBOUR DUSK")["name"], "HARBOUR DUSK 2");

  const CommandAnswer renamed =
      call("rename_direction_cmd", {{"workspaceId", "p1"}, {"id", id}, {"name", "  Pier  "}});
  ASSERT_TRUE(renamed.ok) << renamed.text;
  // The store trims the name, so "  Pier  " is answered as "Pier".
  EXPECT_EQ(renamed.value["name"], "Pier");
  const CommandAnswer set =
      call("set_direction_overrides_cmd", {{"workspaceId", "p1"}, {"id", id}, {"overrides", {{"a", 1}}}});
  EXPECT_EQ(set.value["overrides"], (Json{{"a", 1}}));
  // Leaving the overrides argument out clears what the previous call set; it does not mean "keep".
  const CommandAnswer cleared = call("set_direction_overrides_cmd", {{"workspaceId", "p1"}, {"id", id}});
  EXPECT_EQ(cleared.value["overrides"], nullptr) << cleared.text;

  const CommandAnswer missing =
      call("rename_direction_cmd", {{"workspaceId", "p1"}, {"id", "nope"}, {"name", "x"}});
  EXPECT_FALSE(missing.ok);
  // An unknown id is an io error, while a direction whose only section is empty fails validation
  // below as invalid_direction. Callers can tell the two apart by kind.
  EXPECT_EQ(missing.value["kind"], "io") << missing.text;
  const CommandAnswer invalid = call("save_direction_from_template_cmd",
                                     {{"workspaceId", "p1"}, {"name", "x"}, {"basePrompt", "b"},
                                      {"direction", {{"environment", Json::object()}}},
                                      {"templateRef", nullptr}});
  EXPECT_EQ(invalid.value["kind"], "invalid_direction") << invalid.text;
}

TEST_F(DirectionCommandsTest, ATemplateReferenceIsRequiredButMayBeNull) {
  // The argument is left out altogether here; the save helper sends it as null and succeeds. The
  // two must not be treated alike.
  const CommandAnswer without = call("save_direction_from_template_cmd",
                                     {{"workspaceId", "p1"}, {"name", "x"}, {"basePrompt", "b"},
                                      {"direction", {{"lighting", {{"quality", "soft"}}}}}});
  EXPECT_FALSE(without.ok);
  EXPECT_NE(without.text.find("templateRef"), std::string::npos) << without.text;
  // The refusal comes before the store is touched, so not even the looks folder has been created.
  EXPECT_FALSE(fs::exists(directions_store::directions_dir("p1")));

  const CommandAnswer with = call("save_direction_from_template_cmd",
                                  {{"workspaceId", "p1"}, {"name", "x"}, {"basePrompt", "b"},
                                   {"direction", {{"lighting", {{"quality", "soft"}}}}},
                                   {"templateRef", {{"pack", "studio"}, {"slot", 2}}}});
  ASSERT_TRUE(with.ok) << with.text;
  // The reference comes back as the same JSON, nested values and number included.
  EXPECT_EQ(with.value["template_ref"], (Json{{"pack", "studio"}, {"slot", 2}}));
}

TEST_F(DirectionCommandsTest, DeletesAreGuardedAndKeepTheFileWhenRefused) {
  const std::string id = save("p1", "Keep")["id"];
  const std::string other = save("p2", "Theirs")["id"];
  // Each row breaks one guard and leaves the others satisfied, so the message shows which check
  // refused. A row that broke two would also depend on the order of the checks.
  const struct {
    const char* project;
    std::string look;
    Json generation;
    // Null means the argument is not sent at all, which must be refused just like a wrong
    // organisation.
    Json org;
    std::string message;
  } refused[] = {
      {"p1", id, kGeneration + 1, "o1", "account changed while an account-scoped operation was in flight"},
      {"p2", other, kGeneration, "o1",
       "request rejected (403): That project does not belong to the active workspace."},
      {"p1", id, kGeneration, "o2",
       "request rejected (403): The design session workspace changed before this operation completed."},
      {"p1", id, kGeneration, nullptr,
       "request rejected (403): The design session workspace changed before this operation completed."},
      {"p9", id, kGeneration, "o1", "request rejected (404): Project p9 not found"},
  };
  for (const auto& r : refused) {
    // Both deletes must give the same refusal. The fingerprint "f" matches no look, yet the answer
    // is the guard's error and not a plain false, so the guards run before the fingerprint is
    // compared.
    for (const char* command : {"delete_direction_cmd", "delete_direction_if_fingerprint_cmd"}) {
      SCOPED_TRACE(std::string(command) + " " + r.message);
      Json args = {{"workspaceId", r.project}, {"id", r.look}, {"expectedAccountGeneration", r.generation}};
      if (!r.org.is_null()) args["expectedOrgId"] = r.org;
      if (std::string(command) == "delete_direction_if_fingerprint_cmd") args["expectedFingerprint"] = "f";
      const CommandAnswer a = call(command, args);
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.value.value("message", a.text), r.message);
    }
  }
  // Checked once after all ten refused calls: neither look may have been removed on the way to an
  // error.
  EXPECT_TRUE(fs::exists(directions_store::artifact_path("p1", id)));
  EXPECT_TRUE(fs::exists(directions_store::artifact_path("p2", other)));

  const Json guard = {{"workspaceId", "p1"}, {"expectedAccountGeneration", kGeneration}, {"expectedOrgId", "o1"}};
  Json absent = guard;
  absent["id"] = "absent";
  // With the guards satisfied, deleting a look that does not exist is no error: the plain delete
  // answers null as for a real one, and the fingerprint delete answers false.
  EXPECT_EQ(call("delete_direction_cmd", absent).text, "null");
  absent["expectedFingerprint"] = "f";
  EXPECT_EQ(call("delete_direction_if_fingerprint_cmd", absent).text, "false");

  // The front end's undo: the fingerprint taken right after creation deletes the look, but not
  // once it has been renamed.
  auto fingerprint_of = [&](const std::string& look_id) {
    // Reads the look from the store at the moment of the call, so the same id gives a different
    // fingerprint after a rename. The entity goes through compact text and back to become the JSON
    // value the command expects.
    const CommandAnswer fp = call("creation_undo_fingerprint_cmd",
                                  {{"entityKind", "direction"},
                                   {"entity", Json::parse(zorv::json::to_compact(directions_store::get_direction("p1", look_id)))}});
    EXPECT_TRUE(fp.ok) << fp.text;
    return fp.value.get<std::string>();
  };
  const std::string before_rename = fingerprint_of(id);
  ASSERT_TRUE(call("rename_direction_cmd", {{"workspaceId", "p1"}, {"id", id}, {"name", "New"}}).ok);
  Json by_fingerprint = guard;
  by_fingerprint["id"] = id;
  by_fingerprint["expectedFingerprint"] = before_rename;
  // The id is right but the look has changed since the fingerprint was taken, so the answer is
  // false, with no error, and the file stays.
  EXPECT_EQ(call("delete_direction_if_fingerprint_cmd", by_fingerprint).text, "false");
  EXPECT_TRUE(fs::exists(directions_store::artifact_path("p1", id)));
  // Taken again after the rename, so it describes the look as it is now and the delete goes
  // through.
  by_fingerprint["expectedFingerprint"] = fingerprint_of(id);
  EXPECT_EQ(call("delete_direction_if_fingerprint_cmd", by_fingerprint).text, "true");
  EXPECT_FALSE(fs::exists(directions_store::artifact_path("p1", id)));

  Json plain = guard;
  plain["id"] = save("p1", "Plain")["id"];
  EXPECT_EQ(call("delete_direction_cmd", plain).text, "null");
  // Both looks saved in p1 are gone by now, one through each delete command, so the list is empty.
  EXPECT_EQ(call("list_directions_cmd", {{"workspaceId", "p1"}}).text, "[]");
}

TEST_F(DirectionCommandsTest, ATrashedProjectGetsNoFolderAndRestores) {
  // Copies p1's row while it is still in the registry; delete_project below takes it out. A
  // missing row would give a default Project.
  const types::Project row = [] {
    for (const types::Project& p : registry::load_registry_current().projects)
      if (p.id == "p1") return p;
    return types::Project{};
  }();
  // The fixture makes only an empty folder, so the registry row is written into it as project.json
  // before the project is trashed.
  std::ofstream(workspace::project_dir_path("p1") / "project.json") << zorv::json::to_pretty(row);
  const std::string id = save("p1", "Kept")["id"];
  registry::delete_project("p1");
  ASSERT_FALSE(fs::exists(workspace::project_dir_path("p1")));

  const CommandAnswer a = call("save_direction_from_template_cmd",
                               {{"workspaceId", "p1"}, {"name", "x"}, {"basePrompt", "b"},
                                {"direction", {{"lighting", {{"quality", "soft"}}}}},
                                {"templateRef", nullptr}});
  // Saving is refused because the registry no longer has p1, before anything is written.
  EXPECT_EQ(a.value.value("message", a.text), "request rejected (404): Project p1 not found");
  // Listing a trashed project is not an error but an empty list, unlike save and rename.
  EXPECT_EQ(call("list_directions_cmd", {{"workspaceId", "p1"}}).text, "[]");
  EXPECT_FALSE(call("rename_direction_cmd", {{"workspaceId", "p1"}, {"id", id}, {"name", "y"}}).ok);
  // Checked after save, list and rename have all run, since any of them could have recreated the
  // folder while looking for the looks.
  EXPECT_FALSE(fs::exists(workspace::project_dir_path("p1")));

  registry::restore_project("p1");
  // The look saved before the trashing is back under its own name, so the calls made in between
  // did not touch it.
  EXPECT_EQ(directions_store::get_direction("p1", id).name, "Kept");
}

// Set as the account generation in SetUp; the account switch test expects exactly one more, 13,
// afterwards.
constexpr std::uint64_t kCompileGen = 12;
// Put into replies by reply_with and compared with the saved look, so both sides use the same
// text.
constexpr std::string_view kCompiledDirection = R"({"lighting":{"quality":"soft, low"}})";

// Builds a streamed reply with the whole content in one delta event, followed by the [DONE] event;
// a blank line ends each event. dump escapes line breaks inside the content, so a reply with a
// fenced block still fits on a single data line.
test::FakeResponse compile_reply(const std::string& content) {
  test::FakeResponse r;
  r.content_type = "text/event-stream";
  const Json delta = {{"choices", Json::array({{{"delta", {{"content", content}}}}})}};
  r.body.push_back({"data: " + delta.dump() + "\n\ndata: [DONE]\n\n"});
  return r;
}

// Reads the file as raw bytes, because the test compares it with the answer character by
// character.
std::string look_file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Uses the raw text when the answer is not an object or has no message, so a failed comparison
// still has something to show.
std::string compile_message_of(const CommandAnswer& a) {
  return a.value.is_object() ? a.value.value("message", a.text) : a.text;
}

// o1 active with p1 (folder present) and p2 (of o2); the provider is OpenAI, its base in the
// settings pointing at the fake model, with o1's own key.
class CompileDirectionCommandTest : public llm::test::LlmTest {
 protected:
  void SetUp() override {
    LlmTest::SetUp();
    account_boundary::set_generation_for_testing(kCompileGen);
    test::arrange_orgs("o1");
    // The base address ends in /v1 and points at the fake server, so requests arrive as
    // /v1/chat/completions, the path that sent checks.
    settings({{"ai_provider", "openai"},
              {"active_org_id", "o1"},
              {"provider_base_urls", {{"openai", srv.url("/v1")}}}});
    // The key is stored under a name ending in the organisation's id; sent then checks that this
    // very key arrives in the Authorization header.
    secret("openai_api_key__o1", "sk-compile-test-key");
    fs::create_directories(workspace::project_dir_path("p1"));
    Context context;
    context.orchestrator = std::make_shared<orchestrator::Orchestrator>();
    harness = std::make_unique<test::CommandHarness>(std::move(context));
    register_direction_commands(harness->dispatcher());
  }

  // Compares the number of open account writes before and after, whether the command succeeds or
  // fails. A write left open would hold up a later account transition, so each compile in these
  // tests is checked for it.
  CommandAnswer compile(Json args) {
    const std::size_t writes = account_boundary::active_writes_for_testing();
    CommandAnswer a = harness->call("compile_direction_cmd", std::move(args));
    EXPECT_EQ(account_boundary::active_writes_for_testing(), writes) << "a write was kept";
    return a;
  }
  // A null hint is sent as null and counts as no hint; NameAndBasePromptRules leaves the argument
  // out to cover that form too.
  CommandAnswer compile(const std::string& context, Json hint) {
    return compile({{"workspaceId", "p1"}, {"context", context}, {"nameHint", std::move(hint)}});
  }

  // Adds the valid direction to the given members, so a test varies only the name, base prompt or
  // extra keys. An empty object gives a reply with nothing but the direction.
  static std::string reply_with(Json members) {
    members["direction"] = Json::parse(kCompiledDirection);
    return members.dump();
  }

  // The messages and system prompt of request `i`, checked for the compile's model settings.
  struct Sent {
    std::string system;
    std::vector<Json> messages;
  };
  Sent sent(std::size_t i) {
    const auto requests = srv.requests();
    EXPECT_GT(requests.size(), i);
    // EXPECT does not stop the function, so this return keeps a missing request from being
    // indexed.
    if (requests.size() <= i) return {};
    EXPECT_EQ(requests[i].path, "/v1/chat/completions");
    EXPECT_EQ(requests[i].header("Authorization"), "Bearer sk-compile-test-key");
    const Json body = Json::parse(requests[i].body);
    // The tolerance allows for a value stored as float: 0.3 then reads back as about 0.30000001.
    EXPECT_NEAR(body.at("temperature").get<double>(), 0.3, 1e-6);
    // The request may carry only the tail of the clamped model name, so the check is for an ending
    // and not for equality.
    EXPECT_TRUE(llm::clamp_model(llm::Provider::OpenAI, direction::kCompileModel)
                    .ends_with(body.at("model").get<std::string>()))
        << body.at("model");
    Sent out;
    // Splits off the system prompt and keeps the other messages in order, reduced to role and
    // content, so that tests can compare them whole.
    for (const Json& m : body.at("messages")) {
      if (m.at("role") == "system")
        out.system = m.at("content").get<std::string>();
      else
        out.messages.push_back({{"role", m.at("role")}, {"content", m.at("content")}});
    }
    return out;
  }

  // Declared before the harness and therefore destroyed after it: the server is still there while
  // the harness shuts down.
  test::FakeHttpServer srv;
  std::unique_ptr<test::CommandHarness> harness;
};

TEST_F(CompileDirectionCommandTest, SavesTheLookAndAnswersItAsStored) {
  // The outer spaces, the line break and the non-ASCII character must all reach the model
  // unchanged; the request is compared with this exact string below.
  const std::string context =
      "  User: moody film look for the chair shoot\u2026\nAgent: soft, low light  ";
  // The JSON sits inside prose and a code fence and must still be found. The extra notes key is no
  // error, but it is dropped from the saved look.
  srv.push(compile_reply("Here it is:\n```json\n" +
                       reply_with({{"name", "Chair noir"},
                                   {"base_prompt", "A wooden chair in an empty studio"},
                                   {"notes", "not kept"}}) +
                       "\n```"));
  const CommandAnswer a = compile(context, "Hint never sent");
  ASSERT_TRUE(a.ok) << a.text;

  ASSERT_EQ(srv.requests().size(), 1u);
  const Sent first = sent(0);
  EXPECT_EQ(first.system, direction::embedded::kCompileSystemPrompt);
  EXPECT_EQ(
      first.messages,
      (std::vector<Json>{{{"role", "user"}, {"content", "Conversation excerpt:\n\n" + context}}}));
  // The hint decides the saved name but is not part of the prompt, so it must not appear anywhere
  // in the request body.
  EXPECT_EQ(srv.requests()[0].body.find("Hint never sent"), std::string::npos);

  EXPECT_EQ(a.value["name"], "Hint never sent");
  EXPECT_EQ(a.value["base_prompt"], "A wooden chair in an empty studio");
  EXPECT_EQ(a.value["direction"], Json::parse(kCompiledDirection));
  // The reply holds neither a mode nor a template reference; the command fills them in.
  EXPECT_EQ(a.value["mode"], "full_9_step");
  EXPECT_EQ(a.value["template_ref"], nullptr);
  EXPECT_FALSE(a.value.contains("notes"));
  const fs::path file = directions_store::artifact_path("p1", a.value["id"].get<std::string>());
  EXPECT_EQ(file.parent_path().filename(), directions_store::kDirectionsDir);
  // The file is stored indented and the answer is compact. Once the layout is removed, the two
  // must agree in every character, key order included.
  EXPECT_EQ(zorv::json::compact_of_pretty(look_file_text(file)), a.text) << "the answer is the file";
  const CommandAnswer listed = harness->call("list_directions_cmd", {{"workspaceId", "p1"}});
  EXPECT_EQ(listed.text, "[" + a.text + "]");
}

TEST_F(CompileDirectionCommandTest, NameAndBasePromptRules) {
  // The cases share one project and run in order, which the expected names rely on: the fourth
  // saves "Untitled look", so the fifth becomes "Untitled look 2" and the sixth "Untitled look 3".
  const struct {
    const char* label;
    Json hint;  // null: none sent
    Json members;
    const char* name;
    const char* base_prompt;
  } cases[] = {
      {"the reply's name",
       nullptr,
       {{"name", "Harbour dusk"}, {"base_prompt", "Boats"}},
       "Harbour dusk",
       "Boats"},
      {"a blank hint is ignored", " \t\n ", {{"name", "Pier light"}}, "Pier light", ""},
      {"a hint wins, trimmed by the store",
       "  Studio grey  ",
       {{"name", "Other"}},
       "Studio grey",
       ""},
      {"a name that is not a string",
       nullptr,
       {{"name", 5}, {"base_prompt", 7}},
       "Untitled look",
       ""},
      {"again, made unique", nullptr, Json::object(), "Untitled look 2", ""},
      {"a blank reply name is the store's default",
       nullptr,
       {{"name", "   "}},
       "Untitled look 3",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // One reply is queued per case, so a name or base prompt of the wrong type must be treated as
    // missing and not lead to a second request.
    srv.push(compile_reply(reply_with(c.members)));
    Json args = {{"workspaceId", "p1"}, {"context", "c"}};
    if (!c.hint.is_null()) args["nameHint"] = c.hint;
    const CommandAnswer a = compile(args);
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.value["name"], c.name);
    EXPECT_EQ(a.value["base_prompt"], c.base_prompt);
    // Reads the look back from the store, to show that the answered name is also the saved one.
    EXPECT_EQ(directions_store::get_direction("p1", a.value["id"].get<std::string>()).name, c.name);
  }
}

TEST_F(CompileDirectionCommandTest, OneCorrectiveRetryThenTheSecondProblem) {
  // Valid JSON but without a direction, which makes the first attempt unusable and starts the
  // single corrective retry.
  srv.push(compile_reply(R"({"name":"n","base_prompt":"b"})"));
  srv.push(compile_reply(reply_with({{"name", "Second"}})));
  const CommandAnswer fixed = compile("c", nullptr);
  ASSERT_TRUE(fixed.ok) << fixed.text;
  EXPECT_EQ(fixed.value["name"], "Second");
  ASSERT_EQ(srv.requests().size(), 2u);
  const Sent retry = sent(1);
  EXPECT_EQ(retry.system, direction::embedded::kCompileRetrySystemPrompt);
  // The retry carries the whole exchange: the original user message, the bad reply as the
  // assistant's, then the correction request.
  ASSERT_EQ(retry.messages.size(), 3u);
  EXPECT_EQ(retry.messages[1],
            (Json{{"role", "assistant"}, {"content", R"({"name":"n","base_prompt":"b"})"}}));
  // The problem is quoted to the model word for word. The keys are listed in sorted order,
  // base_prompt before name, although the reply had them the other way round.
  EXPECT_EQ(retry.messages[2]["content"],
            "Your previous output was invalid: invalid direction: compile output is missing the "
            "required 'direction' object \u2014 top-level keys present: base_prompt, name. Re-emit "
            "ONLY the corrected JSON object \u2014 raw JSON, no prose, no code fences.");

  // Two unusable replies: the second one's problem, after exactly two more calls, and no file.
  srv.push(compile_reply("{}"));
  // Fails for another reason than the reply before it, so the message checked below shows that the
  // second problem is the one reported.
  srv.push(compile_reply(R"({"direction":{}})"));
  // A bait: this reply is valid, so a third attempt would succeed and make the test fail.
  srv.push(compile_reply(reply_with({{"name", "Never asked for"}})));
  const CommandAnswer failed = compile("c", nullptr);
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(failed.value["kind"], "invalid_direction");
  EXPECT_EQ(compile_message_of(failed),
            "invalid direction: direction is empty \u2014 at least one section must be populated");
  // Two requests from the first compile and two from the second; the bait was not fetched.
  EXPECT_EQ(srv.requests().size(), 4u);
  // The one look is "Second" from the first compile; the failed one added nothing.
  EXPECT_EQ(directions_store::list_directions("p1").size(), 1u);
}

TEST_F(CompileDirectionCommandTest, AFailedModelCallIsNotRetriedAndSavesNothing) {
  srv.push(test::FakeResponse::text(400, R"({"error":{"message":"bad request"}})"));
  // Would turn the command into a success if the failed call were tried again.
  srv.push(compile_reply(reply_with({{"name", "Never asked for"}})));
  const CommandAnswer a = compile("c", nullptr);
  ASSERT_FALSE(a.ok);
  // Only an unusable reply gets the corrective retry, so a failed call must be reported as another
  // kind of error.
  EXPECT_NE(a.value["kind"], "invalid_direction") << a.text;
  EXPECT_EQ(srv.requests().size(), 1u);
  EXPECT_FALSE(fs::exists(directions_store::directions_dir("p1")));
}

TEST_F(CompileDirectionCommandTest, TheChannelRefusesBadArgumentsBeforeAnything) {
  // The first two rows leave out a required argument; the other three send one of the wrong type.
  // The hint may be absent or null, but not a number.
  const Json refused[] = {
      {{"context", "c"}},
      {{"workspaceId", "p1"}},
      {{"workspaceId", 1}, {"context", "c"}},
      {{"workspaceId", "p1"}, {"context", Json::array()}},
      {{"workspaceId", "p1"}, {"context", "c"}, {"nameHint", 3}},
  };
  for (const Json& args : refused) {
    SCOPED_TRACE(args.dump());
    const CommandAnswer a = compile(args);
    EXPECT_FALSE(a.ok);
  }
  // Checked after all rows: arguments are refused before a request is sent or a folder is made.
  EXPECT_TRUE(srv.requests().empty());
  EXPECT_FALSE(fs::exists(directions_store::directions_dir("p1")));
}

TEST_F(CompileDirectionCommandTest, AnAccountSwitchWhileTheModelAnswersSavesNothing) {
  // The fake model moves the account on before it answers: the command holds no write while it
  // waits, so the transition does not wait for the compile.
  srv.set_fallback([](const test::RecordedRequest&) {
    (void)account_boundary::begin_transition();
    // A valid reply, so that only the changed account can be the reason for the refusal.
    return compile_reply(R"({"name":"Late","direction":{"lighting":{"quality":"soft"}}})");
  });
  const CommandAnswer a = compile("c", nullptr);
  ASSERT_FALSE(a.ok) << a.text;
  EXPECT_EQ(a.value["kind"], "config");
  EXPECT_EQ(compile_message_of(a), "account changed while an account-scoped operation was in flight");
  // The generation moved once, from 12 to 13, inside the server's callback: after the request was
  // sent and before the look could be saved.
  EXPECT_EQ(account_boundary::generation(), kCompileGen + 1);
  EXPECT_EQ(srv.requests().size(), 1u);
  EXPECT_FALSE(fs::exists(directions_store::directions_dir("p1")));
}

TEST_F(CompileDirectionCommandTest, AProjectOutsideTheRegistryIsRefusedBeforeTheModel) {
  // Answers any request with a usable look, so a compile that wrongly got as far as the model
  // would succeed and be noticed.
  srv.set_fallback([](const test::RecordedRequest&) {
    return compile_reply(R"({"direction":{"lighting":{"quality":"soft"}}})");
  });
  // p9 is unknown; p4 has a folder but no registry row.
  fs::create_directories(workspace::project_dir_path("p4"));
  // Both get the same 404: the registry row decides, and an existing folder does not make a
  // project.
  for (const char* project : {"p9", "p4"}) {
    SCOPED_TRACE(project);
    const CommandAnswer a = compile({{"workspaceId", project}, {"context", "c"}});
    ASSERT_FALSE(a.ok) << a.text;
    EXPECT_EQ(compile_message_of(a),
              std::string("request rejected (404): Project ") + project + " not found");
  }
  EXPECT_TRUE(srv.requests().empty());
  EXPECT_FALSE(fs::exists(workspace::project_dir_path("p9")));
  // The p4 folder itself was made by the test, so what is checked is that no looks folder appeared
  // inside it.
  EXPECT_FALSE(fs::exists(directions_store::directions_dir("p4")));

  // The key and the settings come first: unreadable settings are answered before the project.
  test::break_settings();
  const CommandAnswer unread = compile({{"workspaceId", "p9"}, {"context", "c"}});
  ASSERT_FALSE(unread.ok);
  // p9 would give a 404 as above, so a message without it shows that the settings error came
  // first.
  EXPECT_EQ(compile_message_of(unread).find("404"), std::string::npos) << unread.text;
  EXPECT_TRUE(srv.requests().empty());
}

}  // namespace
}  // namespace zorv::app
