/*
 * Builds a turn's system prompt by appending fixed blocks and caller-supplied values to a base
 * string. Skills first go through the tool layer's partition; those in its shaping list are then
 * rendered one by one, and a skill without usable text drops out. The role and language lines
 * appear only when their values are not blank. The long-running block is picked separately from
 * the user's message, and its caller has to append it.
 */
#include "orchestrator/system_prompt.hpp"

#include <array>
#include <utility>

#include "core/text.hpp"
#include "orchestrator/orchestrator.hpp"
#include "orchestrator/tool_layer.hpp"
#include "orchestrator/redaction.hpp"
#include "prompt/master_prompt.hpp"
#include "tasks/task_request.hpp"
#include "types/tool_config.hpp"

namespace zorv::orchestrator {

namespace {

// Keys are in lower case because the lookup lowers its input first, so a key with a capital would
// never match. Keep the array size equal to the number of rows: a larger one leaves empty pairs at
// the end.
constexpr std::array<std::pair<std::string_view, std::string_view>, 28> kLanguageNames = {{
    {"en", "English"},
    {"en-us", "English"},
    {"en-gb", "English"},
    {"fr", "French"},
    {"fr-fr", "French"},
    {"de", "German"},
    {"de-de", "German"},
    {"hi", "Hindi"},
    {"hi-in", "Hindi"},
    {"id", "Indonesian"},
    {"id-id", "Indonesian"},
    {"it", "Italian"},
    {"it-it", "Italian"},
    {"ja", "Japanese"},
    {"ja-jp", "Japanese"},
    {"ko", "Korean"},
    {"ko-kr", "Korean"},
    {"pt", "Brazilian Portuguese"},
    {"pt-br", "Brazilian Portuguese"},
    {"pt-pt", "Brazilian Portuguese"},
    {"es", "Spanish (Latin America)"},
    {"es-mx", "Spanish (Latin America)"},
    {"es-ar", "Spanish (Latin America)"},
    {"es-419", "Spanish (Latin America)"},
    {"es-es", "Spanish (Spain)"},
    {"zh", "Chinese (Simplified)"},
    {"zh-cn", "Chinese (Simplified)"},
    {"zh-hans", "Chinese (Simplified)"},
}};

// The result is a view into the caller's string, which has to outlive it. An absent value and a
// blank one both give an empty view.
std::string_view system_prompt_trimmed(const std::optional<std::string>& value) {
  return value ? text::trim(*value) : std::string_view{};
}

// "### <title> (v<version>)\n<body>", or nothing when the skill adds no text.
std::optional<std::string> render_installed_skill(const types::InstalledSkill& skill) {
  if (!skill.enabled || !skill.system_prompt) return std::nullopt;
  const std::string_view body = text::trim(*skill.system_prompt);
  if (body.empty()) return std::nullopt;
  const std::string_view name = system_prompt_trimmed(skill.name);
  std::string out = "### ";
  // A blank name falls back to the id. Name " Notes " with version "2" gives the heading "###
  // Notes (v2)" when escaping leaves the letters alone.
  out += escape_untrusted(name.empty() ? std::string_view(skill.id) : name);
  out += " (v";
  out += skill.version;
  out += ")\n";
  out += escape_untrusted(body);
  return out;
}

}  // namespace

std::string preferred_language_name(std::string_view language) {
  const std::string_view trimmed = text::trim(language);
  if (trimmed.empty()) return {};
  const std::string key = text::to_ascii_lowercase(trimmed);
  for (const auto& [code, name] : kLanguageNames) {
    if (code == key) return std::string(name);
  }
  // A region does not fall back to its base language: "fr-CA" is lowered to "fr-ca", matches no
  // row and comes back as "fr-CA".
  return std::string(trimmed);
}

std::string_view long_running_block_for(std::string_view message) {
  if (tasks::is_task_request(message) || Orchestrator::is_heavy_direction(message)) {
    return master_prompt::long_running_block();
  }
  return {};
}

std::string Orchestrator::compose_system(std::string_view base,
                                         std::span<const types::InstalledSkill> skills,
                                         const std::optional<std::string>& role_or_title,
                                         const std::optional<std::string>& preferred_language) const {
  const PartitionedSkills partitioned = tool_layer_->partition_installed(skills);
  std::string rendered;
  for (const types::InstalledSkill& skill : partitioned.shaping) {
    std::optional<std::string> one = render_installed_skill(skill);
    // Disabled skills can still be in the shaping list. They drop out here, before the separator
    // is added, so they leave no gap.
    if (!one) continue;
    if (!rendered.empty()) rendered += "\n\n";
    rendered += *one;
  }

  std::string out(base);
  out += "\n\n";
  // Tests the rendered text rather than the skill count, so shaping skills that all render to
  // nothing leave no empty section.
  if (!rendered.empty()) {
    out += "<installed_skills>\n";
    out += master_prompt::skills_preamble();
    out += "\n\n";
    out += rendered;
    out += "\n</installed_skills>\n\n";
  }
  out += master_prompt::research_block();
  out += master_prompt::emoji_rule();

  const std::string_view role = system_prompt_trimmed(role_or_title);
  if (!role.empty()) {
    out += "\n\nThe user's role/title is ";
    out += role;
    out += ".";
  }
  const std::string language = preferred_language_name(system_prompt_trimmed(preferred_language));
  if (!language.empty()) {
    out += "\n\nRespond in ";
    out += language;
    out += ". Use this language for all user-facing prose unless the user explicitly asks "
           "otherwise.";
  }
  out += master_prompt::identity_block();
  return out;
}

}  // namespace zorv::orchestrator
