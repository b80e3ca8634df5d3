// prompt::s, the scalar text of a JSON value for prompt builders.
#include "directions/json_text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zorv::prompt {
namespace {

TEST(JsonTextTest, ScalarsOnly) {
  using Json = nlohmann::json;
  const struct {
    Json value;
    std::optional<std::string> text;
  } cases[] = {
      {42, "42"},           {-7, "-7"},      {1.5, "1.5"},      {"teal", "teal"},
      {" ", " "},           {"", std::nullopt}, {nullptr, std::nullopt}, {true, std::nullopt},
      {Json::array({1}), std::nullopt},   {Json::object({{"a", 1}}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(s(&c.value), c.text);
  }
  EXPECT_EQ(s(nullptr), std::nullopt);
}

}  // namespace
}  // namespace zorv::prompt
