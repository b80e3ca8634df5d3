/*
 * Runs the organisation and project-list commands through a dispatcher against a registry in a
 * temporary data root, and compares the answers as JSON text. Most state is set up either by the
 * commands themselves or by saving a registry directly, and the lists then read it back from
 * there. Refusals by the store arrive as an object with a kind and a message, while argument
 * errors arrive as a plain string. Exact texts are used where key order, null fields or escaping
 * matter to the caller.
 */
#include "app/registry_commands.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "json/json.hpp"
#include "registry/neighbours.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "support/command_harness.hpp"
#include "support/temp_root.hpp"

namespace zorv::app {
namespace {

using Json = nlohmann::json;

using Answer = test::CommandAnswer;

class RegistryCommandsTest : public test::TempRootTest {
 protected:
  RegistryCommandsTest() { register_registry_commands(harness_.dispatcher()); }

  Answer call(std::string name, Json args) { return harness_.call(name, std::move(args)); }

  // Two projects that differ in what the list tests need: p1 belongs to o1 and is older, p2 has no
  // organisation and is newer.
  static void seed() {
    types::Registry r;
    r.orgs.push_back(types::Org{"o1", "Studio", "2026-01-01T00:00:00+00:00", std::nullopt});
    for (const auto& [id, org, updated] :
         {std::tuple{"p1", "o1", "2026-01-02"}, std::tuple{"p2", "", "2026-01-03"}}) {
      types::Project p;
      p.id = id;
      p.title = std::string("T") + id;
      // Stored as "Draft" although the cards are expected to say "Active", so the tests can tell
      // that the list does not simply copy the stored status.
      p.status = "Draft";
      p.created_at = "2026-01-01";
      p.updated_at = updated;
      // Tests the first character, so the empty string given for p2 leaves org_id unset and does
      // not store an empty id.
      if (*org) p.org_id = org;
      r.projects.push_back(p);
    }
    registry::save_registry_unchecked(r);
  }

  test::CommandHarness harness_;
};

// Takes one organisation from creation to deletion. Rename and delete answer only null, so their
// effect has to be read through list_orgs, which also must ignore an argument it does not know.
TEST_F(RegistryCommandsTest, OrganisationCommandsRoundTrip) {
  const Answer created = call("create_org", {{"name", " Studio "}});
  ASSERT_TRUE(created.ok) << created.text;
  const Json org = Json::parse(created.text);
  EXPECT_EQ(org["name"], "Studio");
  // Keys in the record's order, no avatar key while there is none.
  EXPECT_EQ(created.text, R"({"id":")" + org["id"].get<std::string>() +
                              R"(","name":"Studio","created_at":")" +
                              org["created_at"].get<std::string>() + R"("})");

  const Answer renamed = call("rename_org", {{"id", org["id"]}, {"name", "Renamed"}});
  EXPECT_TRUE(renamed.ok);
  EXPECT_EQ(renamed.text, "null");

  const Answer listed = call("list_orgs", {{"unexpected", 1}});
  ASSERT_TRUE(listed.ok);
  const Json orgs = Json::parse(listed.text);
  ASSERT_EQ(orgs.size(), 1u);
  EXPECT_EQ(orgs[0]["name"], "Renamed");

  const Answer deleted = call("delete_org", {{"id", org["id"]}});
  EXPECT_TRUE(deleted.ok);
  EXPECT_EQ(deleted.text, "null");
  EXPECT_EQ(call("list_orgs", Json::object()).text, "[]");
}

