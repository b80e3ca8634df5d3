// The profile facts of a brand identity JSON: all 85 member paths from a fixture made from the
// fact table (order, one time, source, confidence, history, values copied whole), the edge cases
// of odd shapes and empty values, and the importance weights of the memory kinds.

#include "brand_analyzer/brand_facts.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "brand_analyzer/brand_records.hpp"
#include "json/json.hpp"
#include "support/installed_fake_clock.hpp"
#include "types/profile.hpp"

namespace zorv::brand_analyzer {
namespace {

using Json = nlohmann::json;

// Made by a script from the fact table: each of the 85 member paths holds a meaningful value,
// of a JSON type that turns with the row (a string with blanks, a number, an object with a null
// member, a boolean, an array with an empty string), and the facts expected, in table order.
constexpr const char* kAllPathsInput = R"json(
{
  "brand_info": {
    "positioning": " s1 ",
    "tagline": 2,
    "category": {"x": "o3", "y": null},
    "vision": true,
    "mission": ["a5", ""],
    "origin_story": " s6 "
  },
  "brand_values": {
    "core_values": 7,
    "brand_promise": {"x": "o8", "y": null},
    "differentiators": false,
    "non_negotiables": ["a10", ""]
  },
  "target_audience": {
    "demographics": " s11 ",
    "psychographics": {
      "lifestyle": 12,
      "values": {"x": "o13", "y": null},
      "behavior": true
    }
  },
  "tone_of_voice": {
    "personality_traits": ["a15", ""],
    "communication_style": " s16 ",
    "language_register": 17,
    "preferred_structures": {"x": "o18", "y": null},
    "avoid": false,
    "emotional_temperature": ["a20", ""],
    "tone_dos": " s21 ",
    "tone_donts": 22
  },
  "visual_identity": {
    "logo": {
      "primary_logo": {"x": "o23", "y": null},
      "usage_rules": true,
      "lockup_behavior": ["a25", ""],
      "safe_area": " s26 "
    },
    "color_system": {
      "primary_colors": 27,
      "secondary_colors": {"x": "o28", "y": null},
      "color_usage_rules": false
    },
    "typography": {
      "primary_font": ["a30", ""],
      "secondary_font": " s31 ",
      "weights": {
        "headlines": 32,
        "body": {"x": "o33", "y": null},
        "captions": true
      },
      "spacing": {
        "letter_spacing": ["a35", ""],
        "line_height": " s36 "
      },
      "hierarchy": 37
    },
    "layout_principles": {
      "grid_system": {"x": "o38", "y": null},
      "white_space_ratio": false,
      "image_vs_text_balance": ["a40", ""],
      "cta_placement": " s41 ",
      "alignment": 42
    }
  },
  "photography": {
    "style": {
      "keywords": {"x": "o43", "y": null},
      "preferred_photographers": true,
      "camera_feel": ["a45", ""],
      "pose_guidelines": " s46 ",
      "casting_attitude": 47
    },
    "technical": {
      "lighting": {"x": "o48", "y": null},
      "contrast": false,
      "grain": ["a50", ""],
      "depth_of_field": " s51 ",
      "color_grading": 52
    }
  },
  "campaign_guidelines": {
    "visual_tone": {"x": "o53", "y": null},
    "preferred_locations": true,
    "contexts": ["a55", ""],
    "model_casting": {
      "age_range": " s56 ",
      "diversity": 57,
      "attitude": {"x": "o58", "y": null}
    },
    "product_presentation": {
      "hero_visibility": false,
      "styling_approach": ["a60", ""],
      "avoid": " s61 "
    },
    "motion_rules": {
      "pacing": 62,
      "transitions": {"x": "o63", "y": null}
    }
  },
  "brand_behavior": {
    "do_dont": {
      "visual_dos": true,
      "visual_donts": ["a65", ""],
      "copy_dos": " s66 ",
      "copy_donts": 67
    },
    "immutability": {
      "must_remain": {"x": "o68", "y": null},
      "can_evolve": false,
      "test_zone": ["a70", ""]
    }
  },
  "channel_expression": {
    "digital": {
      "tone_adjustment": " s71 ",
      "content_ratio": 72,
      "platform_behavior": {
        "Instagram": {"x": "o73", "y": null},
        "Website": true,
        "Newsletter": ["a75", ""]
      }
    },
    "retail": {
      "materials": " s76 ",
      "interactive_elements": 77,
      "soundscape": {"x": "o78", "y": null}
    },
    "print": {
      "paper": false,
      "cover_rules": ["a80", ""]
    }
  },
  "compliance": {
    "no_discount_messaging": " s81 ",
    "no_pricing_on_ads": 82,
    "no_competitor_mentions": {"x": "o83", "y": null},
    "no_stock_assets": true,
    "logo_misuse_examples": ["a85", ""]
  }
}
)json";

// Pairs of fact key and value, not an object, because one key may come twice: casting_attitude
// stands at row 47 with the photography value 47 and at row 58 with the campaign object "o58".
// Numbers inside the values are row positions in the table, so a fact out of place shows itself.
// Rows 4, 9, 14 and so on hold booleans, which carry no number and alternate between true and
// false instead. Keys often differ from the member name: positioning becomes brand_essence, and
// visual_dos becomes do.
constexpr const char* kAllPathsFacts = R"json([
["brand_essence", " s1 "],
["brand_tagline", 2],
["brand_category", {"x": "o3", "y": null}],
["brand_vision", true],
["brand_mission", ["a5", ""]],
["origin_story", " s6 "],
["brand_values", 7],
["brand_promise", {"x": "o8", "y": null}],
["differentiators", false],
["non_negotiables", ["a10", ""]],
["target_demographics", " s11 "],
["target_lifestyle", 12],
["target_values", {"x": "o13", "y": null}],
["target_behavior", true],
["tone_personality", ["a15", ""]],
["communication_style", " s16 "],
["language_register", 17],
["preferred_structures", {"x": "o18", "y": null}],
["tone_avoid", false],
["emotional_temperature", ["a20", ""]],
["tone_dos", " s21 "],
["tone_donts", 22],
["logo_primary", {"x": "o23", "y": null}],
["logo_usage", true],
["logo_lockup", ["a25", ""]],
["logo_safe_area", " s26 "],
["palette_primary", 27],
["palette_secondary", {"x": "o28", "y": null}],
["palette_rules", false],
["font_primary", ["a30", ""]],
["font_secondary", " s31 "],
["font_headlines", 32],
["font_body", {"x": "o33", "y": null}],
["font_captions", true],
["letter_spacing", ["a35", ""]],
["line_height", " s36 "],
["type_hierarchy", 37],
["grid_system", {"x": "o38", "y": null}],
["white_space", false],
["image_text_balance", ["a40", ""]],
["cta_placement", " s41 "],
["alignment", 42],
["photography_style", {"x": "o43", "y": null}],
["preferred_photographers", true],
["camera_feel", ["a45", ""]],
["pose_guidelines", " s46 "],
["casting_attitude", 47],
["lighting", {"x": "o48", "y": null}],
["contrast", false],
["grain", ["a50", ""]],
["depth_of_field", " s51 "],
["color_grading", 52],
["visual_tone", {"x": "o53", "y": null}],
["preferred_locations", true],
["campaign_contexts", ["a55", ""]],
["casting_age_range", " s56 "],
["casting_diversity", 57],
["casting_attitude", {"x": "o58", "y": null}],
["hero_visibility", false],
["styling_approach", ["a60", ""]],
["product_avoid", " s61 "],
["motion_pacing", 62],
["motion_transitions", {"x": "o63", "y": null}],
["do", true],
["dont", ["a65", ""]],
["copy_do", " s66 "],
["copy_dont", 67],
["must_remain", {"x": "o68", "y": null}],
["can_evolve", false],
["test_zone", ["a70", ""]],
["digital_tone", " s71 "],
["digital_content_ratio", 72],
["instagram_behavior", {"x": "o73", "y": null}],
["website_behavior", true],
["newsletter_behavior", ["a75", ""]],
["retail_materials", " s76 "],
["retail_interactive", 77],
["retail_soundscape", {"x": "o78", "y": null}],
["print_paper", false],
["print_cover_rules", ["a80", ""]],
["compliance_no_discount", " s81 "],
["compliance_no_pricing", 82],
["compliance_no_competitors", {"x": "o83", "y": null}],
["compliance_no_stock", true],
["compliance_logo_misuse", ["a85", ""]]
])json";

