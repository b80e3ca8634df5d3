#pragma once
// Keychain access: generic-password items addressed by a service name and an account name.
// The secret store only reads and deletes items here (older copies of secrets); nothing in the
// system stores new values in a keychain.
//
// This machine has no keychain: the platform keychain holds no items, so every read answers
// "missing", every delete answers "nothing deleted", and a write is the Keyring error
// "keychain not available on this platform". Tests install an in-memory keychain
// (tests/support/fake_keychain.hpp) with set_keychain.
//
// Errors never carry a password. Threads: keychain() may be called from any thread; the object
// it returns is thread-safe. Replace it with set_keychain only while no other thread uses it.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zorv::account {

// Service of the former product's keychain items.
inline constexpr std::string_view kLegacyKeychainService = "com.quillmora.app";

class Keychain {
 public:
  virtual ~Keychain() = default;
  // The item's password; nullopt when there is no such item. Any other failure (no credential
  // store, a locked keychain, refused access) is AppError Keyring.
  virtual std::expected<std::optional<std::string>, AppError> read_password(
      std::string_view service, std::string_view account) = 0;
  // Creates or replaces the item.
  virtual std::expected<void, AppError> write_password(std::string_view service,
                                                       std::string_view account,
                                                       std::string_view password) = 0;
  // Removes the item: true when one was removed, false when there was none.
  virtual std::expected<bool, AppError> delete_password(std::string_view service,
                                                        std::string_view account) = 0;
};

// The keychain the process uses: the platform's unless a test installed another.
std::shared_ptr<Keychain> keychain();
// Installs a replacement (nullptr restores the platform keychain); answers the previous one.
std::shared_ptr<Keychain> set_keychain(std::shared_ptr<Keychain> replacement);
// This platform's keychain (the one without items).
std::shared_ptr<Keychain> platform_keychain();

}  // namespace zorv::account
