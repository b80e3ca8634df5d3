#pragma once
// zorv::looks look_seeds: a registry template turned into the parts of a new look without a
// model call: a name, a one-sentence base prompt, a direction with at least one branch, and the
// template reference that keeps the whole payload. Pure: reads only the artifact; never fails;
// any thread.

#include <string>
#include <string_view>

#include "types/free_json.hpp"

namespace zorv::first_party_mcp {
struct RegistryArtifact;
}

namespace zorv::looks {

struct DirectionSeed {
  std::string name;
  std::string base_prompt;
  types::FreeJson direction;     // an object: "composition", "color_palette" and/or "texture"
  types::FreeJson template_ref;  // {"category", "id", "section", "sourceRef", "tags", "template", "title"}
};

// The payload's trimmed "catalogName" when it is a non-blank text; else the title without leading
// white space, without a leading "Style archetype: " or else "Transform template - " (ASCII
// hyphen-minus only), trimmed, when something is left; else the title unchanged.
std::string template_clean_title(const first_party_mcp::RegistryArtifact& artifact);

DirectionSeed template_seed(const first_party_mcp::RegistryArtifact& artifact);

}  // namespace zorv::looks
