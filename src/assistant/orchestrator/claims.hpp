#pragma once
// zorv::orchestrator claims: the values the turn exchanges with the claim checks of its tool
// layer: the outcome of each tool call of the turn, an unsupported claim of the final reply and
// the verdict on a reply. The checks themselves live on the tool side. Plain values.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.hpp"

namespace zorv::orchestrator {

// One tool call of the current turn, as the claim checks see it. Exactly one of `error` and
// `result` is present.
struct ToolOutcome {
  std::string server;  // server id of the tool
  std::string tool;    // the tool's own name (not the namespaced name the model sees)
  std::optional<std::string> error;   // failed call: its text, at most 200 characters and "…"
  std::optional<std::string> result;  // successful call: its text, at most 8000 characters and "…"
  bool is_error = false;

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

}  // namespace zorv::orchestrator
