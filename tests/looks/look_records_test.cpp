// The look tools list_looks, get_look, update_look and delete_look over a project's saved looks:
// listing newest first with damaged files left out, the look id's aliases and the 404 that
// quotes it, the update steps and their overrides merge (the user's consent key never taken from
// the agent), a store failure between two update steps, deletes, and the five tools reached
// through the dispatcher.
#include "looks/look_records.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "directions/directions_store.hpp"
#include "json/json.hpp"
#include "looks/look_render.hpp"
#include "looks/looks_planner_handlers.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "store/failpoint.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"
#include "tools/agent_engines.hpp"
#include "tools/dispatch.hpp"

namespace zorv::looks::look_records_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using directions_store::DirectionArtifact;

// Each look that place() writes carries this same direction, so a difference between two stored
// looks comes from the arguments given to place() and not from here.
const Json kDirection = Json::parse(R"({"lighting":{"quality":"soft"}})");

// Turns a refusal into plain text, so a test compares the whole wording with one EXPECT_EQ. A call
// that throws nothing gives "(no error)", which equals none of the expected texts, and an
// exception of another type passes through and fails the test.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.message();
  }
  return "(no error)";
}

// Looks are written to disk by hand here, so the handlers under test are not also what prepares
// their input. A derived fixture has to run this SetUp first, since project_ is empty until then.
class LookRecordsTest : public test::TempRootTest {
 protected:
  void SetUp() override { project_ = registry::create_project_inner("Harbour", std::nullopt, false).id; }

  // A look written by hand, as the store would have left it.
  DirectionArtifact place(const std::string& id, const std::string& created_at, std::optional<Json> overrides = {},
                          std::optional<Json> template_ref = {}) const {
    // Name, render and compiled prompt are derived from the id: "c" gives "Look c", "render_c.png"
    // and "compiled c". Placing the same id again replaces the file, which the update table relies
    // on to reset its look.
    DirectionArtifact a;
    a.id = id;
    a.name = "Look " + id;
    a.created_at = created_at;
    a.base_prompt = "linen at noon";
    a.direction = types::FreeJson(kDirection);
    a.compiled_prompt = "compiled " + id;
    a.mode = "full_9_step";
    a.renders = {"render_" + id + ".png"};
    // With no value given the field stays unset, which is how a look without overrides is told
    // from one whose overrides are an empty object.
    if (overrides) a.overrides = types::FreeJson(std::move(*overrides));
    if (template_ref) a.template_ref = types::FreeJson(std::move(*template_ref));
    const fs::path path = directions_store::artifact_path(project_, id);
    // The directions folder does not exist in a new project, so the first look placed has to
    // create it before its file can be written.
    fs::create_directories(path.parent_path());
    zorv::test::spit(path, json::to_pretty(a));
    return a;
  }
  // Takes its argument by value and sets fileId last, so a table row can be reused and a fileId in
  // it would be replaced by the test's project.
  Json args(Json extra = Json::object()) const {
    extra["fileId"] = project_;
    return extra;
  }
  // Reads back through the store and not from a handler's answer, so checks after a call see what
  // was really persisted.
  DirectionArtifact stored(const std::string& id) const { return directions_store::get_direction(project_, id); }

  std::string project_;
};

