#pragma once
// The Google sign-in token bundles (integrations "ai" and "drive"): their secret accounts, the
// store and delete of a bundle, and the signed-in account's profile. One lock serialises every
// write of these accounts (store, delete and the periodic renewal of the "ai" bundle), so that
// the renewal's check that the bundle is still the one it renewed holds until its write.
//
// Failure: std::expected with AppError; no token appears in an error or a log line.
// Threads: any; the profile blocks during its request (no account write is held meanwhile).
// Lock order: an AccountWrite first, then google_tokens_lock().

#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zorv::account {

inline constexpr std::string_view kGoogleAiTokens = "google_ai_tokens";
inline constexpr std::string_view kGoogleDriveTokens = "google_drive_tokens";

// The trimmed integration's account; Client 400 "Unknown Google OAuth integration" otherwise.
[[nodiscard]] std::expected<std::string_view, AppError> google_oauth_secret_account(
    std::string_view integration);

// Held around every write or delete of a Google token account.
std::mutex& google_tokens_lock();

// Stores the bundle text (trimmed, not re-serialised) after checking it is JSON with a non-blank
// text `access_token` (before the generation is checked).
[[nodiscard]] std::expected<void, AppError> google_oauth_store_tokens(
    std::string_view integration, std::string_view token_bundle, std::uint64_t expected_generation);
[[nodiscard]] std::expected<void, AppError> google_oauth_delete_tokens(
    std::string_view integration, std::uint64_t expected_generation);
// The profile answer's body of the stored access token; the generation is checked before the
// request and again after it.
[[nodiscard]] std::expected<std::string, AppError> google_oauth_userinfo(
    std::string_view integration, std::uint64_t expected_generation);

}  // namespace zorv::account
