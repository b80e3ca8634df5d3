#pragma once
// The registry tools of the built-in media server (search_registry, get_registry_item) and the
// reads of the raw registry view that other agent-surface tools share: which artifacts are
// implemented ("live") and which carry customer accounting material that the agent never sees.
//
// Per-artifact facts (accounting verdict, implemented flag, lower-cased searched members) depend
// only on the immutable registry view, so they are computed once, on the first use after a view
// is built, and then read without locks. Any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace zorv::first_party_mcp {

// ---- accounting filter
// The 310 generated phrases, built once (thread-safe lazy initialisation).
const std::vector<std::string>& generated_phrases();
// True when the text (ASCII lower-cased) speaks of costs, credits, prices or billing.
bool forbidden_customer_accounting_text(std::string_view text);
// True when a string or an object key anywhere in the value is forbidden.
bool contains_forbidden_customer_accounting(const nlohmann::json& value);

// ---- shared reads of the raw view
// True when some artifact with this id is not implemented.
bool is_reference_artifact(std::string_view id);
// A copy of the first artifact with this id when it is implemented and passes the accounting
// filter; nothing otherwise.
std::optional<nlohmann::json> registry_artifact_by_id(std::string_view id);
// The artifacts in order without the accounting ones.
std::vector<nlohmann::json> customer_visible_artifacts();

// ---- search parts
// The score of one artifact for a lower-cased query and its tokens.
std::int64_t score_artifact(const nlohmann::json& artifact, std::string_view lower_query,
                            const std::vector<std::string>& tokens);
// The snippet of `source` around the first token hit (at most about 220 bytes, "…" marks cuts).
std::string registry_snippet(std::string_view source, const std::vector<std::string>& tokens);
// The non-empty runs of ASCII letters and digits, duplicates kept.
std::vector<std::string> registry_query_tokens(std::string_view lower_query);

// ---- tools
[[nodiscard]] std::expected<nlohmann::json, AppError> search_registry(const nlohmann::json& args);
[[nodiscard]] std::expected<nlohmann::json, AppError> get_registry_item(const nlohmann::json& args);

}  // namespace zorv::first_party_mcp