TEST_F(LookRecordsTest, ListingIsNewestFirstLeavesDamagedFilesOutAndCreatesNothing) {
  const fs::path dir = directions_store::directions_dir(project_);
  // Comparing dumped text is stricter than comparing values: nlohmann's == takes 0 and 0.0 as
  // equal, while their text differs.
  EXPECT_EQ(h_list_looks(args()).dump(),
            Json({{"count", 0}, {"file", project_}, {"looks", Json::array()},
                  {"note", "Call get_look with a look id for the full compiled prompt and render metadata."}})
                .dump());
  EXPECT_FALSE(fs::exists(dir)) << "a listing must leave nothing behind";

  // The January look is written first and has the smaller id, so a listing in write order or in
  // ascending id order would fail. Only created_at, latest first, puts the March look on top.
  const DirectionArtifact older = place("aaaa1111", "2026-01-01T00:00:00Z");
  const DirectionArtifact newer = place("bbbb2222", "2026-03-01T00:00:00Z", Json{{"seed", 3}}, Json{{"id", "tpl"}});
  // The text stops after a comma and cannot be parsed. The folder now holds three files while the
  // count below stays at 2.
  zorv::test::spit(dir / "broken.json", "{\"id\": \"broken\", ");
  const Json listed = h_list_looks(args());
  EXPECT_EQ(listed["count"], 2);
  EXPECT_EQ(listed["looks"], Json::array({look_list_row(newer), look_list_row(older)}));
  EXPECT_EQ(listed["looks"][0]["fromTemplate"], true);
  EXPECT_EQ(listed["looks"][0]["hasOverrides"], true);
  // In a list row renders is a number, here 1 for the single name that place() stores, and not the
  // list itself.
  EXPECT_EQ(listed["looks"][1]["renders"], 1);

  // Asking for the damaged look by id gives the ordinary 404, so the parse failure does not reach
  // the agent as an error of its own.
  EXPECT_EQ(error_of([&] { h_get_look(args({{"lookId", "broken"}})); }),
            "request rejected (404): Look \"broken\" not found in this file - call list_looks for the ids.");
  // get_look answers with the whole artifact under its stored names, such as template_ref, and not
  // with the fromTemplate flag of a list row.
  const Json got = h_get_look(args({{"lookId", "bbbb2222"}}));
  EXPECT_EQ(got, (Json{{"file", project_}, {"look", json::to_value(newer)}}));
  EXPECT_EQ(got["look"]["template_ref"], (Json{{"id", "tpl"}}));
}

TEST_F(LookRecordsTest, LookIdAliasesAndIdsQuotedAsSent) {
  place("aaaa1111", "2026-01-01T00:00:00Z");
  struct Case {
    const char* label;
    Json ids;
    std::string outcome;  // the look read, or the error text
  };
  const std::string not_found = "request rejected (404): Look \"{}\" not found in this file - call list_looks for the ids.";
  auto missing = [&](const std::string& id) {
    std::string text = not_found;
    // Replaces the two characters of the placeholder with the id as it stands, so dots and slashes
    // need no escaping in the expected text.
    return text.replace(text.find("{}"), 2, id);
  };
  // lookId is tried before look_id, and a value counts only if it is a string that is not blank.
  // The 404 quotes the sent id with its outer white space trimmed and nothing else changed: "
  // ../aaaa.1111/x " is quoted as "../aaaa.1111/x".
  const Case cases[] = {
      {"lookId", {{"lookId", " aaaa1111 "}}, "aaaa1111"},
      {"a blank lookId falls to look_id", {{"lookId", "  "}, {"look_id", "aaaa1111"}}, "aaaa1111"},
      {"a number falls to look_id", {{"lookId", 7}, {"look_id", "aaaa1111"}}, "aaaa1111"},
      {"dots and slashes are quoted as sent", {{"lookId", " ../aaaa.1111/x "}}, missing("../aaaa.1111/x")},
      {"underscores too", {{"look_id", "no_such_look"}}, missing("no_such_look")},
      {"an id reduced to nothing", {{"lookId", "../.."}}, missing("../..")},
  };
  for (const Case& c : cases) {
    std::string outcome;
    try {
      // The id on success and the message on failure go into the same string, so one comparison
      // covers both kinds of row.
      outcome = h_get_look(args(c.ids))["look"]["id"].get<std::string>();
    } catch (const AppError& e) {
      outcome = e.message();
    }
    EXPECT_EQ(outcome, c.outcome) << c.label;
  }
  for (const char* tool : {"get_look", "update_look", "delete_look"}) {
    // Neither alias is usable: one is empty, the other is an array, even though its element names
    // a real look. The name gives update_look something to change, so its refusal can only be
    // about the id.
    const Json no_id = args({{"lookId", ""}, {"look_id", Json::array({"aaaa1111"})}, {"name", "x"}});
    const std::string want = std::string("request rejected (400): ") + tool + " requires lookId.";
    if (std::string(tool) == "get_look") EXPECT_EQ(error_of([&] { h_get_look(no_id); }), want);
    if (std::string(tool) == "update_look") EXPECT_EQ(error_of([&] { h_update_look(no_id); }), want);
    if (std::string(tool) == "delete_look") EXPECT_EQ(error_of([&] { h_delete_look(no_id); }), want);
  }
  // Nothing outside the directions folder was touched, and the look is still there.
  EXPECT_EQ(stored("aaaa1111").name, "Look aaaa1111");
}

