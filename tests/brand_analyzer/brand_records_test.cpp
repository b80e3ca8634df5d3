// The brand input record (its reader's refusals, the positional form, the writer's 13 keys) and
// the saved input behind the client check: another workspace's client, an unknown one, a damaged
// file (none, and the file left as it was).

#include "brand_analyzer/brand_records.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/org_fixture.hpp"
#include "core/error.hpp"
#include "memory/entity_files.hpp"
#include "store/fsutil.hpp"
#include "support/file_bytes.hpp"

namespace zorv::brand_analyzer {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

TEST(BrandInputRecord, TheReaderRefusesWhatTheRecordCannotHold) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // the start of the reader's message; nullptr: read
  };
  const Case cases[] = {
      {"name only", R"({"name": "Café Noir"})", nullptr},
      {"nulls and unknown keys", R"({"name": "", "website": null, "image_paths": null, "color": 1})", nullptr},
      {"missing name", R"({"website": "w"})", "missing field `name`"},
      {"null name", R"({"name": null})", "invalid type: null, expected a string"},
      {"repeated key", R"({"name": "a", "tiktok": "x", "tiktok": "y"})", "duplicate field `tiktok`"},
      {"a number for a handle", R"({"name": "a", "instagram": 5})", "invalid type: integer `5`"},
      {"text after the object", R"({"name": "a"} x)", "trailing characters"},
      {"blanks after the object", "{\"name\": \"a\"}\n  ", nullptr},
      {"13 positional values", R"(["a", null, "ig", null, null, null, null, null, null, null, null, null, ["p"]])", nullptr},
      {"12 positional values", R"(["a", null, null, null, null, null, null, null, null, null, null, null])",
       "invalid length 12"},
      // The record layer's word for values beyond the record's last field.
      {"14 positional values", R"(["a", null, null, null, null, null, null, null, null, null, null, null, null, null])",
       "trailing characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = json::from_text<BrandInput>(c.text);
    if (!c.error) {
      EXPECT_TRUE(read.has_value()) << read.error().message();
      continue;
    }
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().text.starts_with(c.error)) << read.error().text;
  }
  EXPECT_FALSE(json::from_value<BrandInput>(Json::parse(
      R"(["a", null, null, null, null, null, null, null, null, null, null, null, null, null])")));
  EXPECT_FALSE(json::from_value<BrandInput>(Json{{"website", "w"}}));
  const auto positional = json::from_text<BrandInput>(
      R"(["a", null, "ig", null, null, null, null, null, null, null, null, null, ["p"]])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->instagram, "ig");
  EXPECT_EQ(positional->image_paths, std::vector<std::string>{"p"});
}

TEST(BrandInputRecord, TheValueFormHasAllThirteenKeys) {
  BrandInput input;
  input.name = " Café ";
  input.pinterest = "pin";
  EXPECT_EQ(to_value(input), (Json{{"name", " Café "},     {"website", nullptr},     {"instagram", nullptr},
                                   {"tiktok", nullptr},    {"twitter", nullptr},     {"youtube", nullptr},
                                   {"pinterest", "pin"},   {"linkedin", nullptr},    {"facebook", nullptr},
                                   {"audience", nullptr},  {"positioning", nullptr}, {"notes", nullptr},
                                   {"image_paths", nullptr}}));
  EXPECT_EQ(json::from_value<BrandInput>(to_value(input)), input);
}

class SavedBrandInputTest : public test::OrgFixture {
 protected:
  SavedBrandInputTest() { arrange_with_clients("o1"); }
  static fs::path file(const char* id) { return *memory::client_dir(id) / kBrandInputFile; }
};

TEST_F(SavedBrandInputTest, TheClientCheckComesFirstAndADamagedFileIsNone) {
  const auto refusal = [](const char* id) {
    try {
      saved_brand_input(id);
    } catch (const AppError& e) {
      const auto* client = e.get<app_error::Client>();
      return client ? std::to_string(client->status) + " " + client->text : e.message();
    }
    return std::string("(no error)");
  };
  test::spit(file("c2"), R"({"name": "Other"})");
  EXPECT_EQ(refusal("c2"), "403 That client does not belong to the active workspace.");
  EXPECT_EQ(refusal("c9"), "404 Client c9 not found");
  EXPECT_NE(refusal("../c1"), "(no error)");

  EXPECT_EQ(saved_brand_input("c1"), std::nullopt);  // no file
  test::spit(file("c1"), R"({"name": "Noir", "tiktok": "@noir", "image_paths": ["a.png"]})");
  const auto saved = saved_brand_input("c1");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->tiktok, "@noir");
  EXPECT_EQ(saved->image_paths, std::vector<std::string>{"a.png"});
  for (const char* damaged : {R"({"tiktok": "@noir"})", "{\"name\": \"a\", \"name\": \"b\"}", "not json"}) {
    SCOPED_TRACE(damaged);
    test::spit(file("c1"), damaged);
    EXPECT_EQ(saved_brand_input("c1"), std::nullopt);
    EXPECT_EQ(test::slurp(file("c1")), damaged);
  }
}

}  // namespace
}  // namespace zorv::brand_analyzer
