#pragma once
// zorv::types::Settings: the one application-wide settings record (84 keys), its default record,
// and its JSON reading and writing. Loading and saving the settings file, the lock and moving the
// sync token into the secret store belong to the settings store; this module owns the record.
//
// Two defaults, deliberately different:
//   - `Settings{}` (also `default_settings()`) is the default record, used when there is no
//     settings file yet and by callers that go on when the settings cannot be loaded;
//   - a document that lacks a key reads with that key's missing-key value, which differs from the
//     default record for `default_model`, `notify_complete`, `notify_approval`,
//     `telemetry_analytics_opt_out`, `reasoning_effort`, `auto_cleanup_days`, `render_engine` and
//     `budgets`; a missing `auto_route`, `enable_planning` or `temperature` fails the read.
//
// Secrets: `sync_token` and `sync_session_token` live in memory only. Everything that leaves the
// process (the settings file, the export, the front end, journals) goes through the writers below
// that write both as null: `settings_file_text`, `settings_public_text`, `settings_public_value`.
// The generic zorv::json writers write the record as it is, tokens included; use them (through
// `settings_value_with_secrets`) only for a round trip inside the process.
//
// Reading: from text, bytes or a parsed value; the object form by key (unknown keys skipped, a
// repeated key fails), or the array form by position (at least 5 and at most 84 elements). A
// 32-bit float that does not fit (a temperature of 1e39) fails with an invalid-value error instead
// of reading as infinity, which could not be written back readably. Every failure is the whole
// read's: there is no partial record.
//
// Plain value: copying copies everything; no locks, no identity. Functions are reentrant.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "json/json.hpp"
#include "types/finite_f32.hpp"
#include "types/free_json.hpp"
#include "types/mcp_config.hpp"
#include "types/settings_records.hpp"
#include "types/text_map.hpp"
#include "types/tool_config.hpp"

namespace zorv::types {

// The values of `accent_color`, `theme`, `render_backend` and `ai_provider` in the default record
// and when a document lacks the key.
std::string default_accent();          // "#0a0a0a"
std::string default_theme();           // "light"
std::string default_render_backend();  // "cloud"
std::string default_ai_provider();     // "fireworks"

// Member initialisers give the default record. Keys and order are those of the JSON form.
struct Settings {
  std::optional<std::string> default_model = "deepseek/deepseek-v4.1-flash";
  bool auto_route = true;
  bool enable_planning = true;
  std::optional<std::string> export_directory;
  FiniteF32 temperature = 0.5f;
  bool notify_complete = true;
  bool notify_approval = true;
  bool notify_question = false;
  std::optional<std::string> user_name;
  std::optional<std::string> user_first_name;
  std::optional<std::string> user_last_name;
  std::optional<std::string> user_avatar;
  std::optional<std::string> user_avatar_orb;
  TextMap<WorkspaceAvatar> workspace_avatars;  // workspace id -> avatar
  std::optional<std::string> user_id;
  std::optional<std::string> active_org_id;
  std::optional<std::string> sync_server_url;
  std::optional<std::string> sync_token;          // secret: never written out (see above)
  std::optional<std::string> sync_session_token;  // secret: never written out (see above)
  std::optional<std::string> zorv_server_url;
  bool telemetry_crash_opt_out = false;
  bool telemetry_analytics_opt_out = true;
  std::vector<McpServerConfig> mcp_servers;
  TextMap<std::vector<std::string>> mcp_disabled_tools;  // server id -> tool names
  std::vector<InstalledSkill> installed_skills;
  std::vector<CustomSkill> custom_skills;
  std::vector<std::string> disabled_plugins;
  std::vector<std::string> consented_plugins;
  bool offline_ready_ok = false;
  TextMap<WorkspacePowers> workspace_powers;  // workspace id -> powers
  bool web_search = true;
  bool enable_thinking = true;
  std::optional<std::string> reasoning_effort = "low";
  std::string accent_color = default_accent();
  std::string theme = default_theme();
  FiniteF32 font_size = 14.0f;
  bool reduce_motion = false;
  std::optional<std::string> role_or_title;
  std::optional<std::string> preferred_language;
  std::optional<std::string> custom_system_prompt;
  std::optional<FreeJson> per_task_models;
  bool keyboard_shortcuts = true;
  std::optional<std::uint32_t> auto_cleanup_days = 30;
  bool confirm_deletes = true;
  std::string comfyui_url;
  std::optional<std::string> zhipu_base_url;
  std::optional<TextMap<std::string>> provider_base_urls;
  std::optional<TextMap<TextMap<std::string>>> provider_key_sources;
  std::optional<TextMap<TextMap<bool>>> subscription_providers;
  std::optional<TextMap<TextMap<bool>>> subscription_models;
  std::optional<TextMap<bool>> byok_providers;
  std::optional<std::string> comfyui_workflow;
  std::vector<WorkflowEntry> workflows;
  std::optional<std::string> comfyui_start_script;
  std::string render_backend = default_render_backend();
  std::optional<std::string> render_engine = "fal:fal-ai/flux-pro/v1.1";
  std::optional<std::string> runpod_endpoint_id;
  std::optional<double> render_cost_per_image;
  std::optional<std::string> render_aspect;
  std::optional<std::string> render_quality;
  std::optional<std::uint64_t> render_seed;
  std::optional<std::string> render_negative;
  bool prompt_improve = true;
  std::optional<std::uint32_t> render_width;
  std::optional<std::uint32_t> render_height;
  std::optional<std::uint32_t> render_steps;
  std::optional<FiniteF32> render_cfg;
  std::optional<std::string> render_sampler;
  std::optional<std::string> render_scheduler;
  bool auto_pin_renders = true;
  bool tour_seen = false;
  bool intro_seen = false;
  bool onboarding_identity_complete = false;
  bool first_run_setup_complete = false;
  std::string ai_provider = default_ai_provider();
  std::optional<std::string> comfyui_checkpoint;
  std::optional<std::string> last_seen_version;
  bool client_simple_view = false;
  std::uint8_t explore_grid_density = 4;
  bool talent_simple_view = false;
  bool looks_simple_view = true;
  bool team_rail_hidden = false;
  BudgetCaps budgets{25.0, std::nullopt};
  TextMap<SurfaceTourState> surface_tours;  // surface or "tip:" key -> tour state

