/*
 * Checks the rules applied to a tool call before and while it runs: the name a tool is offered
 * under, how long a call may take, who may start a local process, and whether the arguments fit
 * the tool's schema. A call carries only the offered name, so the timeout rules look up its server
 * and tool in a map of targets first. The schema check returns nothing when a call may go ahead
 * and otherwise an error text asking for corrected arguments. A schema that cannot be compiled is
 * logged and skipped, so the call is not blocked. The last tests feed that check with extreme
 * input and with a public test suite.
 */
#include "orchestrator/tool_rules.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "llm/sse.hpp"
#include "orchestrator/tool_layer.hpp"
#include "support/log_capture.hpp"

namespace zorv::orchestrator {
namespace {

using Json = nlohmann::json;
using std::chrono::seconds;

// The call id is the same for each call, as no expectation here depends on it. Arguments default
// to an empty object.
llm::ToolCall rules_call(std::string name, Json args = Json::object()) {
  return llm::ToolCall{"call-1", std::move(name), types::FreeJson(std::move(args))};
}

// An empty object as schema accepts any arguments, so targets built without one suit the tests
// that look only at server and tool names.
McpToolTarget rules_target(std::string server, std::string tool, Json schema = Json::object()) {
  McpToolTarget t;
  t.server = std::move(server);
  t.tool = std::move(tool);
  t.input_schema = types::FreeJson(std::move(schema));
  return t;
}

// A character outside the permitted set becomes one underscore, however many bytes it has: "t", a
// space and a Chinese character give "t__". The limit is 64 bytes. Names of 27 and 30 letters give
// 5 + 27 + 2 + 30 = 64 and are kept; one letter more gives 65, and the result is the first 55
// bytes, an underscore and eight hex digits.
TEST(NamespaceToolNameTest, Table) {
  const std::string s30(30, 's');
  const std::string t40(40, 't');
  const struct {
    std::string server;
    std::string tool;
    std::string name;
  } cases[] = {
      {"my.server", "do_it", "mcp__my_server__do_it"},
      {"s\u00e9rv-1", "t \u4e2d", "mcp__s_rv-1__t__"},
      {std::string(27, 'a'), std::string(30, 'b'),  // 64 bytes: kept
       "mcp__" + std::string(27, 'a') + "__" + std::string(30, 'b')},
      {std::string(28, 'a'), std::string(30, 'b'),  // 65 bytes: shortened
       "mcp__aaaaaaaaaaaaaaaaaaaaaaaaaaaa__bbbbbbbbbbbbbbbbbbbb_5d4725ef"},
      {s30, t40, "mcp__ssssssssssssssssssssssssssssss__tttttttttttttttttt_8269047f"},
  };
  for (const auto& c : cases) {
    const std::string name = namespace_tool_name(c.server, c.tool);
    EXPECT_EQ(name, c.name) << c.server << " / " << c.tool;
    EXPECT_LE(name.size(), 64u);
  }
  // The two tools differ only in their last character, which lies beyond the cut. The first 56
  // bytes (55 of the name and the underscore) are therefore equal, and only the suffix keeps the
  // names apart; without it two tools would share one name.
  const std::string a = namespace_tool_name(s30, t40 + "1");
  const std::string b = namespace_tool_name(s30, t40 + "2");
  EXPECT_EQ(a.substr(0, 56), b.substr(0, 56));
  EXPECT_NE(a.substr(56), b.substr(56));
  EXPECT_EQ(a.size(), 64u);
}

// The limit follows from the target, not from the offered name. Coding agent and shortcut calls
// get their limit on whatever server they are found, while the shell and media generation get
// theirs only on one: "run_local_shell" has 315 s on "zorv-canvas" but the default of 60 s on
// "zorv-apps". A name missing from the map gets the default too.
TEST(ToolCallTimeoutTest, Rows) {
  const ToolTargets targets = {
      {"coding", rules_target("zorv-canvas", "dispatch_coding_agent")},
      {"coding_elsewhere", rules_target("custom", "dispatch_coding_agent")},
      {"shortcut", rules_target("anything", "apps_run_shortcut")},
      {"shell", rules_target("zorv-canvas", "run_local_shell")},
      {"shell_elsewhere", rules_target("zorv-apps", "run_local_shell")},
      {"look", rules_target("zorv-design", "render_look")},
      {"media", rules_target("zorv-media", "generate")},
      {"custom_generate", rules_target("my-server", "generate")},
      {"other", rules_target("zorv-design", "list_files")},
  };
  const struct {
    std::string name;
    seconds timeout;
  } cases[] = {
      {"coding", seconds(1260)}, {"coding_elsewhere", seconds(1260)}, {"shortcut", seconds(130)},
      {"shell", seconds(315)},   {"shell_elsewhere", seconds(60)},    {"look", seconds(840)},
      {"media", seconds(840)},   {"custom_generate", seconds(60)},    {"other", seconds(60)},
      {"unmapped", seconds(60)},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_call_timeout(rules_call(c.name), targets), c.timeout) << c.name;
  // With an empty map the same name falls from 840 s to the default, since nothing ties it to a
  // server and tool.
  EXPECT_EQ(tool_call_timeout(rules_call("look"), {}), seconds(60));

  // Media generation has the same 840 s limit as a look render but is not one, so the two cannot
  // be told apart by their timeout.
  EXPECT_TRUE(is_look_render_call(rules_call("look"), targets));
  EXPECT_FALSE(is_look_render_call(rules_call("media"), targets));
  EXPECT_FALSE(is_look_render_call(rules_call("unmapped"), targets));
}

TEST(LocalProcessTest, ToolsAndPermission) {
  // Server and tool must match as a pair and in exact case: a shell tool on the apps server, or
  // "Zorv-canvas" with a capital letter, is not a local process tool.
  EXPECT_TRUE(is_local_process_tool("zorv-apps", "apps_run_shortcut"));
  EXPECT_TRUE(is_local_process_tool("zorv-canvas", "dispatch_coding_agent"));
  EXPECT_TRUE(is_local_process_tool("zorv-canvas", "run_local_shell"));
  EXPECT_FALSE(is_local_process_tool("zorv-apps", "run_local_shell"));
  EXPECT_FALSE(is_local_process_tool("Zorv-canvas", "run_local_shell"));

  // Records what the message test was asked; answers yes.
  static std::optional<std::pair<std::string, bool>> asked;
  const ExecutionAuthorizer yes = [](std::string_view message, bool coding_agent) {
    asked = {std::string(message), coding_agent};
    return true;
  };
  const auto request = [](chat::ChatTurnKind kind, std::optional<std::string> text, Json context) {
    return ToolRequestContext{kind, std::move(text), types::FreeJson(std::move(context))};
  };
  // A refusal by the turn's kind, its text or its context must come before the message test, so
  // those rows have no flag and the test must not be asked at all. Only text counts as a scheduled
  // job's id: "j1" refuses the call, while the number 7 leaves the decision to the message test.
  // The flag is true for the coding agent and false for the shell.
  const struct {
    std::string_view name;
    ToolRequestContext request;
    std::string tool;
    bool permitted;
    std::optional<bool> coding_flag;  // when the message test is reached
  } cases[] = {
      {"user turn", request(chat::ChatTurnKind::User, "run it", {}), "run_local_shell", true, false},
      {"coding agent flag", request(chat::ChatTurnKind::User, "go", {}), "dispatch_coding_agent",
       true, true},
      {"continuation", request(chat::ChatTurnKind::Continuation, "go", {}), "run_local_shell",
       false, std::nullopt},
      {"legacy", request(chat::ChatTurnKind::Legacy, "go", {}), "run_local_shell", false,
       std::nullopt},
      {"no request text", request(chat::ChatTurnKind::User, std::nullopt, {}), "run_local_shell",
       false, std::nullopt},
      {"blank request text", request(chat::ChatTurnKind::User, " \n\t", {}), "run_local_shell",
       false, std::nullopt},
      {"cron job as text", request(chat::ChatTurnKind::User, "go", {{"cron_job_id", "j1"}}),
       "run_local_shell", false, std::nullopt},
      {"fire id as text", request(chat::ChatTurnKind::User, "go", {{"fire_id", "f"}}),
       "run_local_shell", false, std::nullopt},
      {"cron job as a number: the message test decides",
       request(chat::ChatTurnKind::User, "go", {{"cron_job_id", 7}}), "run_local_shell", true,
       false},
  };
  for (const auto& c : cases) {
    asked.reset();
    EXPECT_EQ(process_request_permitted(c.request, "the message", c.tool, yes), c.permitted)
        << c.name;
    // Checks that the message test ran exactly when the row expects it; a refusal with the right
    // result but from the wrong step would fail here.
    EXPECT_EQ(asked.has_value(), c.coding_flag.has_value()) << c.name;
    if (asked && c.coding_flag) {
      EXPECT_EQ(asked->first, "the message") << c.name;
      EXPECT_EQ(asked->second, *c.coding_flag) << c.name;
    }
  }
  // Without a local shell no message is accepted, here and through the default tool layer.
  const ToolRequestContext user = request(chat::ChatTurnKind::User, "run ls", {});
  // No authorizer is passed, so the default one decides, and it turns down a message that would
  // otherwise meet the conditions of a user turn.
  EXPECT_FALSE(process_request_permitted(user, "run ls", "run_local_shell"));
  EXPECT_FALSE(default_tool_layer()->process_request_permitted(user, "run ls", "run_local_shell"));
}

// ---- validate_tool_args ----

std::optional<std::string> check_args(const Json& schema, Json args, std::string name = "do_it") {
  return validate_tool_args(rules_call(std::move(name), std::move(args)),
                            rules_target("s", "t", schema));
}

// The text has a fixed frame around the validator's own messages, whose wording is left open here.
// The list of required fields appears only when the schema has one, and it names all of them, not
// just the missing ones.
TEST(ValidateToolArgsTest, Texts) {
  const Json required_ab = Json::parse(
      R"({"type":"object","required":["a","b"],"properties":{"a":{"type":"string"},"b":{}}})");
  const auto missing = check_args(required_ab, Json::object());
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->starts_with("Error: the arguments for \"do_it\" failed schema validation: "))
      << *missing;
  EXPECT_TRUE(missing->ends_with(". Required fields: [a, b]. Fix the arguments and re-emit the call."))
      << *missing;

