#pragma once
// zorv::clients brain context: the block of plain text that carries a client's or a talent's
// brain into a prompt (header, identity, research anchors, the living profile, documents with
// excerpts, the standing brief and the retrieved memories, learned decisions), and the two
// smaller texts built from the same stores: the research anchors alone and the learning digest
// of looks and board renders. Every call reads the stores afresh; nothing is cached.
//
// Stored text goes into a prompt, so each section says it is data, and excerpts and the identity
// text are cut at character boundaries.
// Threads: any thread but the event loop (the semantic search blocks on its own thread). No lock
// of its own; writes nothing but the retrieval log line ("zorv_lib::clients", info).
// Failure: only the private scope (Client 403) and, for assemble_context_scoped, the registry's
// error and the unknown client (Client 404). Every store that cannot be read is an empty section.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "types/memory_item.hpp"
#include "types/profile.hpp"

namespace zorv::clients {

inline constexpr std::string_view kClientsLogTarget = "zorv_lib::clients";
inline constexpr std::size_t kClientBrainBudget = 9000;
inline constexpr std::size_t kTalentBrainBudget = 2500;
// Characters (Unicode scalar values) of the identity text in the block.
inline constexpr std::size_t kBlockIdentityChars = 4000;
inline constexpr std::size_t kExcerptMaxBytes = 6000;
// No excerpt is started with less budget left than this.
inline constexpr std::size_t kExcerptMinStartBytes = 500;
inline constexpr std::size_t kAnchorFactCap = 24;
inline constexpr std::size_t kDecisionLines = 8;
inline constexpr std::size_t kDigestFacts = 6;

// The brain block of `entity_id` under `name` and the kind label ("CLIENT" or "TALENT"), its
// excerpts within `budget` bytes and its retrieval limits derived from it, for the request
// `query` in `project_id`'s conversation.
[[nodiscard]] std::expected<std::string, AppError> assemble_context_as(
    std::string_view entity_id, std::string_view name, std::string_view kind_label,
    std::size_t budget, std::string_view query, const std::optional<std::string>& project_id);

// The client's block ("CLIENT", kClientBrainBudget) under its registry name. Talent ids are not
// found here.
[[nodiscard]] std::expected<std::string, AppError> assemble_context_scoped(
    std::string_view client_id, std::string_view query,
    const std::optional<std::string>& project_id);

// The client row's handles, then at most kAnchorFactCap facts whose normalised key is an anchor
// key (those with a null or blank value are left out but counted): objects of "kind", "value",
// "source" and "confidence". A talent id has no handles. Never fails.
std::vector<nlohmann::json> research_anchors(std::string_view entity_id,
                                             const std::vector<types::ProfileFact>& facts);

// The approvals and rejections of the items (those of no project or of `project_id`), newest
// first, kDecisionLines of each, under the heading filled with the lower-cased `label`; empty
// text when there are none.
std::string learned_decisions_block(const std::vector<types::MemoryItem>& items,
                                    std::string_view label,
                                    const std::optional<std::string>& project_id);

// The client's learned decisions, then its pinned facts ("identity" first, kDigestFacts at
// most); empty text when there is neither. Never fails.
std::string learning_digest(std::string_view client_id,
                            const std::optional<std::string>& project_id);

}  // namespace zorv::clients
