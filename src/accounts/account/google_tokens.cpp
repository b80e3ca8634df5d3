#include "account/google_tokens.hpp"

#include <nlohmann/json.hpp>

#include "account/oauth_loopback.hpp"
#include "account/secret_store.hpp"
#include "core/text.hpp"
#include "json/json.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"

namespace zorv::account {

namespace {

// The bundle's `access_token` when it is a text with something other than white space in it.
std::optional<std::string> google_usable_access_token(const nlohmann::json& bundle) {
  if (!bundle.is_object()) return std::nullopt;
  const auto it = bundle.find("access_token");
  if (it == bundle.end() || !it->is_string()) return std::nullopt;
  const std::string_view token = text::trim(it->get_ref<const std::string&>());
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

}  // namespace

std::expected<std::string_view, AppError> google_oauth_secret_account(std::string_view integration) {
  const std::string_view name = text::trim(integration);
  if (name == "ai") return kGoogleAiTokens;
  if (name == "drive") return kGoogleDriveTokens;
  return std::unexpected(AppError::client(400, "Unknown Google OAuth integration"));
}

std::mutex& google_tokens_lock() {
  static std::mutex mu;
  return mu;
}

std::expected<void, AppError> google_oauth_store_tokens(std::string_view integration,
                                                        std::string_view token_bundle,
                                                        std::uint64_t expected_generation) {
  auto account = google_oauth_secret_account(integration);
  if (!account) return std::unexpected(std::move(account.error()));
  auto parsed = json::parse_value(token_bundle);
  if (!parsed) return std::unexpected(parsed.error().to_app_error());
  if (!google_usable_access_token(*parsed))
    return std::unexpected(AppError::client(400, "Google OAuth token bundle has no access token"));
  auto write = account_boundary::begin_write(expected_generation);
  if (!write) return std::unexpected(std::move(write.error()));
  std::lock_guard lk(google_tokens_lock());
  return set_secret(*account, text::trim(token_bundle));
}

std::expected<void, AppError> google_oauth_delete_tokens(std::string_view integration,
                                                         std::uint64_t expected_generation) {
  auto account = google_oauth_secret_account(integration);
  if (!account) return std::unexpected(std::move(account.error()));
  auto write = account_boundary::begin_write(expected_generation);
  if (!write) return std::unexpected(std::move(write.error()));
  std::lock_guard lk(google_tokens_lock());
  return delete_secret(*account);
}

std::expected<std::string, AppError> google_oauth_userinfo(std::string_view integration,
                                                           std::uint64_t expected_generation) {
  auto account = google_oauth_secret_account(integration);
  if (!account) return std::unexpected(std::move(account.error()));
  std::string token;
  {
    auto write = account_boundary::begin_write(expected_generation);
    if (!write) return std::unexpected(std::move(write.error()));
    auto stored = get_secret_ns_in(fsutil::data_root(), kWorkspaceNamespace, *account);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) return std::unexpected(AppError::client(401, "Google integration is not connected"));
    auto parsed = json::parse_value(**stored);
    if (!parsed) return std::unexpected(parsed.error().to_app_error());
    auto usable = google_usable_access_token(*parsed);
    if (!usable) return std::unexpected(AppError::client(401, "Google access token is missing"));
    token = std::move(*usable);
  }
  auto body = oauth_loopback::google_userinfo_cmd(token);
  if (!body) return std::unexpected(std::move(body.error()));
  auto write = account_boundary::begin_write(expected_generation);
  if (!write) return std::unexpected(std::move(write.error()));
  return std::move(*body);
}

}  // namespace zorv::account