// The key and value of every fact, in order.
Json keys_and_values(const std::vector<types::ProfileFact>& facts) {
  // Starting from an explicit empty array matters when there are no facts: the result is then []
  // and can be compared with the "[]" of the odd-shape cases, where a default Json would stay
  // null.
  Json out = Json::array();
  // The braces build a two-element array such as ["brand_tagline", 2]. Repeated keys stay as
  // separate entries, and time, source and confidence are left out, so a comparison of this result
  // covers only keys, values and order.
  for (const types::ProfileFact& f : facts) out.push_back({f.key, f.value});
  return out;
}

// Runs the full fixture through brand_to_profile_facts_all once, compares keys, values and order
// as one list, then walks the facts for the fields that keys_and_values leaves out. A row added to
// the table needs a member in the input, a pair in the expected list at the same position, and a
// higher count here.
TEST(BrandFacts, EveryPathOfTheTableGivesItsFactInTableOrder) {
  // Set up before the facts are made, because each of them carries a time, and kept as a local so
  // that it lives until the test ends.
  test::InstalledFakeClock clock;
  const auto facts = BrandAnalyzer::brand_to_profile_facts_all(Json::parse(kAllPathsInput));
  // Fatal on a wrong count, since front() below is undefined on an empty vector.
  ASSERT_EQ(facts.size(), 85u);
  // One comparison of the whole list, so a missing, swapped or altered entry fails it. Strings
  // must keep their outer blanks (" s1 "), objects their null member and arrays their empty
  // string, and false must count as a value. The dump shows the list that was really produced.
  EXPECT_TRUE(json::json_equal(keys_and_values(facts), Json::parse(kAllPathsFacts)))
      << keys_and_values(facts).dump();
  // The first fact's time is the reference for the rest: one call must stamp all its facts, and
  // their history entries, with the same string.
  const std::string at = facts.front().updated_at;
  // The time must end in the numeric UTC offset; a trailing "Z" would fail here.
  EXPECT_TRUE(at.ends_with("+00:00")) << at;
  for (const types::ProfileFact& f : facts) {
    // Names the fact in a failure message. For casting_attitude the key alone doesn't tell which
    // of its two rows failed.
    SCOPED_TRACE(f.key);
    EXPECT_EQ(f.updated_at, at);
    EXPECT_EQ(f.source, "brand_analysis");
    EXPECT_FALSE(f.pinned);
    EXPECT_EQ(f.confidence, "inferred");
    // A new fact starts with a history of exactly one entry. The check is fatal because the lines
    // below index values[0]; a failure ends the test, so later facts go unchecked.
    ASSERT_EQ(f.values.size(), 1u);
    // The single history entry repeats the current value, and below it also the source, time and
    // confidence of the fact itself.
    EXPECT_TRUE(json::json_equal(f.values[0].value, f.value));
    EXPECT_EQ(f.values[0].source, "brand_analysis");
    EXPECT_EQ(f.values[0].at, at);
    EXPECT_EQ(f.values[0].confidence, "inferred");
  }
}

