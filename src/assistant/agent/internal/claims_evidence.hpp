#pragma once
// Tool outcomes as evidence for claims: which artifact classes each built-in tool can change, the
// per-tool rules that decide whether a result shows output, the placements of the send-to-board
// tools, and whether the outcomes of a turn support one claimed class of one sentence.
// Pure functions.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/claims_verify.hpp"
#include "agent/internal/claims_text.hpp"

namespace zorv::agent {

// null false; a boolean its value; a number above 0; a string not blank; a non-empty list; an
// object with at least one member that has output.
bool value_has_output(const nlohmann::json& v);
// Whether a result reads as a write that happened (no result and non-JSON text do).
bool custom_result_allows_write(const ToolOutcome& outcome);

// Static, possibly empty lists of classes for a built-in (server, tool) pair: the classes a call
// completes, those a creating call produces, and those a deleting call removes.
std::span<const std::string_view> classes_for_tool(std::string_view server, std::string_view tool);
std::span<const std::string_view> creation_classes_for_tool(std::string_view server,
                                                            std::string_view tool);
std::span<const std::string_view> deletion_classes_for_tool(std::string_view server,
                                                            std::string_view tool);

// Whether the outcome's result shows the output a claim of `cls` needs.
bool outcome_evidences_class(const ToolOutcome& outcome, std::string_view cls);

struct PlacementCounts {
  std::uint64_t total = 0;             // distinct (board, item) pairs placed
  std::vector<std::uint64_t> counts;   // new pairs per call that placed any
  friend bool operator==(const PlacementCounts&, const PlacementCounts&) = default;
};
// What the send-to-board tools of the turn placed; nothing when none ran, a result is unreadable
// or the placements went to more than one board.
std::optional<PlacementCounts> confirmed_placement_counts(std::span<const ToolOutcome> outcomes);

// Whether some outcome of the turn supports the claim of `cls` made by `sentence`.
bool outcomes_evidence_claim(std::span<const ToolOutcome> outcomes, std::string_view cls,
                             std::string_view sentence);

// All that the evidence test reads of a sentence: two sentences with equal readings are supported
// alike for each class, so a reply's check can decide each reading once.
struct ClaimReading {
  PlacementCount placement;  // count 0 when kind is none
  bool deletion_only = false;
  bool creation = false;
  friend bool operator==(const ClaimReading&, const ClaimReading&) = default;
};
ClaimReading read_claim(std::string_view sentence);
bool outcomes_evidence_claim(std::span<const ToolOutcome> outcomes, std::string_view cls,
                             const ClaimReading& reading);

}  // namespace zorv::agent
