#pragma once
// The secrets the front end reaches by name, and secret snapshots. The short names of render and
// provider keys map to their accounts; a snapshot reads a list of "workspace" accounts in order
// for a caller that journals old values before changing them (the MCP configuration changes).
// Snapshots hold secret values: keep them in memory or in the secret store's own files only.
// Any thread may call these; no locks.

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace zorv::account {

inline constexpr std::string_view kBraveSearchAccount = "brave_search_api_key";

// The account of a render or provider key's short name (matched exactly), or Client 400
// "Unknown secret '<name>'".
[[nodiscard]] std::expected<std::string, AppError> secret_account(std::string_view name);

// The two account secrets the front end itself reads and stores ("sync_token", "zorv_session"),
// or Client 400 "Unknown secret account '<account>'".
[[nodiscard]] std::expected<void, AppError> require_front_end_account(std::string_view account);

// (account, value or none) per account, in the given order; the first read error fails the whole
// snapshot.
using SecretSnapshot = std::vector<std::pair<std::string, std::optional<std::string>>>;
[[nodiscard]] std::expected<SecretSnapshot, AppError> snapshot_secrets(
    const std::vector<std::string>& accounts);
[[nodiscard]] std::expected<SecretSnapshot, AppError> snapshot_secrets(
    const std::set<std::string>& accounts);

}  // namespace zorv::account
