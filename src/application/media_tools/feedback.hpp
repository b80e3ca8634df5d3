#pragma once
// The product feedback tool of zorv-media (submit_feedback): one line in the data root's
// feedback.jsonl for every call, then, when signed in to the maker's service under the call's
// account generation, one POST of the feedback to its "/feedback" endpoint.
//
// Long-running: the handler holds its own account write only across the argument checks and the
// append, never during the upload. The record must succeed (AppError otherwise); the upload is
// best effort and only reported. Threads: any but the event loop.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zorv::sync {
struct SyncConfig;
}

namespace zorv::first_party_mcp {

inline constexpr std::string_view kFeedbackFile = "feedback.jsonl";
inline constexpr std::string_view kFeedbackNeedsKind = "submit_feedback requires kind.";
inline constexpr std::string_view kFeedbackNeedsMessage = "submit_feedback requires message.";
inline constexpr std::size_t kMaxFeedbackChars = 16000;
inline constexpr std::string_view kFeedbackTooLong =
    "submit_feedback message is over 16000 characters; shorten it.";
// feedback.jsonl moves aside before a line would take it past this, and keeps this many old files.
inline constexpr std::uint64_t kFeedbackLogCapBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kFeedbackLogRotationsKept = 3;

// POST `body` (JSON) to the base URL without its trailing "/"s + "/feedback" with the token as a
// bearer token, 60 s for the whole request on a fresh client, no redirects followed (the token
// goes to the configured host only). True for a status from 200 to 299; every other outcome,
// and a missing configuration or a blank token, is false. Never fails.
bool try_upload_product_feedback(const std::optional<sync::SyncConfig>& config, std::string_view body);

// `config` when it was read under the call's account generation `generation`, else none: a sign-in
// of another account must not carry this account's feedback.
std::optional<sync::SyncConfig> feedback_upload_config(std::optional<sync::SyncConfig> config,
                                                       std::uint64_t generation);

// {"path", "recorded", "uploaded"}. Client 400 for a blank kind or message, or a message over
// kMaxFeedbackChars characters (nothing written); Io when the line cannot be appended; the
// account boundary's refusal before anything.
nlohmann::json h_submit_feedback(const nlohmann::json& args, std::uint64_t generation);

}  // namespace zorv::first_party_mcp
