#include "tools/results.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zorv::first_party_mcp {
namespace {

using Json = nlohmann::json;

TEST(BuiltinResults, ExactTextsOfTheThreeForms) {
  EXPECT_EQ(ok_result(3).dump(), R"({"content":[{"text":"3","type":"text"}],"structuredContent":3})");
  EXPECT_EQ(ok_result(Json{{"b", 1}, {"a", {{"y", "é"}, {"x", Json::array()}}}})["content"][0]["text"],
            "{\n  \"a\": {\n    \"x\": [],\n    \"y\": \"é\"\n  },\n  \"b\": 1\n}");
  EXPECT_EQ(err_result("unknown_tool", "").dump(),
            R"({"content":[{"text":"{\n  \"error\": \"unknown_tool\",\n  \"message\": \"\"\n}","type":"text"}],"isError":true})");
  const Json not_wired = not_wired_result("zorv-cron", "cron_fly");
  EXPECT_EQ(not_wired["isError"], true);
  EXPECT_FALSE(not_wired.contains("structuredContent"));
  EXPECT_EQ(not_wired["content"][0]["text"],
            "{\n  \"error\": \"not_implemented\",\n  \"implementedTools\": [\n    \"cron_create\",\n"
            "    \"cron_list\",\n    \"cron_get\",\n    \"cron_runs\",\n    \"cron_patch\",\n"
            "    \"cron_delete\",\n    \"cron_run_now\",\n    \"watch_add\",\n    \"watch_list\",\n"
            "    \"watch_remove\"\n  ],\n  \"message\": \"\\\"cron_fly\\\" is part of the zorv-cron "
            "surface but is not wired to an in-process handler in this build. Nothing was executed "
            "or changed.\",\n  \"reason\": null,\n  \"server\": \"zorv-cron\",\n  \"tool\": "
            "\"cron_fly\"\n}");
}

TEST(BuiltinResults, PrintingInvalidUtf8NeverThrows) {
  Json value = Json{{"name", std::string("a\xff" "b")}};
  Json result;
  ASSERT_NO_THROW(result = ok_result(value));
  EXPECT_EQ(result["content"][0]["text"], "{\n  \"name\": \"a\xEF\xBF\xBD" "b\"\n}");
  ASSERT_NO_THROW(result = err_result("x", std::string("\xc3")));
  EXPECT_NE(result["content"][0]["text"].get<std::string>().find("\xEF\xBF\xBD"), std::string::npos);
}

