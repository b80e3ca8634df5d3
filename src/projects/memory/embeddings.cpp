/*
 * Chooses an embedding backend from the chat provider and the available keys, posts one text to it
 * and reads the vector out of the reply. generate_embedding runs the whole path from the current
 * settings, while embedding_config_for and request_embedding can also be used apart, by a caller
 * that fixes its backend once and sends later. Two outcomes stay distinct throughout: an empty
 * result means that embedding is not available, an error means that a step failed.
 * generate_embedding turns errors from the settings and the backend choice into the empty result,
 * but passes on those of the request.
 */
#include "memory/embeddings.hpp"

#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "account/secret_store.hpp"
#include "core/log.hpp"
#include "core/test_override.hpp"
#include "core/text.hpp"
#include "json/json.hpp"
#include "llm/client.hpp"
#include "llm/keys.hpp"
#include "store/fsutil.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::vectordb {

namespace {

// Empty outside tests. constinit has it initialised at compile time, so it does not depend on the
// order in which other files' statics are set up.
constinit TestOverride<std::string> g_openai_url;

// A key that may be sent to OpenAI or Zhipu: not blank, not an OpenRouter key.
bool usable_direct_key(std::string_view key) {
  // Trimming serves the blank test only; the key itself is not changed here.
  return !text::trim(key).empty() && !llm::is_openrouter_format_key(key);
}

// The stored key of that name when it counts, exactly as stored.
std::optional<std::string> stored_key(std::string_view name) {
  auto value = account::get_secret_ns_in(fsutil::data_root(), kSecretNamespace, name);
  // An unreadable, missing or unusable secret gives the same answer, so direct_key moves on to the
  // caller's key in all three cases.
  if (!value || !*value || !usable_direct_key(**value)) return std::nullopt;
  return std::move(**value);
}

// The stored key, else the caller's key trimmed.
std::optional<std::string> direct_key(std::string_view secret, std::string_view caller_key) {
  // The stored key wins and keeps its exact bytes, which LearningEmbeddingRoute::capture relies on
  // when it compares the key with the secret. A stored " k1 " is returned with its spaces, a
  // caller's " k2 " as "k2".
  if (auto stored = stored_key(secret)) return stored;
  if (usable_direct_key(caller_key)) return std::string(text::trim(caller_key));
  return std::nullopt;
}

std::expected<std::optional<EmbeddingConfig>, AppError> openrouter_config() {
  // The caller's key plays no part here; only the user's own OpenRouter key is used.
  std::optional<std::string> own = llm::resolve_local_openrouter_key(false);
  if (!own) return std::optional<EmbeddingConfig>{};
  auto base = llm::provider_base_url(llm::Provider::OpenRouter);
  if (!base) return std::unexpected(std::move(base.error()));
  // The final true marks the key as one that generate_embedding must confirm before sending and
  // that capture ties to no stored secret.
  return EmbeddingConfig{*base + "/embeddings", std::move(*own), std::string(kOpenAiEmbeddingModel),
                         true};
}

EmbeddingConfig openai_config(std::string key) {
  return EmbeddingConfig{openai_embeddings_url(), std::move(key), std::string(kOpenAiEmbeddingModel),
                         false};
}

void warn_skipped(const AppError& e) {
  log::logger("vectordb")->warn(
      "embeddings skipped: could not read settings to pick a backend ({}). Search falls back to "
      "keyword-only until this clears.",
      e.message());
}

}  // namespace

// A text of 9000 characters is cut to its first 8000. The result is a view, so the text must
// outlive it.
std::string_view embed_input(std::string_view text) { return text::cut_to_chars(text, kEmbedInputChars); }

std::string openai_embeddings_url() { return g_openai_url.value_or(std::string(kOpenAiEmbeddingsUrl)); }

void set_openai_embeddings_url_for_testing(std::optional<std::string> url) {
  g_openai_url.replace(std::move(url));
}