// Separates the two shapes of failure: rows with a kind got as far as the store, rows without one
// failed while their arguments were being read. Where the message is null too, only the shape is
// checked.
TEST_F(RegistryCommandsTest, StoreRefusalsAndArgumentErrors) {
  const struct {
    const char* cmd;
    Json args;
    const char* kind;  // nullptr: a plain string answer (argument error)
    const char* message;
  } cases[] = {
      {"create_org", {{"name", "  "}}, "client", "request rejected (400): Workspace name required"},
      {"delete_org", {{"id", "nope"}}, "client", "request rejected (404): Workspace not found"},
      {"rename_org", {{"id", "../x"}, {"name", "N"}}, "io", "io: Invalid name: \"../x\""},
      {"create_org", Json::object(), nullptr,
       "invalid args `name` for command `create_org`: command create_org missing required key "
       "name"},
      {"rename_org", {{"id", 5}, {"name", "N"}}, nullptr, nullptr},
      {"list_projects", {{"orgId", 5}}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const Answer a = call(c.cmd, c.args);
    EXPECT_FALSE(a.ok) << c.cmd;
    // A failure's text is JSON as well, so a plain message arrives as a quoted string and has to
    // be parsed before it is compared.
    const Json v = Json::parse(a.text);
    if (c.kind) {
      EXPECT_EQ(v["kind"], c.kind) << a.text;
      EXPECT_EQ(v["message"], c.message) << a.text;
    } else {
      ASSERT_TRUE(v.is_string()) << a.text;
      if (c.message) {
        EXPECT_EQ(v, c.message);
      }
    }
  }
  // None of the refused calls may leave a registry file behind, not even an empty one.
  EXPECT_FALSE(std::filesystem::exists(registry::registry_path()));
}

// A missing orgId and a null one both mean all organisations, including projects that belong to
// none. The most recently updated comes first: p2 of 2026-01-03, then p1 of 2026-01-02.
TEST_F(RegistryCommandsTest, ListProjectsAnswersCardsOfOneOrAllOrganisations) {
  seed();
  for (const Json& args : {Json::object(), Json{{"orgId", nullptr}}}) {
    const Answer all = call("list_projects", args);
    ASSERT_TRUE(all.ok) << all.text;
    const Json cards = Json::parse(all.text);
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0]["id"], "p2");
    EXPECT_EQ(cards[1]["status"], "Active");
  }
  // Filtering by o1 leaves out p2. The exact text also fixes the card's key order, and that unset
  // client and cover fields are written as null.
  const Answer one = call("list_projects", {{"orgId", "o1"}});
  ASSERT_TRUE(one.ok);
  EXPECT_EQ(one.text, R"([{"id":"p1","title":"Tp1","client_id":null,"client_name":null,)"
                      R"("client_monogram":null,"client_color":null,"talents":[],"cover":null,)"
                      R"("cover_path":null,"status":"Active","created_at":"2026-01-01",)"
                      R"("updated_at":"2026-01-02","needs_default_rename":false}])");
}

// The lists are answered with their record text as it is written: the same text as the record
// built into a value and written again, for every string the writers escape or replace.
TEST_F(RegistryCommandsTest, ListsAnswerTheTextAValueOfThemWouldBeWrittenAs) {
  types::Registry r;
  // Each text exercises one thing the writers must handle: plain, quotes and slashes, whitespace
  // escapes, NUL, other control characters, multi-byte characters, and bytes that are not valid
  // UTF-8.
  const std::vector<std::string> texts = {
      "plain", "quote \" back \\ slash /", "lines\n\ttab\r\b\f", std::string("nul \0 one \x01", 10),
      "\x1f unit \x7f del", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
      "bad \xC3 \xFF \xED\xA0\x80 end"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    r.orgs.push_back(types::Org{"o" + std::to_string(i), texts[i], texts[i],
                                types::WorkspaceAvatar{texts[i], "dither-sky"}});
    types::Project p;
    p.id = "p" + std::to_string(i);
    p.title = texts[i];
    p.status = texts[i];
    p.created_at = texts[i];
    // The one field not taken from the texts: distinct dates, 2026-01-01 to 2026-01-07, give the
    // sorted list a single possible order.
    p.updated_at = "2026-01-0" + std::to_string(i + 1);
    p.cover = texts[i];
    p.org_id = "o" + std::to_string(i);
    r.projects.push_back(p);
  }
  registry::save_registry_unchecked(r);
  // The ordered variant keeps keys as they were read. Plain nlohmann::json would sort them, and
  // the comparison would fail on order alone.
  const auto written_as_value = [](const std::string& record_text) {
    return nlohmann::ordered_json::parse(record_text).dump();
  };
  const Answer orgs = call("list_orgs", Json::object());
  ASSERT_TRUE(orgs.ok) << orgs.text;
  // The expected text comes from the registry as loaded again, not from r, so whatever saving does
  // to a string is the same on both sides.
  EXPECT_EQ(orgs.text, written_as_value(json::to_compact(registry::load_registry().orgs)));
  const Answer cards = call("list_projects", Json::object());
  ASSERT_TRUE(cards.ok) << cards.text;
  EXPECT_EQ(cards.text, written_as_value(json::to_compact(*registry::list_projects(std::nullopt))));
  // Equality alone would also hold if both sides had lost the difficult characters. These two
  // searches prove that the NUL and the replaced bytes did reach the answer.
  EXPECT_NE(cards.text.find("\\u0000"), std::string::npos);
  EXPECT_NE(cards.text.find("\xEF\xBF\xBD"), std::string::npos) << "invalid UTF-8 as U+FFFD";
}

}  // namespace
}  // namespace zorv::app