TEST_F(LookRecordsTest, UpdateStepsAndTheOverridesMerge) {
  const std::string consent(first_party_mcp::kExternalOptInKey);
  struct Case {
    const char* label;
    std::optional<Json> overrides;  // stored before the call
    Json update;
    Json changed;
    Json overrides_after;  // null: cleared
    std::string name_after;
  };
  // Usable params are merged over the stored overrides: {"batch":2} with params
  // {"engine":"sdxl","seed":7} gives all three keys. A merge that ends empty is stored as no
  // overrides. "overrides" in changed means that the step ran, not that the value differs: params
  // holding only the consent key leave {"seed":1} as it was and still report it.
  const Case cases[] = {
      {"only empty params on a look without overrides", std::nullopt, {{"params", Json::object()}},
       {"overrides"}, nullptr, "Look c"},
      {"the params' own engine wins over the engine argument", Json{{"batch", 2}},
       {{"engine", "flux"}, {"params", {{"engine", "sdxl"}, {"seed", 7}}}}, {"overrides"},
       {{"batch", 2}, {"engine", "sdxl"}, {"seed", 7}}, "Look c"},
      {"model is the engine's alias; a blank engine falls to it", std::nullopt,
       {{"engine", " "}, {"model", " flux "}}, {"overrides"}, {{"engine", "flux"}}, "Look c"},
      {"stored overrides that are not an object are replaced", Json::array({1, 2}), {{"engine", "flux"}},
       {"overrides"}, {{"engine", "flux"}}, "Look c"},
      {"a name with a list as params: the name only", Json{{"batch", 2}},
       {{"name", "Renamed"}, {"params", Json::array({{{"seed", 1}}})}}, {"name"}, {{"batch", 2}}, "Renamed"},
      {"a name is stored trimmed and may equal another look's", std::nullopt, {{"name", "  Look other  "}},
       {"name"}, nullptr, "Look other"},
      {"the consent key is never taken from the agent", Json{{"seed", 1}},
       {{"params", {{consent, true}}}}, {"overrides"}, {{"seed", 1}}, "Look c"},
      {"nor kept in what it merges", Json{{"seed", 1}},
       {{"engine", "flux"}, {"params", {{consent, true}, {"batch", 3}}}}, {"overrides"},
       {{"batch", 3}, {"engine", "flux"}, {"seed", 1}}, "Look c"},
  };
  // Placed once, outside the loop, because one case renames "c" to this look's name and the last
  // check wants this look untouched.
  place("other", "2026-01-01T00:00:00Z");
  for (const Case& c : cases) {
    // Rewrites "c" for each case, so a rename or merge made by the case before does not carry
    // over.
    const DirectionArtifact before = place("c", "2026-02-01T00:00:00Z", c.overrides);
    Json call = args(c.update);
    call["lookId"] = "c";
    const Json out = h_update_look(call);
    const DirectionArtifact after = stored("c");
    EXPECT_EQ(out["changed"], c.changed) << c.label;
    // An unset field is read as JSON null, so nullptr in the table stands for cleared overrides.
    EXPECT_EQ(after.overrides ? after.overrides->value() : Json(nullptr), c.overrides_after) << c.label;
    EXPECT_EQ(after.name, c.name_after) << c.label;
    EXPECT_EQ(after.base_prompt, before.base_prompt) << c.label;
    // The answer has to be look_json of the look as stored after the call plus changed. An answer
    // built from the look as loaded before the steps would fail here.
    Json want = look_json(project_, after);
    want["changed"] = c.changed;
    EXPECT_EQ(out, want) << c.label;
  }
  EXPECT_EQ(stored("other").name, "Look other");
}