// Pins down what counts as content and how bad structure is passed over. A section or root of the
// wrong type yields no facts and doesn't disturb its neighbours, and no case expects an error.
// Only keys, values and order are compared here.
TEST(BrandFacts, OddShapesAndEmptyValues) {
  struct Case {
    // Shown through SCOPED_TRACE when the case fails.
    const char* name;
    // JSON text of the whole brand, parsed in the loop; the root may be of any JSON type, null
    // included.
    const char* brand;
    const char* facts;  // [[key, value], ...]
  };
  // Emptiness is judged on trimmed text, but what is kept stays untrimmed: " NULL " is dropped,
  // while "  keep blanks  " comes out with its blanks and "n/a" counts as content. Arrays and
  // objects go only when nothing inside has content, so ["one", ""] stays whole and ["", "  "]
  // disappears. Zero and false are content. Member names match by exact case. Order comes from the
  // table, not the input: "calm" precedes "bold" although campaign_guidelines is written first.
  const Case cases[] = {
      {"a string section beside a good one",
       R"({"brand_info": "Acme", "brand_values": {"brand_promise": "Always fresh"}})",
       R"([["brand_promise", "Always fresh"]])"},
      {"name and the who section give nothing",
       R"({"who": {"background": "b", "details": ["d"]}, "brand_info": {"name": "Acme"}})", "[]"},
      {"blank, null and n/a taglines",
       R"({"brand_info": {"tagline": " ", "positioning": " NULL ", "category": "", "vision": "n/a",
                          "mission": "  keep blanks  "}})",
       R"([["brand_vision", "n/a"], ["brand_mission", "  keep blanks  "]])"},
      {"arrays of blanks",
       R"({"brand_values": {"core_values": ["", "  "], "differentiators": [], "non_negotiables": ["one", ""]}})",
       R"([["non_negotiables", ["one", ""]]])"},
      {"demographics of empty members, psychographics of empty values",
       R"({"target_audience": {"demographics": {"age_range": "", "gender": "", "income_level": ""},
                               "psychographics": {"lifestyle": "", "values": []}}})",
       "[]"},
      {"demographics kept whole once one member has content",
       R"({"target_audience": {"demographics": {"age_range": "25-34", "gender": "", "income_level": ""}}})",
       R"([["target_demographics", {"age_range": "25-34", "gender": "", "income_level": ""}]])"},
      {"zero and false kept, null dropped",
       R"({"visual_identity": {"layout_principles": {"white_space_ratio": 0, "alignment": false,
                                                     "grid_system": null}}})",
       R"([["white_space", 0], ["alignment", false]])"},
      {"both casting_attitude rows, photography first",
       R"({"campaign_guidelines": {"model_casting": {"attitude": "bold"}},
           "photography": {"style": {"casting_attitude": "calm"}}})",
       R"([["casting_attitude", "calm"], ["casting_attitude", "bold"]])"},
      {"lower-case instagram under platform_behavior",
       R"({"channel_expression": {"digital": {"platform_behavior": {"instagram": "reels", "Website": "calm"}}}})",
       R"([["website_behavior", "calm"]])"},
      {"a path through a non-object", R"({"visual_identity": {"typography": ["primary_font"]}})", "[]"},
      {"null", "null", "[]"},
      {"an array", R"([{"brand_info": {"tagline": "t"}}])", "[]"},
      {"a string", R"("brand_info")", "[]"},
      {"an empty object", "{}", "[]"},
  };
  // The checks in this loop are non-fatal, so one failing case doesn't hide the ones after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsing "null" gives a JSON null, not a parse error, so that case really reaches the
    // function with a null root.
    const Json got = keys_and_values(BrandAnalyzer::brand_to_profile_facts_all(Json::parse(c.brand)));
    EXPECT_TRUE(json::json_equal(got, Json::parse(c.facts))) << got.dump();
  }
}

