/*
 * Embeds a memory text and saves the vector in its entity's index, or embeds a query and ranks the
 * index's entries against it. Both write paths keep one order: the request runs with no account
 * write open, the token is checked, then a write is opened and held across the save.
 * add_entry_for_account_generation picks its backend anew on each call through generate_embedding,
 * while LearningEmbeddingRoute keeps what capture chose and re-checks its key around the request.
 * An empty vector means there is nothing to store or find and is not an error.
 */
#include "memory/embedding_writes.hpp"

#include <stdexcept>
#include <utility>

#include "account/secret_store.hpp"
#include "core/text.hpp"
#include "llm/client.hpp"
#include "llm/keys.hpp"
#include "memory/embeddings.hpp"
#include "memory/vectordb.hpp"
#include "platform/runtime.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::vectordb {

namespace {

// The error of a token that ended while the request ran: nothing may be saved after it.
std::optional<AppError> ended(const CancelToken& cancel) {
  switch (cancel.reason()) {
    case CancelReason::None: return std::nullopt;
    case CancelReason::TimedOut: return AppError::network("request timeout");
    case CancelReason::Cancelled: break;
  }
  return AppError::network("request cancelled");
}

// Unlike stored_key in embeddings.cpp this makes no test of the key's form, because its callers
// only compare the value with a key already chosen. A failed read, a missing secret and an absent
// value all become nullopt, which equals no key, so a secret that cannot be read counts as a
// changed credential.
std::optional<std::string> read_secret(std::string_view name) {
  auto value = account::get_secret_ns_in(fsutil::data_root(), kSecretNamespace, name);
  if (!value || !*value) return std::nullopt;
  return std::move(**value);
}

}  // namespace

std::expected<void, AppError> add_entry_for_account_generation(
    const llm::LlmClient& client, std::string_view caller_key, std::string_view entity_id,
    std::string_view item_id, std::string_view text, std::string_view kind,
    std::uint64_t account_generation, float importance, const CancelToken& cancel) {
  auto vector = generate_embedding(client, caller_key, text, cancel);
  if (!vector) return std::unexpected(std::move(vector.error()));
  if (vector->empty()) return {};
  // A full vector can still arrive after the token has ended, so success of the request alone does
  // not permit the save.
  if (auto stop = ended(cancel)) return std::unexpected(std::move(*stop));
  // The local keeps the write open until the return below has run the save; narrowing its scope
  // would let the account change in the middle of it.
  auto write = account_boundary::begin_write(account_generation);
  if (!write) return std::unexpected(std::move(write.error()));
  return save_embedded_entry(entity_id, item_id, text, importance, kind, std::move(*vector));
}

std::expected<std::optional<LearningEmbeddingRoute>, AppError> LearningEmbeddingRoute::capture(
    llm::Provider provider, std::string_view key) {
  auto config = embedding_config_for(provider, key);
  if (!config) return std::unexpected(std::move(config.error()));
  if (!*config) return std::optional<LearningEmbeddingRoute>{};
  LearningEmbeddingRoute route{std::move((*config)->url), std::move((*config)->api_key),
                               std::move((*config)->model), std::nullopt};
  // credential_secret stays empty here, and credential_is_current takes that as the sign to check
  // the key as an OpenRouter key.
  if ((*config)->via_openrouter) return route;
  // Every provider other than Zhipu that reaches this line was given the OpenAI endpoint by
  // embedding_config_for, so its key is looked for under the "openai" names.
  const std::string name = provider == llm::Provider::Zhipu ? "zhipu" : "openai";
  // The order decides which secret the run is tied to. For OpenAI with organisation "acme" the
  // candidates are "openai_api_key" and then "openai_api_key__acme"; if both hold the same key,
  // the first is recorded and later edits of the second do not affect the run.
  std::vector<std::string> candidates = {name + "_api_key"};
  if (std::optional<std::string> org = workspace::active_org_in(fsutil::data_root()))
    candidates.push_back(name + "_api_key__" + *org);
  for (std::string& candidate : candidates) {
    if (read_secret(candidate) == route.api_key) {
      route.credential_secret = std::move(candidate);
      return route;
    }
  }
  // The key came from the caller and matches no candidate, so there would be no stored secret to
  // compare it with later.
  return std::optional<LearningEmbeddingRoute>{};
}