  // Ten failing properties: three errors are listed.
  Json ten = Json::parse(R"({"type":"object","properties":{}})");
  Json bad_args = Json::object();
  for (int i = 0; i < 10; ++i) {
    ten["properties"]["p" + std::to_string(i)] = Json{{"type", "integer"}};
    bad_args["p" + std::to_string(i)] = "x";
  }
  const auto many = check_args(ten, bad_args);
  ASSERT_TRUE(many);
  // The closing sentence is cut off first, so that only the list of errors is searched for
  // separators.
  const std::string listed = many->substr(0, many->find(". Fix the arguments"));
  std::size_t separators = 0;
  // Each search starts two bytes on, past the "; " just found. Three listed errors have two
  // separators between them, so seven of the ten failures were left out.
  for (std::size_t at = listed.find("; "); at != std::string::npos; at = listed.find("; ", at + 2)) {
    ++separators;
  }
  EXPECT_EQ(separators, 2u) << *many;
  EXPECT_TRUE(many->ends_with(". Fix the arguments and re-emit the call.")) << *many;
  EXPECT_EQ(many->find("Required fields"), std::string::npos);

  EXPECT_EQ(check_args(required_ab, Json{{"a", "x"}, {"b", 1}}), std::nullopt);
  EXPECT_EQ(check_args(Json::object(), Json::array({1, 2})), std::nullopt);  // {} passes anything
  // A schema that is not an object cannot describe anything, and the call passes even with a bare
  // number as its arguments.
  EXPECT_EQ(check_args(Json("not an object"), Json(5)), std::nullopt);
}

TEST(ValidateToolArgsTest, UncompilableSchemasLogAndPass) {
  const struct {
    std::string_view name;
    Json schema;
  } cases[] = {
      {"remote $ref", Json::parse(R"({"properties":{"a":{"$ref":"http://example.com/s.json"}}})")},
      {"relative $ref", Json::parse(R"({"properties":{"a":{"$ref":"other.json#/x"}}})")},
      {"unresolved local $ref", Json::parse(R"({"properties":{"a":{"$ref":"#/definitions/none"}}})")},
      {"invalid pattern", Json::parse(R"({"properties":{"a":{"pattern":"(unclosed"}}})")},
      {"invalid patternProperties key", Json::parse(R"({"patternProperties":{"[z-a]":{}}})")},
      {"type of the wrong kind", Json::parse(R"({"type":5})")},
  };
  for (const auto& c : cases) {
    // The capture has to exist before the call to see its warning. A new one for each row keeps an
    // earlier row's message from satisfying the checks of a later one.
    test::LogCapture log("zorv_lib::orchestrator", spdlog::level::warn);
    EXPECT_EQ(check_args(c.schema, Json{{"a", 1}}, "my_tool"), std::nullopt) << c.name;
    const std::string text = log.text();
    EXPECT_NE(text.find("tool \"my_tool\" advertises an uncompilable inputSchema ("),
              std::string::npos)
        << c.name << ": " << text;
    EXPECT_NE(text.find("), skipping validation"), std::string::npos) << c.name;
  }
}

// The valid row uses 29 February 2024, a leap day, while the 30th is refused, so dates are checked
// against the calendar and not just by shape. Property "x-fixed" falls under both its own rule and
// the "^x-" pattern: 12 is an integer of at least 10 and passes, 5 is an integer but too small. A
// property that matches neither is refused. A pattern applies only to strings, so the number 5
// passes, and the email format is not checked.
TEST(ValidateToolArgsTest, PatternsFormatsAndReferences) {
  const Json schema = Json::parse(R"({
    "type": "object",
    "definitions": {"slug": {"type": "string", "pattern": "^[a-z]+$"}},
    "properties": {
      "slug": {"$ref": "#/definitions/slug"},
      "either": {"anyOf": [{"pattern": "^a"}, {"pattern": "^b"}]},
      "when": {"type": "string", "format": "date-time"},
      "day": {"format": "date"},
      "email": {"format": "email"},
      "tags": {"type": "object", "patternProperties": {"^x-": {"type": "integer"}},
               "properties": {"x-fixed": {"minimum": 10}}, "additionalProperties": false}
    }
  })");
  const struct {
    std::string_view name;
    Json args;
    bool valid;
  } cases[] = {
      {"all good", Json::parse(R"({"slug":"abc","either":"b1","when":"2024-02-29T10:00:00Z",
                                   "day":"2024-04-30","tags":{"x-a":1,"x-fixed":12}})"),
       true},
      {"pattern through $ref", Json{{"slug", "ABC"}}, false},
      {"pattern inside anyOf", Json{{"either", "c"}}, false},
      {"date-time", Json{{"when", "2024-02-30T10:00:00Z"}}, false},
      {"date", Json{{"day", "2024-13-01"}}, false},
      {"unchecked format", Json{{"email", "not an address"}}, true},
      {"patternProperties value", Json{{"tags", {{"x-a", "one"}}}}, false},
      {"additional property", Json{{"tags", {{"other", 1}}}}, false},
      {"fixed property matches a pattern too", Json{{"tags", {{"x-fixed", 5}}}}, false},
      {"non-string for pattern", Json{{"either", 5}}, true},
  };
  for (const auto& c : cases) {
    // No error text means valid, hence the negation. All these schemas compile, as the rows that
    // expect an error show for this one schema.
    EXPECT_EQ(!check_args(schema, c.args).has_value(), c.valid) << c.name;
  }
}

// Hostile schemas and arguments: none may crash the process or hang it.
TEST(ValidateToolArgsTest, HostileInput) {
  // Each string has 1,048,576 characters, enough to exhaust the stack of a matcher that recurses
  // once per character.
  const std::string mega(1 << 20, 'a');
  const std::string digits(1 << 20, '1');
  // These checks can only see that no error came back, which holds for a match and for a skipped
  // schema alike.
  EXPECT_FALSE(check_args(Json::parse(R"({"properties":{"s":{"pattern":"^[ab]*$"}}})"),
                          Json{{"s", mega}}));
  // Here an error is required, so the matcher must work through the whole string and report that
  // there is no final "c"; giving up would count as uncompilable and return nothing.
  EXPECT_TRUE(check_args(Json::parse(R"({"properties":{"s":{"pattern":"^[a-z]*c$"}}})"),
                         Json{{"s", mega}}));
  // Whether the matcher finishes this one or gives up (which counts as uncompilable), it returns.
  (void)check_args(Json::parse(R"({"properties":{"s":{"pattern":"(a|b)*c$"}}})"), Json{{"s", mega}});
  EXPECT_TRUE(check_args(Json::parse(R"({"properties":{"s":{"format":"date-time"}}})"),
                         Json{{"s", digits}}));
  // Catastrophic backtracking: the matcher gives up, so the schema counts as uncompilable.
  EXPECT_FALSE(check_args(Json::parse(R"({"properties":{"s":{"pattern":"(a+)+$"}}})"),
                          Json{{"s", std::string(30'000, 'a') + "!"}}));
  // The same pattern as a patternProperties key, where the long text is a property name. This
  // shows that names are matched under the same limits as values.
  EXPECT_FALSE(check_args(Json::parse(R"({"patternProperties":{"(a+)+$":{"type":"integer"}}})"),
                          Json{{std::string(30'000, 'a') + "!", 1}}));
  // Draft 3 nests schemas in "type": its patterns take the same matcher.
  EXPECT_TRUE(check_args(
      Json::parse(R"({"$schema":"http://json-schema.org/draft-03/schema#",
                      "properties":{"s":{"type":[{"type":"string","pattern":"^[a-z]*c$"}]}}})"),
      Json{{"s", mega}}));
  // Long identifiers and references never reach a recursive matcher.
  EXPECT_FALSE(check_args(Json{{"id", "urn:" + mega}, {"type", "object"}}, Json::object()));
  EXPECT_FALSE(check_args(Json{{"properties", {{"a", {{"$ref", "urn:" + mega}}}}}}, Json{{"a", 1}}));

  // Reference cycles and deep nesting.
  EXPECT_FALSE(check_args(Json::parse(R"({"$ref":"#"})"), Json{{"a", 1}}));
  // Two definitions that point at each other form a longer loop, reached through a property and
  // not from the root.
  EXPECT_FALSE(check_args(
      Json::parse(R"({"definitions":{"a":{"$ref":"#/definitions/b"},"b":{"$ref":"#/definitions/a"}},
                      "properties":{"x":{"$ref":"#/definitions/a"}}})"),
      Json{{"x", 1}}));
  // The nesting is in the schema this time, 500 levels of "items". The empty array has no element
  // to apply them to, so only handling the schema itself is put to the test.
  Json deep_schema = Json::object();
  for (int i = 0; i < 500; ++i) deep_schema = Json{{"items", deep_schema}};
  EXPECT_FALSE(check_args(deep_schema, Json::array()));
  // Built by moves only: copying a value this deep would itself recurse once per level.
  const auto make_deep = [] {
    // Each round puts the previous value inside a new array, giving 20,000 levels around an empty
    // one.
    Json deep = Json::array();
    for (int i = 0; i < 20'000; ++i) {
      Json wrapper = Json::array();
      wrapper.push_back(std::move(deep));
      deep = std::move(wrapper);
    }
    return deep;
  };
  // Two equal deep values are needed so that "uniqueItems" would have to compare them, which
  // recurses as deep as they nest. The self-reference in the schema would also follow them down
  // level by level.
  Json deep_args = Json::array();
  deep_args.push_back(make_deep());
  deep_args.push_back(make_deep());
  const Json tree = Json::parse(R"({"type":"array","items":{"$ref":"#"},"uniqueItems":true})");
  // Moved for the same reason as above, as a copy would recurse. The refusal comes back as an
  // ordinary error text, so the depth limit belongs to the arguments and is not treated as a fault
  // of the schema.
  const auto deep = check_args(tree, std::move(deep_args));
  ASSERT_TRUE(deep);
  EXPECT_NE(deep->find("nest deeper than 128 levels"), std::string::npos) << *deep;
}

// Agreement with the JSON Schema test suite on the keywords tool schemas use.
TEST(ValidateToolArgsTest, AgreesWithTheJsonSchemaTestSuite) {
  const std::filesystem::path root = "/usr/share/json-schema-test-suite/tests";
  // A missing suite fails the test instead of skipping it, so a machine without the package cannot
  // report agreement that was not checked.
  ASSERT_TRUE(std::filesystem::exists(root)) << "install json-schema-test-suite (scripts/setup)";
  const struct {
    std::string dir;
    std::string uri;
  } drafts[] = {
      {"draft4", "http://json-schema.org/draft-04/schema#"},
      {"draft6", "http://json-schema.org/draft-06/schema#"},
      {"draft7", "http://json-schema.org/draft-07/schema#"},
  };
  const char* keywords[] = {
      "type",          "properties",       "required",         "additionalProperties",
      "items",         "enum",             "const",            "maximum",
      "minimum",       "exclusiveMaximum", "exclusiveMinimum", "maxLength",
      "minLength",     "maxItems",         "minItems",         "maxProperties",
      "minProperties", "pattern",          "patternProperties", "anyOf",
      "oneOf",         "allOf",            "ref",              "definitions",
      "optional/format/date-time", "optional/format/date", "optional/format/time",
  };
  // Groups that rely on base-URI changes ("id", "$id") or remote documents are left out: this
  // check resolves only references inside the schema document.
  const auto uses_outside_refs = [](const Json& schema) {
    const std::string text = schema.dump();
    return text.find("\"id\"") != std::string::npos || text.find("\"$id\"") != std::string::npos ||
           text.find("\"$ref\":\"http") != std::string::npos;
  };
  std::size_t checked = 0;
  for (const auto& draft : drafts) {
    for (const char* keyword : keywords) {
      const auto file = root / draft.dir / (std::string(keyword) + ".json");
      // Not each draft has a file for each keyword; "const", for one, came in with draft 6.
      if (!std::filesystem::exists(file)) continue;
      std::ifstream in(file);
      const Json groups = Json::parse(in);
      for (const Json& group : groups) {
        Json schema = group.at("schema");
        // Drafts 6 and 7 also permit true and false as schemas. These are not objects and are
        // passed over, since the line below needs an object to add a key to.
        if (!schema.is_object() || uses_outside_refs(schema)) continue;
        // Names the draft so that the schema is read by the rules of the directory it came from; a
        // schema that already names one keeps it.
        if (!schema.contains("$schema")) schema["$schema"] = draft.uri;
        for (const Json& test : group.at("tests")) {
          // The suite's data can be any JSON value, not just an object as in a usual call, and
          // goes in as the arguments unchanged.
          const bool passed = !validate_tool_args(rules_call("suite", test.at("data")),
                                                  rules_target("s", "t", schema))
                                   .has_value();
          EXPECT_EQ(passed, test.at("valid").get<bool>())
              << draft.dir << "/" << keyword << ": " << group.at("description").get<std::string>()
              << " / " << test.at("description").get<std::string>();
          ++checked;
        }
      }
    }
  }
  // Files and groups can be skipped without a message above, so this lower bound keeps the test
  // from passing after checking little or nothing.
  EXPECT_GT(checked, 500u);
}

}  // namespace
}  // namespace zorv::orchestrator
