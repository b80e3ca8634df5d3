// The delivery preset reader: the object form, the array form, and what it refuses.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "delivery/preset.hpp"

namespace zorv::delivery {
namespace {

// Feeds JSON texts to the preset reader and checks the record that comes back, or the refusal.
// Accepted texts go through both read_preset_text and read_preset_value, so the two entry points
// are held to one table; refused texts go through the text path alone. Objects are matched by key
// and arrays by position, and both forms fall back to the same defaults for values left out.
TEST(PresetReader, ReadsObjectsAndArraysWithTheDefaults) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> max_px;
    std::string format;
    int quality;
    std::string pattern;
    std::optional<std::string> watermark;
    std::optional<std::string> label;
  };
  // The {} and [] rows show the defaults: jpeg, quality 88, an empty pattern and three empty
  // optionals. A null max_px, watermark_text or project_label counts as absent, and an unknown key
  // is skipped even when it holds nested values. A max_px of 0 stays a present 0, distinct from
  // nullopt.
  const Case cases[] = {
      {R"({"format":"png"})", std::nullopt, "png", 88, "", std::nullopt, std::nullopt},
      {R"({})", std::nullopt, "jpeg", 88, "", std::nullopt, std::nullopt},
      {R"({"max_px":null,"watermark_text":null,"project_label":null,"other":[1,{"x":2}]})", std::nullopt, "jpeg", 88,
       "", std::nullopt, std::nullopt},
      {R"({"max_px":4294967295,"format":"webp","quality":255,"rename_pattern":"S-###","watermark_text":"Proof",
           "project_label":"Acme"})",
       4294967295u, "webp", 255, "S-###", "Proof", "Acme"},
      {R"({"max_px":0,"quality":0})", 0u, "jpeg", 0, "", std::nullopt, std::nullopt},
      {"[]", std::nullopt, "jpeg", 88, "", std::nullopt, std::nullopt},
      {"[2048]", 2048u, "jpeg", 88, "", std::nullopt, std::nullopt},
      {R"([null,"png"])", std::nullopt, "png", 88, "", std::nullopt, std::nullopt},
      {R"([1,"png",7])", 1u, "png", 7, "", std::nullopt, std::nullopt},
      {R"([1,"png",7,"p"])", 1u, "png", 7, "p", std::nullopt, std::nullopt},
      {R"([1,"png",7,"p","w"])", 1u, "png", 7, "p", "w", std::nullopt},
      {R"([1,"png",7,"p","w","l"])", 1u, "png", 7, "p", "w", "l"},
  };
  for (const auto& c : cases) {
    auto read = read_preset_text(c.text);
    // Stops the test here on a refusal, since the lines below dereference the result.
    ASSERT_TRUE(read) << c.text << ": " << read.error().message();
    EXPECT_EQ(read->max_px, c.max_px) << c.text;
    EXPECT_EQ(read->format, c.format) << c.text;
    EXPECT_EQ(read->quality, c.quality) << c.text;
    EXPECT_EQ(read->rename_pattern, c.pattern) << c.text;
    EXPECT_EQ(read->watermark_text, c.watermark) << c.text;
    EXPECT_EQ(read->project_label, c.label) << c.text;
    // The parsed-value path reads the same record.
    auto from_value = read_preset_value(nlohmann::json::parse(c.text));
    ASSERT_TRUE(from_value) << c.text;
    EXPECT_EQ(from_value->format, c.format);
  }
}

TEST(PresetReader, RefusesWhatItCannotRead) {
  // Null is refused for format, quality and rename_pattern, although leaving them out is fine. 256
  // and 4294967296 are each one past the largest values accepted above, and numbers in quotes are
  // not converted.
  const char* refused[] = {
      R"([1,"png",7,"p","w","l",null])",  // seven values
      R"({"format":null})",
      R"({"quality":null})",
      R"({"rename_pattern":null})",
      R"({"quality":256})",
      R"({"quality":-1})",
      R"({"quality":1.5})",
      R"({"quality":"88"})",
      R"({"max_px":4294967296})",
      R"({"max_px":-1})",
      R"({"max_px":"2048"})",
      R"({"format":5})",
      R"({"watermark_text":7})",
      R"({"project_label":false})",
      R"({"format":"png","format":"jpeg"})",
      R"("jpeg")",
      R"(null)",
      R"(42)",
  };
  for (const char* text : refused) EXPECT_FALSE(read_preset_text(text)) << text;
  // A parsed nlohmann::json object keeps one value per key, so a repeated key can be noticed only
  // while the text is being read. The message has to name the field.
  auto repeated = read_preset_text(R"({"format":"png","format":"jpeg"})");
  ASSERT_FALSE(repeated);
  EXPECT_NE(repeated.error().text.find("duplicate field `format`"), std::string::npos) << repeated.error().text;
}

}  // namespace
}  // namespace zorv::delivery
