/*
 * Maps each provider row of the fixed table to one secret account name, and reads, grades, stores
 * or clears the secret kept there. Listing walks the whole table and grades what it reads; storing
 * and clearing first look the id up and build the account name from the matching row, so an id
 * outside the table never reaches the secret store.
 */
#include "backends/pi_keys.hpp"

#include <fmt/format.h>

#include "account/provider_keys.hpp"
#include "account/secret_store.hpp"
#include "core/text.hpp"
#include "store/fsutil.hpp"

namespace zorv::backends {

// The pointer refers into the constexpr table, so it stays valid for the whole program and must
// not be freed; null means that no row matched.
const PiProviderSpec* pi_provider_spec(std::string_view id) {
  for (const auto& spec : kPiProviders)
    if (spec.id == id) return &spec;
  return nullptr;
}

AppError unknown_pi_provider(std::string_view id) {
  std::string known;
  for (const auto& spec : kPiProviders) {
    if (!known.empty()) known += ", ";
    known += spec.id;
  }
  return AppError::client(404, fmt::format("Unknown Pi provider '{}'. Known providers: {}.", id,
                                           known));
}

// Both the listing and the writers derive the name here, so changing the scheme would orphan keys
// already saved. For example "opencode-go" becomes "pi_opencode_go_api_key".
std::string pi_key_account(std::string_view id) {
  std::string account = "pi_";
  for (char c : id) account.push_back(c == '-' ? '_' : c);
  return account + "_api_key";
}

PiKeySlot grade_pi_slot(const PiProviderSpec& spec, const std::optional<std::string>& stored) {
  PiKeySlot slot{std::string(spec.id), std::string(spec.title), std::string(spec.key_url),
                 false, "none", fmt::format("no key saved \u2014 get one at {}", spec.key_url)};
  // The slot starts out as the complete answer for a missing key, so this path needs no further
  // fields.
  if (!stored) return slot;
  const std::string account = pi_key_account(spec.id);
  slot.stored = true;
  // Only the shape is judged, so a good result is "unverified" rather than valid. The detail names
  // the account and leaves out the key's text.
  if (account::looks_like_key(*stored)) {
    slot.validity = "unverified";
    slot.detail = fmt::format("key in Zorv secret store ({})", account);
  } else {
    slot.validity = "invalid";
    slot.detail =
        fmt::format("key in Zorv secret store ({}) is placeholder-shaped \u2014 re-save it", account);
  }
  return slot;
}

std::vector<PiKeySlot> pi_key_slots() {
  std::vector<PiKeySlot> slots;
  for (const auto& spec : kPiProviders) {
    auto stored = account::get_secret_ns_in(fsutil::data_root(), account::kWorkspaceNamespace,
                                            pi_key_account(spec.id));
    // Two layers are flattened: a failed read and a successful read that found nothing both become
    // an empty optional.
    slots.push_back(grade_pi_slot(spec, stored ? *stored : std::nullopt));
  }
  return slots;
}

std::expected<void, AppError> set_pi_provider_key(std::string_view provider,
                                                  std::string_view value) {
  const auto* spec = pi_provider_spec(provider);
  // The id is checked before the value, so an unknown provider with a blank key answers 404, not
  // 400.
  if (!spec) return std::unexpected(unknown_pi_provider(provider));
  const std::string_view trimmed = text::trim(value);
  if (trimmed.empty()) return std::unexpected(AppError::client(400, std::string(kPiEmptyKey)));
  return account::set_secret_ns_in(fsutil::data_root(), account::kWorkspaceNamespace,
                                   pi_key_account(spec->id), trimmed);
}

std::expected<void, AppError> delete_pi_provider_key(std::string_view provider) {
  const auto* spec = pi_provider_spec(provider);
  if (!spec) return std::unexpected(unknown_pi_provider(provider));
  return account::delete_secret(pi_key_account(spec->id));
}

}  // namespace zorv::backends
