#pragma once
// Claim checks of an agent's final reply: which sentences report work as done that no successful
// tool call of the turn did, and how such a reply is corrected or settled. Pure functions of their
// arguments; no state, callable from any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orchestrator/claims.hpp"

namespace zorv::agent {

// The outcome, claim and verdict values are the turn's own (orchestrator/claims.hpp): the turn
// records outcomes and reads verdicts through its tool layer without linking these checks.
using orchestrator::Claim;
using orchestrator::ToolOutcome;
using orchestrator::Verdict;

Verdict check_reply_for_request(std::string_view reply, std::span<const ToolOutcome> outcomes,
                                std::string_view request);
// The three messages of the accuracy pass, each an object with "role" and "content".
std::vector<nlohmann::json> correction_messages(std::string_view reply,
                                                std::span<const ToolOutcome> outcomes,
                                                std::span<const Claim> claims);
// The text to keep as the reply: the revised text when usable, else the draft, with unsupported
// claims replaced and prose em dashes removed.
std::string settle_for_request(std::string_view draft, const std::optional<std::string>& revised,
                               std::span<const ToolOutcome> outcomes, std::string_view request);

// Rewrites the text sentence by sentence: each sentence with a claim that no outcome supports
// becomes an honest line; everything else is copied byte for byte, then prose em dashes go.
std::string replace_unverified_claims(std::string_view text, std::span<const ToolOutcome> outcomes,
                                      std::string_view request);
// "I couldn't confirm the {labels} changes." for the claims' distinct labels.
std::string honest_line(std::span<const Claim> claims);
// Whether the text already hedges and names the label of every claim's class.
bool states_same_uncertainty(std::string_view text, std::span<const Claim> claims);
// Each em dash of the prose (not in code, link targets, URLs or action blocks) becomes ", ".
std::string without_em_dashes(std::string_view text);
// The class as shown to the user: "mood board", "shot list" or the class name itself.
std::string_view class_label(std::string_view artifact_class);

// Tests of the user's request of a turn.
// A request for a recap of work already done: its reply is not checked.
bool request_is_status_recap(std::string_view request);
// Whether the request asks for something to be changed.
bool request_asks_for_mutation(std::string_view request);
// Whether the turn must not start a new agent team (a status question).
bool request_forbids_new_team(std::string_view request);

}  // namespace zorv::agent
