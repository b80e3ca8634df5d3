#pragma once
// zorv::brand_analyzer analysis: the writing end of a brand analysis
// (BrandAnalyzer::analyze_and_build_profile, declared with the analyzer in brand_records.hpp,
// runs everything else, and throws Cancelled at the step it has reached when its token ends):
// the profile facts and memory items written into the client's brain under
// one account write without duplicating what the feed already holds, the identity row, and the
// stored brand identity "brand_identity.json".
//
// Each function blocks its thread on file access only (no network, no wait), holds the account
// write of `generation` for its own duration, and records its failure in the client's
// "brand_last_error.json" with `raw` (persist_last_error_detail, whose own failure is ignored)
// before answering it. What was written before a failure stays written.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "brand_analyzer/brand_records.hpp"
#include "core/error.hpp"
#include "types/memory_item.hpp"
#include "types/profile.hpp"

namespace zorv::brand_analyzer {

// The message of the "done" event.
inline constexpr std::string_view kAnalysisCompleteText = "Analysis complete";
inline constexpr std::string_view kAnalysisPartialText =
    "Core analysis saved; some deep research was unavailable";
inline constexpr std::string_view kNothingProducedText = "Brand analysis produced nothing";
inline constexpr std::string_view kSocialResearchHeading =
    "\n\nSocial research (stored on Zorv servers):\n";
// Characters of the research summary that the identity text may quote.
inline constexpr std::size_t kSummarySnippetChars = 400;

// The emptiness test of an analysis: true when there is a fact, or a memory item other than a
// "product_link" one whose text is not blank after trimming.
bool brand_batches_have_content(std::span<const types::ProfileFact> facts,
                                std::span<const types::MemoryItem> batch);

// The write phase, under one account write for `generation`: each fact through
// memory::update_profile_fact in order; the feed read once; each item's text cut with
// memory::cut_memory_text (in place, so the caller embeds what was stored); an item is appended
// (memory::append_memory_item) unless an earlier item of the batch has the same kind and the
// same trimmed, lower-cased text, or the feed as read holds an item of the same kind and exactly
// the same text; then memory::reconcile_profile with the whole batch when it is not empty.
// Answers the number of items appended. The duplicate tests are two hash sets built once, so
// the phase is linear in the feed and the batch.
[[nodiscard]] std::expected<std::uint32_t, AppError> write_brand_batches(
    std::string_view client_id, std::span<const types::ProfileFact> facts,
    std::vector<types::MemoryItem>& batch, std::uint64_t generation, std::string_view raw);

// The identity row: nothing (and no write) when `identity_text` is blank; otherwise, under its
// own account write, memory::upsert_identity(client_id, identity_text, "brand_analysis") and the
// row it answers, which is the standing trusted one when that outranks the analysis.
[[nodiscard]] std::expected<std::optional<types::MemoryItem>, AppError> write_brand_identity(
    std::string_view client_id, std::string_view identity_text, std::uint64_t generation,
    std::string_view raw);

// The brand store, under one account write: `brand` as pretty JSON written atomically to
// analyzer.brand_store_path(client_id), then the last-error file removed (clear_last_error). A
// refusal of brand_store_path is answered without being recorded; every other failure is
// recorded.
[[nodiscard]] std::expected<void, AppError> store_brand_identity(const BrandAnalyzer& analyzer,
                                                                 std::string_view client_id,
                                                                 const nlohmann::json& brand,
                                                                 std::uint64_t generation,
                                                                 std::string_view raw);

}  // namespace zorv::brand_analyzer
