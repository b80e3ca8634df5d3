// Creative directions: the strict reader and its writer, the validation rules with every problem
// in order, and cutting the object out of a model's answer.
#include "directions/creative_direction.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zorv::direction {
namespace {

using nlohmann::json;

json parse(std::string_view text) { return json::parse(text); }

TEST(CreativeDirectionReadTest, ReadsByTheRulesOfEveryLevel) {
  const struct {
    const char* text;
    bool reads;
  } cases[] = {
      {R"({})", true},
      {R"({"texture":{}})", true},
      {R"({"environment":{}})", true},
      {R"({"environment":{"locations":null}})", false},
      {R"({"lighting":{"temperature":null}})", true},
      {R"({"lighting":{"temperature":{"kelvin_range":5600}}})", false},
      {R"({"Texture":{}})", false},                        // another letter case
      {R"({"color_palette":{"hex":"#000000"}})", false},   // a key of another record
      {R"({"color_palette":{"accent":{"hex":"#000000","alpha":1}}})", false},
      {R"({"reference_artists":[]})", true},
      {R"({"reference_artists":null})", true},
      {R"({"reference_artists":["a",null]})", false},
      {R"({"environment":{"locations":["a",1]}})", false},
      {R"({"texture":{"grain":7}})", false},
      {R"({"texture":"grainy"})", false},
      {R"([{"grain":"fine"}])", true},
      {R"([])", true},
      {R"([null,null,null,null,null,null,null,null])", false},  // eight for seven keys
      {R"({"color_palette":{"accent":["#000000","black"]}})", false},  // short entry
      {R"({"color_palette":{"accent":["#000000","black","base"]}})", true},
      {R"({"environment":[["a"],"calm"]})", false},  // a section array needs all its keys
      {R"(null)", false},
      {R"("look")", false},
      {R"(3)", false},
      {R"(true)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_direction(parse(c.text));
    EXPECT_EQ(read.has_value(), c.reads) << (read ? "" : read.error());
    if (!read) EXPECT_FALSE(read.error().empty());
  }
}

TEST(CreativeDirectionReadTest, MembersKeepWhatTheTextSaid) {
  auto empty_env = read_direction(parse(R"({"environment":{}})"));
  ASSERT_TRUE(empty_env);
  ASSERT_TRUE(empty_env->environment);
  EXPECT_TRUE(empty_env->environment->locations.empty());
  EXPECT_FALSE(empty_env->environment->atmosphere);

  auto artists = read_direction(parse(R"({"reference_artists":[]})"));
  ASSERT_TRUE(artists && artists->reference_artists);
  EXPECT_TRUE(artists->reference_artists->empty());
  EXPECT_FALSE(read_direction(parse(R"({"reference_artists":null})"))->reference_artists);

  // The parsed value already holds the last of a repeated key.
  auto twice = read_direction(parse(R"({"texture":{"grain":"a"},"texture":{"grain":" b "}})"));
  ASSERT_TRUE(twice && twice->texture);
  EXPECT_EQ(twice->texture->grain, " b ");

  auto positional = read_direction(parse(R"([{"grain":"fine"}])"));
  ASSERT_TRUE(positional && positional->texture);
  EXPECT_EQ(positional->texture->grain, "fine");
  EXPECT_FALSE(positional->lighting);
}

TEST(CreativeDirectionWriteTest, WritesEveryKeySortedAndReadsBack) {
  auto grain_only = read_direction(parse(R"({"texture":{"grain":"fine"}})"));
  ASSERT_TRUE(grain_only);
  EXPECT_EQ(zorv::json::dump_compact(to_json_value(*grain_only)),
            R"({"color_palette":null,"composition":null,"environment":null,"lighting":null,)"
            R"("reference_artists":null,"subject_direction":null,"texture":{"capture_style":null,)"
            R"("film_stock":null,"grain":"fine","imperfections":null,"motion_character":null}})");

  const char* full = R"({"texture":{"grain":"g","film_stock":"f","capture_style":"c",
      "imperfections":"i","motion_character":"m"},
    "lighting":{"type":"t","quality":"q","direction":"d",
      "temperature":{"description":"warm","kelvin_range":"5000-5600"}},
    "composition":{"depth":"d","framing":"f","perspective":"p","aspect_ratio":"4:5",
      "camera_motion":"static","subject_position":"left"},
    "environment":{"atmosphere":""},
    "color_palette":{"accent":{"hex":"#B7410E","name":"Brick","role":"r"},"dominant":{}},
    "subject_direction":{"pose":"p","energy":"e","gesture":"g","wardrobe":"w"},
    "reference_artists":["A","B"]})";
  auto read = read_direction(parse(full));
  ASSERT_TRUE(read) << read.error();
  json written = to_json_value(*read);
  EXPECT_EQ(written["environment"]["locations"], json::array());
  EXPECT_EQ(zorv::json::dump_compact(written["color_palette"]["accent"]),
            R"({"hex":"#B7410E","name":"Brick","role":"r"})");
  auto again = read_direction(written);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *read);
}

std::vector<std::string> problems_of(std::string_view text) {
  auto read = read_direction(json::parse(text));
  EXPECT_TRUE(read) << text;
  if (!read) return {"unreadable"};
  auto valid = read->validate();
  return valid ? std::vector<std::string>{} : valid.error();
}

TEST(CreativeDirectionValidateTest, ListsEveryBrokenRuleInOrder) {
  const std::string accent = "color_palette.accent.hex is not a valid #RRGGBB";
  const std::string dominant = "color_palette.dominant.hex is not a valid #RRGGBB";
  const std::string env = "environment is empty (no locations, atmosphere, or time_of_day)";
  const std::string empty = "direction is empty \xE2\x80\x94 at least one section must be populated";
  auto ratio = [](std::string t) {
    return "composition.aspect_ratio '" + t + "' does not look like 'W:H' (e.g. '16:9')";
  };
  auto kelvin = [](std::string t) {
    return "lighting.temperature.kelvin_range '" + t + "' should look like 'NNNN-NNNN'";
  };
  const struct {
    const char* text;
    std::vector<std::string> problems;
  } cases[] = {
      {R"({"texture":{}})", {}},
      {R"({})", {empty}},
      {R"({"reference_artists":[]})", {empty}},
      {R"({"reference_artists":["Someone"]})", {}},
      {R"({"environment":{}})", {env}},
      {R"({"environment":{"atmosphere":""}})", {}},
      {R"({"environment":{"locations":["pier"]}})", {}},
      {R"({"composition":{"aspect_ratio":"16:9"}})", {}},
      {R"({"composition":{"aspect_ratio":" 4 : 5 "}})", {}},
      {R"({"composition":{"aspect_ratio":"16x9"}})", {ratio("16x9")}},
      {R"({"composition":{"aspect_ratio":"16: "}})", {ratio("16: ")}},
      {R"({"composition":{"aspect_ratio":":9"}})", {ratio(":9")}},
      {R"({"composition":{"aspect_ratio":"4:5:6"}})", {ratio("4:5:6")}},
      {R"({"lighting":{"temperature":{"kelvin_range":"5400-5600"}}})", {}},
      {R"({"lighting":{"temperature":{"kelvin_range":"-"}}})", {}},
      {R"({"lighting":{"temperature":{"kelvin_range":"5600"}}})", {kelvin("5600")}},
      {R"({"lighting":{"temperature":{"kelvin_range":"5600K"}}})", {kelvin("5600K")}},
      {"{\"lighting\":{\"temperature\":{\"kelvin_range\":\"5400\xE2\x80\x93" "5600\"}}}",
       {kelvin("5400\xE2\x80\x93" "5600")}},  // an en dash is no hyphen-minus
      {R"({"color_palette":{"accent":{"name":"Brick"}}})", {}},
      {R"({"color_palette":{"accent":{"hex":"#abc"},"dominant":{"hex":"AABBCC"}}})",
       {accent, dominant}},
      {R"({"color_palette":{"accent":{"hex":"#B7410E"},"dominant":{"hex":" #b7410e "}}})", {}},
      {R"({"color_palette":{"accent":{"hex":"#b"},"dominant":{"hex":"#000000"}},
           "environment":{},"composition":{"aspect_ratio":"wide"},
           "lighting":{"temperature":{"kelvin_range":"warm"}}})",
       {accent, env, ratio("wide"), kelvin("warm")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(problems_of(c.text), c.problems);
  }
}

TEST(CreativeDirectionValidateTest, HexNeedsSevenAsciiBytes) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"#B7410E", true},     {"#b7410e", true},   {" \t#AbCdEf\n", true},
      {"\xC2\xA0#AbCdEf", true},  // no-break space is white space
      {"#abc", false},       {"#AABBCCDD", false}, {"AABBCC", false},  {"##ABCDE", false},
      {"#ABCDEG", false},    {"#ABCD\xC3\xA9", false}, {"", false},    {"red", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_hex(c.text), c.valid) << c.text;
}

TEST(CreativeDirectionParseTest, SortsFailuresIntoTheirErrors) {
  auto ok = parse_and_validate(" {\"texture\":{\"grain\":\"fine\"}}\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->texture->grain, "fine");

  auto not_json = parse_and_validate("{\"texture\":");
  ASSERT_FALSE(not_json);
  EXPECT_STREQ(not_json.error().kind(), "json");

  auto trailing = parse_and_validate("{} {}");
  ASSERT_FALSE(trailing);
  EXPECT_STREQ(trailing.error().kind(), "json");

  // Only callers unwrap a look's `direction` member.
  auto wrapped = parse_and_validate(R"({"direction":{"texture":{}}})");
  ASSERT_FALSE(wrapped);
  EXPECT_STREQ(wrapped.error().kind(), "invalid_direction");
  ASSERT_EQ(wrapped.error().to_json()["detail"].size(), 1u);

  auto broken = parse_and_validate(
      R"({"color_palette":{"accent":{"hex":"x"},"dominant":{"hex":"y"}}})");
  ASSERT_FALSE(broken);
  EXPECT_STREQ(broken.error().kind(), "invalid_direction");
  EXPECT_EQ(broken.error().message(),
            "invalid direction: color_palette.accent.hex is not a valid #RRGGBB; "
            "color_palette.dominant.hex is not a valid #RRGGBB");
  EXPECT_EQ(broken.error().to_json()["detail"],
            json::array({"color_palette.accent.hex is not a valid #RRGGBB",
                         "color_palette.dominant.hex is not a valid #RRGGBB"}));
}

const std::string kNoObject =
    "model output contains no JSON object (no '{') \xE2\x80\x94 output began \"";
const std::string kUnterminated =
    "model output has an unterminated JSON object \xE2\x80\x94 output began \"";

TEST(ExtractJsonObjectTest, CutsTheFirstBalancedObject) {
  const struct {
    std::string raw;
    std::string object;  // empty: a failure whose problem is `problem`
    std::string problem = {};
  } cases[] = {
      {" \n {\"a\":1} \t", "{\"a\":1}"},
      {"Here you go:\n```json\n{\"a\":{\"b\":2}}\n```\nEnjoy.", "{\"a\":{\"b\":2}}"},
      {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"```\n{\"a\":1}\n```", "{\"a\":1}"},
      {"```{\"a\":1}\n```", "", kNoObject + "\""},
      {"```{\"a\":1}", "{\"a\":1}"},  // no line feed: the fence stays
      {R"({"a":"}"})", R"({"a":"}"})"},
      {R"({"a":"\"}"})", R"({"a":"\"}"})"},
      {R"({"a":"\\"} tail})", R"({"a":"\\"})"},
      {R"(say "{" then {"a":1} and {b})", R"({" then {"a":1} and {b})"},
      {R"({"a":1} then {"b":2} and a }.)", R"({"a":1})"},
      {R"({"a":{"b":1} never closed)", R"({"a":{"b":1})"},
      {R"(} before {"a":1)", "", kUnterminated + "} before {\"a\":1\""},
      {"{ no close", "", kUnterminated + "{ no close\""},
      {"plain words\nover two lines", "", kNoObject + "plain words over two lines\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = extract_json_object(c.raw);
    if (c.object.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), std::vector{c.problem});
    } else {
      ASSERT_TRUE(got) << got.error()[0];
      EXPECT_EQ(*got, c.object);
    }
  }
}

