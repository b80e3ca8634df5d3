/*
 * Turns short key names into account names through a fixed table, checks front-end account names
 * against a two-name list, and reads accounts into in-memory snapshots. Both snapshot overloads
 * share one template body; the name checks touch no storage.
 */
#include "account/secret_snapshot.hpp"

#include <array>

#include "account/secret_store.hpp"
#include "store/fsutil.hpp"

namespace zorv::account {

namespace secret_snapshot_detail {

// The size must match the rows: a spare slot would hold two empty views, so an empty name would
// match it and yield an empty account.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kShortNameAccounts = {{
    {"xai", "xai_api_key"},
    {"zhipu", "zhipu_api_key"},
    {"runpod", "runpod_api_key"},
    {"openai", "openai_api_key"},
    {"google", "google_api_key"},
    {"mistral", "mistral_api_key"},
    {"deepseek", "deepseek_api_key"},
    {"moonshot", "moonshot_api_key"},
    {"anthropic", "anthropic_api_key"},
    {"fireworks", "fireworks_api_key"},
    {"comfy_cloud", "comfy_cloud_api_key"},
}};

template <class Accounts>
std::expected<SecretSnapshot, AppError> snapshot_of(const Accounts& accounts) {
  // Resolved once, so one snapshot never mixes two roots.
  const fs::path root = fsutil::data_root();
  SecretSnapshot snapshot;
  for (const auto& account : accounts) {
    auto value = get_secret_ns_in(root, kWorkspaceNamespace, account);
    if (!value) return std::unexpected(std::move(value.error()));
    // An account without a value still gets its pair, and a repeated one is read and listed again.
    snapshot.emplace_back(account, std::move(*value));
  }
  return snapshot;
}

}  // namespace secret_snapshot_detail

std::expected<std::string, AppError> secret_account(std::string_view name) {
  // "xai" gives "xai_api_key", but passing "xai_api_key" itself is refused.
  for (const auto& [short_name, account] : secret_snapshot_detail::kShortNameAccounts) {
    if (short_name == name) return std::string(account);
  }
  return std::unexpected(AppError::client(400, "Unknown secret '" + std::string(name) + "'"));
}

std::expected<void, AppError> require_front_end_account(std::string_view account) {
  if (account == "sync_token" || account == "zorv_session") return {};
  return std::unexpected(
      AppError::client(400, "Unknown secret account '" + std::string(account) + "'"));
}

std::expected<SecretSnapshot, AppError> snapshot_secrets(const std::vector<std::string>& accounts) {
  return secret_snapshot_detail::snapshot_of(accounts);
}

// A set yields its pairs in ascending name order, without duplicates.
std::expected<SecretSnapshot, AppError> snapshot_secrets(const std::set<std::string>& accounts) {
  return secret_snapshot_detail::snapshot_of(accounts);
}

}  // namespace zorv::account
