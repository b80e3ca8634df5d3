#pragma once
// zorv::vectordb embeddings: which embedding service a text goes to (from the settings' chat
// provider and the stored keys), the one request that turns a text into a vector, and the
// settings-driven entry point the writes and searches use. Embedding is optional: without a
// usable service or key the vector is empty and callers store or find nothing.
//
// A key of OpenRouter form never goes to the OpenAI or Zhipu endpoint, and no key appears in a
// log line, an error or a cache. Threads: any; nothing is shared, every call reads the settings
// and secrets again. Calls block for the request (bounded by the LLM client's raw_post rules and
// the caller's CancelToken).

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "llm/provider.hpp"

namespace zorv::llm {
class LlmClient;
}

namespace zorv::vectordb {

// Characters (Unicode scalar values) of a text that a request embeds.
inline constexpr std::size_t kEmbedInputChars = 8000;
inline constexpr std::string_view kOpenAiEmbeddingsUrl = "https://api.openai.com/v1/embeddings";
inline constexpr std::string_view kOpenAiEmbeddingModel = "text-embedding-3-small";
inline constexpr std::string_view kZhipuEmbeddingModel = "embedding-3";
// The secret namespace and names of the stored embedding keys.
inline constexpr std::string_view kSecretNamespace = "workspace";
inline constexpr std::string_view kOpenAiKeySecret = "openai_api_key";
inline constexpr std::string_view kZhipuKeySecret = "zhipu_api_key";

// The backend of one request.
struct EmbeddingConfig {
  std::string url;
  std::string api_key;
  std::string model;
  bool via_openrouter = false;  // the user's own OpenRouter key at OpenRouter's endpoint
  bool operator==(const EmbeddingConfig&) const = default;
};

// The text cut to its first kEmbedInputChars characters (whole when it has no more).
std::string_view embed_input(std::string_view text);

// The fixed OpenAI embeddings endpoint, or the test replacement.
std::string openai_embeddings_url();
// Test hook; nullopt restores the fixed endpoint.
void set_openai_embeddings_url_for_testing(std::optional<std::string> url);

// The backend for `provider` and the caller's key (the active chat provider's key, or ""):
//   OpenRouter: the user's own OpenRouter key at provider_base_url(OpenRouter) + "/embeddings";
//   OpenAI: the stored openai_api_key, else the caller's key, at the fixed OpenAI endpoint;
//   Zhipu: the stored zhipu_api_key, else the caller's key, at provider_base_url(Zhipu) +
//     "/embeddings";
//   any other: OpenAI with a usable stored openai_api_key, else OpenRouter.
// A stored key counts when it reads, is not blank and is not of OpenRouter form (then used as
// stored); the caller's key likewise (then used trimmed). None: no usable key. Errors: the base
// address look-up's (the settings reader's).
[[nodiscard]] std::expected<std::optional<EmbeddingConfig>, AppError> embedding_config_for(
    llm::Provider provider, std::string_view caller_key);

// One request: {"input": embed_input(text), "model": model} through raw_post. A status outside
// 2xx gives an empty vector; a 2xx body that is not JSON is a Json error; the vector is
// data[0].embedding with every number as f32 and anything else skipped (empty when it is
// missing, or when a value is beyond f32 range: such a vector could not be stored). raw_post's
// errors unchanged.
[[nodiscard]] std::expected<std::vector<float>, AppError> request_embedding(
    const llm::LlmClient& client, std::string_view url, std::string_view key,
    std::string_view model, std::string_view text, const CancelToken& cancel = CancelToken::never());

// The settings-driven request: the backend of the settings' `ai_provider` for the caller's key.
// Unreadable settings or base address: one warning, empty vector. No backend, or an OpenRouter
// key that is not the user's own: empty vector. Otherwise request_embedding's answer.
[[nodiscard]] std::expected<std::vector<float>, AppError> generate_embedding(
    const llm::LlmClient& client, std::string_view caller_key, std::string_view text,
    const CancelToken& cancel = CancelToken::never());

}  // namespace zorv::vectordb