std::expected<std::optional<EmbeddingConfig>, AppError> embedding_config_for(
    llm::Provider provider, std::string_view caller_key) {
  switch (provider) {
    case llm::Provider::OpenRouter: return openrouter_config();
    case llm::Provider::OpenAI: {
      std::optional<std::string> key = direct_key(kOpenAiKeySecret, caller_key);
      // A chosen OpenAI or Zhipu provider without a usable key ends with no backend; it does not
      // fall back to OpenRouter.
      if (!key) return std::optional<EmbeddingConfig>{};
      return openai_config(std::move(*key));
    }
    case llm::Provider::Zhipu: {
      std::optional<std::string> key = direct_key(kZhipuKeySecret, caller_key);
      if (!key) return std::optional<EmbeddingConfig>{};
      auto base = llm::provider_base_url(llm::Provider::Zhipu);
      if (!base) return std::unexpected(std::move(base.error()));
      return EmbeddingConfig{*base + "/embeddings", std::move(*key),
                             std::string(kZhipuEmbeddingModel), false};
    }
    default: break;
  }
  // The caller's key belongs to some other chat service here, so it is left out and only stored
  // keys are considered.
  if (std::optional<std::string> stored = stored_key(kOpenAiKeySecret))
    return openai_config(std::move(*stored));
  return openrouter_config();
}

std::expected<std::vector<float>, AppError> request_embedding(const llm::LlmClient& client,
                                                              std::string_view url,
                                                              std::string_view key,
                                                              std::string_view model,
                                                              std::string_view text,
                                                              const CancelToken& cancel) {
  nlohmann::json body = nlohmann::json::object();
  body["input"] = std::string(embed_input(text));
  body["model"] = std::string(model);
  auto reply = client.raw_post(url, key, body, cancel);
  if (!reply) return std::unexpected(std::move(reply.error()));
  std::vector<float> vector;
  // A refused request returns before the parse, so an error page that is not JSON does not turn
  // into a Json error.
  if (!reply->success) return vector;
  auto parsed = json::parse_outside(reply->body);
  if (!parsed) return std::unexpected(parsed.error().to_app_error());
  // contains comes first because operator[] on a mutable object would insert a missing key, and
  // the is_object test keeps operator[] from throwing on an array or a number. The pointer refers
  // into `parsed`, which must stay alive until the loop ends.
  const nlohmann::json* data = parsed->is_object() && parsed->contains("data") ? &(*parsed)["data"] : nullptr;
  if (!data || !data->is_array() || data->empty()) return vector;
  const nlohmann::json& first = (*data)[0];
  if (!first.is_object()) return vector;
  const auto embedding = first.find("embedding");
  if (embedding == first.end() || !embedding->is_array()) return vector;
  vector.reserve(embedding->size());
  for (const nlohmann::json& value : *embedding) {
    // Skipped elements shorten the vector: [0.1, "x", 0.2] gives two values.
    if (!value.is_number()) continue;
    auto f = json::from_value<float>(value);  // the store's own f32 reading
    // One such value discards the whole vector, also those values already read. A number like 1e39
    // lies above the largest float, about 3.4e38. The braces make a successful, empty result, not
    // an error.
    if (!f || !std::isfinite(*f)) return {};
    vector.push_back(*f);
  }
  return vector;
}

std::expected<std::vector<float>, AppError> generate_embedding(const llm::LlmClient& client,
                                                               std::string_view caller_key,
                                                               std::string_view text,
                                                               const CancelToken& cancel) {
  auto settings = workspace::get_settings_retrying();
  if (!settings) {
    // The failure is logged and becomes a success with no vector, so callers carry on without
    // embeddings.
    warn_skipped(settings.error());
    return std::vector<float>{};
  }
  auto config = embedding_config_for(llm::Provider::from_str(settings->ai_provider), caller_key);
  if (!config) {
    warn_skipped(config.error());
    return std::vector<float>{};
  }
  if (!*config) return std::vector<float>{};
  // The key is confirmed as the user's own just before it is sent. request_embedding does not
  // check this itself, so a caller that goes to it directly must do so, as LearningEmbeddingRoute
  // does through credential_is_current.
  if ((*config)->via_openrouter && !llm::require_local_openrouter_key((*config)->api_key))
    return std::vector<float>{};
  return request_embedding(client, (*config)->url, (*config)->api_key, (*config)->model, text, cancel);
}

}  // namespace zorv::vectordb
