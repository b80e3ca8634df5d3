#pragma once
// zorv::vectordb embedding writes and semantic search: a memory item's text embedded and saved
// into its entity's index (for a caller's account generation, or through the route a learning
// run captured), and a query embedded and scored against the index.
//
// The embedding request always runs outside the account write and outside the store's lock;
// the write is opened after it and held across the save alone, so a slow service holds up
// neither an account transition nor other writers, and nothing is saved for an account that is
// no longer current. A CancelToken that ends while the request runs stops the operation before
// the save, never inside it.
//
// Threads: any; every call blocks its thread. semantic_search_blocking must not be called on
// the event loop (it runs through runtime::block_on_io).

#include <chrono>
#include <cstddef>
#include <cstdint>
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

// The whole budget of one blocking search: settings, request, reply and scoring.
inline constexpr std::chrono::milliseconds kBlockingSearchTimeout{2500};

// One hit of a search: the entry's id and text and its score, best first.
struct SearchHit {
  std::string id;
  std::string text;
  float score = 0;
  bool operator==(const SearchHit&) const = default;
};

// generate_embedding of `text`, then, while account generation `account_generation` is still
// current (an account write held across the save alone), save_embedded_entry. An empty vector
// writes nothing and succeeds. Errors: the embedding's, the account boundary's refusal (nothing
// written), the save's; Network "request timeout"/"request cancelled" when `cancel` ended first.
[[nodiscard]] std::expected<void, AppError> add_entry_for_account_generation(
    const llm::LlmClient& client, std::string_view caller_key, std::string_view entity_id,
    std::string_view item_id, std::string_view text, std::string_view kind,
    std::uint64_t account_generation, float importance,
    const CancelToken& cancel = CancelToken::never());

// The embedding backend of one learning run, fixed when it starts.
struct LearningEmbeddingRoute {
  std::string url;
  std::string api_key;
  std::string model;
  // The stored secret (namespace "workspace") that held api_key at capture; none for the user's
  // own OpenRouter key.
  std::optional<std::string> credential_secret;
  bool operator==(const LearningEmbeddingRoute&) const = default;

  // The backend of embedding_config_for(provider, key). A direct key must be one of the stored
  // secrets "<name>_api_key", then "<name>_api_key__<active organisation>" (name "zhipu" for
  // Zhipu, else "openai"), byte for byte: else no route, so the run stores no embeddings.
  // Errors: embedding_config_for's.
  [[nodiscard]] static std::expected<std::optional<LearningEmbeddingRoute>, AppError> capture(
      llm::Provider provider, std::string_view key);

  // The key is still what it was: the same stored secret, or the user's own OpenRouter key.
  bool credential_is_current() const;

  // Embeds `text` through the route and saves it while `account_generation` is current and the
  // credential still is; a changed credential stores nothing and succeeds. Errors: the account
  // boundary's refusal, request_embedding's, the save's; Network when `cancel` ended first.
  [[nodiscard]] std::expected<void, AppError> add_entry(
      const llm::LlmClient& client, std::string_view entity_id, std::string_view item_id,
      std::string_view text, std::string_view kind, float importance,
      std::uint64_t account_generation, const CancelToken& cancel = CancelToken::never()) const;
};

// generate_embedding of the query, then the best `k` entries of the entity's cached index. An
// empty vector gives no hits (the index is not read). Errors: the embedding's, the load's.
[[nodiscard]] std::expected<std::vector<SearchHit>, AppError> semantic_search(
    const llm::LlmClient& client, std::string_view caller_key, std::string_view entity_id,
    std::string_view query, std::size_t k, const CancelToken& cancel = CancelToken::never());

// semantic_search for callers that fall back to keywords: a blank query, an index that cannot
// be read or has no entries give no hits without a request; otherwise a fresh LLM client and
// the active key (or "") search under kBlockingSearchTimeout, which ends the transfer. Every
// failure is no hits.
std::vector<SearchHit> semantic_search_blocking(std::string_view entity_id, std::string_view query,
                                                std::size_t k);

}  // namespace zorv::vectordb
