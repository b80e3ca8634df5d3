// The memory items of a brand identity JSON: strings, arrays and objects turned into item texts
// (the "null" word, blanks, non-string values), missing sections, and the fields every item of a
// call shares.

#include "brand_analyzer/brand_memory.hpp"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "types/memory_item.hpp"

namespace zorv::brand_analyzer {
namespace {

using Json = nlohmann::json;
using KindAndText = std::pair<std::string, std::string>;

// Keeps the order of the items, so one vector comparison checks count, order, kind and text
// together; the remaining fields are checked in the second test.
std::vector<KindAndText> kinds_and_texts(const std::vector<types::MemoryItem>& items) {
  std::vector<KindAndText> out;
  for (const types::MemoryItem& item : items) out.emplace_back(item.kind, item.text);
  return out;
}

TEST(BrandMemory, ValuesBecomeItemTexts) {
  struct Case {
    const char* name;
    const char* brand;
    std::vector<KindAndText> items;
  };
  // Array strings are trimmed, so " Care " gives "Care", while an object's string members are
  // joined as stored: "any " keeps its blank and leaves "any , income_level". Those members come
  // out by name, age_range before gender, whatever their order in the text. A blank single text
  // and the word null, even with blanks round it, give nothing, while "NULL" stays. Platform keys
  // are matched with their capital, which is why "instagram" yields no item. The photography
  // attitude comes before the campaign one although the JSON has them the other way round.
  const Case cases[] = {
      {"three core values in order", R"({"brand_values": {"core_values": ["Craft", " Care ", "Calm"]}})",
       {{"brand_values", "Craft"}, {"brand_values", "Care"}, {"brand_values", "Calm"}}},
      {"an array of numbers", R"({"brand_values": {"core_values": [1, 2, 3]}})", {}},
      {"an object's string members by name, values as stored",
       R"({"target_audience": {"demographics": {"gender": "any ", "income_level": "high", "age_range": "25-34",
                                                "size": 3, "region": null}}})",
       {{"target_demographics", "age_range: 25-34, gender: any , income_level: high"}}},
      {"an object without string members", R"({"target_audience": {"demographics": {"age": 30}}})", {}},
      {"the lower-case word null only",
       R"({"brand_info": {"tagline": " null ", "positioning": "NULL", "vision": "Null", "mission": "   "}})",
       {{"brand_essence", "NULL"}, {"brand_vision", "Null"}}},
      {"capitalised platform keys",
       R"({"channel_expression": {"digital": {"platform_behavior": {"Instagram": "reels", "instagram": "no",
                                                                    "Website": "calm"}}}})",
       {{"instagram_behavior", "reels"}, {"website_behavior", "calm"}}},
      {"both casting_attitude rows",
       R"({"campaign_guidelines": {"model_casting": {"attitude": "bold"}},
           "photography": {"style": {"casting_attitude": "calm"}}})",
       {{"casting_attitude", "calm"}, {"casting_attitude", "bold"}}},
      {"booleans and numbers give nothing", R"({"compliance": {"logo_misuse_examples": true}})", {}},
      {"name, category and who give nothing",
       R"({"who": {"background": "b"}, "brand_info": {"name": "Acme", "category": "Soap"}})", {}},
      {"not an object", R"(["brand_info"])", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole list is compared, so a row with empty items demands that nothing at all is
    // produced, and an input that is no object must give an empty list rather than an exception.
    EXPECT_EQ(kinds_and_texts(BrandAnalyzer::brand_to_memory_items_all(Json::parse(c.brand), "c1")), c.items);
  }
}

TEST(BrandMemory, AMissingSectionLeavesTheOthersAndItemsShareTheirCall) {
  const Json brand = Json::parse(R"({
    "brand_info": {"tagline": "Fresh daily"},
    "photography": {"technical": {"lighting": ["soft", "warm"]}},
    "compliance": {"logo_misuse_examples": "no stretching"}
  })");
  const auto items = BrandAnalyzer::brand_to_memory_items_all(brand, "client 7");
  // Three sections give their items although the audience and channel sections are absent; the
  // lighting array becomes two items of one kind.
  EXPECT_EQ(kinds_and_texts(items),
            (std::vector<KindAndText>{{"brand_tagline", "Fresh daily"}, {"lighting", "soft"},
                                      {"lighting", "warm"}, {"compliance_logo_misuse", "no stretching"}}));
  // A set drops repeats, so its size equals the item count at the end only when no two items share
  // an id.
  std::set<std::string> ids;
  for (const types::MemoryItem& item : items) {
    SCOPED_TRACE(item.text);
    EXPECT_EQ(item.id.size(), 8u);
    // npos means that no character outside lower-case hexadecimal was found.
    EXPECT_EQ(item.id.find_first_not_of("0123456789abcdef"), std::string::npos) << item.id;
    ids.insert(item.id);
    EXPECT_EQ(item.client_id, "client 7");
    EXPECT_EQ(item.project_id, "");
    EXPECT_EQ(item.source_chat_id, "brand_analysis");
    // Compared with the first item, since one call stamps its items with a single time that the
    // test cannot know beforehand.
    EXPECT_EQ(item.created_at, items.front().created_at);
  }
  EXPECT_EQ(ids.size(), items.size());
  EXPECT_TRUE(items.front().created_at.ends_with("+00:00"));
}

}  // namespace
}  // namespace zorv::brand_analyzer
