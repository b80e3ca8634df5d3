#include "account/keychain.hpp"

#include <mutex>
#include <utility>

namespace zorv::account {

namespace {

// No keychain on this platform: nothing is ever found, so nothing is ever deleted, and a write
// is refused rather than silently dropped.
class NoItemsKeychain final : public Keychain {
 public:
  std::expected<std::optional<std::string>, AppError> read_password(std::string_view,
                                                                    std::string_view) override {
    return std::optional<std::string>{};
  }
  std::expected<void, AppError> write_password(std::string_view, std::string_view,
                                               std::string_view) override {
    return std::unexpected(AppError(app_error::Keyring{"keychain not available on this platform"}));
  }
  std::expected<bool, AppError> delete_password(std::string_view, std::string_view) override {
    return false;
  }
};

std::mutex g_mutex;

std::shared_ptr<Keychain>& installed() {
  static std::shared_ptr<Keychain> current = platform_keychain();
  return current;
}

}  // namespace

std::shared_ptr<Keychain> platform_keychain() {
  static const std::shared_ptr<Keychain> platform = std::make_shared<NoItemsKeychain>();
  return platform;
}

std::shared_ptr<Keychain> keychain() {
  std::lock_guard lock(g_mutex);
  return installed();
}

std::shared_ptr<Keychain> set_keychain(std::shared_ptr<Keychain> replacement) {
  std::lock_guard lock(g_mutex);
  if (!replacement) replacement = platform_keychain();
  return std::exchange(installed(), std::move(replacement));
}

}  // namespace zorv::account