TEST(BuiltinResults, SummarizeText) {
  const std::string word141(141, 'w');
  const std::pair<std::string, std::string> cases[] = {
      {"  a \n b  ", "a b"},
      {"", ""},
      {std::string(140, 'x'), std::string(140, 'x')},
      {word141, std::string(139, 'w') + "\u2026"},
      {std::string(138, 'x') + " y" + std::string(10, 'z'), std::string(138, 'x') + "\u2026"},
      {std::string(139, 'e') + "\u00e9\u00e9", std::string(139, 'e') + "\u2026"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(summarize_text(in), out) << in;
}

TEST(BuiltinResults, StringReaders) {
  const Json args = {{"blank", "   "}, {"padded", " x "}, {"num", 3}, {"list", {" a", 1, "", nullptr, "b"}}};
  EXPECT_EQ(arg_str(args, "blank"), std::nullopt);
  EXPECT_EQ(arg_str(args, "padded"), "x");
  EXPECT_EQ(arg_str(args, "num"), std::nullopt);
  EXPECT_EQ(arg_str(args, "missing"), std::nullopt);
  EXPECT_EQ(arg_str_array(args, "list"), (std::vector<std::string>{" a", "", "b"}));
  EXPECT_TRUE(arg_str_array(args, "padded").empty());
  // Arguments that are not an object have no members.
  for (const Json& odd : {Json::array({"padded"}), Json("padded"), Json(), Json(7)}) {
    EXPECT_EQ(arg_str(odd, "padded"), std::nullopt) << odd;
    EXPECT_TRUE(arg_str_array(odd, "list").empty()) << odd;
    EXPECT_EQ(arg_f32(odd, "0", "1"), std::nullopt) << odd;
  }
}

TEST(BuiltinResults, ArgF32) {
  struct Case {
    Json args;
    std::optional<float> expected;
  };
  const Case cases[] = {
      {{{"a", "12.5"}}, 12.5f},
      {{{"a", " 12.5 "}}, 12.5f},
      {{{"a", "+2"}}, 2.0f},
      {{{"a", "-0.25"}}, -0.25f},
      {{{"a", "1e3"}}, 1000.0f},
      {{{"a", 3}}, 3.0f},
      {{{"a", -4}}, -4.0f},
      {{{"a", 0.1}}, 0.1f},
      {{{"b", 3}}, 3.0f},                       // alternate only when the primary is absent
      {{{"a", nullptr}, {"b", 3}}, std::nullopt},  // present but unusable: no fall-back
      {{{"a", "x"}, {"b", 3}}, std::nullopt},
      {{{"a", true}}, std::nullopt},
      {{{"a", Json::array({1})}}, std::nullopt},
      {{{"a", ""}}, std::nullopt},
      {{{"a", "nan"}}, std::nullopt},
      {{{"a", "inf"}}, std::nullopt},
      {{{"a", "-infinity"}}, std::nullopt},
      {{{"a", "0x10"}}, std::nullopt},
      {{{"a", "1e39"}}, std::nullopt},
      {{{"a", "+-1"}}, std::nullopt},
      {{{"a", "1.5x"}}, std::nullopt},
      {{{"a", 1e39}}, std::nullopt},
      {{{"a", -1e300}}, std::nullopt},
      {{{"a", std::numeric_limits<double>::quiet_NaN()}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(arg_f32(c.args, "a", "b"), c.expected) << c.args;
}

// A value wrapped in `levels` lists: the value itself sits at that depth.
Json nested(Json value, int levels) {
  for (int i = 0; i < levels; ++i) value = Json::array({std::move(value)});
  return value;
}

TEST(PayloadHexes, DepthCapDuplicatesKeyOrderAndNonColours) {
  struct Case {
    const char* label;
    Json value;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"a colour at depth 6 is found", nested("#a1b2c3", 6), {"#a1b2c3"}},
      {"a colour at depth 7 is not", nested("#a1b2c3", 7), {}},
      {"eight levels deep is not", nested("#a1b2c3", 8), {}},
      {"the value itself", Json("#ABCDEF"), {"#ABCDEF"}},
      {"five distinct colours: the first four",
       Json::array({"#000001", "#000002", "#000003", "#000004", "#000005"}),
       {"#000001", "#000002", "#000003", "#000004"}},
      {"the same colour in other letter case: the first as written",
       Json::array({"#aabbcc", "#AABBCC", "#AaBbCc", "#ddeeff"}), {"#aabbcc", "#ddeeff"}},
      {"object members in ascending key order, not insertion order",
       Json::parse(R"({"zeta":"#333333","Alpha":"#111111","beta":{"x":"#222222"}})"),
       {"#111111", "#222222", "#333333"}},
      {"lists in order, depth first",
       Json::array({Json::array({"#000001", Json::array({"#000002"})}), "#000003"}),
       {"#000001", "#000002", "#000003"}},
      {"not colours: short, long, no hash, a non-hex digit, a number, padded",
       Json::array({"#abc", "#aabbccdd", "aabbccd", "#aabbcg", "#aabb c", 1234567, " #aabbcc", "#aabbcc "}),
       {}},
      {"null, booleans and numbers are passed over", Json::array({nullptr, true, 3.5, "#0a0B0c"}),
       {"#0a0B0c"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> found;
    payload_hexes(c.value, found, 0);
    EXPECT_EQ(found, c.expected) << c.label;
  }

  // The bound is tested before each value: a list that already holds four takes nothing more,
  // and a walk started at depth 7 visits nothing.
  std::vector<std::string> full = {"#000001", "#000002", "#000003", "#000004"};
  payload_hexes(Json("#000005"), full, 0);
  EXPECT_EQ(full.size(), 4u);
  std::vector<std::string> deep;
  payload_hexes(Json("#000005"), deep, 7);
  EXPECT_TRUE(deep.empty());
  // Duplicates are checked against what the caller's list already holds, too.
  std::vector<std::string> seeded = {"#ABCDEF"};
  payload_hexes(Json::array({"#abcdef", "#123456"}), seeded, 0);
  EXPECT_EQ(seeded, (std::vector<std::string>{"#ABCDEF", "#123456"}));
}

}  // namespace
}  // namespace zorv::first_party_mcp
