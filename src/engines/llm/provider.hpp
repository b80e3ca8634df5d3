#pragma once
// The ten language-model providers and everything that is a pure function of a provider or a
// model id: names, API bases (built-in, overridden in the settings), endpoints, authentication
// headers, the providers' own model ids, which provider serves which model, and the
// capabilities the client and the agent ask of a model id.
//
// Only the functions that read the settings (active_provider, provider_base_url, chat_url,
// models_url) can fail; they answer the settings reader's error unchanged. Everything else is
// pure. Threads: any; the default-base replacement is a test hook (set it before other threads
// use the table).

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zorv::http {
struct Request;
}

namespace zorv::llm {

// The key prefixes that OpenRouter and Fireworks put on the keys they issue.
inline constexpr std::string_view kOpenRouterKeyPrefix = "sk-or-";
inline constexpr std::string_view kFireworksKeyPrefix = "fw_";

inline constexpr std::string_view kFallbackModel = "deepseek/deepseek-v4.1-flash";
inline constexpr std::string_view kDorezModel = "openai/gpt-6-dorez";
inline constexpr std::string_view kDorezProModel = "openai/gpt-6-dorez-pro";
inline constexpr std::string_view kFireworksModelPrefix = "accounts/fireworks/models/";
inline constexpr std::string_view kOnlineSuffix = ":online";

class Provider {
 public:
  // In this order everywhere (tables of keys, variables and bases follow it).
  enum Id : std::uint8_t {
    OpenRouter, Anthropic, OpenAI, Zhipu, DeepSeek, Moonshot, XAi, Google, Mistral, Fireworks
  };
  static constexpr std::size_t kCount = 10;

  constexpr Provider(Id id) : id_(id) {}  // NOLINT(google-explicit-constructor)
  constexpr operator Id() const { return id_; }  // NOLINT(google-explicit-constructor)

  // Byte-exact match with the ten names; any other text (other case, spaces, empty) is
  // OpenRouter.
  static Provider from_str(std::string_view name);
  // "openrouter", "anthropic", ... as the settings spell it.
  std::string_view name() const;

  // provider_base_url() with "/messages" (Anthropic) or "/chat/completions" appended.
  [[nodiscard]] std::expected<std::string, AppError> chat_url() const;
  // provider_base_url() with "/models" appended.
  [[nodiscard]] std::expected<std::string, AppError> models_url() const;
  // Adds the authentication headers for the trimmed key (also for an empty one).
  void apply_auth(http::Request& request, std::string_view key) const;
  // The provider's own id for a vendor-prefixed model id.
  std::string map_model(std::string_view model) const;

 private:
  Id id_;
};

// All ten, in order.
inline constexpr std::array<Provider, Provider::kCount> kProviders = {
    Provider::OpenRouter, Provider::Anthropic, Provider::OpenAI,  Provider::Zhipu,
    Provider::DeepSeek,   Provider::Moonshot,  Provider::XAi,     Provider::Google,
    Provider::Mistral,    Provider::Fireworks};

// The built-in API base of each provider (https, no trailing "/").
using BaseTable = std::array<std::string, Provider::kCount>;
BaseTable default_bases();
// Test hook: replaces the built-in bases (none restores them). Answers the previous
// replacement.
std::optional<BaseTable> set_default_bases(std::optional<BaseTable> bases);

// Provider::from_str of the settings' `ai_provider`.
[[nodiscard]] std::expected<Provider, AppError> active_provider();
// The settings' non-blank `provider_base_urls` entry, else (Zhipu) a non-blank
// `zhipu_base_url`, else the built-in base; trimmed, then every trailing "/" removed.
[[nodiscard]] std::expected<std::string, AppError> provider_base_url(Provider provider);

bool provider_hosts(Provider provider, std::string_view model);
std::string clamp_model(Provider provider, std::string_view model);
// An OpenRouter-issued key saved for Anthropic or OpenAI makes the request an OpenRouter one.
Provider effective_provider(Provider provider, std::string_view key);

// True when the trimmed key has at least six characters and starts with "sk-or-".
bool is_openrouter_format_key(std::string_view key);

std::uint32_t model_context_window(std::string_view model);
bool model_supports_reasoning(std::string_view model);
bool is_glm_53(std::string_view model);
// "low", "medium" or "high" after trimming (exact case); none for anything else.
std::optional<std::string> normalize_effort(const std::optional<std::string>& effort);

// The id without one trailing ":online".
std::string_view without_online(std::string_view model);
// True for the two dorez ids, with or without one ":online" (no trimming, exact case).
bool is_dorez_model(std::string_view model);

}  // namespace zorv::llm