TEST_F(LookRecordsTest, PromptIsRecompiledAndAllThreeStepsReportInOrder) {
  const DirectionArtifact before = place("c", "2026-02-01T00:00:00Z");
  for (const char* key : {"prompt", "basePrompt", "base_prompt"}) {
    const std::string prompt = std::string("sage and sand via ") + key;
    const Json out = h_update_look(args({{"lookId", "c"}, {key, "  " + prompt + " "}}));
    EXPECT_EQ(out["changed"], Json::array({"prompt"})) << key;
    const DirectionArtifact after = stored("c");
    EXPECT_EQ(after.base_prompt, prompt) << key;
    // place() wrote "compiled c" by hand, so a compiled prompt that is still equal to it means
    // that the prompt step stored the new text without compiling it.
    EXPECT_NE(after.compiled_prompt, before.compiled_prompt) << key;
    EXPECT_NE(after.compiled_prompt.find(prompt), std::string::npos) << after.compiled_prompt;
  }
  // The first usable alias counts: a blank prompt falls to basePrompt.
  h_update_look(args({{"lookId", "c"}, {"prompt", " "}, {"basePrompt", "from the alias"}}));
  EXPECT_EQ(stored("c").base_prompt, "from the alias");

  const Json all = h_update_look(
      args({{"lookId", "c"}, {"params", {{"seed", 4}}}, {"base_prompt", "p"}, {"name", "N"}}));
  // A nlohmann object sorts its keys, so this order cannot come from how the arguments were
  // written. It is the order of the handler's steps: name, prompt, overrides.
  EXPECT_EQ(all["changed"], Json::array({"name", "prompt", "overrides"}));
  EXPECT_EQ(all["name"], "N");
  EXPECT_EQ(all["basePrompt"], "p");
  EXPECT_EQ(all["overrides"], (Json{{"seed", 4}}));

  const DirectionArtifact kept = stored("c");
  // Values of the wrong type and blank text count as not passed, so each of these calls asks for
  // nothing. An empty params object is different: the merge table shows that it does count as a
  // change.
  for (const Json& nothing : {Json{{"lookId", "c"}}, Json{{"lookId", "c"}, {"params", "x"}, {"name", " "}},
                              Json{{"lookId", "c"}, {"engine", 3}, {"params", nullptr}}}) {
    EXPECT_EQ(error_of([&] { h_update_look(args(nothing)); }),
              "request rejected (400): update_look changes nothing unless you pass name, prompt, engine "
              "and/or params.")
        << nothing;
  }
  EXPECT_EQ(stored("c"), kept);
}

TEST_F(LookRecordsTest, AFailedSecondWriteKeepsTheRenameAndReturnsTheStoreError) {
  place("probe", "2026-01-01T00:00:00Z");
  const DirectionArtifact before = place("c", "2026-02-01T00:00:00Z");
  // The durable steps of one store write, counted on another look.
  failpoint::reset_steps();
  (void)directions_store::rename_direction(project_, "probe", "counted");
  const std::uint64_t steps = failpoint::steps_taken();
  // With a count of 0 the fault armed below would hit the first step, inside the rename itself,
  // and the test would no longer be about the second write.
  ASSERT_GT(steps, 0u);

  failpoint::reset_steps();
  // The count starts again from zero, so the rename of "c" uses up the counted steps and the next
  // one belongs to the prompt write. If a write takes 3 steps, the fault comes at step 4.
  failpoint::arm_error_at_step(steps + 1, ENOSPC);
  std::string message;
  try {
    h_update_look(args({{"lookId", "c"}, {"name", "Renamed"}, {"prompt", "new prompt"}}));
  } catch (const AppError& e) {
    message = e.message();
  }
  // Disarmed before the look is read back, so the fault cannot stay armed for later store work.
  failpoint::disarm();
  EXPECT_NE(message.find(std::strerror(ENOSPC)), std::string::npos) << message;
  EXPECT_EQ(message.find("not found"), std::string::npos) << message;
  const DirectionArtifact after = stored("c");
  // The steps are separate writes and an earlier one is not rolled back: the new name stays, while
  // the prompt and its compiled text both keep their old values and so still match each other.
  EXPECT_EQ(after.name, "Renamed");
  EXPECT_EQ(after.base_prompt, before.base_prompt);
  EXPECT_EQ(after.compiled_prompt, before.compiled_prompt);
}

