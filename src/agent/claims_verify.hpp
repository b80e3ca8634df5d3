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

#include "core/text.hpp"

namespace zorv::agent {

// One tool call of the current turn, as the claim checks see it. Exactly one of `error` and
// `result` is present.
struct ToolOutcome {
  std::string server;  // server id of the tool
  std::string tool;    // the tool's own name (not the namespaced name the model sees)
  std::optional<std::string> error;   // failed call: its text, at most 200 characters and "…"
  std::optional<std::string> result;  // successful call: its text, at most 8000 characters and "…"
  bool is_error = false;

  // Inline, so that the turn loop can record outcomes without linking the claim checks.
  static ToolOutcome ok_with_result(std::string server, std::string tool, std::string_view result) {
    return ToolOutcome{.server = std::move(server),
                       .tool = std::move(tool),
                       .error = std::nullopt,
                       .result = text::truncate_chars_with_ellipsis(result, 8000),
                       .is_error = false};
  }
  static ToolOutcome error_with(std::string server, std::string tool, std::string_view error) {
    return ToolOutcome{.server = std::move(server),
                       .tool = std::move(tool),
                       .error = text::truncate_chars_with_ellipsis(error, 200),
                       .result = std::nullopt,
                       .is_error = true};
  }
};

// One unsupported claim: the clause of the reply's prose that makes it and the artifact class it
// claims ("board", "look", "shotlist", "slide", "image", "file", "note", "carousel", "post",
// "mood"; static text).
struct Claim {
  std::string sentence;
  std::string_view artifact_class;
  friend bool operator==(const Claim&, const Claim&) = default;
};

// Verified when `claims` is empty; otherwise at most 8 claims in the order found, no two with
// the same class and sentence.
struct Verdict {
  std::vector<Claim> claims;
  bool verified() const noexcept { return claims.empty(); }
};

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
