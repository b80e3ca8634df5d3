#pragma once
// zorv::memory engine: the process's one MemoryEngine, through which every learning step runs:
// the learning model call, the distillation of one exchange and of a project's chat history
// (distill.hpp holds the texts and the reply readers), and the absorption of learned items into
// an entity's feed, identity, profile and vector store with the conflict and compaction
// proposals that follow (absorb.cpp).
//
// Threads: any thread may call the engine; every learning call blocks the calling thread for
// its model calls. Account writes are held only around file work, never across a model call.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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
struct BoardCorrection;

// What one distillation did: exchanges found, memory items absorbed, profile facts changed.
struct IngestSummary {
  std::uint32_t chats_ingested = 0;
  std::uint32_t items_added = 0;
  std::uint32_t facts_updated = 0;
  bool operator==(const IngestSummary&) const = default;
};

// How many pairs of a chat history one ingest distils (the newest), and how many conflict calls
// one absorption makes (later items are not examined that time): each is a model call while
// the caller waits.
inline constexpr std::size_t kMaxIngestPairs = 100;
inline constexpr std::size_t kMaxConflictCallsPerAbsorb = 8;

class MemoryEngine {
 public:
  // The engine with a model client of its own (connect time-out 20 s).
  MemoryEngine();

  // The process's shared model client, for every model call of the engine; start-up installs
  // the orchestrator's. A null pointer keeps the current one. Any thread.
  void set_llm_client(std::shared_ptr<const llm::LlmClient> client);
  std::shared_ptr<const llm::LlmClient> llm_client() const;

  // One learning model call on the context's route and model: no tools, temperature 0.3, the
  // context's stop flag as the stop, every request preceded by the context and credential checks
  // and the own-key rule; run under the context's guard, checked again after it, and recorded
  // in the model-call ledger under `purpose` whatever happened ("cancelled" when the context is
  // no longer current, "failed" on any error, else "completed"). Errors: the checks' errors,
  // "Learning stopped.", Config kLearningConnectionChanged for a direct route without a
  // credential, and the model call's own error. Blocks the calling thread.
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

  // Makes learned items part of the entity's brain (absorb.cpp): revision snapshots, each item
  // written (identity items into the identity fact, the others appended to the feed and queued
  // for brain sync) and indexed through the context's embedding route, the profile reconciled,
  // then conflict proposals for items that contradict a feed row (at most
  // kMaxConflictCallsPerAbsorb model calls) and a compaction proposal for an over-full feed.
  // The caller holds the entity's distillation lock. Errors: the context's checks and the account
  // boundary's refusals; items written before one stay. Failures of the snapshots, an identity
  // write, an append, the index, the reconciliation and both proposal steps are not reported.
  [[nodiscard]] std::expected<void, AppError> absorb_items(
      std::string_view credential, std::string_view entity_id,
      const std::vector<types::MemoryItem>& items, const LearningContext& context) const;

  // One exchange learned: the entity's distillation lock waited for under the context's guard,
  // the distillation call (the talent or the client system text), the reply's items absorbed,
  // the lock released, then the feed's consolidation. Answers the items. Errors: the guard's and
  // the checks', the model call's, the account boundary's, absorb_items', the consolidation's.
  [[nodiscard]] std::expected<std::vector<types::MemoryItem>, AppError> distill_turn_with_context(
      const LearningContext& context, std::string_view credential, std::string_view entity_id,
      std::string_view project_id, std::string_view user_text, std::string_view assistant_text,
      bool talent) const;

  // The user's corrections of agent-written board content learned for the client: under the
  // client's distillation lock and while the context is current, one correction_row per
  // correction (one time text for the batch; each withdraws the earlier row of its board item),
  // then absorb_items of the rows. Errors: Stream "Learning stopped." when the context is no
  // longer current (before any row), the lock's wait, absorb_items'.
  [[nodiscard]] std::expected<void, AppError> ingest_corrections(
      std::string_view credential, std::string_view client_id, std::string_view project_id,
      const std::vector<BoardCorrection>& corrections, const LearningContext& context) const;

  // The project's chat history learned for the client: a compatibility context, the history
  // read under an account write, each "user" message directly followed by an "assistant" one
  // distilled with the client system text (the newest kMaxIngestPairs pairs), the profile
  // reconciled after each pair that gave items, the project's inferred items included (they
  // update facts, which facts_updated counts). A pair that fails is skipped; one that fails
  // because the run was stopped or its origin or AI connection changed ends the ingest with the
  // counts so far. Errors: the context's capture, the history read, the account boundary's
  // refusal before a reconciliation, the reconciliation's.
  [[nodiscard]] std::expected<IngestSummary, AppError> distill_history_for_account_generation(
      std::string_view credential, std::string_view client_id, std::string_view project_id,
      std::uint64_t account_generation) const;

 private:
  // The two proposal steps of absorb_items; every failure inside ends the step unreported.
  void detect_conflicts(std::string_view credential, std::string_view entity_id,
                        const std::vector<types::MemoryItem>& items,
                        const LearningContext& context) const;
  void propose_compaction(std::string_view credential, std::string_view entity_id,
                          const LearningContext& context) const;

  mutable std::mutex mu_;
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
