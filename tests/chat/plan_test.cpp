// Plan steps: the record's JSON form and the reading of a planner's answer.
#include "chat/plan.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chat_test_util.hpp"

namespace zorv::chat {
namespace {

using test::text_error;
using test::value_error;

// Covers two ways a PlanStep comes into being. The strict way reads the record's own JSON and
// reports exact errors; the lenient one, plan_from_answer, digs a steps object out of a planner's
// free text, fills gaps with defaults and skips unusable entries. When nothing usable is left, the
// lenient way answers with fallback_plan() and not with an error, so its callers get at least one
// step in the cases tested here.
TEST(PlanStep, JsonForms) {
  PlanStep s{1, "Gather references", "auto", "pending"};
  EXPECT_EQ(json::to_compact(s),
            R"({"step":1,"action":"Gather references","model_hint":"auto","status":"pending"})");
  // The value tree sorts its keys, so "step" moves from first to last. Reading back goes by name
  // and is not affected.
  EXPECT_EQ(json::dump_compact(json::to_value(s)),
            R"({"action":"Gather references","model_hint":"auto","status":"pending","step":1})");
  EXPECT_EQ(test::from_text<PlanStep>(json::dump_compact(json::to_value(s))), s);
  // The array form lists step, action, model_hint and status in that order. The step used is the
  // largest u32.
  EXPECT_EQ(test::from_text<PlanStep>(R"([4294967295,"a","m","done"])"),
            (PlanStep{4294967295u, "a", "m", "done"}));
}

TEST(PlanStep, Reading) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"step":1,"action":"a","status":"s"})", "missing field `model_hint`"},
      {R"({"action":"a","model_hint":"m"})", "missing field `step`"},
      {R"({"step":1,"action":"a","model_hint":"m","status":null})",
       "invalid type: null, expected a string"},
      {R"({"step":1,"action":"a","model_hint":"m","status":"s","x":[]})", ""},
      {R"({"step":4294967296,"action":"a","model_hint":"m","status":"s"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"step":-1,"action":"a","model_hint":"m","status":"s"})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"step":1.5,"action":"a","model_hint":"m","status":"s"})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"(["1","a","m","s"])", "invalid type: string \"1\", expected u32"},
      {R"([1,"a","m"])", "invalid length 3, expected struct PlanStep with 4 elements"},
  };
  // Both routes must give the same wording. With several fields missing, the first in record order
  // is named: the second case lacks step and status, and step is reported. An unknown key such as
  // "x" is ignored.
  for (const Case& c : cases) {
    EXPECT_EQ(text_error<PlanStep>(c.text), c.error) << c.text;
    EXPECT_EQ(value_error<PlanStep>(c.text), c.error) << c.text;
  }
  // Checked from text alone, because a parsed object holds a key once and the repetition would be
  // gone.
  EXPECT_EQ(text_error<PlanStep>(R"({"step":1,"action":"a","action":"b","model_hint":"m",)"
                                 R"("status":"s"})"),
            "duplicate field `action`");
  EXPECT_NE(text_error<PlanStep>(R"([1,"a","m","s","t"])"), "");
}

TEST(PlanFromAnswer, StepsFromThePlannersObject) {
  // Prose surrounds the object, and its three entries cover a missing number, an empty action and
  // a fully filled step with an unknown key.
  const std::string answer =
      "Here is my plan:\n"
      R"({"steps":[{"action":"Search Explore"},{"step":7,"action":""},)"
      R"({"step":9,"action":"Pin to the Board","model_hint":"fast/model","extra":1}]})"
      "\nLet me know.";
  // The first entry has no number and gets 1, with "auto" and "pending" filled in. The second is
  // dropped for its empty action, and the third keeps its own 9 without renumbering.
  EXPECT_EQ(plan_from_answer(answer),
            (std::vector<PlanStep>{{1, "Search Explore", "auto", "pending"},
                                   {9, "Pin to the Board", "fast/model", "pending"}}));
}

TEST(PlanFromAnswer, StepNumbers) {
  // Wraps a bare steps list into an answer and returns just the resulting numbers.
  auto numbers = [](std::string_view steps) {
    std::vector<std::uint32_t> out;
    for (const PlanStep& s : plan_from_answer(std::string(R"({"steps":)") + std::string(steps) +
                                              "}")) {
      out.push_back(s.step);
    }
    return out;
  };
  // A negative or fractional number does not drop the step: the two get 1 and 2 by their place in
  // the list.
  EXPECT_EQ(numbers(R"([{"step":-3,"action":"a"},{"step":2.5,"action":"b"}])"),
            (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(numbers(R"([{"step":4294967297,"action":"a"},{"step":"3","action":"b"}])"),
            (std::vector<std::uint32_t>{1, 2}));
  // The bare 5 is not an object and is skipped. Zero is a valid number and is kept as it is, not
  // replaced by a position.
  EXPECT_EQ(numbers(R"([5,{"step":0,"action":"b"},{"step":3,"action":"c"}])"),
            (std::vector<std::uint32_t>{0, 3}));
}

TEST(PlanFromAnswer, FallbackStep) {
  const std::vector<PlanStep> fallback{{1, "Respond to the user's request", "auto", "pending"}};
  EXPECT_EQ(fallback_plan(), fallback);
  // The cases fail at different stages: no object found, steps not a list, no entries, no usable
  // action, no "steps" key, braces in the wrong order, and text between braces that does not
  // parse.
  for (const char* answer : {"no braces at all", R"({"steps":"first do this"})",
                             R"({"steps":[]})", R"({"steps":[{"action":""},{"action":7}]})",
                             R"({"plan":[{"action":"a"}]})", "} backwards {", "{not json}"}) {
    EXPECT_EQ(plan_from_answer(answer), fallback) << answer;
  }
  // Spaces are an action; texts are not trimmed.
  EXPECT_EQ(plan_from_answer(R"({"steps":[{"action":"  "}]})")[0].action, "  ");
}

}  // namespace
}  // namespace zorv::chat
