#include "llm/provider.hpp"

#include <mutex>

#include "chat/model_catalogue.hpp"
#include "core/text.hpp"
#include "net/http.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::llm {

namespace provider_detail {

constexpr std::array<std::string_view, Provider::kCount> kNames = {
    "openrouter", "anthropic", "openai", "zhipu",   "deepseek",
    "moonshot",   "xai",       "google", "mistral", "fireworks"};

const BaseTable kBuiltInBases = {
    "https://openrouter.ai/api/v1",
    "https://api.anthropic.com/v1",
    "https://api.openai.com/v1",
    "https://open.bigmodel.cn/api/paas/v4",
    "https://api.deepseek.com/v1",
    "https://api.moonshot.ai/v1",
    "https://api.x.ai/v1",
    "https://generativelanguage.googleapis.com/v1beta/openai",
    "https://api.mistral.ai/v1",
    "https://api.fireworks.ai/inference/v1",
};

std::mutex g_bases_mu;
std::optional<BaseTable> g_replaced_bases;

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Every trailing repetition of ":online" removed.
std::string_view without_all_online(std::string_view model) {
  while (model.ends_with(kOnlineSuffix)) model.remove_suffix(kOnlineSuffix.size());
  return model;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

std::string fireworks_id(std::string_view base) {
  std::string_view mapped = base;
  if (base == "deepseek-v4.1-flash") mapped = "deepseek-v4p1-flash";
  else if (base.starts_with("deepseek-v4-flash")) mapped = "deepseek-v4-flash-0731";
  else if (base == "glm-5.3") mapped = "glm-5p3";
  else if (base == "glm-5.3-flash") mapped = "glm-5p3-flash";
  else if (base == "qwen3.8-2.4t-a95b") mapped = "qwen3p8-2p4t-a95b";
  return std::string(kFireworksModelPrefix) + std::string(mapped);
}

}  // namespace provider_detail

Provider Provider::from_str(std::string_view name) {
  for (std::size_t i = 0; i < kCount; ++i) {
    if (provider_detail::kNames[i] == name) return kProviders[i];
  }
  return OpenRouter;
}

std::string_view Provider::name() const { return provider_detail::kNames[id_]; }

BaseTable default_bases() {
  std::lock_guard lk(provider_detail::g_bases_mu);
  return provider_detail::g_replaced_bases ? *provider_detail::g_replaced_bases
                                           : provider_detail::kBuiltInBases;
}

std::optional<BaseTable> set_default_bases(std::optional<BaseTable> bases) {
  std::lock_guard lk(provider_detail::g_bases_mu);
  std::swap(provider_detail::g_replaced_bases, bases);
  return bases;
}

std::expected<Provider, AppError> active_provider() {
  auto settings = workspace::get_settings_retrying();
  if (!settings) return std::unexpected(std::move(settings.error()));
  return Provider::from_str(settings->ai_provider);
}

std::expected<std::string, AppError> provider_base_url(Provider provider) {
  auto settings = workspace::get_settings_retrying();
  if (!settings) return std::unexpected(std::move(settings.error()));
  std::string base;
  if (settings->provider_base_urls) {
    if (auto it = settings->provider_base_urls->find(std::string(provider.name()));
        it != settings->provider_base_urls->end()) {
      base = std::string(text::trim(it->second));
    }
  }
  if (base.empty() && provider == Provider::Zhipu && settings->zhipu_base_url)
    base = std::string(text::trim(*settings->zhipu_base_url));
  if (base.empty()) base = default_bases()[provider];
  return std::string(provider_detail::strip_trailing_slashes(base));
}

std::expected<std::string, AppError> Provider::chat_url() const {
  auto base = provider_base_url(*this);
  if (!base) return base;
  return std::string(provider_detail::strip_trailing_slashes(*base)) +
         (id_ == Anthropic ? "/messages" : "/chat/completions");
}

std::expected<std::string, AppError> Provider::models_url() const {
  auto base = provider_base_url(*this);
  if (!base) return base;
  return std::string(provider_detail::strip_trailing_slashes(*base)) + "/models";
}

void Provider::apply_auth(http::Request& request, std::string_view key) const {
  const std::string trimmed(text::trim(key));
  if (id_ == Anthropic) {
    request.headers.push_back({"x-api-key", trimmed, true});
    request.headers.push_back({"anthropic-version", "2023-06-01"});
  } else {
    request.headers.push_back({"Authorization", "Bearer " + trimmed, true});
  }
}

std::string Provider::map_model(std::string_view model) const {
  if (id_ == OpenRouter) {
    std::string id(model);
    provider_detail::replace_all(id, "zhipu/", "z-ai/");
    provider_detail::replace_all(id, "moonshot/", "moonshotai/");
    provider_detail::replace_all(id, "xai/", "x-ai/");
    provider_detail::replace_all(id, "mistral/", "mistralai/");
    return id;
  }
  std::string_view base = model;
  if (auto slash = base.rfind('/'); slash != std::string_view::npos) base = base.substr(slash + 1);
  base = provider_detail::without_all_online(base);
  if (id_ == DeepSeek && base.starts_with("deepseek-v4-flash")) return "deepseek-v4-flash";
  if (id_ == Fireworks) return provider_detail::fireworks_id(base);
  return std::string(base);
}

std::string_view without_online(std::string_view model) {
  if (model.ends_with(kOnlineSuffix)) model.remove_suffix(kOnlineSuffix.size());
  return model;
}

bool is_dorez_model(std::string_view model) {
  const std::string_view base = without_online(model);
  return base == kDorezModel || base == kDorezProModel;
}

bool provider_hosts(Provider provider, std::string_view model) {
  if (is_dorez_model(without_online(model))) return provider == Provider::OpenRouter;
  switch (provider) {
    case Provider::OpenRouter: return true;
    case Provider::Anthropic: return model.starts_with("anthropic/");
    case Provider::OpenAI: return model.starts_with("openai/");
    case Provider::Zhipu: return model.starts_with("zhipu/");
    case Provider::DeepSeek: return model.starts_with("deepseek/");
    case Provider::Moonshot: return model.starts_with("moonshot/");
    case Provider::XAi: return model.starts_with("xai/");
    case Provider::Google: return model.starts_with("google/");
    case Provider::Mistral: return model.starts_with("mistral/");
    case Provider::Fireworks:
      return model.starts_with("deepseek/") || model.starts_with("qwen/") ||
             without_online(model) == "meta/muse-glimmer-30b";
  }
  return false;
}

std::string clamp_model(Provider provider, std::string_view model) {
  const std::string_view base = without_online(model);
  if (text::char_count(base) >= 9 && model.starts_with("deepseek/") && !chat::find_model(base) &&
      base != "deepseek/deepseek-v4-pro" && base != "deepseek/deepseek-v4-flash") {
    return std::string(kFallbackModel);
  }
  if (provider_hosts(provider, model)) return std::string(model);
  if (provider_hosts(provider, kFallbackModel)) return std::string(kFallbackModel);
  for (const auto& row : chat::models()) {
    if (provider_hosts(provider, row.id)) return row.id;
  }
  return std::string(model);
}

bool is_openrouter_format_key(std::string_view key) {
  return text::trim(key).starts_with(kOpenRouterKeyPrefix);
}

Provider effective_provider(Provider provider, std::string_view key) {
  if ((provider == Provider::Anthropic || provider == Provider::OpenAI) &&
      is_openrouter_format_key(key)) {
    return Provider::OpenRouter;
  }
  return provider;
}

std::uint32_t model_context_window(std::string_view model) {
  if (model.starts_with("anthropic/")) return 200000;
  if (model.starts_with("openai/")) return 400000;
  if (model.starts_with("google/")) return 1000000;
  if (model.starts_with("moonshot/") || model.starts_with("xai/")) return 256000;
  return 128000;
}

bool model_supports_reasoning(std::string_view model) {
  if (is_dorez_model(model)) return true;
  static constexpr std::array<std::string_view, 12> kPrefixes = {
      "anthropic/",          "openai/gpt-5",       "xai/",         "x-ai/",
      "google/gemini-3",     "deepseek/deepseek-v4", "zhipu/glm-5", "z-ai/glm-5",
      "moonshot/kimi-k2.6",  "moonshot/kimi-k2.7", "moonshot/kimi-k3", "qwen/qwen3.8"};
  for (auto p : kPrefixes) {
    if (model.starts_with(p)) return true;
  }
  return false;
}

bool is_glm_53(std::string_view model) {
  const std::string_view base = provider_detail::without_all_online(model);
  return base == "zhipu/glm-5.3" || base == "z-ai/glm-5.3" || base == "zhipu/glm-5.3-flash" ||
         base == "z-ai/glm-5.3-flash";
}

std::optional<std::string> normalize_effort(const std::optional<std::string>& effort) {
  if (!effort) return std::nullopt;
  const std::string_view e = text::trim(*effort);
  if (e == "low" || e == "medium" || e == "high") return std::string(e);
  return std::nullopt;
}

}  // namespace zorv::llm
