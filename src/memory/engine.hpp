#pragma once
// zorv::memory engine: the process's one MemoryEngine and the distillation of a project's chat
// history into a client's or talent's memory (its memory feed and profile facts).
//
// The language model is reached through LanguageModel, which the model client implements and
// installs with set_language_model; until then every call fails with a Config error, so a
// distillation finds its exchanges but absorbs nothing.
//
// Threads: any thread may call the engine; one distillation runs on the calling thread and
// blocks it for the model calls. It takes the entity's distillation lock only around each write
// (never across a model call) and opens an account write for the expected generation before
// each write, so an account transition or a deletion of the entity can proceed between writes.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

#include <expected>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "json/json.hpp"
#include "llm/stream.hpp"
#include "types/memory_item.hpp"

namespace zorv::llm {
class LlmClient;
}

namespace zorv::memory {

struct LearningContext;

// What one distillation did: exchanges found, memory items absorbed, profile facts changed.
struct IngestSummary {
  std::uint32_t chats_ingested = 0;
  std::uint32_t items_added = 0;
  std::uint32_t facts_updated = 0;
  bool operator==(const IngestSummary&) const = default;
};

// The feature name of the distillation's model calls.
inline constexpr std::string_view kDistillFeature = "learning_distill";

// One model call: the prompt in, the reply text out. Throws AppError on failure. Called from
// any thread; implementations must be thread-safe.
class LanguageModel {
 public:
  virtual ~LanguageModel() = default;
  virtual std::string complete(std::string_view api_key, std::string_view feature,
                               std::string_view prompt) = 0;
};

// The stand-in used until a model client is installed: always AppError Config.
std::shared_ptr<LanguageModel> unavailable_language_model();

class MemoryEngine {
 public:
  explicit MemoryEngine(std::shared_ptr<LanguageModel> model = unavailable_language_model());

  // Replaces the model (a null pointer restores the unavailable stand-in). Any thread; a
  // distillation already running keeps the model it started with.
  void set_language_model(std::shared_ptr<LanguageModel> model);

  // The process's shared model client, for the engine's direct chat calls (the cross-client
  // pattern finder); null until start-up installs it. Any thread.
  void set_llm_client(std::shared_ptr<const llm::LlmClient> client);
  std::shared_ptr<const llm::LlmClient> llm_client() const;

  // Reads the project's chat history under an account write for `expected_generation`, pairs
  // each "user" message with the "assistant" message right after it, asks the model for the
  // durable facts of each exchange (the client prompt, or the talent prompt when the entity's
  // folder holds "talent.json") and absorbs the answer into the entity's feed and profile. A
  // failed model call or an unreadable answer skips that exchange. Throws AppError: the
  // path-segment error of an id, the history's read error, the account boundary's refusal of a
  // moved generation (before the read or before a write; what was written stays), a write
  // error, or Client 404 when the entity's folder is gone (a deleted entity is not recreated).
  // One learning model call on the context's route and model: no tools, temperature 0.3, the
  // context's stop flag as the stop, every request preceded by the context and credential checks
  // and the own-key rule; run under the context's guard, checked again after it, and recorded
  // in the model-call ledger under `purpose` whatever happened ("cancelled" when the context is
  // no longer current, "failed" on any error, else "completed"). Errors: the checks' errors,
  // "Learning stopped.", Config kLearningConnectionChanged for a direct route without a
  // credential, Config "The language model client is not available." without a client, and the
  // model call's own error. Blocks the calling thread.
  [[nodiscard]] std::expected<llm::StreamResult, AppError> learning_chat(
      std::vector<nlohmann::json> messages, const LearningContext& context,
      std::string_view credential, std::string_view purpose, std::string_view system,
      std::uint32_t round) const;

  // The memory items of a distillation reply: the text, trimmed and without a surrounding code
  // fence ("```" or "```json"), read as a JSON array; each object element with a non-empty string
  // `text` gives one item (a fresh id, the entity and project ids, its `kind` normalised or
  // "notes", the text as given, no source chat, the current time). Anything else gives no
  // items. Never fails.
  static std::vector<types::MemoryItem> parse_distilled(std::string_view reply,
                                                        std::string_view entity_id,
                                                        std::string_view project_id);

  // Adds learned items to the entity's feed through the absorption hook (absorption.hpp). The
  // caller holds the entity's distillation lock.
  [[nodiscard]] std::expected<void, AppError> absorb_items(
      std::string_view credential, std::string_view entity_id,
      const std::vector<types::MemoryItem>& items, const LearningContext& context) const;

  IngestSummary distill_history_for_account_generation(std::string_view api_key,
                                                       std::string_view entity_id,
                                                       std::string_view project_id,
                                                       std::uint64_t expected_generation);

 private:
  std::shared_ptr<LanguageModel> model() const;

  mutable std::mutex mu_;
  std::shared_ptr<LanguageModel> model_;
  std::shared_ptr<const llm::LlmClient> llm_client_;
};

}  // namespace zorv::memory

template <> struct zorv::json::Describe<zorv::memory::IngestSummary> {
  using T = zorv::memory::IngestSummary;
  static constexpr std::string_view name = "IngestSummary";
  static constexpr auto fields = ::zorv::json::field_table(field("chats_ingested", &T::chats_ingested),
                                                 field("items_added", &T::items_added),
                                                 field("facts_updated", &T::facts_updated));
};