  bool operator==(const Settings&) const = default;
};

// The default record, the same as Settings{}.
Settings default_settings();

// A copy with `sync_token` and `sync_session_token` cleared.
Settings without_secrets(Settings s);

// Writers for everything that leaves the process; the tokens are written as null.
// The settings file and the settings export: pretty text, two spaces per level.
std::string settings_file_text(const Settings& s);
// The front end (get_settings, the import reply) and copies kept in journals: compact text.
std::string settings_public_text(const Settings& s);
// The same as a JSON value (keys in ascending order).
nlohmann::json settings_public_value(const Settings& s);

// The JSON value with the tokens as they are, for a round trip inside the process (the external
// edit watcher, the clearing of account-scoped settings). Never send or store it.
nlohmann::json settings_value_with_secrets(const Settings& s);

// Readers; the error carries the reader's message (with " at line L column C" from text).
[[nodiscard]] std::expected<Settings, json::JsonError> settings_from_text(std::string_view text);
[[nodiscard]] std::expected<Settings, json::JsonError> settings_from_bytes(
    std::span<const std::uint8_t> bytes);
[[nodiscard]] std::expected<Settings, json::JsonError> settings_from_value(const nlohmann::json& v);

}  // namespace zorv::types

// The field table: declaration order is the order of the object form's keys and of the array
// form's positions. The policies give the missing-key value (and, from position 6 on, the value
// of an array that ends early; positions 1 to 5 are required in the array form).
template <> struct zorv::json::Describe<zorv::types::Settings> {
  using S = zorv::types::Settings;
  static constexpr std::string_view name = "Settings";
  static constexpr auto fields = ::zorv::json::field_table(
      field("default_model", &S::default_model),
      field("auto_route", &S::auto_route),
      field("enable_planning", &S::enable_planning),
      field("export_directory", &S::export_directory),
      field("temperature", &S::temperature),
      field("notify_complete", &S::notify_complete, Default(false)),
      field("notify_approval", &S::notify_approval, Default(false)),
      field("notify_question", &S::notify_question, Default(false)),
      field("user_name", &S::user_name, Default()),
      field("user_first_name", &S::user_first_name, Default()),
      field("user_last_name", &S::user_last_name, Default()),
      field("user_avatar", &S::user_avatar, Default()),
      field("user_avatar_orb", &S::user_avatar_orb, Default()),
      field("workspace_avatars", &S::workspace_avatars, Default()),
      field("user_id", &S::user_id, Default()),
      field("active_org_id", &S::active_org_id, Default()),
      field("sync_server_url", &S::sync_server_url, Default()),
      field("sync_token", &S::sync_token, Default()),
      field("sync_session_token", &S::sync_session_token, Default()),
      field("zorv_server_url", &S::zorv_server_url, Default()),
      field("telemetry_crash_opt_out", &S::telemetry_crash_opt_out, Default(false)),
      field("telemetry_analytics_opt_out", &S::telemetry_analytics_opt_out, Default(false)),
      field("mcp_servers", &S::mcp_servers, Default()),
      field("mcp_disabled_tools", &S::mcp_disabled_tools, Default()),
      field("installed_skills", &S::installed_skills, Default()),
      field("custom_skills", &S::custom_skills, Default()),
      field("disabled_plugins", &S::disabled_plugins, Default()),
      field("consented_plugins", &S::consented_plugins, Default()),
      field("offline_ready_ok", &S::offline_ready_ok, Default(false)),
      field("workspace_powers", &S::workspace_powers, Default()),
      field("web_search", &S::web_search, Default(true)),
      field("enable_thinking", &S::enable_thinking, Default(true)),
      field("reasoning_effort", &S::reasoning_effort, Default()),
      field("accent_color", &S::accent_color, Default(zorv::types::default_accent)),
      field("theme", &S::theme, Default(zorv::types::default_theme)),
      field("font_size", &S::font_size, Default(14.0f)),
      field("reduce_motion", &S::reduce_motion, Default(false)),
      field("role_or_title", &S::role_or_title, Default()),
      field("preferred_language", &S::preferred_language, Default()),
      field("custom_system_prompt", &S::custom_system_prompt, Default()),
      field("per_task_models", &S::per_task_models, Default()),
      field("keyboard_shortcuts", &S::keyboard_shortcuts, Default(true)),
      field("auto_cleanup_days", &S::auto_cleanup_days, Default()),
      field("confirm_deletes", &S::confirm_deletes, Default(true)),
      field("comfyui_url", &S::comfyui_url, Default()),
      field("zhipu_base_url", &S::zhipu_base_url, Default()),
      field("provider_base_urls", &S::provider_base_urls, Default()),
      field("provider_key_sources", &S::provider_key_sources, Default()),
      field("subscription_providers", &S::subscription_providers, Default()),
      field("subscription_models", &S::subscription_models, Default()),
      field("byok_providers", &S::byok_providers, Default()),
      field("comfyui_workflow", &S::comfyui_workflow, Default()),
      field("workflows", &S::workflows, Default()),
      field("comfyui_start_script", &S::comfyui_start_script, Default()),
      field("render_backend", &S::render_backend, Default(zorv::types::default_render_backend)),
      field("render_engine", &S::render_engine, Default()),
      field("runpod_endpoint_id", &S::runpod_endpoint_id, Default()),
      field("render_cost_per_image", &S::render_cost_per_image, Default()),
      field("render_aspect", &S::render_aspect, Default()),
      field("render_quality", &S::render_quality, Default()),
      field("render_seed", &S::render_seed, Default()),
      field("render_negative", &S::render_negative, Default()),
      field("prompt_improve", &S::prompt_improve, Default(true)),
      field("render_width", &S::render_width, Default()),
      field("render_height", &S::render_height, Default()),
      field("render_steps", &S::render_steps, Default()),
      field("render_cfg", &S::render_cfg, Default()),
      field("render_sampler", &S::render_sampler, Default()),
      field("render_scheduler", &S::render_scheduler, Default()),
      field("auto_pin_renders", &S::auto_pin_renders, Default(true)),
      field("tour_seen", &S::tour_seen, Default(false)),
      field("intro_seen", &S::intro_seen, Default(false)),
      field("onboarding_identity_complete", &S::onboarding_identity_complete, Default(false)),
      field("first_run_setup_complete", &S::first_run_setup_complete, Default(false)),
      field("ai_provider", &S::ai_provider, Default(zorv::types::default_ai_provider)),
      field("comfyui_checkpoint", &S::comfyui_checkpoint, Default()),
      field("last_seen_version", &S::last_seen_version, Default()),
      field("client_simple_view", &S::client_simple_view, Default(false)),
      field("explore_grid_density", &S::explore_grid_density, Default(std::uint8_t{4})),
      field("talent_simple_view", &S::talent_simple_view, Default(false)),
      field("looks_simple_view", &S::looks_simple_view, Default(true)),
      field("team_rail_hidden", &S::team_rail_hidden, Default(false)),
      field("budgets", &S::budgets, Default()),
      field("surface_tours", &S::surface_tours, Default()));
};

// The 84 field operations are instantiated once, in settings.cpp, not in every reader's file.
extern template const zorv::json::detail::RecordOps&
zorv::json::detail::record_ops<zorv::types::Settings>();
