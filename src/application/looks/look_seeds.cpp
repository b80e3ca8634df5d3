/*
 * Turns a registry template into the starting values of a look without calling a model.
 * template_seed first derives a clean name, then a base prompt chosen by the shape of the payload,
 * then a direction object built from an aspect ratio and colours found in the payload. The payload
 * is free-form JSON, so the helpers check types before reading and treat a mismatch as missing.
 * The template itself is kept in the seed as its reference.
 */
#include "looks/look_seeds.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "tools/registry.hpp"
#include "tools/results.hpp"

namespace zorv::looks {

namespace look_seeds {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kStylePrefix = "Style archetype: ";
constexpr std::string_view kTransformPrefix = "Transform template - ";
constexpr std::array<std::string_view, 9> kAspectRatios = {"16:9", "9:16", "1:1", "4:5", "5:4",
                                                           "3:4",  "4:3",  "2:3", "3:2"};

const Json& payload_of(const first_party_mcp::RegistryArtifact& artifact) {
  // Static because the function returns a reference: an artifact without a template needs a null
  // value that outlives the call.
  static const Json kNull = nullptr;
  return artifact.template_ ? artifact.template_->value() : kNull;
}

// Returns nullptr for a missing key or a non-object payload, but a key stored as null gives a
// pointer to that null, so callers still check the type.
const Json* member(const Json& payload, const char* key) {
  if (!payload.is_object()) return nullptr;
  const auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

// The member's trimmed text when it is a string that is not blank.
std::optional<std::string> text_member(const Json& payload, const char* key) {
  const Json* v = member(payload, key);
  if (!v || !v->is_string()) return std::nullopt;
  const std::string_view trimmed = text::trim(v->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool has_output_type(const Json& outputs, std::string_view type) {
  for (const Json& output : outputs) {
    const Json* t = member(output, "type");
    if (t && t->is_string() && t->get_ref<const std::string&>() == type) return true;
  }
  return false;
}

// The test order decides mixed outputs: one video and one audio output give "a video". Unknown
// types and an empty list fall through to "an image".
const char* media_kind(const Json& outputs) {
  if (has_output_type(outputs, "videoUrl")) return "a video";
  if (has_output_type(outputs, "audioUrl")) return "an audio piece";
  if (has_output_type(outputs, "documentUrl")) return "a document";
  return "an image";
}

// Takes the first input whose ratio matches the list exactly. With "21:9" on the first input and
// "4:5" on the second, the result is "4:5".
std::optional<std::string> listed_aspect(const Json& inputs) {
  for (const Json& input : inputs) {
    const Json* v = member(input, "specified_aspect_ratio");
    if (!v || !v->is_string()) continue;
    const std::string& text = v->get_ref<const std::string&>();
    for (std::string_view ratio : kAspectRatios) {
      if (text == ratio) return text;
    }
  }
  return std::nullopt;
}

// The payload shapes are tried in order and the first match wins, so moving a branch changes the
// prompts of templates that fit several. `direction` is an output too: only the inputs/outputs
// branch writes to it.
std::string base_prompt_of(const first_party_mcp::RegistryArtifact& artifact, const Json& payload,
                           const std::string& name, Json& direction) {
  const Json* inputs = member(payload, "inputs");
  const Json* outputs = member(payload, "outputs");
  if (inputs && outputs && inputs->is_array() && outputs->is_array()) {
    std::string steps;
    if (const Json* n = member(payload, "actionSteps")) {
      // A negative, fractional or non-numeric count leaves the step text out, while 0 is still
      // printed. Name "Neon", a videoUrl output and 3 steps give: Create a video with the "Neon"
      // technique (3 action steps).
      if (n->is_number_unsigned()) {
        steps = fmt::format(" ({} action steps)", n->get<std::uint64_t>());
      } else if (n->is_number_integer() && n->get<std::int64_t>() >= 0) {
        steps = fmt::format(" ({} action steps)", n->get<std::int64_t>());
      }
    }
    if (auto ratio = listed_aspect(*inputs)) direction["composition"] = Json{{"aspect_ratio", *ratio}};
    return fmt::format("Create {} with the \"{}\" technique{}.", media_kind(*outputs), name, steps);
  }
  // The id only marks the payload as a transform; the prompt uses the payload's own name, or the
  // cleaned title when that is missing or blank.
  if (const Json* t = member(payload, "transformTemplateId"); t && t->is_string()) {
    return fmt::format("Apply the \"{}\" transform to the source media.",
                       text_member(payload, "name").value_or(name));
  }
  if (auto text = text_member(payload, "text")) return *text;
  if (auto framework = text_member(payload, "framework")) {
    return fmt::format("Set up web capture for a local {} dev server.", *framework);
  }
  if (artifact.category == "style-archetype") {
    return fmt::format("Design direction in the \"{}\" style.", name);
  }
  if (auto tagline = text_member(payload, "tagline")) return first_party_mcp::summarize_text(*tagline);
  if (auto purpose = text_member(payload, "purpose")) return first_party_mcp::summarize_text(*purpose);
  return fmt::format("Look based on the \"{}\" template.", name);
}

}  // namespace
}  // namespace look_seeds

std::string template_clean_title(const first_party_mcp::RegistryArtifact& artifact) {
  using namespace look_seeds;
  if (auto catalog = text_member(payload_of(artifact), "catalogName")) return *catalog;
  // Only leading space is trimmed before the comparison, because both prefixes end in a space that
  // a full trim could remove. At most one prefix is taken off: "Style archetype: Brutalist"
  // becomes "Brutalist".
  std::string_view rest = text::trim_start(artifact.title);
  if (rest.starts_with(kStylePrefix)) {
    rest.remove_prefix(kStylePrefix.size());
  } else if (rest.starts_with(kTransformPrefix)) {
    rest.remove_prefix(kTransformPrefix.size());
  }
  rest = text::trim(rest);
  // A title that is nothing but a prefix or blanks comes back unchanged rather than as an empty
  // name.
  return rest.empty() ? artifact.title : std::string(rest);
}

DirectionSeed template_seed(const first_party_mcp::RegistryArtifact& artifact) {
  using namespace look_seeds;
  const Json& payload = payload_of(artifact);
  DirectionSeed seed;
  seed.name = template_clean_title(artifact);

  Json direction = Json::object();
  // Must follow the name, which the prompt may quote, and precede the branch check below, since it
  // may add "composition" to the direction.
  seed.base_prompt = base_prompt_of(artifact, payload, seed.name, direction);

  std::vector<std::string> hexes;
  first_party_mcp::payload_hexes(payload, hexes, 0);
  if (!hexes.empty()) {
    // The first colour found becomes dominant and the second accent; further ones are not used in
    // the palette. With a single colour there is no "accent" key at all.
    Json palette = {{"dominant", {{"hex", hexes[0]}, {"name", nullptr}, {"role", "template primary"}}}};
    if (hexes.size() > 1) {
      palette["accent"] = {{"hex", hexes[1]}, {"name", nullptr}, {"role", "template secondary"}};
    }
    direction["color_palette"] = std::move(palette);
  }
  static constexpr const char* kBranches[] = {"texture",     "lighting",      "composition",
                                              "environment", "color_palette", "subject_direction"};
  bool any_branch = false;
  for (const char* branch : kBranches) any_branch = any_branch || direction.contains(branch);
  // Without a ratio or a colour the direction would be empty, so a texture entry naming the
  // template stands in and at least one branch is present.
  if (!any_branch) {
    direction["texture"] = {
        {"capture_style", first_party_mcp::summarize_text("Guided by template: " + seed.name)}};
  }
  seed.direction = types::FreeJson(std::move(direction));

  // Keeps the whole payload, not just the parts used above, next to the original title rather than
  // the cleaned one. Without a template, "template" is null.
  seed.template_ref = types::FreeJson(Json{
      {"category", artifact.category},
      {"id", artifact.id},
      {"section", "agent"},
      {"sourceRef", artifact.source_ref ? Json(*artifact.source_ref) : Json(nullptr)},
      {"tags", artifact.tags},
      {"template", payload},
      {"title", artifact.title},
  });
  return seed;
}

}  // namespace zorv::looks