TEST(ExtractJsonObjectTest, SnippetsCollapseWhiteSpaceAndCutAt120Characters) {
  const std::string e = "\xC3\xA9";  // one character, two bytes
  std::string e120;
  for (int i = 0; i < 120; ++i) e120 += e;
  const struct {
    std::string text;
    std::string snippet;
  } cases[] = {
      {"", ""},
      {" \n\t ", ""},
      {"  a \r\n\t b\xE2\x80\x83" "c  ", "a b c"},
      {std::string(119, 'x'), std::string(119, 'x')},
      {std::string(120, 'x'), std::string(120, 'x')},
      {std::string(121, 'x'), std::string(120, 'x') + "\xE2\x80\xA6"},
      {std::string(130, 'x'), std::string(120, 'x') + "\xE2\x80\xA6"},
      {e120, e120},
      {e120 + "   ", e120},
      {e120 + " x", e120 + "\xE2\x80\xA6"},
      {std::string(119, 'x') + " y", std::string(119, 'x') + " \xE2\x80\xA6"},
      {std::string(119, 'x') + "\n\ny", std::string(119, 'x') + " \xE2\x80\xA6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(output_snippet(c.text), c.snippet);
  }
  auto long_prose = extract_json_object(std::string(130, 'p'));
  ASSERT_FALSE(long_prose);
  EXPECT_EQ(long_prose.error()[0], kNoObject + std::string(120, 'p') + "\xE2\x80\xA6\"");
}

}  // namespace
}  // namespace zorv::direction
