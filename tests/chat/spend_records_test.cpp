// Render spend and pricing records: the render log line, the price card with its tier and
// derived costs, and price cards made from a provider's model list.
#include "chat/spend_records.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chat_test_util.hpp"

namespace zorv::chat {
namespace {

using test::text_error;
using test::value_error;

// Each bad text goes through both text_error and value_error, so reading straight from text and
// reading from an already parsed value must report the same wording.
TEST(RenderSpendEntry, ReadingAndWriting) {
  const std::string base = R"("timestamp":"t","engine":"flux","direction_id":"agent:generate")";
  RenderSpendEntry e = test::from_text<RenderSpendEntry>("{" + base + R"(,"images":2})");
  // The input had no success key: a missing flag counts as a successful render, while a success of
  // null is refused in the table below.
  EXPECT_TRUE(e.success);
  EXPECT_FALSE(e.cost || e.cost_source || e.raw_prompt || e.improved_prompt || e.prompt_improver);
  EXPECT_EQ(json::to_compact(e),
            "{" + base +
                R"(,"images":2,"success":true,"cost":null,"cost_source":null,"raw_prompt":null,)"
                R"("improved_prompt":null,"prompt_improver":null})");

  // Aggregate initialisation fills the fields by position, so this line depends on the declaration
  // order of the struct, as does the list form read further down.
  RenderSpendEntry failed{"t", "flux", "board:run-1", 0, false, std::nullopt, std::nullopt,
                          "a cat", std::nullopt, "fallback:unknown"};
  EXPECT_EQ(json::to_compact(failed),
            R"({"timestamp":"t","engine":"flux","direction_id":"board:run-1","images":0,)"
            R"("success":false,"cost":null,"cost_source":null,"raw_prompt":"a cat",)"
            R"("improved_prompt":null,"prompt_improver":"fallback:unknown"})");
  RenderSpendEntry paid = e;
  paid.cost = 0.04;
  paid.cost_source = std::string(kCostReported);
  EXPECT_NE(json::to_compact(paid).find(R"("cost":0.04,"cost_source":"reported")"),
            std::string::npos);
  // Writing and reading back must give an equal record, with the 0.04 unchanged, since == compares
  // the doubles exactly.
  EXPECT_EQ(test::from_text<RenderSpendEntry>(json::to_compact(paid)), paid);

  // An empty error means the text must read. In list form the optional fields still need their
  // places: nine elements fail although the same field may be left out of an object.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"{" + base + "}", "missing field `images`"},
      {R"({"timestamp":"t","engine":"e","images":1})", "missing field `direction_id`"},
      {"{" + base + R"(,"images":1,"success":null})", "invalid type: null, expected a boolean"},
      {R"(["t","e","d",1,true,null,null,null,null,null])", ""},
      {R"(["t","e","d",1])",
       "invalid length 4, expected struct RenderSpendEntry with 10 elements"},
      {R"(["t","e","d",1,true,null,null,null,null])",
       "invalid length 9, expected struct RenderSpendEntry with 10 elements"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_error<RenderSpendEntry>(c.text), c.error) << c.text;
    EXPECT_EQ(value_error<RenderSpendEntry>(c.text), c.error) << c.text;
  }
}

// An unknown cost is written as null next to the estimate, so a reader can tell a missing cost
// from a cost of zero.
TEST(SpendRows, WrittenInFieldOrder) {
  EXPECT_EQ(json::to_compact(EngineCost{"a/b", 0.5, 3}),
            R"({"engine":"a/b","cost":0.5,"calls":3})");
  EXPECT_EQ(json::to_compact(RenderEngineSpend{"flux", 2, 4, std::nullopt, 0.08}),
            R"({"engine":"flux","renders":2,"images":4,"cost":null,"estimated":0.08})");
}

// Both tier limits are inclusive: 0.000005 is already "$$" and 0.000015 already "$$$", while
// 0.0000049 and 0.0000149 stay one tier lower. Zero and negative prices get "-", and the smallest
// positive price tried, 1e-12, gets "$".
TEST(EnginePricing, TiersAndDerivedCosts) {
  struct Case {
    double completion;
    const char* tier;
  } cases[] = {{0.000005, "$$"}, {0.0000049, "$"}, {0.000015, "$$$"}, {0.0000149, "$$"},
               {0, "-"},         {-1, "-"},        {1e-12, "$"},      {1, "$$$"}};
  for (const Case& c : cases) {
    EXPECT_EQ(cost_tier(c.completion), c.tier) << c.completion;
    EXPECT_EQ(make_engine_pricing("i", "n", "s", 0, c.completion).cost_tier, c.tier);
  }
  EnginePricing p = make_engine_pricing("a/b", "A B", "a", 0.000001, 0.000002);
  // The derived costs come out of floating-point arithmetic on decimal fractions that binary
  // cannot hold exactly, hence a tolerance instead of equality.
  EXPECT_NEAR(p.typical_cost, 0.0037, 1e-15);
  EXPECT_NEAR(p.heavy_cost, 0.012, 1e-15);
  EXPECT_EQ(test::from_text<EnginePricing>(json::to_compact(p)), p);
  EXPECT_EQ(text_error<EnginePricing>(
                R"({"id":"a","name":"n","source":"s","prompt_price":0,"completion_price":0,)"
                R"("typical_cost":0,"heavy_cost":0})"),
            "missing field `cost_tier`");
  EXPECT_EQ(text_error<EnginePricing>(R"(["a","n","s",0,0,"-",0])"),
            "invalid length 7, expected struct EnginePricing with 8 elements");
}

// Only a JSON string can carry a price, so the number 5 gives 0. The whole text must be a decimal
// number: spaces, hex, a doubled plus and the names of non-finite values all give 0. A price of
// 1e300 is kept but 1e301 becomes 0, and -1 passes through, to be shown later with the tier "-".
TEST(EnginePricing, PriceTexts) {
  struct Case {
    const char* value;  // JSON
    double price;
  } cases[] = {
      {R"("0.000001")", 0.000001}, {R"("1e-6")", 1e-6}, {R"("+2")", 2},     {R"("-1")", -1},
      {R"("0")", 0},               {R"("abc")", 0},     {R"("")", 0},       {R"(" 1")", 0},
      {R"("1 ")", 0},              {R"("++1")", 0},     {R"("0x10")", 0},   {"5", 0},
      {"null", 0},                 {R"("inf")", 0},     {R"("NaN")", 0},    {R"("1e400")", 0},
      {R"("1e300")", 1e300},       {R"("1e301")", 0},
  };
  for (const Case& c : cases) {
    nlohmann::json v = nlohmann::json::parse(c.value);
    // Exact comparison holds because the parsed text and the C++ literal both round to the nearest
    // double.
    EXPECT_EQ(price_from_json(&v), c.price) << c.value;
  }
  // A null pointer means there is no value to read and gives 0, just like JSON null.
  EXPECT_EQ(price_from_json(nullptr), 0);
}

// JSON has no notation for infinity or NaN, and NaN does not even equal itself, so one such price
// would stop the list from coming back equal. make_engine_pricing therefore turns them into 0
// before it derives the tier and costs.
TEST(EnginePricing, NonFinitePricesCannotSpoilASavedList) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<EnginePricing> list = {
      make_engine_pricing("a", "A", "x", inf, 0.00001),
      make_engine_pricing("b", "B", "x", 0.000001, std::numeric_limits<double>::quiet_NaN()),
      make_engine_pricing("c", "C", "x", 1e300, 1e300),
  };
  EXPECT_EQ(list[0].prompt_price, 0);
  EXPECT_EQ(list[1].completion_price, 0);
  EXPECT_EQ(list[1].cost_tier, "-");
  auto back = json::from_text<std::vector<EnginePricing>>(json::to_pretty(list));
  // Stops here on a failed read, because the next line dereferences the result.
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, list);
}

