#include "tools/style_updates.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zorv::first_party_mcp {
namespace {

using Json = nlohmann::json;

TEST(StyleUpdates, OnePairPerNodeIdOrARefusalOfTheWholeCall) {
  const Json args = Json::parse(R"({"updates":[
      {"nodeIds":["a","b"],"nodeId":"ignored","styles":{"left":1}},
      {"nodeId":"c","styles":{}},
      {"nodeId":"a","styles":{"top":"2px"}}]})");
  const auto pairs = board_style_updates(args);
  ASSERT_TRUE(pairs.has_value()) << pairs.error().message();
  ASSERT_EQ(pairs->size(), 4U);
  const std::pair<std::string, Json> want[] = {
      {"a", Json{{"left", 1}}}, {"b", Json{{"left", 1}}}, {"c", Json::object()}, {"a", Json{{"top", "2px"}}}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*pairs)[i].node_id, want[i].first) << i;
    EXPECT_EQ(*(*pairs)[i].styles, want[i].second) << i;
  }

  for (const char* refused : {
           R"(null)", R"({})", R"({"updates":[]})", R"({"updates":{"nodeId":"a","styles":{}}})",
           R"({"updates":["a"]})", R"({"updates":[{"nodeId":"a"}]})",
           R"({"updates":[{"nodeId":"a","styles":"left:1"}]})", R"({"updates":[{"nodeIds":[],"styles":{}}]})",
           R"({"updates":[{"nodeId":" ","styles":{}}]})", R"({"updates":[{"nodeIds":["a",1],"styles":{}}]})",
           R"({"updates":[{"nodeIds":["a",""],"styles":{}}]})", R"({"updates":[{"nodeId":"a","styles":{}},{"styles":{}}]})",
           // A present nodeIds decides even beside a usable nodeId.
           R"({"updates":[{"nodeIds":[],"nodeId":"c","styles":{}}]})",
           R"({"updates":[{"nodeIds":"c","nodeId":"c","styles":{}}]})",
           R"({"updates":[{"nodeIds":null,"nodeId":"c","styles":{}}]})"}) {
    const auto out = board_style_updates(Json::parse(refused));
    ASSERT_FALSE(out.has_value()) << refused;
    const auto* client = out.error().get<app_error::Client>();
    ASSERT_NE(client, nullptr) << refused;
    EXPECT_EQ(client->status, 400);
    EXPECT_EQ(client->text, kStyleUpdatesRefusal) << refused;
  }
}

TEST(StyleUpdates, LengthsReadNumbersAndPixelTexts) {
  struct Case {
    Json value;
    std::optional<double> len;
  };
  const Case cases[] = {
      {120, 120.0},          {-3.5, -3.5},          {"120px", 120.0},    {" 120 px ", 120.0},
      {"12pxpx", 12.0},      {"+4", 4.0},           {"0.25", 0.25},      {"1e3px", 1000.0},
      {"auto", std::nullopt}, {"50%", std::nullopt}, {"px", std::nullopt}, {"", std::nullopt},
      {"12 em", std::nullopt}, {"0x10", std::nullopt}, {"+-1", std::nullopt}, {"1 2", std::nullopt},
      // Not finite as a board coordinate: the field keeps its value.
      {"1e999", std::nullopt}, {"nan", std::nullopt}, {"inf", std::nullopt}, {"-infinity", std::nullopt},
      {1e300, std::nullopt}, {"1e39", std::nullopt},
      {true, std::nullopt},  {nullptr, std::nullopt}, {Json::array({1}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(style_len(c.value), c.len) << c.value.dump();
}

}  // namespace
}  // namespace zorv::first_party_mcp
