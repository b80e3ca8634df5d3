#pragma once
// The document ingest task that the add and digest commands start: the entity's documents not
// yet learned are distilled by a model, one at a time, into memory items that go into the
// memory feed, the brain-sync log, the vector index and the profile facts; each document is then
// marked ingested with its count (or failed with "no_api_key" or "ingest_error"). Progress goes
// to the front end as "doc-ingest" events; a run that stored items sends "brand-analyzed".
//
// A run is bound to the account generation current when it was started: every store access is
// inside its own short account write for that generation, never across the model call, the
// distillation lock wait or an embedding, and the first refused write (or refused progress
// event) ends the run quietly, so nothing is written into the next account's data.
//
// Runs live in one process-wide task set on a pool of their own; nobody waits for them.
// shutdown_ingest_tasks() cancels the model calls and lock waits of the running ones and joins
// them; a run started after it does not run. Any thread may start a run.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/error.hpp"

namespace zorv::shell {
class AppHandle;
}

namespace zorv::memory {
class MemoryEngine;
class DistillHolder;
enum class EntityKind;
}  // namespace zorv::memory

namespace zorv::app {

inline constexpr std::string_view kDocIngestEvent = "doc-ingest";
inline constexpr std::string_view kBrandAnalyzedEvent = "brand-analyzed";
// The part of a document's text (Unicode scalar values) that goes into its request.
inline constexpr std::size_t kIngestTextChars = 24000;
inline constexpr std::string_view kIngestVisionModel = "anthropic/claude-opus-4.8";
inline constexpr std::string_view kIngestTextModel = "zhipu/glm-5.3-flash";
inline constexpr float kIngestTemperature = 0.3f;
inline constexpr std::string_view kIngestSnapshotReason = "doc-ingest";
inline constexpr std::string_view kIngestActivitySummary = "Digested uploaded documents into the brain";

inline constexpr std::string_view kClientIngestPrompt =
    "A document was uploaded to a client's brand memory (\"brain\"). Dissect it and extract every "
    "piece of durable brand knowledge as a JSON array of objects with { kind, text, importance }. "
    "Cover decisions, strategy, visual/voice rules, people and roles, product facts, timelines and "
    "commitments \xE2\x80\x94 anything that matters for FUTURE creative direction work for this "
    "client. Each text must stand alone (no \"see above\"), max ~2 sentences. Importance: 0.0-1.0 "
    "(1.0 = brand-defining rule, 0.5 = preference/plan, 0.3 = minor note). If nothing durable, "
    "return [].\n\n"
    "Kinds (use one of these whenever it fits; if none does, coin a short lower_snake_case kind of "
    "your own rather than forcing a bad fit): identity, lighting, palette, camera, direction, "
    "finish, composition, material, brand_note, do, dont, tone, audience\n\n"
    "If the document corrects who they are \xE2\x80\x94 background, current work, recent projects, "
    "biographical details \xE2\x80\x94 emit one identity item with the corrected full picture.\n\n"
    "Example: [{\"kind\":\"brand_note\",\"text\":\"Founder-led social presence is the "
    "differentiation strategy; podcast 'Studio Hours' planned for beauty entrepreneur "
    "interviews\",\"importance\":0.8},{\"kind\":\"direction\",\"text\":\"October "
    "creator-competition TV appearance targeted as brand moment\",\"importance\":0.5}]";
static_assert(kClientIngestPrompt.size() == 1271);

inline constexpr std::string_view kTalentIngestPrompt =
    "A document was uploaded to a talent's memory (\"brain\") \xE2\x80\x94 the talent is a model / "
    "creator / performer. Dissect it and extract every piece of durable knowledge about this "
    "person as a JSON array of objects with { kind, text, importance }. Cover measurements and "
    "sizes, look and grooming, skills, dos and don'ts, availability and logistics, client fit "
    "\xE2\x80\x94 anything that matters for FUTURE shoots and creative work with them. Each text "
    "must stand alone (no \"see above\"), max ~2 sentences. Importance: 0.0-1.0 (1.0 = hard rule "
    "or booking-critical fact, 0.5 = preference/plan, 0.3 = minor note). If nothing durable, "
    "return [].\n\n"
    "Kinds (use one of these whenever it fits; if none does, coin a short lower_snake_case kind of "
    "your own rather than forcing a bad fit): identity, logistics, hair, makeup, grooming, "
    "wardrobe, styling, posing, expression, strengths, weaknesses, client_fit, preference, avoid, "
    "measurements, notes\n\n"
    "If the document corrects who they are \xE2\x80\x94 background, current work, recent projects, "
    "biographical details \xE2\x80\x94 emit one identity item with the corrected full picture.\n\n"
    "Example: [{\"kind\":\"measurements\",\"text\":\"Height 180cm, bust 81cm, waist 61cm, hips "
    "86cm; sample size EU 34\",\"importance\":0.85},{\"kind\":\"client_fit\",\"text\":\"Strong "
    "match for skincare and clean-beauty campaigns; previous face of a major clean-beauty "
    "brand\",\"importance\":0.9}]";
static_assert(kTalentIngestPrompt.size() == 1357);

// Starts a run for the entity and returns at once: nothing starts when the account generation
// cannot be written at this moment. `app` (copied; may be null: no events) receives the events.
void spawn_document_ingest(const shell::AppHandle* app, std::string_view entity_id);

// Opens an account write for `generation` (its refusal is answered and nothing is sent), emits
// "doc-ingest" with clientId, name (null when none), done, total, accountGeneration and
// accountUserId, and closes the write. A null `app` sends nothing.
[[nodiscard]] std::expected<void, AppError> emit_doc_ingest(const shell::AppHandle* app,
                                                            std::string_view entity_id,
                                                            std::optional<std::string_view> name,
                                                            std::uint32_t done, std::uint32_t total,
                                                            std::uint64_t generation,
                                                            std::string_view user_id);

// One document distilled and stored for the entity (blocking): the number of memory items
// stored, or none when another run marked the document ingested while this one waited for the
// entity's distillation lock (then no model call is made). A document without text gives 0.
// Errors: the account boundary's refusal, the settings read, the model call (cancelled when
// `cancel` ends), and Network "request cancelled" when `cancel` ends during the lock wait.
// With `keep`, the distillation lock taken is handed to the caller instead of being released,
// so that the caller's mark of the document is made before any other run looks at it.
[[nodiscard]] std::expected<std::optional<std::uint32_t>, AppError>
ingest_document_for_account_generation(const memory::MemoryEngine& engine, std::string_view key,
                                       std::string_view entity_id, std::string_view name,
                                       memory::EntityKind kind, std::uint64_t generation,
                                       const CancelToken& cancel = CancelToken::never(),
                                       memory::DistillHolder* keep = nullptr);

// The run on the calling thread (blocking), as a task of the set runs it.
void run_document_ingest(const shell::AppHandle* app, std::string_view entity_id,
                         std::string_view user_id, std::uint64_t generation,
                         const CancelToken& cancel = CancelToken::never());

// Cancels and joins every running run; runs started later do not run. Never from a run.
void shutdown_ingest_tasks();
// Test support: waits until every started run has ended; opens the set again after a shutdown.
void wait_ingest_tasks_for_testing();
void reopen_ingest_tasks_for_testing();

}  // namespace zorv::app
