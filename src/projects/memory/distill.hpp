#pragma once
// zorv::memory distill: the texts of the learning model calls (the distillation system texts of a
// client and of a talent, the exchange message, the conflict resolver and the compaction system
// texts, the purposes they are recorded under) and the rows learning builds from outside input:
// a user's correction of agent-written board content, and the page set of a document's images.
// The distillation itself is MemoryEngine's (engine.hpp).
//
// Threads: everything here is pure except correction_row, which rewrites the entity's feed and
// queues a brain-sync operation (any thread; blocks on file access; the caller must not hold the
// entity's disk barrier).

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "types/memory_item.hpp"

namespace zorv::memory {

// The purposes of learning calls in the model-call ledger.
inline constexpr std::string_view kLearningDistillPurpose = "learning_distill";
inline constexpr std::string_view kLearningConflictPurpose = "learning_conflict";
inline constexpr std::string_view kLearningCompactionPurpose = "learning_compaction";

inline constexpr std::string_view kClientDistillPrompt =
    "Extract durable client preferences from this exchange. Return a JSON array of objects with "
    "{ kind, text, importance }. Only extract facts that would matter for FUTURE creative "
    "direction work. Importance: 0.0-1.0 (1.0 = brand-defining rule, 0.5 = preference, 0.3 = "
    "minor note). Skip one-offs. If nothing durable, return [].\n\nKinds (use one of these "
    "whenever it fits; if none does, coin a short lower_snake_case kind of your own rather than "
    "forcing a bad fit): identity, lighting, palette, camera, direction, finish, composition, "
    "material, brand_note, do, dont, tone, audience\n\nIf the user corrects who they are / their "
    "background / current work / recent projects / biographical details, emit one identity item "
    "with the corrected full picture.\n\nExample: "
    "[{\"kind\":\"lighting\",\"text\":\"soft top-front key, 3200-3600K, no harsh shadows\","
    "\"importance\":0.8},{\"kind\":\"dont\",\"text\":\"never use wide-angle distortion on faces\","
    "\"importance\":0.9}]";
static_assert(kClientDistillPrompt.size() == 931);

inline constexpr std::string_view kTalentDistillPrompt =
    "Extract durable knowledge about this talent (a model / creator / performer) from this "
    "exchange. Return a JSON array of objects with { kind, text, importance }. Only extract facts "
    "that would matter for FUTURE shoots and creative work with this person. Importance: 0.0-1.0 "
    "(1.0 = hard rule or booking-critical fact, 0.5 = preference, 0.3 = minor note). Skip "
    "one-offs. If nothing durable, return [].\n\nKinds (use one of these whenever it fits; if "
    "none does, coin a short lower_snake_case kind of your own rather than forcing a bad fit): "
    "identity, logistics, hair, makeup, grooming, wardrobe, styling, posing, expression, "
    "strengths, weaknesses, client_fit, preference, avoid, measurements, notes\n\nIf the user "
    "corrects who they are / their background / current work / recent projects / biographical "
    "details, emit one identity item with the corrected full picture.\n\nExample: "
    "[{\"kind\":\"posing\",\"text\":\"strongest in three-quarter profile; loses energy in "
    "straight-on symmetrical setups\",\"importance\":0.7},{\"kind\":\"avoid\",\"text\":\"will "
    "not shoot fur or exotic leather\",\"importance\":0.95}]";
static_assert(kTalentDistillPrompt.size() == 1077);

// The system text of a conflict call, with the placeholders {old}, {new} and {context}.
inline constexpr std::string_view kConflictResolverTemplate =
    "You are a memory conflict resolver. The user has stated conflicting preferences across "
    "different conversations. Present the conflict clearly and ask which one is current.\n"
    "\n"
    "Given:\n"
    "- Old preference: {old}\n"
    "- New preference: {new}\n"
    "- Context: {context}\n"
    "\n"
    "Return a JSON object:\n"
    "{\n"
    "  \"conflict_type\": \"contradiction|evolution|refinement\",\n"
    "  \"summary\": \"brief plain-language description of what changed\",\n"
    "  \"recommended_resolution\": \"keep_new|keep_old|merge|ask_user\",\n"
    "  \"user_message\": \"what to show the user if asking\"\n"
    "}";
static_assert(kConflictResolverTemplate.size() == 512);

inline constexpr std::string_view kConflictUserMessage = "Resolve this conflict.";

inline constexpr std::string_view kCompactionSystemText =
    "Summarize these memory items into denser, higher-level facts. Combine related items, remove "
    "redundancy, and extract patterns. Preserve specific technical details (hex codes, lens "
    "specs, kelvin ranges). Return a JSON array of {kind, text} pairs, fewer but richer than the "
    "input.";
static_assert(kCompactionSystemText.size() == 277);

// "User: {user}\n\nAssistant: {assistant}".
std::string learning_exchange_text(std::string_view user_message, std::string_view assistant_reply);
// "Exchange to analyze:\n\n{exchange}\n\nReturn the JSON array."
std::string learning_message_text(std::string_view exchange);

// The resolver template with {old}, {new} and {context} filled in one pass over the template,
// so that a placeholder inside a filled-in text stays as it is.
std::string conflict_system_text(std::string_view old_text, std::string_view new_text,
                                 std::string_view context);

// One user correction of board content that a design agent wrote.
struct BoardCorrection {
  std::string item_id;
  std::string agent_content;
  std::string user_content;
  bool operator==(const BoardCorrection&) const = default;
};

// The source key of a board item's correction: "correction:{project}:{item}".
std::string correction_source(std::string_view project_id, std::string_view item_id);

// The feed row of one correction, for the caller to absorb. First withdraws the earlier row of
// the same board item from the entity's feed (a failure there is ignored) and publishes the
// withdrawal to brain sync with no new row. Both contents are cut to 240 characters, a longer
// one ending in "…". The row: a fresh id, kind "correction", source the correction's key,
// created at `now`. Never fails.
types::MemoryItem correction_row(std::string_view entity_id, std::string_view project_id,
                                 const BoardCorrection& correction, std::string_view now);

// The page numbers of a document's page images, written in decimal, without duplicates and
// ordered as texts ("10" before "2").
std::set<std::string> document_page_set(const std::vector<std::size_t>& page_numbers);

}  // namespace zorv::memory
