// The listing tools: list_models by its type table and the restricted model families behind an
// own OpenRouter key; list_workspaces over same-named organisations (ASCII and non-ASCII case),
// short and multi-byte ids, an organisation without projects and the session file; and
// search_techniques over a made-up artifact list (limits, cursors, queries) and the shipped one.
#include "media_tools/listings.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/secret_store.hpp"
#include "chat/model_catalogue.hpp"
#include "llm/provider.hpp"
#include "registry/project_store.hpp"
#include "support/temp_root.hpp"
#include "tools/registry.hpp"
#include "tools/resolve_project.hpp"
#include "types/registry.hpp"
#include "types/settings.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::first_party_mcp::listings_test {
namespace {

using Json = nlohmann::json;

// Calls the listing handlers directly with JSON arguments and compares the JSON they answer. The
// model and workspace tests run over a temporary data root: they first store settings, a key or a
// registry, then call the handler, so the stored state has to be in place before each call. The
// search tests need no stored state and page through one in-memory list, apart from the last,
// which goes through the real handler. Exact key sets are pinned by collecting an object's keys;
// nlohmann's default object iterates in sorted order, so expected key lists must be alphabetical.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// ---------------------------------------------------------------------------------------------
// list_models

class ListModelsTest : public test::TempRootTest {
 protected:
  // The save is checked with EXPECT because GoogleTest's ASSERT macros return from the function
  // and cannot be used in a constructor.
  ListModelsTest() {
    workspace::install_settings_services();
    types::Settings s;
    s.ai_provider = "anthropic";  // the own key counts whichever provider is active
    EXPECT_TRUE(workspace::save_settings(s));
  }
  // Keeps the rows' order, so comparing two id lists also checks the order. at() throws when
  // chatModels is absent, which fails the test instead of passing as an empty list.
  static std::vector<std::string> chat_ids(const Json& result) {
    std::vector<std::string> ids;
    for (const Json& row : result.at("chatModels")) ids.push_back(row.at("id"));
    return ids;
  }
};

// A missing, blank or non-string type means everything. Blanks around the word are dropped, but
// "all" must be lower case, while image, video and chat match in any case. An unknown word gives
// an answer without keys, not an error.
TEST_F(ListModelsTest, TheTypeTable) {
  const std::vector<std::string> both = {"chatModels", "engines", "note", "route"};
  const std::vector<std::string> engines = {"engines", "note", "route"};
  const std::vector<std::string> chat = {"chatModels"};
  const std::vector<std::string> none = {};
  struct Case {
    Json args;
    std::vector<std::string> keys;
  };
  // The inner braces hold one key and value pair, which nlohmann reads as an object: {{"type",
  // "all"}} becomes {"type": "all"}.
  const std::vector<Case> cases = {
      {Json::object(), both},         {{{"type", ""}}, both},          {{{"type", "  "}}, both},
      {{{"type", "all"}}, both},      {{{"type", " all "}}, both},     {{{"type", 3}}, both},
      {{{"type", "ALL"}}, none},      {{{"type", "All"}}, none},       {{{"type", "image"}}, engines},
      {{{"type", "Image"}}, engines}, {{{"type", " VIDEO "}}, engines}, {{{"type", "vIdEo"}}, engines},
      {{{"type", "chat"}}, chat},     {{{"type", "CHAT"}}, chat},      {{{"type", "audio"}}, none},
      {{{"type", "images"}}, none},
  };
  for (const Case& c : cases) {
    const Json result = h_list_models(c.args);
    EXPECT_EQ(keys_of(result), c.keys) << c.args;
    // Reading an absent key from a const Json with [] is undefined behaviour, so the engine fields
    // are read only when the answer has them; the chat and empty rows skip this block.
    if (result.contains("engines")) {
      EXPECT_EQ(result["route"], "looks");
      EXPECT_EQ(result["note"], std::string(kListModelsNote));
      EXPECT_EQ(result["engines"], Json(list_agent_engines()));
      EXPECT_EQ(result["engines"].size(), 1u);
      EXPECT_EQ(result["engines"][0]["id"], "zorv:auto");
    }
  }
}

TEST_F(ListModelsTest, TheRestrictedFamiliesNeedAnOwnKey) {
  // Both lists are filled in one pass over the catalogue, so each has the order the handler is
  // expected to keep.
  std::vector<std::string> open, all;
  for (const chat::ModelRow& row : chat::models()) {
    all.push_back(row.id);
    if (!llm::is_dorez_model(row.id)) open.push_back(row.id);
  }
  // Without a restricted row the two lists would be equal, and the comparisons below could not
  // tell a filtered answer from a full one.
  ASSERT_LT(open.size(), all.size()) << "the catalogue holds the restricted rows";
  const Json without = h_list_models({{"type", "chat"}});
  EXPECT_EQ(chat_ids(without), open);
  for (const std::string& id : chat_ids(without)) {
    // The open list was built with is_dorez_model, so a predicate that missed these ids would let
    // them into the expected list too. Spelling them out checks the answer independently of it.
    for (const char* restricted : {"openai/gpt-6-dorez", "openai/gpt-6-dorez-pro"}) {
      EXPECT_NE(id, restricted);
      EXPECT_NE(id, std::string(restricted) + ":online");
    }
  }
  // A row is {"id", "name", "source"} in catalogue order.
  EXPECT_EQ(keys_of(without["chatModels"][0]), (std::vector<std::string>{"id", "name", "source"}));
  // Both sides describe the same row only while the catalogue begins with an unrestricted model.
  EXPECT_EQ(without["chatModels"][0]["source"], chat::models()[0].provider);

  ASSERT_TRUE(account::set_local_openrouter_key(std::nullopt, "sk-or-v1-own"));
  // No type asks for the combined answer, so this also shows that its chat rows are complete, not
  // only those of type chat.
  EXPECT_EQ(chat_ids(h_list_models(Json::object())), all);
  EXPECT_TRUE(llm::is_dorez_model("openai/gpt-6-dorez:online")) << "one :online suffix counts as the family";
}

// ---------------------------------------------------------------------------------------------
// list_workspaces

class ListWorkspacesTest : public test::TempRootTest {
 protected:
  ListWorkspacesTest() { workspace::install_settings_services(); }
  // The title follows from the id (p2 gives "Title p2"), which the expectations rely on. Each
  // project gets the same created_at, so only the updated time sets them apart by age.
  static types::Project project(const char* id, const char* org, const char* updated) {
    types::Project p;
    p.id = id;
    p.title = std::string("Title ") + id;
    p.status = "Active";
    p.created_at = "2026-01-01T00:00:00Z";
    p.updated_at = updated;
    p.org_id = org;
    return p;
  }
  // A failed ASSERT here leaves only this helper; the calling test carries on. An active value of
  // nullopt stores no active organisation.
  static void save(const types::Registry& r, std::optional<std::string> active) {
    registry::save_registry_unchecked(r);
    types::Settings s;
    s.active_org_id = std::move(active);
    ASSERT_TRUE(workspace::save_settings_raw(s));
  }
};

TEST_F(ListWorkspacesTest, NoOrganisation) {
  save({}, std::nullopt);
  const Json result = h_list_workspaces();
  EXPECT_EQ(keys_of(result), (std::vector<std::string>{"count", "note", "sessionFile", "workspaces"}));
  EXPECT_EQ(result["count"], 0);
  // With nothing to list, workspaces is still an array and sessionFile still a key holding null,
  // so neither key disappears.
  EXPECT_EQ(result["workspaces"], Json::array());
  EXPECT_TRUE(result["sessionFile"].is_null());
  EXPECT_EQ(result["note"], std::string(kListWorkspacesNote));
}

TEST_F(ListWorkspacesTest, SameNamesGetTheIdsFirstFourCharacters) {
  types::Registry r;
  // Two pairs differ only in case, one of them in a non-ASCII letter, and "Other" stands alone, so
  // it must get no suffix.
  r.orgs = {{"abcdef", "Studio", "2026-01-01T00:00:00Z", {}},
            {"xy", "studio", "2026-01-02T00:00:00Z", {}},
            {"\u00f1o\u00f1o-1", "\u00c4rzte", "2026-01-03T00:00:00Z", {}},
            {"zz99", "\u00e4rzte", "2026-01-04T00:00:00Z", {}},
            {"o3", "Other", "2026-01-05T00:00:00Z", {}}};
  // p1 is stored before the more recently updated p2, so newest first cannot come from storage
  // order. p3 belongs to xy: it must stay out of Studio's list and later serves as a session file
  // outside the active organisation.
  r.projects = {project("p1", "abcdef", "2026-02-01T00:00:00Z"), project("p2", "abcdef", "2026-03-01T00:00:00Z"),
                project("p3", "xy", "2026-02-01T00:00:00Z")};
  // The active organisation does not narrow the list, since all five are still expected; it
  // decides only whether the session file is shown.
  save(r, "abcdef");

  const Json result = h_list_workspaces();
  ASSERT_EQ(result["count"], 5);
  std::vector<std::string> display;
  for (const Json& w : result["workspaces"]) {
    EXPECT_EQ(keys_of(w), (std::vector<std::string>{"createdAt", "displayName", "id", "name", "projects"}));
    display.push_back(w["displayName"]);
  }
  EXPECT_EQ(display, (std::vector<std::string>{"Studio \u00b7 abcd", "studio \u00b7 xy", "\u00c4rzte \u00b7 \u00f1o\u00f1o",
                                               "\u00e4rzte \u00b7 zz99", "Other"}));
  const Json& studio = result["workspaces"][0];
  EXPECT_EQ(studio["name"], "Studio");
  EXPECT_EQ(studio["createdAt"], "2026-01-01T00:00:00Z");
  ASSERT_EQ(studio["projects"].size(), 2u);
  EXPECT_EQ(studio["projects"][0], Json({{"id", "p2"}, {"name", "Title p2"}, {"status", "Active"},
                                         {"updatedAt", "2026-03-01T00:00:00Z"}}))
      << "newest first";
  EXPECT_EQ(keys_of(studio["projects"][0]), (std::vector<std::string>{"id", "name", "status", "updatedAt"}));
  EXPECT_EQ(result["workspaces"][4]["projects"], Json::array());

  // The session file while it is in the active organisation; null once it is not.
  set_session_file("p1");
  EXPECT_EQ(h_list_workspaces()["sessionFile"], Json({{"id", "p1"}, {"name", "Title p1"}}));
  // p3 exists and is listed under its own organisation, yet the answer is null because that
  // organisation, xy, is not the active one.
  set_session_file("p3");
  EXPECT_TRUE(h_list_workspaces()["sessionFile"].is_null());
  set_session_file(std::nullopt);
  EXPECT_TRUE(h_list_workspaces()["sessionFile"].is_null());
}

// ---------------------------------------------------------------------------------------------
// search_techniques

RegistryArtifact artifact(std::string id, std::string kind, std::string title, std::string category,
                          std::vector<std::string> tags, std::string description = "") {
  RegistryArtifact a;
  a.id = std::move(id);
  a.kind = std::move(kind);
  a.title = std::move(title);
  a.category = std::move(category);
  a.tags = std::move(tags);
  a.description = std::move(description);
  return a;
}

// 25 techniques t-00 … t-24 (by id), then the special rows.
std::vector<RegistryArtifact> made_up() {
  // Gives 30 rows, of which 28 count as techniques: the 25 numbered ones, split-tone, halo and the
  // last. Changing a row here shifts the totals and cursors expected below.
  std::vector<RegistryArtifact> list;
  for (int i = 0; i < 25; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "technique-%02d", i);
    // Category, tags and title say nothing of techniques, so these rows count by their id alone.
    list.push_back(artifact(id, "template", "Plain", "look", {}));
  }
  // Counts through its category alone. The word zebra stands only in the description, so a search
  // for it shows whether descriptions are read.
  list.push_back(artifact("split-tone", "template", "Split tone", "technique", {"colour"}, "zebra in the description"));
  // Counts through the tag that starts with "technique:", as its category is light.
  list.push_back(artifact("halo", "template", "Halo", "light", {"rim", "technique:light"}));
  list.push_back(artifact("capital", "template", "Capital", "light", {"Technique"}));
  // Carries the word in id, category and tags, so only its kind can keep it out.
  list.push_back(artifact("technique-skill", "skill", "Not a template", "technique", {"technique"}));
  list.push_back(artifact("stra\u00dfe", "template", "\u00c4RZTE Stra\u00dfe", "technique", {"gro\u00df"}));
  return list;
}

