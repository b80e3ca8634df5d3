#pragma once
// zorv::llm::active_key: the API key of the language-model provider selected in the settings
// (`ai_provider`), as the model calls of the active scope would use it: the active
// organisation's key slot of that provider ("<provider>_api_key__<org>"), else the personal key
// ("<provider>_api_key"; for OpenRouter the personal key with its older locations), the latter
// only while the settings allow own keys for the provider (`byok_providers`).
//
// Failure (AppError): the settings loader's error, or Config kNoActiveKey when no key is found.
// A secret that cannot be read counts as missing. Takes no lock; any thread.

#include <string>
#include <string_view>

namespace zorv::llm {

inline constexpr std::string_view kNoActiveKey =
    "No AI key for the selected provider. Open Settings \u2192 AI models.";

std::string active_key();

}  // namespace zorv::llm
