#pragma once
// An in-memory keychain for tests, and a scope that installs one as the process keychain.
// Items are (service, account) -> password. A test can make every operation fail with a
// Keyring error to exercise the "error, not missing" paths. Thread-safe.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "account/keychain.hpp"

namespace zorv::test {

class MemoryKeychain final : public account::Keychain {
 public:
  std::expected<std::optional<std::string>, AppError> read_password(
      std::string_view service, std::string_view account) override;
  std::expected<void, AppError> write_password(std::string_view service, std::string_view account,
                                               std::string_view password) override;
  std::expected<bool, AppError> delete_password(std::string_view service,
                                                std::string_view account) override;

  bool contains(std::string_view service, std::string_view account) const;
  std::size_t size() const;
  // While set, every operation fails with AppError Keyring "locked".
  void set_failing(bool failing);

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string, std::less<>> items_;
  bool failing_ = false;
};

// Installs a fresh MemoryKeychain for the lifetime of the object and restores the previous one.
class ScopedKeychain {
 public:
  ScopedKeychain();
  ~ScopedKeychain();
  ScopedKeychain(const ScopedKeychain&) = delete;
  ScopedKeychain& operator=(const ScopedKeychain&) = delete;
  MemoryKeychain& operator*() const { return *keychain_; }
  MemoryKeychain* operator->() const { return keychain_.get(); }

 private:
  std::shared_ptr<MemoryKeychain> keychain_;
  std::shared_ptr<account::Keychain> previous_;
};

}  // namespace zorv::test
