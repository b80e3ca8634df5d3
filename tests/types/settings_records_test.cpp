/*
 * Checks three small records kept inside the settings: budget caps, workspace avatars and surface
 * tour states. Tables pair an input text with the compact text it is written back as, or with
 * `error: ` and the reader's message. In all three, keys may be missing and unknown ones are
 * dropped, but a repeated key fails. They differ in what an absent key becomes and in whether null
 * is allowed.
 */
#include "types/settings_records.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/record_round_trip.hpp"

namespace zorv::types {
namespace {

using Json = nlohmann::json;
using zorv::testing::expect_round_trips;
using Case = zorv::testing::RecordCase;

TEST(BudgetCaps, ReadingAndWriting) {
  // Both caps may be absent or null, yet the record itself may not be null. Whole numbers are
  // accepted and written as floats, so 10 returns as 10.0, and neither zero nor a negative cap is
  // refused at this level.
  const Case cases[] = {
      {"{}", R"({"workspace_usd_30d":null,"project_usd_30d":null})"},
      {R"({"workspace_usd_30d":10})", R"({"workspace_usd_30d":10.0,"project_usd_30d":null})"},
      {R"({"project_usd_30d":2.5,"workspace_usd_30d":null})",
       R"({"workspace_usd_30d":null,"project_usd_30d":2.5})"},
      {R"({"workspace_usd_30d":0,"project_usd_30d":-3.25})",
       R"({"workspace_usd_30d":0.0,"project_usd_30d":-3.25})"},
      {R"({"workspace_usd_30d":1,"other":[1,2]})",
       R"({"workspace_usd_30d":1.0,"project_usd_30d":null})"},
      {"[5,7]", R"({"workspace_usd_30d":5.0,"project_usd_30d":7.0})"},
      {"[5]", R"({"workspace_usd_30d":5.0,"project_usd_30d":null})"},
      {"[]", R"({"workspace_usd_30d":null,"project_usd_30d":null})"},
      {"[1,2,3]", "error: trailing characters"},
      {"null", "error: invalid type: null, expected struct BudgetCaps"},
      {"25", "error: invalid type: integer `25`, expected struct BudgetCaps"},
      {R"({"workspace_usd_30d":"10"})", R"(error: invalid type: string "10", expected f64)"},
      {R"({"workspace_usd_30d":true})", "error: invalid type: boolean `true`, expected f64"},
      {R"({"workspace_usd_30d":1,"workspace_usd_30d":1})",
       "error: duplicate field `workspace_usd_30d`"},
  };
  expect_round_trips<BudgetCaps>(cases);
  // The same array fails with another message here, because a value already knows its length of 3.
  // The text reader only finds something after the second element where the array should close.
  EXPECT_EQ(zorv::json::from_value<BudgetCaps>(Json::parse("[1,2,3]")).error().text,
            "invalid length 3, expected fewer elements in array");
}

TEST(BudgetCaps, PrettyForm) {
  EXPECT_EQ(zorv::json::to_pretty(BudgetCaps{25.0, std::nullopt}),
            "{\n  \"workspace_usd_30d\": 25.0,\n  \"project_usd_30d\": null\n}");
}

// Unlike the caps, these fields are plain texts: a missing one becomes an empty string and null is
// an error. Text is kept exactly as given, so the blanks around ` hexagon ` survive and no list of
// known shapes is applied.
TEST(WorkspaceAvatar, ReadingAndWriting) {
  const Case cases[] = {
      {"{}", R"({"shape":"","palette":""})"},
      {R"({"shape":"round"})", R"({"shape":"round","palette":""})"},
      {R"({"palette":"dither-ink","shape":" hexagon ","x":1})",
       R"({"shape":" hexagon ","palette":"dither-ink"})"},
      {R"(["round"])", R"({"shape":"round","palette":""})"},
      {"[]", R"({"shape":"","palette":""})"},
      {R"(["a","b","c"])", "error: trailing characters"},
      {R"({"shape":null})", "error: invalid type: null, expected a string"},
      {R"({"palette":3})", "error: invalid type: integer `3`, expected a string"},
      {R"({"shape":"a","shape":"a"})", "error: duplicate field `shape`"},
      {"true", "error: invalid type: boolean `true`, expected struct WorkspaceAvatar"},
  };
  expect_round_trips<WorkspaceAvatar>(cases);
}

// All four fields are optional, so null elements fill them and only the fifth null in the array is
// too many. `step` and `version` take whole numbers from 0 to 4294967295. `2.0` and `2e0` are
// refused although their value is whole, because the way the number is written decides its type.
TEST(SurfaceTourState, ReadingAndWriting) {
  const Case cases[] = {
      {"{}", R"({"status":null,"step":null,"version":null,"first_seen_at":null})"},
      {R"({"status":"weird","step":4294967295,"version":2,"first_seen_at":"2024-05-06T07:08:09.010Z","k":{}})",
       R"({"status":"weird","step":4294967295,"version":2,"first_seen_at":"2024-05-06T07:08:09.010Z"})"},
      {R"(["done",0,1,"t"])", R"({"status":"done","step":0,"version":1,"first_seen_at":"t"})"},
      {R"(["pending"])", R"({"status":"pending","step":null,"version":null,"first_seen_at":null})"},
      {R"([null,null,null,null,null])", "error: trailing characters"},
      {R"({"step":4294967296})", "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"step":-1})", "error: invalid value: integer `-1`, expected u32"},
      {R"({"version":2.0})", "error: invalid type: floating point `2.0`, expected u32"},
      {R"({"version":2e0})", "error: invalid type: floating point `2.0`, expected u32"},
      {R"({"step":"2"})", R"(error: invalid type: string "2", expected u32)"},
      {R"({"status":1})", "error: invalid type: integer `1`, expected a string"},
      {R"({"status":"a","status":"a"})", "error: duplicate field `status`"},
      {"null", "error: invalid type: null, expected struct SurfaceTourState"},
  };
  expect_round_trips<SurfaceTourState>(cases);
}

}  // namespace
}  // namespace zorv::types
