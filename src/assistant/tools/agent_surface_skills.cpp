// The skill tools: list_skills, get_skill, install_skill and enable_skill.
#include <algorithm>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "core/time.hpp"
#include "tools/agent_surface.hpp"
#include "tools/registry_search.hpp"
#include "tools/results.hpp"
#include "types/settings.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::first_party_mcp {

namespace {

using Json = nlohmann::json;

bool skill_approved(const Json& args) {
  if (!args.is_object()) return false;
  auto it = args.find("approved");
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

types::Settings skill_settings_or_default() {
  auto settings = workspace::get_settings();
  return settings ? std::move(*settings) : types::Settings{};
}

const types::CustomSkill* skill_custom(const types::Settings& s, std::string_view id) {
  for (const types::CustomSkill& c : s.custom_skills)
    if (c.id == id) return &c;
  return nullptr;
}

types::InstalledSkill* skill_installed(types::Settings& s, std::string_view id) {
  for (types::InstalledSkill& i : s.installed_skills)
    if (i.id == id) return &i;
  return nullptr;
}

std::string skill_source(std::string_view id, const types::Settings& s) {
  return id.starts_with("custom.") || skill_custom(s, id) ? "custom" : "marketplace";
}

std::optional<std::string> skill_instructions(const types::InstalledSkill& skill) {
  if (!skill.system_prompt) return std::nullopt;
  const std::string_view t = text::trim(*skill.system_prompt);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

Json skill_name_or_null(const std::optional<std::string>& name) {
  return name ? Json(*name) : Json(nullptr);
}

}  // namespace

std::string skill_title(std::string_view id, const std::optional<std::string>& installed_name,
                        const types::Settings& s) {
  if (installed_name) {
    const std::string_view t = text::trim(*installed_name);
    if (!t.empty()) return std::string(t);
  }
  if (const types::CustomSkill* c = skill_custom(s, id)) return c->name;
  return std::string(id);
}

AgentSurfaceResult list_skills(const Json&) {
  const types::Settings s = skill_settings_or_default();
  Json rows = Json::array();
  for (const types::InstalledSkill& skill : s.installed_skills) {
    if (is_reference_artifact(skill.id)) continue;
    rows.push_back(Json{{"id", skill.id},
                        {"title", skill_title(skill.id, skill.name, s)},
                        {"source", skill_source(skill.id, s)},
                        {"enabled", skill.enabled},
                        {"version", skill.version},
                        {"hasInstructions", skill_instructions(skill).has_value()}});
  }
  Json out = Json::object();
  out["count"] = rows.size();
  out["skills"] = std::move(rows);
  out["note"] =
      "Installed capability packs already shape this chat's system prompt when enabled. Call "
      "get_skill with an id to read a pack's full instruction body and follow it explicitly "
      "mid-task.";
  return out;
}

AgentSurfaceResult get_skill(const Json& args) {
  std::optional<std::string> id = arg_str(args, "id");
  if (!id) id = arg_str(args, "skillId");
  if (!id) id = arg_str(args, "skill");
  if (!id) return std::unexpected(AppError::client(400, "missing_id: pass the skill \"id\" (see list_skills)."));
  if (is_reference_artifact(*id)) {
    return std::unexpected(AppError::client(
        400, "This reference example is not an Zorv capability. Use the live registry for available tools."));
  }
  types::Settings s = skill_settings_or_default();
  if (const types::InstalledSkill* skill = skill_installed(s, *id)) {
    const std::optional<std::string> instructions = skill_instructions(*skill);
    Json out = Json::object();
    out["id"] = skill->id;
    out["title"] = skill_title(skill->id, skill->name, s);
    out["source"] = skill_source(skill->id, s);
    out["enabled"] = skill->enabled;
    out["version"] = skill->version;
    out["instructions"] = instructions ? Json(*instructions) : Json(nullptr);
    if (!instructions) {
      out["note"] =
          "This skill has no loadable instruction body — it is not a prompt pack. Its effect lives "
          "outside the agent prompt (render preset, workflow tuning, or MCP integration) and is "
          "already applied where it belongs.";
    }
    return out;
  }
  if (const types::CustomSkill* custom = skill_custom(s, *id)) {
    return Json{{"id", custom->id},
                {"title", custom->name},
                {"source", "custom"},
                {"enabled", false},
                {"installed", false},
                {"instructions", custom->system_prompt},
                {"note",
                 "Authored by the user but not currently installed, so it is not shaping this "
                 "chat. You can still read and follow these instructions explicitly."}};
  }
  return std::unexpected(AppError::client(
      404, fmt::format("unknown_skill: \"{}\" is not installed. Call list_skills for the installed set.", *id)));
}

AgentSurfaceResult enable_skill(const Json& args) {
  if (!skill_approved(args)) {
    return Json{{"changed", false},
                {"needsApproval", true},
                {"note", "The user has not approved this change. Ask them, then retry with approved=true."}};
  }
  const std::optional<std::string> id = arg_str(args, "id");
  if (!id) return std::unexpected(AppError::client(400, "missing_id: pass the installed skill id."));
  bool wanted = true;
  if (auto it = args.find("enabled"); it != args.end() && it->is_boolean()) wanted = it->get<bool>();
  if (wanted && is_reference_artifact(*id)) {
    return std::unexpected(
        AppError::client(400, "Reference examples cannot be enabled as Zorv capabilities."));
  }
  const AppError unknown = AppError::client(
      404, fmt::format("unknown_skill: \"{}\" is not installed. Call list_skills or install_skill.", *id));
  // One read-change-save under the settings lock, so concurrent writers never lose a change.
  // An unreadable settings file reads as defaults for this tool: the skill is unknown and the
  // stored file is left as it is.
  bool read_ok = false;
  Json title;
  workspace::Status status;
  try {
  status = workspace::update_settings([&](types::Settings& s) {
    read_ok = true;
    types::InstalledSkill* skill = skill_installed(s, *id);
    if (!skill) throw unknown;
    skill->enabled = wanted;
    title = skill_name_or_null(skill->name);
  });
  } catch (const AppError& e) {
    return std::unexpected(e);
  }
  if (!read_ok) return std::unexpected(unknown);
  if (!status) return std::unexpected(std::move(status.error()));
  return Json{{"changed", true}, {"id", *id}, {"enabled", wanted}, {"title", std::move(title)}};
}

AgentSurfaceResult install_skill(const Json& args) {
  if (!skill_approved(args)) {
    return Json{{"installed", false},
                {"needsApproval", true},
                {"note",
                 "The user has not approved this install. Call propose_capability, ask them, and "
                 "retry with approved=true only after they say yes."}};
  }
  const std::optional<std::string> id = arg_str(args, "id");
  if (!id) return std::unexpected(AppError::client(400, "missing_id: pass the skill or registry id."));
  if (is_reference_artifact(*id)) {
    return std::unexpected(AppError::client(
        400, "Reference examples cannot be installed as Zorv capabilities. Choose an implemented or "
             "user-authored skill."));
  }
  const std::optional<std::string> name_arg = arg_str(args, "name");
  const std::optional<std::string> prompt_arg = arg_str(args, "system_prompt");
  Json answer;
  // The strict read: a settings file that cannot be read fails the call and is never replaced by
  // a default record plus this skill.
  workspace::Status status;
  try {
  status = workspace::update_settings([&](types::Settings& s) {
    if (types::InstalledSkill* skill = skill_installed(s, *id)) {
      skill->enabled = true;
      answer = Json{{"installed", true}, {"alreadyPresent", true}, {"id", *id},
                    {"enabled", true},   {"title", skill_name_or_null(skill->name)},
                    {"note", "Already installed — enabled it."}};
      return;
    }
    std::string name;
    std::optional<std::string> instructions;
    if (const types::CustomSkill* custom = skill_custom(s, *id)) {
      name = custom->name;
      instructions = custom->system_prompt;
    } else if (std::optional<Json> artifact = registry_artifact_by_id(*id)) {
      auto member = [&](const char* key) -> std::string {
        auto it = artifact->find(key);
        return it != artifact->end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      name = name_arg ? *name_arg : member("title");
      const std::string body = member("text");
      const std::string chosen = text::trim(body).empty() ? member("description") : body;
      if (!text::trim(chosen).empty()) instructions = chosen;
    } else if (prompt_arg) {
      name = name_arg ? *name_arg : *id;
      instructions = *prompt_arg;
    } else {
      throw AppError::client(
          404, fmt::format("unknown_skill: \"{}\" is not a custom skill or registry artifact. Call "
                           "search_registry or list_skills first.",
                           *id));
    }
    types::InstalledSkill skill;
    skill.id = *id;
    skill.version = std::string(1, '1');  // not operator=(const char*): GCC 12 misreads its bound
    skill.enabled = true;
    skill.installed_at = timefmt::now_rfc3339();
    skill.system_prompt = std::move(instructions);
    skill.name = name;
    s.installed_skills.push_back(std::move(skill));
    answer = Json{{"installed", true}, {"alreadyPresent", false}, {"id", *id}, {"enabled", true},
                  {"title", name},
                  {"note", "Installed. It will shape later turns. Follow get_skill on this id for "
                           "the rest of THIS turn."}};
  });
  } catch (const AppError& e) {
    return std::unexpected(e);
  }
  if (!status) return std::unexpected(std::move(status.error()));
  return answer;
}

}  // namespace zorv::first_party_mcp