TEST_F(LookRecordsTest, DeleteRemovesTheLookOnlyAndAnswersWithTheSentId) {
  const DirectionArtifact look = place("c0ffee01", "2026-02-01T00:00:00Z");
  // The image carries the render name listed in the look, so a delete that followed the look's
  // renders would remove it and fail the check below.
  const fs::path image = registry::project_dir_path(project_) / "images" / look.renders[0];
  zorv::test::spit(image, "png bytes");
  const Json out = h_delete_look(args({{"look_id", " c0ffee01 "}}));
  EXPECT_EQ(out.dump(), Json({{"deleted", true}, {"file", project_}, {"lookId", "c0ffee01"},
                              {"name", "Look c0ffee01"},
                              {"note", "Assets already rendered from this Look stay in the file's Assets."}})
                            .dump());
  EXPECT_FALSE(fs::exists(directions_store::artifact_path(project_, "c0ffee01")));
  EXPECT_TRUE(fs::exists(image));
  EXPECT_EQ(error_of([&] { h_delete_look(args({{"lookId", "c0ffee01"}})); }),
            "request rejected (404): Look \"c0ffee01\" not found in this file - call list_looks for the ids.");
  // A file that went away between the load and the removal: the removal the handler makes
  // counts nothing at the path as done.
  EXPECT_NO_THROW(directions_store::delete_direction(project_, "c0ffee01"));
}

// Runs the same kind of looks through the dispatcher, so it also covers the registration of the
// handlers and the envelope around their answers.
class LookToolsDispatchTest : public LookRecordsTest {
 protected:
  void SetUp() override {
    LookRecordsTest::SetUp();
    install_looks_planner_carousels_handlers();
  }
  // The handlers were installed through free functions and not in the fixture, so they are taken
  // out again to keep them from the tests that follow.
  void TearDown() override { first_party_mcp::reset_handler_families(); }
  static Json call(const char* tool, Json arguments) {
    auto r = first_party_mcp::call_tool_at_with_design_context("zorv-design", tool, std::move(arguments),
                                                               account_boundary::generation(), std::nullopt);
    // A missing result is recorded as a failure and null is returned, so the caller goes on to a
    // failed comparison and does not read an empty result. A tool's own refusal is still a result,
    // with isError set.
    EXPECT_TRUE(r) << tool;
    return r.value_or(Json());
  }
};

TEST_F(LookToolsDispatchTest, TheFiveToolsAreServed) {
  place("aaaa1111", "2026-01-01T00:00:00Z");
  EXPECT_EQ(call("list_looks", args())["structuredContent"]["count"], 1);
  EXPECT_EQ(call("get_look", args({{"lookId", "aaaa1111"}}))["structuredContent"]["look"]["id"], "aaaa1111");
  EXPECT_EQ(call("update_look", args({{"lookId", "aaaa1111"}, {"name", "Dune"}}))["structuredContent"]["name"],
            "Dune");
  // Comes after the other three calls because they need the look to exist.
  EXPECT_EQ(call("delete_look", args({{"lookId", "aaaa1111"}}))["structuredContent"]["deleted"], true);
  // create_look reaches its handler: its own argument check answers, not that its handler is missing.
  const Json created = call("create_look", args());
  EXPECT_EQ(created["isError"], true);
  EXPECT_NE(created.dump().find("create_look requires a source"), std::string::npos) << created;
}

}  // namespace
}  // namespace zorv::looks::look_records_test
