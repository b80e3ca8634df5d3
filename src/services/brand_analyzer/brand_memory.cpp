/*
 * Turns a brand identity JSON into memory items by walking one constant table from top to bottom.
 * For every row the member at its path is looked up, its value is broken into candidate texts, and
 * a text that is neither blank nor "null" after trimming becomes one item of the row's kind. The
 * table therefore fixes both which members are read and the order of the answer. Nothing is kept
 * between calls, and storing the items is left to the caller.
 */
#include "brand_analyzer/brand_memory.hpp"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brand_analyzer/brand_records.hpp"
#include "brand_analyzer/internal/json_path.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "types/memory_item.hpp"

namespace zorv::brand_analyzer {

namespace {

struct KindRow {
  std::string_view path;  // member names joined by "/", from the top level
  // Copied into every item of the row. It need not be unique: "casting_attitude" stands in two
  // rows.
  std::string_view kind;
};

// The size is written out, so a new row needs a larger number: too small a one fails the build,
// too large a one fills the rest with rows of empty path and kind. Moving a row moves its items in
// the answer.
constexpr std::array<KindRow, 54> kKindRows{{
    {"brand_info/positioning", "brand_essence"},
    {"brand_info/tagline", "brand_tagline"},
    {"brand_info/origin_story", "origin_story"},
    {"brand_info/vision", "brand_vision"},
    {"brand_info/mission", "brand_mission"},
    {"brand_values/core_values", "brand_values"},
    {"brand_values/brand_promise", "brand_promise"},
    {"brand_values/differentiators", "differentiators"},
    {"brand_values/non_negotiables", "non_negotiable"},
    {"target_audience/demographics", "target_demographics"},
    {"target_audience/psychographics/lifestyle", "target_lifestyle"},
    {"target_audience/psychographics/values", "target_values"},
    {"tone_of_voice/personality_traits", "tone_personality"},
    {"tone_of_voice/communication_style", "communication_style"},
    {"tone_of_voice/language_register", "language_register"},
    {"tone_of_voice/preferred_structures", "preferred_structures"},
    {"tone_of_voice/avoid", "tone_avoid"},
    {"tone_of_voice/emotional_temperature", "emotional_temperature"},
    {"tone_of_voice/tone_dos", "tone_do"},
    {"tone_of_voice/tone_donts", "tone_dont"},
    {"visual_identity/color_system/primary_colors", "palette"},
    {"visual_identity/color_system/secondary_colors", "palette_secondary"},
    {"visual_identity/color_system/color_usage_rules", "palette_rules"},
    {"visual_identity/typography/primary_font", "font_primary"},
    {"visual_identity/typography/secondary_font", "font_secondary"},
    {"visual_identity/layout_principles/grid_system", "grid_system"},
    {"visual_identity/layout_principles/alignment", "layout_alignment"},
    {"photography/style/keywords", "photography_style"},
    {"photography/style/preferred_photographers", "preferred_photographers"},
    {"photography/style/camera_feel", "camera_feel"},
    {"photography/style/pose_guidelines", "pose_guidelines"},
    {"photography/style/casting_attitude", "casting_attitude"},
    {"photography/technical/lighting", "lighting"},
    {"photography/technical/contrast", "contrast"},
    {"photography/technical/grain", "grain"},
    {"photography/technical/depth_of_field", "depth_of_field"},
    {"photography/technical/color_grading", "color_grading"},
    {"campaign_guidelines/visual_tone", "visual_tone"},
    {"campaign_guidelines/preferred_locations", "preferred_locations"},
    {"campaign_guidelines/model_casting/attitude", "casting_attitude"},
    {"campaign_guidelines/product_presentation/styling_approach", "styling_approach"},
    {"campaign_guidelines/product_presentation/avoid", "product_avoid"},
    {"campaign_guidelines/motion_rules/pacing", "motion_pacing"},
    {"campaign_guidelines/motion_rules/transitions", "motion_transitions"},
    {"brand_behavior/do_dont/visual_dos", "do"},
    {"brand_behavior/do_dont/visual_donts", "dont"},
    {"brand_behavior/do_dont/copy_dos", "copy_do"},
    {"brand_behavior/do_dont/copy_donts", "copy_dont"},
    {"brand_behavior/immutability/must_remain", "must_remain"},
    {"brand_behavior/immutability/can_evolve", "can_evolve"},
    {"channel_expression/digital/tone_adjustment", "digital_tone"},
    {"channel_expression/digital/platform_behavior/Instagram", "instagram_behavior"},
    {"channel_expression/digital/platform_behavior/Website", "website_behavior"},
    {"compliance/logo_misuse_examples", "compliance_logo_misuse"},
}};

// The candidate texts of one value, untrimmed: a string; the string elements of an array; the
// "name: value" pairs of an object's string members joined by ", " (nlohmann::json keeps members
// in ascending byte order of their names). Other values give none.
std::vector<std::string> candidates(const nlohmann::json& value) {
  std::vector<std::string> out;
  if (value.is_string()) {
    out.push_back(value.get<std::string>());
  } else if (value.is_array()) {
    // Elements of other types are passed over without ending the loop: ["Craft", 7, "Care"] gives
    // "Craft" and "Care". Nested arrays are not opened.
    for (const nlohmann::json& element : value)
      if (element.is_string()) out.push_back(element.get<std::string>());
  } else if (value.is_object()) {
    // One text for the whole object: {"b": "2", "n": 3, "a": "1"} gives "a: 1, b: 2".
    std::string joined;
    for (const auto& [name, member] : value.items()) {
      if (!member.is_string()) continue;
      // The separator goes in front of a pair, and only once something is there, so a skipped
      // member leaves no stray comma.
      if (!joined.empty()) joined += ", ";
      joined += fmt::format("{}: {}", name, member.get_ref<const std::string&>());
    }
    if (!joined.empty()) out.push_back(std::move(joined));
  }
  return out;
}

}  // namespace

std::vector<types::MemoryItem> BrandAnalyzer::brand_to_memory_items_all(const nlohmann::json& brand,
                                                                        std::string_view client_id) {
  // Read once ahead of the loop, so a slow walk cannot give the items of one call different times.
  const std::string created_at = timefmt::now_rfc3339();
  std::vector<types::MemoryItem> items;
  for (const KindRow& row : kKindRows) {
    const nlohmann::json* value = internal::member_at(brand, row.path);
    // A path the JSON does not have is normal: the row gives nothing and the walk goes on.
    if (!value) continue;
    for (const std::string& candidate : candidates(*value)) {
      // A view into `candidate`, which lives until the end of this pass; the item takes its own
      // copy.
      const std::string_view t = text::trim(candidate);
      // Only the lower-case word: a capitalised "NULL" is kept as written.
      if (t.empty() || t == "null") continue;
      // Equal texts are not merged, within a row or across rows: each gets its own item and id.
      // {"brand_values": {"core_values": ["Craft", " null ", "", 7]}} gives the single item
      // "Craft": 7 is never a candidate, " null " is trimmed to "null" and dropped, and "" is
      // blank.
      items.push_back(types::MemoryItem{.id = ids::short_id(),
                                        .client_id = std::string(client_id),
                                        .project_id = {},
                                        .kind = std::string(row.kind),
                                        .text = std::string(t),
                                        .source_chat_id = std::string(kBrandAnalysisSource),
                                        .created_at = created_at});
    }
  }
  return items;
}

}  // namespace zorv::brand_analyzer
