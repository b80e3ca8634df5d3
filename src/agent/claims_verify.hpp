#pragma once
// Claim checks of an agent's final reply: which sentences report work as done that no successful
// tool call of the turn did, and how such a reply is corrected or settled. Pure functions of their
// arguments; no state, callable from any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zorv::agent {

// One tool call of the current turn, as the claim checks see it. Exactly one of `error` and
// `result` is present.
struct ToolOutcome {
  std::string server;  // server id of the tool
  std::string tool;    // the tool's own name (not the namespaced name the model sees)
  std::optional<std::string> error;   // failed call: its text, at most 200 characters and "…"
  std::optional<std::string> result;  // successful call: its text, at most 8000 characters and "…"
  bool is_error = false;

  static ToolOutcome ok_with_result(std::string server, std::string tool, std::string_view result);
  static ToolOutcome error_with(std::string server, std::string tool, std::string_view error);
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

}  // namespace zorv::agent