Json search(const Json& args) {
  static const std::vector<RegistryArtifact> list = made_up();
  return search_techniques(args, list);
}

TEST(SearchTechniques, LimitsAndCursors) {
  struct Case {
    Json args;
    std::size_t rows;
    std::string first;  // the first row's id
    // A Json rather than a string, so that a case can expect null, written nullptr, when no rows
    // are left.
    Json next;
  };
  // The number of matches before paging, so it stays 28 for each limit and cursor, even on a page
  // without rows.
  const std::uint64_t total = 28;
  // The next cursor is the offset plus the rows given: 5 and 5 give "10". A limit that is
  // negative, a string or a floating-point number falls back to 20, even 5e0, while 0 is raised to
  // 1. Unreadable cursors start at row 0, including 18446744073709551616, one more than 64 bits
  // hold. The value just below it is a valid offset past the end; adding 20 to it in 64 bits would
  // wrap to 19 and wrongly look like a further page.
  const std::vector<Case> cases = {
      {Json::object(), 20, "technique-00", "20"},
      {{{"limit", 0}}, 1, "technique-00", "1"},
      {{{"limit", 500}}, 28, "technique-00", nullptr},
      {{{"limit", 100}}, 28, "technique-00", nullptr},
      {{{"limit", 2.5}}, 20, "technique-00", "20"},
      {Json::parse(R"({"limit": 20.0})"), 20, "technique-00", "20"},
      {Json::parse(R"({"limit": 5e0})"), 20, "technique-00", "20"},
      {{{"limit", -3}}, 20, "technique-00", "20"},
      {{{"limit", "5"}}, 20, "technique-00", "20"},
      {{{"limit", 5}}, 5, "technique-00", "5"},
      {{{"cursor", "20"}}, 8, "technique-20", nullptr},
      {{{"cursor", " +20 "}}, 8, "technique-20", nullptr},
      {{{"cursor", "abc"}}, 20, "technique-00", "20"},
      {{{"cursor", "-5"}}, 20, "technique-00", "20"},
      {{{"cursor", "+"}}, 20, "technique-00", "20"},
      {{{"cursor", "-"}}, 20, "technique-00", "20"},
      {{{"cursor", ""}}, 20, "technique-00", "20"},
      {{{"cursor", "2x"}}, 20, "technique-00", "20"},
      {{{"cursor", 20}}, 20, "technique-00", "20"},
      {{{"cursor", "18446744073709551616"}}, 20, "technique-00", "20"},
      {{{"cursor", "18446744073709551615"}}, 0, "", nullptr},
      {{{"cursor", "28"}}, 0, "", nullptr},
      {{{"cursor", "27"}, {"limit", 5}}, 1, "stra\u00dfe", nullptr},
      {{{"cursor", "5"}, {"limit", 5}, {"workspace_id", "w1"}}, 5, "technique-05", "10"},
  };
  for (const Case& c : cases) {
    const Json result = search(c.args);
    EXPECT_EQ(keys_of(result), (std::vector<std::string>{"nextCursor", "techniques", "total"})) << c.args;
    EXPECT_EQ(result["total"], total) << c.args;
    // Fatal, because the next check reads row 0, which a short answer might lack.
    ASSERT_EQ(result["techniques"].size(), c.rows) << c.args;
    if (c.rows) EXPECT_EQ(result["techniques"][0]["id"], c.first) << c.args;
    EXPECT_EQ(result["nextCursor"], c.next) << c.args;
  }
  // Comparing the whole row pins that kind and description are left out and that a row without
  // tags has an empty array.
  EXPECT_EQ(search({{"limit", 1}})["techniques"][0],
            Json({{"category", "look"}, {"id", "technique-00"}, {"tags", Json::array()}, {"title", "Plain"}}));
}

