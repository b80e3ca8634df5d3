/*
 * Checks how the records for skills, workflows and workspace powers are read from JSON and written
 * back, first alone and then inside the settings record. The first four tests feed tables of input
 * and expected text to a shared helper, where a refused input is expected to give a line starting
 * with "error: ". The last test goes through the settings reader and writer instead, and looks at
 * both the parsed members and the written text. The tests share no state and can run in any order.
 */
#include "types/tool_config.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/record_round_trip.hpp"
#include "types/settings.hpp"

namespace zorv::types {
namespace {

using zorv::testing::expect_round_trips;
using Case = zorv::testing::RecordCase;

TEST(InstalledSkill, ReadingAndWriting) {
  // Output follows the record's own key order, whatever the order of the input. Only system_prompt
  // and name may be left out, and then become null. The key is snake case here, so "systemPrompt"
  // is skipped and the prompt is written as null. Empty strings pass and the blanks in name are
  // not trimmed. A repeated id is refused even though both values are "s".
  const Case cases[] = {
      {R"({"name":"N","system_prompt":"P","installed_at":"2024-01-01T00:00:00+00:00","enabled":true,"version":"1","id":"s"})",
       R"({"id":"s","version":"1","enabled":true,"installed_at":"2024-01-01T00:00:00+00:00","system_prompt":"P","name":"N"})"},
      {R"({"id":"s","version":"1","enabled":false,"installed_at":"t"})",
       R"({"id":"s","version":"1","enabled":false,"installed_at":"t","system_prompt":null,"name":null})"},
      {R"({"id":"","version":"","enabled":true,"installed_at":"","systemPrompt":"P","name":"  "})",
       R"({"id":"","version":"","enabled":true,"installed_at":"","system_prompt":null,"name":"  "})"},
      {R"({"id":"s","version":1,"enabled":true,"installed_at":"t"})",
       "error: invalid type: integer `1`, expected a string"},
      {R"({"id":"s","version":"1","enabled":"true","installed_at":"t"})",
       R"(error: invalid type: string "true", expected a boolean)"},
      {R"({"id":"s","version":"1","enabled":true})", "error: missing field `installed_at`"},
      {R"({"id":"s","id":"s","version":"1","enabled":true,"installed_at":"t"})",
       "error: duplicate field `id`"},
  };
  expect_round_trips<InstalledSkill>(cases);
}

TEST(CustomSkill, ReadingAndWriting) {
  // This record spells the prompt key "systemPrompt", the reverse of the installed skill above, so
  // "system_prompt" is skipped and the required key is then reported as missing. A tagline may be
  // left out and becomes an empty string, but null is refused.
  const Case cases[] = {
      {R"({"created_at":"c","systemPrompt":"P","tagline":"T","name":"N","id":"custom.a"})",
       R"({"id":"custom.a","name":"N","tagline":"T","systemPrompt":"P","created_at":"c"})"},
      {R"({"id":"custom.a","name":"N","systemPrompt":"P","created_at":"c"})",
       R"({"id":"custom.a","name":"N","tagline":"","systemPrompt":"P","created_at":"c"})"},
      {R"({"id":"custom.a","name":"N","system_prompt":"P","created_at":"c"})",
       "error: missing field `systemPrompt`"},
      {R"({"id":"custom.a","name":"N","tagline":null,"systemPrompt":"P","created_at":"c"})",
       "error: invalid type: null, expected a string"},
  };
  expect_round_trips<CustomSkill>(cases);
}

TEST(WorkflowEntry, ReadingAndWriting) {
  // With both keys absent, the error names `name`, the first field, and not `path`. The unknown
  // "note" is read past and not written back.
  const Case cases[] = {
      {R"({"name":"Portrait","note":"x","path":"/w/p.json"})",
       R"({"name":"Portrait","path":"/w/p.json"})"},
      {R"({"path":"/p"})", "error: missing field `name`"},
      {R"({})", "error: missing field `name`"},
      {R"({"name":"n"})", "error: missing field `path`"},
      {R"({"name":"n","path":null})", "error: invalid type: null, expected a string"},
      {R"({"name":"n","name":"n","path":"p"})", "error: duplicate field `name`"},
      {R"("x")", R"(error: invalid type: string "x", expected struct WorkflowEntry)"},
  };
  expect_round_trips<WorkflowEntry>(cases);
}

TEST(WorkspacePowers, ReadingAndWriting) {
  // The three lists may be absent but not null. In the server case the writer fills in what the
  // input left out: builtin false, empty args and env, and a null created_at. An error inside a
  // nested record comes out unchanged, as with the skill that lacks `version`.
  const Case cases[] = {
      {"{}", R"({"installed_skills":[],"mcp_servers":[],"disabled_plugins":[]})"},
      {R"({"disabled_plugins":["p1"],"extra":true})",
       R"({"installed_skills":[],"mcp_servers":[],"disabled_plugins":["p1"]})"},
      {R"({"mcp_servers":[{"id":"a","name":"A","url":"u","enabled":true,"transport":{"type":"stdio","command":"c"}}]})",
       R"({"installed_skills":[],"mcp_servers":[{"id":"a","name":"A","url":"u","enabled":true,"builtin":false,"transport":{"type":"stdio","command":"c","args":[],"env":[]},"created_at":null}],"disabled_plugins":[]})"},
      {R"({"mcp_servers":[],"mcp_servers":[]})", "error: duplicate field `mcp_servers`"},
      {R"({"disabled_plugins":null})", "error: invalid type: null, expected a sequence"},
      {R"({"disabled_plugins":[1]})", "error: invalid type: integer `1`, expected a string"},
      {R"({"installed_skills":[{"id":"s"}]})", "error: missing field `version`"},
      {"null", "error: invalid type: null, expected struct WorkspacePowers"},
  };
  expect_round_trips<WorkspacePowers>(cases);
}

// The lists as members of the settings record.
TEST(ToolConfigInSettings, ListsAndMapsReadAndWriteInPlace) {
  constexpr std::string_view base = R"("auto_route":true,"enable_planning":true,"temperature":0.5)";
  auto read = [&](std::string_view more) {
    // The comma is added only when there are more keys; with an empty argument it would trail
    // before the brace and make the JSON invalid.
    std::string doc = "{" + std::string(base) + (more.empty() ? "" : ",") + std::string(more) + "}";
    auto r = settings_from_text(doc);
    // EXPECT is used because an ASSERT contains a bare return, which does not compile in a lambda
    // that returns a value. The next line therefore has to cover a failed read itself, by handing
    // back default settings.
    EXPECT_TRUE(r.has_value()) << doc;
    return r ? *r : Settings{};
  };
  Settings without = read("");
  Settings empty = read(R"("workflows":[],"workspace_powers":{})");
  // Leaving the keys out and giving an empty list and map must produce equal records.
  EXPECT_EQ(without, empty);
  std::string text = settings_public_text(without);
  // The neighbouring keys are part of the fragment, so this checks where workflows is written as
  // well as its empty value. The same holds for workspace_powers below.
  EXPECT_NE(text.find(R"("comfyui_workflow":null,"workflows":[],"comfyui_start_script":null)"),
            std::string::npos);
  EXPECT_NE(text.find(R"("offline_ready_ok":false,"workspace_powers":{},"web_search":true)"),
            std::string::npos);

  // Duplicates are treated differently by kind. The list keeps both entries named "A", while the
  // map keeps one entry for "w", the later one with "b". A repeated key in a record's own fields
  // is an error instead, as the tests above show.
  Settings two = read(R"("workflows":[{"name":"A","path":"/1"},{"name":"A","path":"/2"}],)"
                      R"("workspace_powers":{"w":{"disabled_plugins":["a"]},"w":{"disabled_plugins":["b"]}})");
  // The size must be asserted before indexing, since element 1 of a shorter vector would be
  // undefined behaviour.
  ASSERT_EQ(two.workflows.size(), 2u);
  EXPECT_EQ(two.workflows[1].path, "/2");
  ASSERT_EQ(two.workspace_powers.size(), 1u);
  // Only "b" is expected: the second "w" replaces the first, and their disabled_plugins lists are
  // not merged into "a" and "b".
  EXPECT_EQ(two.workspace_powers.at("w").disabled_plugins, std::vector<std::string>{"b"});
}

}  // namespace
}  // namespace zorv::types
