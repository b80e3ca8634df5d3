#pragma once
// zorv::memory absorb: the pieces of MemoryEngine::absorb_items (engine.hpp) that are worth
// naming on their own: which learned items are identity items, the user message of a
// compaction call, and how a conflict reply is read. Pure; any thread.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "memory/conflicts.hpp"
#include "types/memory_item.hpp"

namespace zorv::memory {

// Kind "identity" in any ASCII case and no project: the item is the entity's identity, not a
// feed row of its own.
bool is_identity_item(const types::MemoryItem& item);

// "Summarize these {N} memory items into denser facts:\n\n" followed by the rows' kinds and texts
// as a pretty-printed JSON array of {kind, text} objects.
std::string compaction_user_message(const std::vector<types::MemoryItem>& compactable);

// The verdict of a conflict reply: each field from the key of its name when that is a JSON
// string (empty text, or no merged text, otherwise); a reply that is not an object gives the
// empty verdict.
ConflictVerdict conflict_verdict_of(const nlohmann::json& reply);

}  // namespace zorv::memory
