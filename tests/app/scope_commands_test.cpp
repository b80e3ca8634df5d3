/*
 * Drives the scope commands through a command harness over a temporary data root and checks both
 * the JSON answer and what lies under "scopes" on disk. An update decodes a scope, cleans its
 * overlays, stores them as one file and answers the cleaned record; a reset removes that file. The
 * list and tool-name commands are read with no neighbour services installed, so their answers
 * depend only on what the test saved itself. Refused updates are checked for their error shape as
 * well as for leaving nothing behind.
 */
#include "app/scope_commands.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "json/json.hpp"
#include "support/command_harness.hpp"
#include "support/neighbour_services_fake.hpp"
#include "support/temp_root.hpp"
#include "workspace/scopes.hpp"

namespace zorv::app {
namespace {

using Json = nlohmann::json;

using Answer = test::CommandAnswer;

class ScopeCommandsTest : public test::TempRootTest {
 protected:
  ScopeCommandsTest() { register_scope_commands(harness_.dispatcher()); }

  Answer call(std::string name, Json args) { return harness_.call(name, std::move(args)); }

  // Reads in binary, so the text is exactly what the command wrote. A missing file gives an empty
  // string, which Json::parse in the caller then rejects.
  std::string overlay_file(std::string_view name) const {
    std::ifstream in(root() / "scopes" / name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  test::CommandHarness harness_;
};

TEST_F(ScopeCommandsTest, UpdateStoresTheSanitisedScopeAndAnswersIt) {
  // The input mixes what cleaning changes: repeated tool names, a namespace with a slash, an empty
  // one, and no memory_shared at all.
  const Json scope = {{"kind", "client"},
                      {"id", "client:42"},
                      {"overlays",
                       {{"permissions", {{"read_only", true}, {"disabled_tools", {"x", "y", "x"}},
                                         {"allowed_tools", {"a", "a"}}}},
                        {"keychain_namespaces", {"workspace", "a/b", ""}}}}};
  const Answer a = call("scope_update_cmd", {{"scope", scope}});
  ASSERT_TRUE(a.ok) << a.value;
  // Repeats are dropped with the first occurrence kept, so x, y, x becomes x, y. Only "workspace"
  // survives among the namespaces, and the absent memory_shared is filled in as true.
  const Json expected = {{"kind", "client"},
                         {"id", "client:42"},
                         {"overlays",
                          {{"permissions", {{"read_only", true}, {"disabled_tools", {"x", "y"}},
                                            {"allowed_tools", {"a"}}}},
                           {"keychain_namespaces", {"workspace"}},
                           {"memory_shared", true}}}};
  EXPECT_EQ(a.value, expected);
  // The colon of the id becomes "~" in the file name, and the file holds the overlays alone,
  // without kind or id.
  EXPECT_EQ(Json::parse(overlay_file("client~42.json")), expected["overlays"]);
}

TEST_F(ScopeCommandsTest, UpdateResultKeepsTheRecordKeyOrder) {
  // The raw text is compared because nlohmann::json sorts object keys: once parsed, "id" would
  // come before "kind" whatever the command sent.
  const std::string text =
      call("scope_update_cmd", {{"scope", {{"id", "p1"}, {"kind", "project"}}}}).text;
  EXPECT_TRUE(text.starts_with(R"({"kind":"project","id":"p1","overlays":{"permissions":)"))
      << text;
}

TEST_F(ScopeCommandsTest, UpdateRefusalsWriteNothing) {
  struct Case {
    Json scope;
    Json expected;
  };
  // A scope that cannot be decoded is answered with a plain string, while a refused name gives an
  // object with kind and message; the loop branches on that difference.
  const auto invalid = [](std::string reason) {
    return Json("invalid args `scope` for command `scope_update_cmd`: " + reason);
  };
  const Case cases[] = {
      {{{"id", "p1"}}, invalid("missing field `kind`")},
      {{{"kind", "project"}}, invalid("missing field `id`")},
      {{{"kind", "project"}, {"id", "p1"}, {"overlays", {{"memory_shared", nullptr}}}},
       invalid("invalid type: null, expected a boolean")},
      {"x", invalid("invalid type: string \"x\", expected struct Scope")},
      {{{"kind", "client"}, {"id", "client:"}},
       {{"kind", "io"}, {"message", "io: Invalid name: \"\""}}},
  };
  for (const auto& c : cases) {
    const Answer a = call("scope_update_cmd", {{"scope", c.scope}});
    EXPECT_FALSE(a.ok) << c.scope;
    if (c.expected.is_string()) {
      EXPECT_EQ(a.value, c.expected);
    } else {
      EXPECT_EQ(a.value["kind"], c.expected["kind"]);
      EXPECT_EQ(a.value["message"], c.expected["message"]);
    }
  }
  // Checked after all the cases: not even the directory may have been created.
  EXPECT_FALSE(std::filesystem::exists(root() / "scopes"));
}

TEST_F(ScopeCommandsTest, ResetAnswersNullAndRemovesTheFile) {
  ASSERT_TRUE(call("scope_update_cmd", {{"scope", {{"kind", "talent"}, {"id", "talent:7"}}}}).ok);
  ASSERT_TRUE(std::filesystem::exists(root() / "scopes" / "talent~7.json"));

  Answer a = call("scope_reset_cmd", {{"scopeId", "talent:7"}});
  EXPECT_TRUE(a.ok);
  EXPECT_TRUE(a.value.is_null());
  EXPECT_FALSE(std::filesystem::exists(root() / "scopes" / "talent~7.json"));

  // Resetting a scope that has no file succeeds with null, just as a real removal does.
  a = call("scope_reset_cmd", {{"scopeId", "never-saved"}});
  EXPECT_TRUE(a.ok);
  EXPECT_TRUE(a.value.is_null());

  // An id that would climb out of the directory is an io error, not a silent null.
  a = call("scope_reset_cmd", {{"scopeId", "../x"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value["kind"], "io");
}

TEST_F(ScopeCommandsTest, ListAndToolNames) {
  // No built-in catalog installed (another test of this binary may have wired the real one).
  const test::ScopedNeighbourServices none({});
  ASSERT_TRUE(call("scope_update_cmd", {{"scope", {{"kind", "client"}, {"id", "client:9"}}}}).ok);
  Answer a = call("scopes_list_cmd", Json::object());
  ASSERT_TRUE(a.ok);
  // "home" is listed first although it was never saved. The saved client has no matching entity
  // here, so it stays in the list under a placeholder name.
  ASSERT_EQ(a.value.size(), 2u);
  EXPECT_EQ(a.value[0]["id"], "home");
  EXPECT_EQ(a.value[1]["id"], "client:9");
  EXPECT_EQ(a.value[1]["kind"], "client");
  EXPECT_EQ(a.value[1]["name"], "(deleted entity)");
  EXPECT_EQ(a.value[1]["persisted"], true);

  a = call("scope_tool_names_cmd", Json::object());
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value, Json({"read_page", "web_search"}));
}

}  // namespace
}  // namespace zorv::app
