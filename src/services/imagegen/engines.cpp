#include "imagegen/engines.hpp"

#include <atomic>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/secret_store.hpp"
#include "core/text.hpp"
#include "llm/keys.hpp"
#include "llm/provider.hpp"
#include "store/fsutil.hpp"
#include "types/settings.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::imagegen {

namespace {

std::atomic<comfy::SecretReader> g_secret_reader{nullptr};

std::expected<std::optional<std::string>, AppError> read_secret(std::string_view account) {
  if (comfy::SecretReader reader = g_secret_reader.load()) return reader(account);
  return account::get_secret_ns_in(fsutil::data_root(), account::kWorkspaceNamespace, account);
}

// The model part of `id` when it begins with `prefix`.
std::optional<std::string_view> after_prefix(std::string_view id, std::string_view prefix) {
  if (!id.starts_with(prefix)) return std::nullopt;
  return id.substr(prefix.size());
}

bool has_openai_key() {
  auto key = openai_image_key();
  return key && key->has_value();
}
bool has_openrouter_key() { return llm::resolve_local_openrouter_key(false).has_value(); }
bool has_fal_key() {
  auto key = read_secret(kFalKeyAccount);
  return key && key->has_value();
}

bool comfy_available() {
  auto settings = workspace::get_settings();
  return settings && comfy::backend_from_settings(*settings).has_value();
}

comfy::ComfyStatus readiness(std::string_view name, bool ready) {
  return comfy::ComfyStatus{
      ready, std::nullopt, {},
      ready ? fmt::format("{} ready", name)
            : fmt::format("{}: add the API key in Settings \u2192 AI models", name)};
}

AppError missing_key(std::string_view text) { return AppError::config(std::string(text)); }

}  // namespace

void set_secret_reader_for_testing(comfy::SecretReader reader) { g_secret_reader.store(reader); }

nlohmann::ordered_json to_json(const EngineInfo& info) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = info.id;
  out["label"] = info.label;
  out["available"] = info.available;
  out["hint"] = info.hint;
  return out;
}

std::vector<EngineInfo> list_engines() {
  const bool openai = has_openai_key();
  const bool openrouter = has_openrouter_key();
  const bool fal = has_fal_key();
  const bool comfy_ok = comfy_available();
  const std::string fal_name(kFalName);
  std::vector<EngineInfo> rows;
  rows.push_back({std::string(kComfyId), "ComfyUI", comfy_ok,
                  comfy_ok ? "Workflows & checkpoints"
                           : "Not signed in. Looks Generate uses hosted models (credits), not "
                             "Comfy Cloud."});
  rows.push_back({std::string(kOpenAiId), std::string(kOpenAiLabel), openai,
                  openai ? "OpenAI" : "Needs OpenAI key"});
  rows.push_back({std::string(kOpenRouterId), std::string(kOpenRouterLabel), openrouter,
                  openrouter ? "via OpenRouter" : "Needs OpenRouter key"});
  rows.push_back({std::string(kFalId), "FLUX Pro 1.1", fal,
                  fal ? fal_name + " queue" : "Needs " + fal_name + " key"});
  return rows;
}

comfy::ComfyStatus engine_status(std::string_view engine_id) {
  if (engine_id.starts_with("zorv:"))
    return comfy::ComfyStatus{false, std::nullopt, {}, std::string(kZorvServed)};
  if (engine_id.starts_with("openai:")) return readiness(kOpenAiLabel, has_openai_key());
  if (engine_id.starts_with("openrouter:"))
    return readiness(kOpenRouterLabel, has_openrouter_key());
  if (engine_id.starts_with("fal:")) return readiness(kFalName, has_fal_key());
  return comfy::ComfyStatus{false, std::nullopt, {}, std::string(kUnknownEngine)};
}

std::expected<ImageEngine, AppError> engine_from_settings(const types::Settings& settings,
                                                          std::string_view engine_id) {
  if (engine_id.starts_with("zorv:")) return std::unexpected(missing_key(kZorvRefused));
  if (auto model = after_prefix(engine_id, "openai:")) {
    auto key = openai_image_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) return std::unexpected(missing_key(kNoOpenAiKey));
    return ImageEngine{ImageEngine::OpenAi{std::move(**key), std::string(*model)}};
  }
  if (auto model = after_prefix(engine_id, "openrouter:")) {
    auto key = llm::resolve_local_openrouter_key(false);
    if (!key) return std::unexpected(missing_key(kNoOpenRouterKey));
    return ImageEngine{ImageEngine::OpenRouter{std::move(*key), std::string(*model)}};
  }
  if (auto model = after_prefix(engine_id, "fal:")) {
    auto key = read_secret(kFalKeyAccount);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key)
      return std::unexpected(AppError::config(
          fmt::format("Add your {} key first (Settings \u2192 AI models).", kFalName)));
    return ImageEngine{ImageEngine::Fal{std::move(**key), std::string(*model)}};
  }
  auto backend = comfy::backend_from_settings(settings);
  if (!backend) return std::unexpected(std::move(backend.error()));
  return ImageEngine{ImageEngine::Comfy{std::move(*backend)}};
}

std::string negative_from_settings(const types::Settings& settings) {
  if (settings.render_negative && !text::trim(*settings.render_negative).empty())
    return *settings.render_negative;
  return std::string(kDefaultNegative);
}

std::expected<std::optional<std::string>, AppError> openai_image_key() {
  auto key = read_secret(kOpenAiKeyAccount);
  if (!key) return key;
  if (*key && llm::is_openrouter_format_key(**key)) return std::optional<std::string>{};
  return key;
}

}  // namespace zorv::imagegen
