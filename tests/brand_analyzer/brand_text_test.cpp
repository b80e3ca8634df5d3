// The shared brand text rules: the emptiness test, the character cap, the observation lists of a
// deep-dive reply (fences, prose, wrong shapes) and the identity text's lines and caps.

#include "brand_analyzer/brand_text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace zorv::brand_analyzer {
namespace {

using Json = nlohmann::json;

// Emptiness is judged recursively: an array or object counts as content as soon as one leaf inside
// it does, however deep. Numbers and booleans count whatever their value, so 0 and false are
// content, while the word null in any letter case, with white space around it, is not.
TEST(BrandText, MeaningfulContent) {
  struct Case {
    const char* json;
    bool meaningful;
  };
  const Case cases[] = {
      {"null", false},
      {R"("")", false},
      {R"("   ")", false},
      {"\"\\u00a0\\u3000\\n\"", false},  // Unicode white space only
      {R"("null")", false},
      {R"(" NuLl ")", false},
      {R"("nil")", true},
      {R"("n/a")", true},
      {"[]", false},
      {"{}", false},
      {R"([""])", false},
      {R"(["", "  ", null])", false},
      {R"({"a": null})", false},
      {R"({"a": {"b": ["NULL"]}})", false},
      {"0", true},
      {"-0.0", true},
      {"false", true},
      {R"(["", "word"])", true},
      {R"({"a": {"b": "deep"}})", true},
      {R"({"a": [[], {}, [0]]})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(json_value_has_meaningful_content(Json::parse(c.json)), c.meaningful);
  }
}

TEST(BrandText, TrimmedStringsAndStringLists) {
  EXPECT_EQ(json_trimmed_str(Json(" a b ")), "a b");
  EXPECT_EQ(json_trimmed_str(Json(" ")), std::nullopt);
  EXPECT_EQ(json_trimmed_str(Json(3)), std::nullopt);
  // The list under "many" mixes padded, numeric, empty and null entries. Unusable entries are
  // skipped and the order of the rest is kept.
  const Json who = Json::parse(R"({"one": "  solo ", "blank": " ", "many": [" x ", 4, "", "y", null],
                                   "number": 5})");
  // A lone string is read as a list of one, trimmed like the entries of a real list.
  EXPECT_EQ(json_str_list(who, "one"), std::vector<std::string>{"solo"});
  EXPECT_TRUE(json_str_list(who, "blank").empty());
  EXPECT_EQ(json_str_list(who, "many"), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(json_str_list(who, "number").empty());
  EXPECT_TRUE(json_str_list(who, "missing").empty());
  // Asking an array for a named member must give an empty list, not a JSON type error.
  EXPECT_TRUE(json_str_list(Json::array({"a"}), "one").empty());
}

// The ellipsis takes up one character of the cap. With a cap of 5, "abcdef" keeps four characters
// and gains the ellipsis, while "abcde" fits and stays untouched.
TEST(BrandText, CapCountsCharactersAndEndsInOneEllipsis) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  const std::string e = std::string(text::kEllipsis);
  const Case cases[] = {
      {"abcde", 5, "abcde"},           // exactly the cap
      {"abcdef", 5, "abcd" + e},       // one over
      {"", 3, ""},
      {"ééééé", 5, "ééééé"},           // ten bytes, five characters
      {"éééééé", 5, "éééé" + e},
      {"a😀b😀c😀", 4, "a😀b" + e},  // four-byte characters count as one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string capped = cap_chars(c.in, c.max);
    EXPECT_EQ(capped, c.out);
    // Counts characters, not bytes: "ééééé" has ten bytes but passes a cap of 5.
    EXPECT_LE(text::char_count(capped), c.max);
  }
}

TEST(BrandText, FenceRemovalNeedsBothFences) {
  struct Case {
    const char* reply;
    const char* out;
  };
  // The text must both start and end with three backticks, after outer white space is trimmed. A
  // reply ending in two backticks is therefore returned as it came, and one that is just a tagged
  // pair of fences becomes empty.
  const Case cases[] = {
      {"  ```json\n[1]\n```  ", "[1]"},
      {"```\n[1]\n```", "[1]"},
      {"```JSON\n[1]\n```", "JSON\n[1]"},  // only the lower-case word is the language tag
      {"```json\n[1]", "```json\n[1]"},    // no closing fence: kept
      {"``` [1] ``", "``` [1] ``"},
      {"```json```", ""},
      {"[1]", "[1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(strip_json_fence(c.reply), c.out);
  }
}

TEST(BrandText, ObservationListsOfADeepDiveReply) {
  struct Case {
    const char* name;
    const char* reply;
    std::vector<KindText> out;
  };
  // A missing, blank or non-string kind becomes "note", but an entry without a usable text is
  // dropped. In the last case the closing bracket precedes the opening one, so a slice between
  // them would have a negative length; the parser must return an empty list instead.
  const Case cases[] = {
      {"fenced", "```json\n[{\"kind\": \"lighting\", \"text\": \" soft window light \"}]\n```",
       {{"lighting", "soft window light"}}},
      {"prose around the array",
       "Here you go: [{\"kind\": \"palette\", \"text\": \"sage\"}, {\"kind\": \"do\", \"text\": \"x\"}] hope it helps",
       {{"palette", "sage"}, {"do", "x"}}},
      {"blank and missing kinds", R"([{"text": "a"}, {"kind": "  ", "text": "b"}, {"kind": 3, "text": "c"}])",
       {{"note", "a"}, {"note", "b"}, {"note", "c"}}},
      {"blank and missing texts dropped",
       R"([{"kind": "k", "text": "  "}, {"kind": "k"}, {"kind": "k", "text": 5}, "plain", {"kind": " k ", "text": "kept"}])",
       {{"k", "kept"}}},
      {"an object, not an array", R"({"kind": "k", "text": "t"})", {}},
      {"not JSON", "I could not find anything [", {}},
      {"brackets the wrong way round", "] nothing [", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_kind_text_array(c.reply), c.out);
  }
}

TEST(BrandText, IdentityTextLines) {
  const std::vector<std::string> titles = {" Linen Shirt ", "  ", "Wool Coat"};
  // Longer than the cap on the site summary: the products case expects 279 of these 400 characters
  // plus the ellipsis, 280 in all.
  const std::string summary(400, 's');
  struct Case {
    const char* name;
    const char* brand;
    IdentitySources sources;
    std::string out;
  };
  // The cases fix the order of preference: the brand's own name before the fallback name, category
  // before positioning, the who section's background before the origin story, and that before the
  // mission. Blank values fall through to the next choice. A date with no other line yields an
  // empty text, since it says nothing about who the brand is.
  const Case cases[] = {
      {"category", R"({"brand_info": {"name": "Acme", "category": "Skincare", "positioning": "p"}})",
       {.fallback_name = "Fallback"}, "Who: Acme — Skincare"},
      {"positioning when no category", R"({"brand_info": {"name": " Acme ", "category": " ", "positioning": "Calm care"}})",
       {}, "Who: Acme — Calm care"},
      {"a talent", R"({"brand_info": {"name": ""}})", {.fallback_name = " Mira ", .is_talent = true},
       "Who: Mira — talent"},
      {"a client without descriptor", "{}", {.fallback_name = "Mira"}, "Who: Mira"},
      {"a blank name starts with the next line", R"({"brand_info": {"mission": "Make soap"}})",
       {.fallback_name = "  ", .as_of = "2026-12-30"}, "Background: Make soap\nAs of: 2026-12-30"},
      {"background order", R"({"who": {"background": " "}, "brand_info": {"origin_story": "Began in 1990", "mission": "m"}})",
       {}, "Background: Began in 1990"},
      {"who section",
       R"({"who": {"background": "Born in Oslo", "working_on_now": " A tour ", "recent_projects": ["One", " ", "Two"],
                   "details": "Left-handed"}})",
       {.fallback_name = "Kai", .extra_detail = " From research "},
       "Who: Kai\nBackground: Born in Oslo\nWorking on now: A tour\nRecent projects: One; Two\n"
       "Details: Left-handed · From research"},
      {"products and the site summary", "{}",
       {.fallback_name = "Shop", .product_titles = titles, .site_summary = summary},
       "Who: Shop\nDetails: Products: Linen Shirt; Wool Coat · From site: " + std::string(279, 's') +
           std::string(text::kEllipsis)},
      {"only the as-of date", R"({"who": {"details": []}})", {.as_of = "2026-12-30"}, ""},
      {"nothing at all", "null", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compose_identity_text(Json::parse(c.brand), c.sources), c.out);
  }
}

TEST(BrandText, ALongIdentityTextIsCutToExactlyItsCap) {
  std::string mission;
  while (mission.size() < 4000) mission += "é";  // 2000 characters of two bytes
  // nlohmann reads a braced list of pairs whose first elements are strings as an object, so this
  // is brand_info with two members.
  const Json brand = {{"brand_info", {{"name", "Acme"}, {"mission", mission}}}};
  const std::string out = compose_identity_text(brand, {.as_of = "2026-12-30"});
  // Equality, not an upper bound: a cut made by bytes would stop at about half the characters,
  // since nearly all of them take two bytes.
  EXPECT_EQ(text::char_count(out), kIdentityTextChars);
  EXPECT_TRUE(out.ends_with(text::kEllipsis));
  EXPECT_TRUE(out.starts_with("Who: Acme\nBackground: éé"));
}

}  // namespace
}  // namespace zorv::brand_analyzer