// Eight entries give four cards, in the order of the input. Dropped are the id that matches no
// known engine, the numeric id, the entry that is no object, and "Anthropic/claude-fable-5",
// because ids are matched with case. The provider's own prefix is replaced too: "z-ai/glm-5.3"
// becomes "zhipu/glm-5.3".
TEST(EnginePricing, CardsFromTheProvidersModelList) {
  nlohmann::json body = nlohmann::json::parse(R"({"data":[
    {"id":"xai/grok-4.5","pricing":{"prompt":"0.000003","completion":"0.000015"}},
    {"id":"someone/else","pricing":{"prompt":"1","completion":"1"}},
    {"id":"z-ai/glm-5.3","pricing":{"prompt":"0.0000005","completion":"1e999"}},
    {"id":7},
    "not an object",
    {"id":"zhipu/glm-5.3-flash","pricing":"free"},
    {"id":"Anthropic/claude-fable-5"},
    {"id":"anthropic/claude-fable-5","pricing":{"prompt":0.1,"completion":"0.000002"}}
  ]})");
  std::vector<EnginePricing> cards = pricing_from_model_list(body);
  ASSERT_EQ(cards.size(), 4u);
  EXPECT_EQ(cards[0], make_engine_pricing("xai/grok-4.5", "Grok 4.5", "xai", 0.000003, 0.000015));
  EXPECT_EQ(cards[0].cost_tier, "$$$");
  // The completion text "1e999" overflows a double and becomes 0, but the card stays and keeps its
  // prompt price.
  EXPECT_EQ(cards[1], make_engine_pricing("zhipu/glm-5.3", "GLM-5.3", "zhipu", 0.0000005, 0));
  EXPECT_EQ(cards[2], make_engine_pricing("zhipu/glm-5.3-flash", "GLM-5.3 Flash", "zhipu", 0, 0));
  // The prompt price 0.1 is a JSON number, not a string, so it reads as 0, while the completion
  // price beside it is kept.
  EXPECT_EQ(cards[3], make_engine_pricing("anthropic/claude-fable-5", "Claude Fable 5",
                                          "anthropic", 0, 0.000002));
  // A body without a data array gives an empty list rather than an error, even when it is not an
  // object at all.
  for (const char* other : {R"({"models":[]})", R"({"data":{}})", "[]", "null"}) {
    EXPECT_TRUE(pricing_from_model_list(nlohmann::json::parse(other)).empty()) << other;
  }
}

}  // namespace
}  // namespace zorv::chat