TEST(SearchTechniques, QueriesAndTheTechniqueTest) {
  auto ids = [](const Json& args) {
    std::vector<std::string> out;
    // The answer needs a name: looping directly over a member of the temporary would leave the
    // loop with a dangling reference before C++23.
    const Json result = search(args);
    for (const Json& row : result["techniques"]) out.push_back(row["id"]);
    return out;
  };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(ids({{"query", "zebra"}}), Ids{}) << "descriptions are not searched";
  EXPECT_EQ(ids({{"query", "RIM"}}), Ids{"halo"}) << "a tag";
  EXPECT_EQ(ids({{"query", "split TONE"}}), Ids{"split-tone"}) << "the title";
  EXPECT_EQ(ids({{"query", "light\nrim"}}), Ids{"halo"}) << "the category, a line feed, then the tags";
  EXPECT_EQ(ids({{"query", "rim technique"}}), Ids{"halo"}) << "tags joined by single spaces";
  EXPECT_EQ(ids({{"query", "\u00e4rzte"}}), Ids{"stra\u00dfe"}) << "non-ASCII capitals in the text";
  EXPECT_EQ(ids({{"query", "GRO\u00df"}}), Ids{"stra\u00dfe"});
  EXPECT_EQ(ids({{"query", "\u00c4RZTE"}}), Ids{"stra\u00dfe"}) << "non-ASCII capitals in the query";
  EXPECT_EQ(search({{"query", "   "}})["total"], 28) << "a blank query is none";
  EXPECT_EQ(search({{"query", 5}})["total"], 28);
  // The query matches this row's title, so a total of 0 shows that the technique test dropped it
  // and not the search. The next check does the same for the skill.
  const Json capital = search({{"query", "capital"}});
  EXPECT_EQ(capital["total"], 0) << "a tag Technique with a capital T is no technique";
  EXPECT_EQ(search({{"query", "not a template"}})["total"], 0) << "only templates";
  // Matches technique-10 to technique-19. Their titles are all "Plain", so this also shows that
  // ids are searched.
  EXPECT_EQ(search({{"query", "technique-1"}})["total"], 10);
  // Cursors count within the filtered rows: 4 of the 10 matches are given, so the next page starts
  // at match 4.
  EXPECT_EQ(search({{"query", "technique-1"}, {"limit", 4}})["nextCursor"], "4");
}

// Pins the shape of an empty answer from the real handler. The first technique added to the
// shipped registry makes this test fail, and its expectations then have to change with it.
TEST(SearchTechniques, TheShippedRegistryHoldsNoneToday) {
  const Json result = h_search_techniques(Json::object());
  EXPECT_EQ(result["total"], 0);
  EXPECT_EQ(result["techniques"], Json::array());
  EXPECT_TRUE(result["nextCursor"].is_null());
}

}  // namespace
}  // namespace zorv::first_party_mcp::listings_test
