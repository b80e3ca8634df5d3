/*
 * Keeps passwords in a map behind a mutex and swaps such a store in as the process keychain for a
 * scope. Reads, writes and deletes check the failure switch under the same lock before they touch
 * the map, so a failing store keeps its items and serves them again once the switch is cleared.
 * The contains and size queries ignore the switch, so a test can inspect the items even while
 * operations fail.
 */
#include "support/fake_keychain.hpp"

namespace zorv::test {

namespace {
AppError locked() { return AppError(app_error::Keyring{"locked"}); }
}  // namespace

std::expected<std::optional<std::string>, AppError> MemoryKeychain::read_password(
    std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (failing_) return std::unexpected(locked());
  auto it = items_.find(std::pair<std::string, std::string>(service, account));
  // A missing item is a success holding an empty optional, which keeps it distinct from the error
  // above.
  if (it == items_.end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

std::expected<void, AppError> MemoryKeychain::write_password(std::string_view service,
                                                             std::string_view account,
                                                             std::string_view password) {
  std::lock_guard lock(mutex_);
  if (failing_) return std::unexpected(locked());
  items_[{std::string(service), std::string(account)}] = std::string(password);
  return {};
}

std::expected<bool, AppError> MemoryKeychain::delete_password(std::string_view service,
                                                              std::string_view account) {
  std::lock_guard lock(mutex_);
  if (failing_) return std::unexpected(locked());
  // Deleting an absent item yields false, not an error.
  return items_.erase(std::pair<std::string, std::string>(service, account)) > 0;
}

bool MemoryKeychain::contains(std::string_view service, std::string_view account) const {
  std::lock_guard lock(mutex_);
  return items_.contains(std::pair<std::string, std::string>(service, account));
}

std::size_t MemoryKeychain::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

void MemoryKeychain::set_failing(bool failing) {
  std::lock_guard lock(mutex_);
  failing_ = failing;
}

ScopedKeychain::ScopedKeychain()
    : keychain_(std::make_shared<MemoryKeychain>()), previous_(account::set_keychain(keychain_)) {}

// Overlapping scopes must end in reverse order, since each puts back what it replaced.
ScopedKeychain::~ScopedKeychain() { account::set_keychain(previous_); }

}  // namespace zorv::test