bool LearningEmbeddingRoute::credential_is_current() const {
  if (!credential_secret) return llm::require_local_openrouter_key(api_key).has_value();
  // The secret is read again on each call, so a key replaced or removed during a run is noticed at
  // the next check.
  return read_secret(*credential_secret) == api_key;
}

std::expected<void, AppError> LearningEmbeddingRoute::add_entry(
    const llm::LlmClient& client, std::string_view entity_id, std::string_view item_id,
    std::string_view text, std::string_view kind, float importance,
    std::uint64_t account_generation, const CancelToken& cancel) const {
  {
    // This write covers only the first check and closes with the block, before the request. It
    // keeps a text from being sent for an account or key that is already out of date.
    auto write = account_boundary::begin_write(account_generation);
    if (!write) return std::unexpected(std::move(write.error()));
    if (!credential_is_current()) return {};
  }
  auto vector = request_embedding(client, url, api_key, model, text, cancel);
  if (!vector) return std::unexpected(std::move(vector.error()));
  if (auto stop = ended(cancel)) return std::unexpected(std::move(*stop));
  auto write = account_boundary::begin_write(account_generation);
  if (!write) return std::unexpected(std::move(write.error()));
  // The key is compared again because it may have changed during the request, this time under the
  // write that also covers the save.
  if (vector->empty() || !credential_is_current()) return {};
  return save_embedded_entry(entity_id, item_id, text, importance, kind, std::move(*vector));
}

std::expected<std::vector<SearchHit>, AppError> semantic_search(
    const llm::LlmClient& client, std::string_view caller_key, std::string_view entity_id,
    std::string_view query, std::size_t k, const CancelToken& cancel) {
  auto vector = generate_embedding(client, caller_key, query, cancel);
  if (!vector) return std::unexpected(std::move(vector.error()));
  std::vector<SearchHit> hits;
  if (vector->empty()) return hits;
  auto store = load_store_cached(entity_id);
  if (!store) return std::unexpected(std::move(store.error()));
  // A position is meaningful only for the store object that returned it, so the search and the
  // entry look-up must go through the same `store`.
  for (const ScoredPosition& scored : (*store)->search(*vector, k)) {
    const VectorEntry& entry = (*store)->entries[scored.position];
    hits.push_back(SearchHit{entry.id, entry.text, scored.score});
  }
  return hits;
}

std::vector<SearchHit> semantic_search_blocking(std::string_view entity_id, std::string_view query,
                                                std::size_t k) {
  if (text::trim(query).empty()) return {};
  auto store = load_store_cached(entity_id);
  // Tested before the client is built, so an entity with nothing indexed costs no request.
  if (!store || (*store)->entries.empty()) return {};
  try {
    return runtime::block_on_io([&]() -> std::vector<SearchHit> {
      const llm::LlmClient client;
      std::string key;
      try {
        // Having no active key does not end the search: with an empty caller key,
        // embedding_config_for can still choose a stored key.
        key = llm::active_key();
      } catch (const AppError&) {
        key.clear();
      }
      // The 2500 ms start here, after the index check and the key look-up, so neither of those
      // uses up the budget.
      const CancelSource deadline =
          CancelSource::with_timeout(CancelToken::never(), kBlockingSearchTimeout);
      auto hits = semantic_search(client, key, entity_id, query, k, deadline.token());
      return hits ? std::move(*hits) : std::vector<SearchHit>{};
    });
  } catch (const std::logic_error&) {
    throw;  // called on the event loop: a caller's fault, not a search that failed
  } catch (...) {
    // This handler must stay below the logic_error one, or a call from the event loop would look
    // like a search without hits.
    return {};
  }
}

}  // namespace zorv::vectordb
