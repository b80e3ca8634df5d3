// Template seeds: the name, base prompt, direction and template reference of a look made from a
// registry template, over hand-made artifacts of every payload shape, and over the templates of
// the embedded registry (every seed's direction passes the direction check).
#include "looks/look_seeds.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "directions/creative_direction.hpp"
#include "tools/registry.hpp"

namespace zorv::looks::look_seeds_test {
namespace {

using Json = nlohmann::json;
using first_party_mcp::RegistryArtifact;

// Builds a template artifact that varies only in title, payload and category. The fixed id and
// tags reappear in the expected reference of the second test, so changing them here breaks that
// test. source_ref is not set, and the reference is expected to show it as null.
RegistryArtifact artifact(std::string title, std::optional<Json> payload, std::string category = "misc") {
  RegistryArtifact a;
  a.id = "tpl-1";
  a.kind = "template";
  a.title = std::move(title);
  a.category = std::move(category);
  a.tags = {"one", "two"};
  // No payload leaves template_ unset, which the reference reports as a JSON null; an empty object
  // would be a payload and a different input.
  if (payload) a.template_ = types::FreeJson(std::move(*payload));
  return a;
}

// The direction expected when a payload yields neither a usable colour nor a listed aspect ratio.
// The name goes in exactly as passed, so a case whose title ends in spaces has to pass the trimmed
// form itself.
Json fallback_texture(const std::string& name) {
  // The doubled braces matter: nlohmann reads a list of string-keyed pairs as an object, while a
  // single pair on its own would become a two-element array.
  return Json{{"texture", {{"capture_style", "Guided by template: " + name}}}};
}

// Runs one table over titles with and without a known prefix, then over the payload shapes.
// Several rows carry two competing inputs to pin which one wins, such as a style archetype
// category over a tagline.
TEST(TemplateSeed, NamesPromptsAndDirectionsByTheEdgeList) {
  // Long enough to separate the two treatments of long text: as "text" it comes back whole at 300
  // characters, as "tagline" it is cut to 139 plus an ellipsis.
  const std::string tagline_300(300, 'x');
  struct Case {
    const char* label;
    RegistryArtifact artifact;
    // Comes from the title unless a non-blank catalogName replaces it. A transform's own name does
    // not: "Transform template - Ink" with the payload name " Ink wash " stays "Ink" here, while
    // the prompt says "Ink wash".
    std::string name;
    // For a technique, the step suffix needs a non-negative whole number: 8 gives "(8 action
    // steps)" and 0 gives "(0 action steps)", but "8", -2 and 2.5 give none. The output kind
    // follows precedence and not position, so a video listed after an audio output still makes a
    // video.
    std::string base_prompt;
    // Compared as a whole object, so an extra key fails as surely as a missing one. Given the
    // aspects 7:3, 4:5 and 1:1, the first listed one, 4:5, is taken and no texture is expected.
    // "#AA0000" and "#aa0000" count as one colour, leaving a dominant without an accent.
    Json direction;
  };
  // Key order in a payload literal has no effect, because nlohmann objects sort their keys: the
  // five-colour row writes "e" first, yet "a" and "b" supply the dominant and the accent.
  const Case cases[] = {
      {"no payload", artifact("  Quiet Harbour ", std::nullopt), "Quiet Harbour",
       "Look based on the \"Quiet Harbour\" template.", fallback_texture("Quiet Harbour")},
      {"no payload, style archetype", artifact("Style archetype: Noir", std::nullopt, "style-archetype"),
       "Noir", "Design direction in the \"Noir\" style.", fallback_texture("Noir")},
      {"catalog name wins and is quoted",
       artifact("Style archetype: Noir", Json{{"catalogName", "  Film Noir  "}}, "style-archetype"),
       "Film Noir", "Design direction in the \"Film Noir\" style.", fallback_texture("Film Noir")},
      {"a blank catalog name is passed over", artifact("Plain", Json{{"catalogName", "   "}}), "Plain",
       "Look based on the \"Plain\" template.", fallback_texture("Plain")},
      {"a prefix followed by spaces keeps the raw title", artifact("Style archetype:    ", std::nullopt),
       "Style archetype:    ", "Look based on the \"Style archetype:    \" template.",
       fallback_texture("Style archetype:")},
      {"the transform prefix with the hyphen-minus", artifact("Transform template - Sketch", std::nullopt),
       "Sketch", "Look based on the \"Sketch\" template.", fallback_texture("Sketch")},
      {"the transform prefix with an en dash is kept",
       artifact("Transform template \u2013 Sketch", std::nullopt), "Transform template \u2013 Sketch",
       "Look based on the \"Transform template \u2013 Sketch\" template.",
       fallback_texture("Transform template \u2013 Sketch")},
      {"technique: image and audio outputs make an audio piece, 8 steps",
       artifact("Cut", Json{{"inputs", Json::array()},
                            {"outputs", Json::array({{{"type", "imageUrl"}}, {{"type", "audioUrl"}}})},
                            {"actionSteps", 8}}),
       "Cut", "Create an audio piece with the \"Cut\" technique (8 action steps).", fallback_texture("Cut")},
      {"technique: a video output wins over an audio one before it",
       artifact("Cut", Json{{"inputs", Json::array()},
                            {"outputs", Json::array({{{"type", "audioUrl"}}, {{"type", "videoUrl"}}})},
                            {"actionSteps", "8"}}),
       "Cut", "Create a video with the \"Cut\" technique.", fallback_texture("Cut")},
      {"technique: a document; negative steps give no suffix",
       artifact("Cut", Json{{"inputs", Json::array()},
                            {"outputs", Json::array({{{"type", "documentUrl"}}})},
                            {"actionSteps", -2}}),
       "Cut", "Create a document with the \"Cut\" technique.", fallback_texture("Cut")},
      {"technique: no output types is an image; a fraction gives no suffix; a listed aspect",
       artifact("Cut", Json{{"inputs", Json::array({{{"specified_aspect_ratio", "7:3"}},
                                                    {{"specified_aspect_ratio", "4:5"}},
                                                    {{"specified_aspect_ratio", "1:1"}}})},
                            {"outputs", Json::array({Json::object(), 3})},
                            {"actionSteps", 2.5}}),
       "Cut", "Create an image with the \"Cut\" technique.", Json{{"composition", {{"aspect_ratio", "4:5"}}}}},
      {"technique: only unlisted aspects give no composition",
       artifact("Cut", Json{{"inputs", Json::array({{{"specified_aspect_ratio", "21:9"}},
                                                    {{"specified_aspect_ratio", 1}}})},
                            {"outputs", Json::array()},
                            {"actionSteps", 0}}),
       "Cut", "Create an image with the \"Cut\" technique (0 action steps).", fallback_texture("Cut")},
      {"transform: the payload's name", artifact("Transform template - Ink",
                                                  Json{{"transformTemplateId", ""}, {"name", " Ink wash "}}),
       "Ink", "Apply the \"Ink wash\" transform to the source media.", fallback_texture("Ink")},
      {"transform: a blank payload name falls to the title's",
       artifact("Ink", Json{{"transformTemplateId", "t-1"}, {"name", " "}}), "Ink",
       "Apply the \"Ink\" transform to the source media.", fallback_texture("Ink")},
      {"text: trimmed, at full length", artifact("Doc", Json{{"text", "  " + tagline_300 + "  "}}), "Doc",
       tagline_300, fallback_texture("Doc")},
      {"web capture", artifact("Web", Json{{"framework", " Next.js "}, {"text", " "}}), "Web",
       "Set up web capture for a local Next.js dev server.", fallback_texture("Web")},
      {"style archetype before a tagline",
       artifact("Style archetype: Pop", Json{{"tagline", "Loud"}}, "style-archetype"), "Pop",
       "Design direction in the \"Pop\" style.", fallback_texture("Pop")},
      {"a long tagline is summarised", artifact("Tag", Json{{"tagline", tagline_300}}), "Tag",
       std::string(139, 'x') + "\u2026", fallback_texture("Tag")},
      {"purpose, white space folded", artifact("P", Json{{"purpose", " calm   product\nshots "}}), "P",
       "calm product shots", fallback_texture("P")},
      {"colours: one is the dominant only, no fallback texture",
       artifact("C", Json{{"swatch", "#AA0000"}, {"again", "#aa0000"}}), "C",
       "Look based on the \"C\" template.",
       Json{{"color_palette", {{"dominant", {{"hex", "#aa0000"}, {"name", nullptr}, {"role", "template primary"}}}}}}},
      {"colours: five distinct give the first two, by key order",
       artifact("C", Json{{"e", "#000005"}, {"a", "#000001"}, {"b", "#000002"}, {"c", "#000003"}, {"d", "#000004"}}),
       "C", "Look based on the \"C\" template.",
       Json{{"color_palette",
             {{"dominant", {{"hex", "#000001"}, {"name", nullptr}, {"role", "template primary"}}},
              {"accent", {{"hex", "#000002"}, {"name", nullptr}, {"role", "template secondary"}}}}}}},
      {"colours that are not colours", artifact("C", Json{{"a", "#abc"}, {"b", "#aabbccdd"}, {"c", "#aabbgg"}}),
       "C", "Look based on the \"C\" template.", fallback_texture("C")},
  };
  // The checks are EXPECT, not ASSERT, so one bad row does not hide the rest, and the label tells
  // which row failed.
  for (const Case& c : cases) {
    const DirectionSeed seed = template_seed(c.artifact);
    EXPECT_EQ(seed.name, c.name) << c.label;
    // The title function can be called without making a seed, and must agree with the seed's name,
    // catalogName included.
    EXPECT_EQ(template_clean_title(c.artifact), c.name) << c.label;
    EXPECT_EQ(seed.base_prompt, c.base_prompt) << c.label;
    EXPECT_EQ(seed.direction.value(), c.direction) << c.label;
  }
}

TEST(TemplateSeed, TheTemplateReferenceKeepsTheRawTitleAndTheWholePayload) {
  RegistryArtifact bare = artifact("Style archetype: Noir", std::nullopt, "style-archetype");
  // The whole object is compared, so absent values must appear as null keys and not be left out.
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(template_seed(bare).template_ref.value(),
            (Json{{"category", "style-archetype"}, {"id", "tpl-1"}, {"section", "agent"}, {"sourceRef", nullptr},
                  {"tags", {"one", "two"}}, {"template", nullptr}, {"title", "Style archetype: Noir"}}));

  // "deep" is a nested member that no row of the table uses; it shows that the payload is carried
  // over entire and not rebuilt from known fields.
  const Json payload = {{"inputs", Json::array()}, {"outputs", Json::array()}, {"deep", {{"x", {1, 2}}}}};
  RegistryArtifact full = artifact("Cut", payload);
  full.source_ref = "builtin/cut";
  // Held by value because the seed is a temporary that ends with this statement.
  const Json ref = template_seed(full).template_ref.value();
  EXPECT_EQ(ref["template"], payload);
  EXPECT_EQ(ref["sourceRef"], "builtin/cut");
  // A long title stays whole in the reference; only the fallback texture is summarised.
  RegistryArtifact long_title = artifact(std::string(200, 'n'), std::nullopt);
  const DirectionSeed seed = template_seed(long_title);
  EXPECT_EQ(seed.template_ref.value()["title"], std::string(200, 'n'));
  // size() counts bytes, so the ellipsis adds its three UTF-8 bytes to the 139 kept characters,
  // 142 in all. The limit covers the lead-in too: "Guided by template: " takes 20 characters,
  // leaving room for 119 of the 200 n's.
  EXPECT_EQ(seed.direction.value()["texture"]["capture_style"].get<std::string>().size(),
            std::string("\u2026").size() + 139);
}

// Sweeps the real registry for properties that hold whatever its templates contain, so adding a
// template needs no new row here; the id in each message names the one that failed.
TEST(TemplateSeed, EveryEmbeddedTemplateSeedsAValidDirection) {
  std::size_t seen = 0;
  for (const RegistryArtifact& a : first_party_mcp::artifacts()) {
    if (a.kind != "template") continue;
    ++seen;
    const DirectionSeed seed = template_seed(a);
    EXPECT_FALSE(seed.name.empty()) << a.id;
    EXPECT_FALSE(seed.base_prompt.empty()) << a.id;
    // The check takes text, so the direction is serialised first and must also survive being
    // parsed again.
    const auto checked = direction::parse_and_validate(seed.direction.value().dump());
    // error() is read only when there is no value, hence the conditional inside the message.
    EXPECT_TRUE(checked.has_value()) << a.id << ": " << (checked ? "" : checked.error().message());
  }
  // Without this, a registry with no artifact of kind "template" would pass the loop having
  // checked nothing.
  EXPECT_GT(seen, 0u);
}

}  // namespace
}  // namespace zorv::looks::look_seeds_test