// Checks importance_for by whole, exact names. Case, outer blanks and plural endings all matter:
// "do" weighs 0.95, but "Do", "do " and " do" get 0.3, and "tone_do" weighs 0.72 while "tone_dos"
// gets 0.3. The empty string is also covered.
TEST(BrandFacts, ImportanceOfEveryKindAndOfNearMisses) {
  // One expected weight and the kinds that share it.
  struct Group {
    float weight;
    std::vector<const char*> kinds;
  };
  // The last group, at 0.3, holds names that match no listed kind and so get the fallback weight.
  // A similar name earns nothing: visual_do weighs 0.95, visual_dont only 0.3.
  const Group groups[] = {
      {0.99f, {"approved", "rejected", "identity"}},
      {0.98f, {"dont", "compliance", "non_negotiable"}},
      {0.95f, {"do", "visual_do"}},
      {0.92f, {"brand_essence", "brand_promise", "brand_positioning"}},
      {0.9f, {"brand_mission", "brand_vision", "origin_story", "must_remain", "immutability"}},
      {0.85f, {"palette", "lighting", "color_grading"}},
      {0.82f, {"camera_feel", "photography_style"}},
      {0.78f, {"camera", "composition", "casting_attitude"}},
      {0.75f, {"typography", "font_primary", "font_secondary"}},
      {0.72f, {"tone_of_voice", "communication_style", "tone_do", "tone_dont"}},
      {0.68f, {"direction", "finish", "layout", "grid_system"}},
      {0.65f, {"material", "styling_approach", "product_presentation"}},
      {0.6f, {"reference", "pacing", "transitions", "motion_rules"}},
      {0.55f, {"print", "retail", "channel", "digital"}},
      {0.5f, {"target_audience", "demographics", "psychographics"}},
      {0.4f, {"brand_values", "brand_tagline", "brand_category"}},
      {0.3f, {"Do", "do ", " do", "visual_dont", "copy_do", "copy_dont", "tone_dos", "", "DONT"}},
  };
  // Counts the kinds listed with a weight of their own, leaving out the near misses.
  std::size_t listed = 0;
  for (const Group& g : groups) {
    for (const char* kind : g.kinds) {
      SCOPED_TRACE(kind);
      // An exact comparison, which is why the weights above are float literals: 0.99f and the
      // double 0.99 are different numbers.
      EXPECT_EQ(importance_for(kind), g.weight);
      // Tests the expected weight, not the returned one, so the count depends on the table alone.
      // Both sides come from the same literal 0.3f, which makes the exact comparison reliable.
      if (g.weight != 0.3f) ++listed;
    }
  }
  // Keeps a kind from being dropped from the groups unnoticed. The first sixteen groups add up to
  // 52 names; adding a kind to one of them means raising this number, while another near miss
  // leaves it unchanged.
  EXPECT_EQ(listed, 52u);
}

}  // namespace
}  // namespace zorv::brand_analyzer
