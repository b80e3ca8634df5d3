/*
 * Turns a brand identity document into the flat list of profile facts stored for a client, and
 * gives the importance weight of a memory item kind. Both jobs are table lookups over constants,
 * so there is no shared mutable state and no order in which they must be called. The fact path
 * walks one table of rows, resolves each row's place in the JSON, and makes a fact only where a
 * usable value stands. The weight path compares a kind with a second table and falls back to a low
 * default. Neither function calls the other.
 */
#include "brand_analyzer/brand_facts.hpp"

#include <array>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "brand_analyzer/brand_records.hpp"
#include "brand_analyzer/brand_text.hpp"
#include "brand_analyzer/internal/json_path.hpp"
#include "core/time.hpp"
#include "types/profile.hpp"

namespace zorv::brand_analyzer {

namespace {

// One row: the object at `object` (member names joined by "/", from the top level) holds
// `member`, whose value becomes the fact `key`. `casting_attitude` has two rows.
struct FactRow {
  // A nested path such as "visual_identity/typography/weights" goes down one object per segment,
  // so a renamed level in the brand document silences each row beneath it without an error.
  std::string_view object;
  // Matched exactly, including case: the platform rows need "Instagram", and a document holding
  // "instagram" gives no fact for that row.
  std::string_view member;
  // Need not resemble the member name: "positioning" is stored as "brand_essence", and the "avoid"
  // of two different objects becomes "tone_avoid" and "product_avoid" so that they do not collide.
  std::string_view key;
};

// Other parts of the system read the client's profile by these keys: spelled exactly so.
constexpr std::array<FactRow, 85> kFactRows{{
    {"brand_info", "positioning", "brand_essence"},
    {"brand_info", "tagline", "brand_tagline"},
    {"brand_info", "category", "brand_category"},
    {"brand_info", "vision", "brand_vision"},
    {"brand_info", "mission", "brand_mission"},
    {"brand_info", "origin_story", "origin_story"},
    {"brand_values", "core_values", "brand_values"},
    {"brand_values", "brand_promise", "brand_promise"},
    {"brand_values", "differentiators", "differentiators"},
    {"brand_values", "non_negotiables", "non_negotiables"},
    {"target_audience", "demographics", "target_demographics"},
    {"target_audience/psychographics", "lifestyle", "target_lifestyle"},
    {"target_audience/psychographics", "values", "target_values"},
    {"target_audience/psychographics", "behavior", "target_behavior"},
    {"tone_of_voice", "personality_traits", "tone_personality"},
    {"tone_of_voice", "communication_style", "communication_style"},
    {"tone_of_voice", "language_register", "language_register"},
    {"tone_of_voice", "preferred_structures", "preferred_structures"},
    {"tone_of_voice", "avoid", "tone_avoid"},
    {"tone_of_voice", "emotional_temperature", "emotional_temperature"},
    {"tone_of_voice", "tone_dos", "tone_dos"},
    {"tone_of_voice", "tone_donts", "tone_donts"},
    {"visual_identity/logo", "primary_logo", "logo_primary"},
    {"visual_identity/logo", "usage_rules", "logo_usage"},
    {"visual_identity/logo", "lockup_behavior", "logo_lockup"},
    {"visual_identity/logo", "safe_area", "logo_safe_area"},
    {"visual_identity/color_system", "primary_colors", "palette_primary"},
    {"visual_identity/color_system", "secondary_colors", "palette_secondary"},
    {"visual_identity/color_system", "color_usage_rules", "palette_rules"},
    {"visual_identity/typography", "primary_font", "font_primary"},
    {"visual_identity/typography", "secondary_font", "font_secondary"},
    {"visual_identity/typography/weights", "headlines", "font_headlines"},
    {"visual_identity/typography/weights", "body", "font_body"},
    {"visual_identity/typography/weights", "captions", "font_captions"},
    {"visual_identity/typography/spacing", "letter_spacing", "letter_spacing"},
    {"visual_identity/typography/spacing", "line_height", "line_height"},
    {"visual_identity/typography", "hierarchy", "type_hierarchy"},
    {"visual_identity/layout_principles", "grid_system", "grid_system"},
    {"visual_identity/layout_principles", "white_space_ratio", "white_space"},
    {"visual_identity/layout_principles", "image_vs_text_balance", "image_text_balance"},
    {"visual_identity/layout_principles", "cta_placement", "cta_placement"},
    {"visual_identity/layout_principles", "alignment", "alignment"},
    {"photography/style", "keywords", "photography_style"},
    {"photography/style", "preferred_photographers", "preferred_photographers"},
    {"photography/style", "camera_feel", "camera_feel"},
    {"photography/style", "pose_guidelines", "pose_guidelines"},
    {"photography/style", "casting_attitude", "casting_attitude"},
    {"photography/technical", "lighting", "lighting"},
    {"photography/technical", "contrast", "contrast"},
    {"photography/technical", "grain", "grain"},
    {"photography/technical", "depth_of_field", "depth_of_field"},
    {"photography/technical", "color_grading", "color_grading"},
    {"campaign_guidelines", "visual_tone", "visual_tone"},
    {"campaign_guidelines", "preferred_locations", "preferred_locations"},
    {"campaign_guidelines", "contexts", "campaign_contexts"},
    {"campaign_guidelines/model_casting", "age_range", "casting_age_range"},
    {"campaign_guidelines/model_casting", "diversity", "casting_diversity"},
    {"campaign_guidelines/model_casting", "attitude", "casting_attitude"},
    {"campaign_guidelines/product_presentation", "hero_visibility", "hero_visibility"},
    {"campaign_guidelines/product_presentation", "styling_approach", "styling_approach"},
    {"campaign_guidelines/product_presentation", "avoid", "product_avoid"},
    {"campaign_guidelines/motion_rules", "pacing", "motion_pacing"},
    {"campaign_guidelines/motion_rules", "transitions", "motion_transitions"},
    {"brand_behavior/do_dont", "visual_dos", "do"},
    {"brand_behavior/do_dont", "visual_donts", "dont"},
    {"brand_behavior/do_dont", "copy_dos", "copy_do"},
    {"brand_behavior/do_dont", "copy_donts", "copy_dont"},
    {"brand_behavior/immutability", "must_remain", "must_remain"},
    {"brand_behavior/immutability", "can_evolve", "can_evolve"},
    {"brand_behavior/immutability", "test_zone", "test_zone"},
    {"channel_expression/digital", "tone_adjustment", "digital_tone"},
    {"channel_expression/digital", "content_ratio", "digital_content_ratio"},
    {"channel_expression/digital/platform_behavior", "Instagram", "instagram_behavior"},
    {"channel_expression/digital/platform_behavior", "Website", "website_behavior"},
    {"channel_expression/digital/platform_behavior", "Newsletter", "newsletter_behavior"},
    {"channel_expression/retail", "materials", "retail_materials"},
    {"channel_expression/retail", "interactive_elements", "retail_interactive"},
    {"channel_expression/retail", "soundscape", "retail_soundscape"},
    {"channel_expression/print", "paper", "print_paper"},
    {"channel_expression/print", "cover_rules", "print_cover_rules"},
    {"compliance", "no_discount_messaging", "compliance_no_discount"},
    {"compliance", "no_pricing_on_ads", "compliance_no_pricing"},
    {"compliance", "no_competitor_mentions", "compliance_no_competitors"},
    {"compliance", "no_stock_assets", "compliance_no_stock"},
    {"compliance", "logo_misuse_examples", "compliance_logo_misuse"},
}};

// Pairs one exact kind with its weight; the view refers to a string literal, so it stays valid for
// the whole run.
struct KindWeight {
  std::string_view kind;
  // The listed weights run from 0.4 to 0.99, all above the default given to unlisted kinds.
  float weight;
};

// Rows are grouped by falling weight for reading only. Each kind appears once, so moving a row
// does not change a result; if a kind were entered twice, the earlier row would win.
constexpr KindWeight kImportance[] = {
    {"approved", 0.99f},
    {"rejected", 0.99f},
    {"identity", 0.99f},
    {"dont", 0.98f},
    {"compliance", 0.98f},
    {"non_negotiable", 0.98f},
    {"do", 0.95f},
    {"visual_do", 0.95f},
    {"brand_essence", 0.92f},
    {"brand_promise", 0.92f},
    {"brand_positioning", 0.92f},
    {"brand_mission", 0.9f},
    {"brand_vision", 0.9f},
    {"origin_story", 0.9f},
    {"must_remain", 0.9f},
    {"immutability", 0.9f},
    {"palette", 0.85f},
    {"lighting", 0.85f},
    {"color_grading", 0.85f},
    {"camera_feel", 0.82f},
    {"photography_style", 0.82f},
    {"camera", 0.78f},
    {"composition", 0.78f},
    {"casting_attitude", 0.78f},
    {"typography", 0.75f},
    {"font_primary", 0.75f},
    {"font_secondary", 0.75f},
    {"tone_of_voice", 0.72f},
    {"communication_style", 0.72f},
    {"tone_do", 0.72f},
    {"tone_dont", 0.72f},
    {"direction", 0.68f},
    {"finish", 0.68f},
    {"layout", 0.68f},
    {"grid_system", 0.68f},
    {"material", 0.65f},
    {"styling_approach", 0.65f},
    {"product_presentation", 0.65f},
    {"reference", 0.6f},
    {"pacing", 0.6f},
    {"transitions", 0.6f},
    {"motion_rules", 0.6f},
    {"print", 0.55f},
    {"retail", 0.55f},
    {"channel", 0.55f},
    {"digital", 0.55f},
    {"target_audience", 0.5f},
    {"demographics", 0.5f},
    {"psychographics", 0.5f},
    {"brand_values", 0.4f},
    {"brand_tagline", 0.4f},
    {"brand_category", 0.4f},
};
// Stops the build when a row is added or lost without this count being changed too, so an
// accidental deletion cannot quietly drop a kind to the default weight.
static_assert(std::size(kImportance) == 52);

// Lower than the smallest listed weight, 0.4, so an unknown kind ranks beneath each known one.
// Keep that relation when changing either side.
constexpr float kDefaultImportance = 0.3f;

}  // namespace

// Answers for any text, the empty one included, and never fails. The comparison is on the whole
// kind, with no prefix or case folding: "palette" gives 0.85, while "palette_primary", a fact key
// and not a listed kind, gives 0.3.
float importance_for(std::string_view kind) {
  // A linear scan is enough for 52 short rows and stops at the first match.
  for (const KindWeight& row : kImportance)
    if (row.kind == kind) return row.weight;
  return kDefaultImportance;
}

// Builds the facts in table order, at most one per row, and leaves out rows without a usable
// value, so a sparse document gives a short list and possibly an empty one. When both sources of
// "casting_attitude" are filled, two facts with that key come out, the photography one first and
// the campaign one after it; a consumer that applies facts in order meets the campaign value last.
std::vector<types::ProfileFact> BrandAnalyzer::brand_to_profile_facts_all(const nlohmann::json& brand) {
  // Read once before the loop so that every fact of one call carries the same time, however long
  // the walk takes.
  const std::string updated_at = timefmt::now_rfc3339();
  std::vector<types::ProfileFact> facts;
  // The table's declared size of 85 must follow its rows: too many rows fail to compile, but too
  // few leave blank rows at the end that this loop would still visit.
  for (const FactRow& row : kFactRows) {
    // Resolved from the top of the document for each row, so rows do not depend on their
    // neighbours and can be reordered, except for the two that share a key.
    const nlohmann::json* object = internal::member_at(brand, row.object);
    // A missing path and a value of the wrong type are treated alike: if "compliance" holds a
    // string instead of an object, its five rows are skipped and the rest of the document still
    // yields facts.
    if (!object || !object->is_object()) continue;
    const auto value = object->find(row.member);
    // The end test must come first, because an end iterator cannot be dereferenced. A member that
    // is present but has no meaningful content is dropped here, so it does not become an empty
    // fact.
    if (value == object->end() || !json_value_has_meaningful_content(*value)) continue;
    // The JSON value is handed over whole, so a list of core values makes one "brand_values" fact
    // and not one per entry. Key and source are built as owned strings from the constant views.
    facts.push_back(types::ProfileFact::create(std::string(row.key), *value, std::string(kBrandAnalysisSource),
                                               false, updated_at));
  }
  return facts;
}

}  // namespace zorv::brand_analyzer
