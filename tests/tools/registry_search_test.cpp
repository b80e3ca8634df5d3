/*
 * Checks registry search and item reads against small artifact lists built in the tests. A list is
 * serialised into a snapshot that replaces the current one; the search then filters its artifacts,
 * scores and sorts them, and cuts a snippet for a result row. Scoring, snippets and the
 * accounting-text rules are also called directly. The snapshot outlives a single call, so a test
 * installs its list before searching and the fixture removes it afterwards.
 */
#include "tools/registry_search.hpp"

#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_root.hpp"
#include "tools/registry.hpp"

namespace zorv::first_party_mcp {
namespace {

using Json = nlohmann::json;

// Checks sequence lengths and continuation bytes, which is enough to notice a snippet cut in the
// middle of a character. A continuation byte in lead position gives n = 0 and fails.
bool search_valid_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

std::string search_text(const AppError& e) {
  if (const auto* c = e.get<app_error::Client>()) return c->text;
  return e.message();
}

class RegistrySearchTest : public test::TempRootTest {
 protected:
  // Runs even when an ASSERT leaves a test early, so a list installed by one test does not reach
  // the next.
  ~RegistrySearchTest() override { replace_snapshot_for_testing(std::nullopt); }
  void use(const Json& artifacts) {
    replace_snapshot_for_testing(Json{{"artifacts", artifacts}}.dump());
  }
  // The status is matched exactly: an artifact without it, or with "LIVE", counts as reference
  // material.
  static Json live(Json a) {
    a["status"] = "live";
    return a;
  }
  static Json search(Json args) {
    auto r = search_registry(args);
    EXPECT_TRUE(r) << (r ? "" : search_text(r.error()));
    return r ? *r : Json();
  }
  static std::vector<std::string> ids(const Json& result) {
    std::vector<std::string> out;
    for (const Json& row : result["results"]) out.push_back(row["id"]);
    return out;
  }
};

TEST_F(RegistrySearchTest, PointsOfEachMember) {
  struct Case {
    const char* name;
    Json artifact;
    const char* query;
    std::int64_t score;
  };
  // Points add up over the members. A title gives 12 for holding the whole query and 6 per token,
  // so "ZQ" gives 18. An id gives 30 for equalling the query and 3 per token. Description gives 3
  // per token, tags 2, category and text 1. The tokens of "abécd" are ab and cd, one point each.
  const std::vector<Case> cases = {
      {"id holds the token", {{"id", "m-zq"}}, "zq", 3},
      {"title holds query and token", {{"id", "m1"}, {"title", "ZQ"}}, "zq", 18},
      {"description", {{"id", "m2"}, {"description", "a zq b"}}, "zq", 3},
      {"tags joined", {{"id", "m3"}, {"tags", {"x", 4, "z"}}}, "x z", 2 + 2},
      {"tags join with a blank", {{"id", "m3"}, {"tags", {"ab", "cd"}}}, "b c", 2 + 2},
      {"category", {{"id", "m4"}, {"category", "zq"}}, "zq", 1},
      {"text", {{"id", "m5"}, {"text", "zq"}}, "zq", 1},
      {"id equals query in any case", {{"id", "Spawn-Agents"}}, "spawn-agents", 30 + 3 + 3},
      {"duplicate tokens count twice", {{"id", "m6"}, {"text", "zq"}}, "zq zq", 2},
      {"non-ASCII letters separate tokens", {{"id", "m7"}, {"text", "ab cd"}}, "abécd", 2},
      {"non-string members read as empty", {{"id", 5}, {"title", {"zq"}}}, "zq", 0},
  };
  for (const Case& c : cases) {
    const std::string lower = c.query;
    EXPECT_EQ(score_artifact(c.artifact, lower, registry_query_tokens(lower)), c.score) << c.name;
  }
}

TEST_F(RegistrySearchTest, LimitValues) {
  Json list = Json::array();
  for (int i = 0; i < 30; ++i) list.push_back(live({{"id", fmt::format("gen-{:02}", i)}, {"title", "widget"}}));
  use(list);
  // Whole numbers from 0 up are clamped to 1..25, so 0 gives 1 and 100 gives 25. A negative,
  // fractional, string or missing limit falls back to 8.
  const std::vector<std::pair<Json, std::size_t>> cases = {
      {0, 1}, {100, 25}, {3.5, 8}, {-2, 8}, {"5", 8}, {Json(), 8}, {12, 12}};
  for (const auto& [limit, count] : cases) {
    Json args{{"query", "widget"}};
    if (!limit.is_null()) args["limit"] = limit;
    const Json r = search(args);
    EXPECT_EQ(r["count"], count) << limit;
    EXPECT_EQ(r["totalMatches"], 30) << limit;
  }
}

TEST_F(RegistrySearchTest, PunctuationQueriesTiesAndResultShape) {
  use(Json::array({live({{"id", "--"}, {"title", "x"}}),
                   live({{"id", "dash-title"}, {"title", "a -- b"}}),
                   live({{"id", "other"}, {"title", "dash"}}),
                   live({{"id", "b-tie"}, {"title", "tie"}}),
                   live({{"id", "a-tie"}, {"title", "tie"}})}));
  // After trimming, "--" holds no tokens, so just the whole-query points remain: 30 for the equal
  // id and 12 for the title containing it. The title "dash" scores nothing and drops out.
  const Json dashes = search({{"query", " -- "}});
  EXPECT_EQ(ids(dashes), (std::vector<std::string>{"--", "dash-title"}));
  EXPECT_EQ(dashes["results"][0]["score"], 30);
  EXPECT_EQ(dashes["results"][1]["score"], 12);
  EXPECT_EQ(dashes["query"], "--");

  // Both rows score 12 + 6 for the title and 3 for the id, giving 21. The tie is broken by id,
  // since the list holds b-tie first. The query is echoed in its own letter case.
  const Json ties = search({{"query", "TIE"}});
  EXPECT_EQ(ids(ties), (std::vector<std::string>{"a-tie", "b-tie"}));
  EXPECT_EQ(ties["query"], "TIE");
  EXPECT_EQ(ties["kind"], nullptr);
  EXPECT_EQ(ties["includeReference"], false);
  EXPECT_EQ(ties["results"][0],
            (Json{{"id", "a-tie"}, {"kind", ""}, {"title", "tie"}, {"category", ""},
                  {"status", "live"}, {"score", 21}, {"snippet", ""}}));

  const Json none = search({{"query", "nothing-matches-this"}});
  EXPECT_EQ(none["count"], 0);
  EXPECT_EQ(none["totalMatches"], 0);
  EXPECT_EQ(none["results"], Json::array());

  // A missing, blank or non-string query gives the same error; U+3000, the ideographic space,
  // counts as blank.
  for (const Json& bad : {Json::object(), Json{{"query", "  \u3000"}}, Json{{"query", 5}}}) {
    auto r = search_registry(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(search_text(r.error()),
              "missing_query: pass \"query\" — e.g. \"spawn agents\", \"improve prompt\", \"shotlist\".");
  }
}

TEST_F(RegistrySearchTest, KindReferenceAndProviderFilters) {
  use(Json::array({live({{"id", "k1"}, {"kind", "tool"}, {"title", "widget"}}),
                   live({{"id", "k2"}, {"kind", "Tool"}, {"title", "widget"}}),
                   Json{{"id", "ref"}, {"kind", "tool"}, {"title", "widget"}},
                   Json{{"id", "ref2"}, {"status", "LIVE"}, {"title", "widget"}},
                   live({{"id", "hf"}, {"title", "widget"}, {"category", "Higgsfield"}}),
                   live({{"id", "cc"}, {"title", "widget"}, {"description", "https://cloud.comfy.org/x"}})}));
  struct Case {
    Json args;
    std::vector<std::string> ids;
  };
  // Rows hf and cc stay out until the query names a provider, and naming one lets both in. In the
  // sixth case hf scores 6 + 1 and the others 6, so those follow by id; in the seventh cc scores 6
  // + 3 + 3. The kind is trimmed but compared with its letter case, and a blank one means no
  // filter.
  const std::vector<Case> cases = {
      {{{"query", "widget"}}, {"k1", "k2"}},
      {{{"query", "widget"}, {"kind", " tool "}}, {"k1"}},
      {{{"query", "widget"}, {"kind", "   "}}, {"k1", "k2"}},
      {{{"query", "widget"}, {"includeReference", true}}, {"k1", "k2", "ref", "ref2"}},
      {{{"query", "widget"}, {"includeReference", "true"}}, {"k1", "k2"}},
      {{{"query", "widget higgsfield"}}, {"hf", "cc", "k1", "k2"}},
      {{{"query", "widget comfy cloud"}}, {"cc", "hf", "k1", "k2"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(search(c.args)), c.ids) << c.args.dump();
}

TEST_F(RegistrySearchTest, Snippets) {
  const std::string tail(300, 'y');
  // The hit is at byte 501; the window starts 60 bytes earlier, at 441, and runs for 220 bytes.
  const std::string far = std::string(500, 'x') + " zq " + std::string(400, 'y');
  std::string e_acute;
  for (int i = 0; i < 100; ++i) e_acute += "é";
  std::string dotted_i;  // U+0130 lower-cases to three bytes from two
  for (int i = 0; i < 40; ++i) dotted_i += "\u0130";
  std::string kelvin;  // U+212A lower-cases to one byte from three
  for (int i = 0; i < 100; ++i) kelvin += "\u212A";
  const std::string zq{"zq"};
  struct Case {
    const char* name;
    std::string source;
    std::string snippet;
  };
  // The hit offset is taken in lower-cased text: 40 * 3 bytes plus a blank give 121, minus 60
  // gives 61. In the source that is inside a 2-byte character, so the start moves back to 60.
  const std::string dotted_src = dotted_i + " zq " + tail;
  // The lower-cased offset 101 minus 60 gives 41, which moves back to 39, the start of a 3-byte
  // character. The end, 39 + 220 = 259, falls inside another and moves forward to 261, hence 222
  // bytes.
  const std::string kelvin_src = kelvin + " zq" + std::string(10, 'y');
  // The hit at byte 201 gives 141, the second byte of an "é", so the start moves back to 140. The
  // window reaches the end of the text, so no ellipsis follows.
  const std::string acute_src = e_acute + " zq";
  const std::vector<Case> cases = {
      {"short text", "  a zq b  ", "a zq b"},
      {"no token hit starts at 0", "abc " + tail, (std::string("abc ") + tail).substr(0, 220) + "…"},
      {"hit 500 bytes in", far, "…" + far.substr(441, 220) + "…"},
      {"multi-byte start moves back", acute_src, "…" + acute_src.substr(140)},
      {"U+0130 shifts the anchor", dotted_src, "…" + dotted_src.substr(60, 220) + "…"},
      {"U+212A shifts the anchor", kelvin_src, "…" + kelvin_src.substr(39, 222) + "…"},
  };
  for (const Case& c : cases) {
    const std::string got = registry_snippet(c.source, {zq});
    EXPECT_EQ(got, c.snippet) << c.name;
    EXPECT_TRUE(search_valid_utf8(got)) << c.name;
  }

  // A description of blanks counts as empty, so the snippet falls back to the text.
  use(Json::array({live({{"id", "s1"}, {"title", "zq"}, {"description", "  "}, {"text", "from text zq"}})}));
  EXPECT_EQ(search({{"query", "zq"}})["results"][0]["snippet"], "from text zq");
}

TEST_F(RegistrySearchTest, AccountingRules) {
  struct Case {
    const char* text;
    bool forbidden;
  };
  const std::vector<Case> cases = {
      {"Shows RUN_COST per node", true},                       // fixed phrase, any letter case
      {"The cost-effective path", true},                       // fixed phrase
      {"Cost matters. Speed too. A trade-off.", true},         // cost + measure + judgement
      {"cost and speed", false},                               // no judgement word
      {"COST per RUN", true},                                  // generated phrase
      {"billed directly in dollars", true},                    // generated phrase
      {"a cheap model", true},                                 // generated phrase
      {"cheap models are not named", true},                    // substring of "cheap model"
      {"plain design brief", false},
  };
  for (const Case& c : cases) EXPECT_EQ(forbidden_customer_accounting_text(c.text), c.forbidden) << c.text;

  const std::vector<std::string>& phrases = generated_phrases();
  // The exact count and the set size together catch a lost phrase as well as a duplicate; a change
  // to the phrase list has to update both numbers.
  ASSERT_EQ(phrases.size(), 310u);
  EXPECT_EQ(std::set<std::string>(phrases.begin(), phrases.end()).size(), 310u);
  for (const char* p : {"billed usd", "priced directly in dollars", "optimise for the costs",
                        "save on costs", "credits per execution", "per-output credit",
                        "per-item dollars pricing", "per model usd cost", "less expensive row"}) {
    EXPECT_NE(std::find(phrases.begin(), phrases.end(), p), phrases.end()) << p;
  }
  for (const std::string& p : phrases) {
    std::string upper = p;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(forbidden_customer_accounting_text("x " + upper + " y")) << p;
  }

  // The value is a number, so the hit comes from the nested key; the next check finds a string two
  // arrays deep. Numbers, booleans and null carry no text to match.
  EXPECT_TRUE(contains_forbidden_customer_accounting(Json{{"a", {{"cost_usd", 1}}}}));
  EXPECT_TRUE(contains_forbidden_customer_accounting(Json::array({1, Json::array({"usage cost"})})));
  EXPECT_FALSE(contains_forbidden_customer_accounting(Json{{"n", 1.5}, {"b", true}, {"z", nullptr}}));
}

TEST_F(RegistrySearchTest, HiddenArtifactsAndItemReads) {
  // The texts of paid and the first dup contain accounting phrases, so both are hidden. The second
  // dup has no status and is visible as reference material: is_reference_artifact("dup") is true
  // while registry_artifact_by_id("dup") finds nothing. The three visible artifacts are the second
  // dup, nostatus and ok.
  use(Json::array({live({{"id", "paid"}, {"title", "widget"}, {"text", "Cost per run shown"}}),
                   live({{"id", "dup"}, {"title", "widget"}, {"text", "reduce costs"}}),
                   Json{{"id", "dup"}, {"title", "second"}},
                   Json{{"id", "nostatus"}, {"title", "widget"}},
                   live({{"id", "ok"}, {"title", "widget"}})}));
  // The second dup is absent here because its title does not match "widget".
  EXPECT_EQ(ids(search({{"query", "widget"}, {"includeReference", true}})),
            (std::vector<std::string>{"nostatus", "ok"}));
  EXPECT_FALSE(registry_artifact_by_id("paid"));
  EXPECT_FALSE(registry_artifact_by_id("dup"));
  EXPECT_TRUE(registry_artifact_by_id("ok"));
  EXPECT_TRUE(is_reference_artifact("dup"));
  EXPECT_TRUE(is_reference_artifact("nostatus"));
  EXPECT_FALSE(is_reference_artifact("ok"));
  EXPECT_FALSE(is_reference_artifact("not-there"));
  EXPECT_EQ(customer_visible_artifacts().size(), 3u);

  // The includeReference flag does not reveal a hidden artifact, and a reference one without the
  // flag gives the same unknown-id error. The id is trimmed before it is quoted.
  for (const Json& args : {Json{{"id", " paid "}, {"includeReference", true}}, Json{{"id", "nostatus"}},
                           Json{{"id", "paid"}}}) {
    auto r = get_registry_item(args);
    ASSERT_FALSE(r) << args.dump();
    EXPECT_EQ(search_text(r.error()),
              fmt::format("unknown_registry_item: no implemented artifact with id \"{}\". Search "
                          "first with search_registry.",
                          std::string(args["id"]).find("paid") != std::string::npos ? "paid" : "nostatus"));
  }
  auto second = get_registry_item({{"id", "dup"}, {"includeReference", true}});
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["item"]["title"], "second");
  EXPECT_EQ((*second)["runtimeSupported"], false);
  EXPECT_TRUE(std::string((*second)["note"]).starts_with("Comparison material only."));
  auto ok = get_registry_item({{"id", "ok"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (Json{{"found", true}, {"item", live({{"id", "ok"}, {"title", "widget"}})},
                       {"runtimeSupported", true}, {"note", "Implemented Zorv capability."}}));
  auto missing = get_registry_item({{"id", "  "}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(search_text(missing.error()), "missing_id: pass the artifact \"id\" (see search_registry).");
}

}  // namespace
}  // namespace zorv::first_party_mcp
