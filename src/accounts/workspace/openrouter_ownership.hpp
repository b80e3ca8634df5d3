#pragma once
// OpenRouter key ownership: the recorded source of each scope's saved OpenRouter key in the
// settings file (`provider_key_sources`, inner key "openrouter"). A scope is an organisation id,
// or "personal" without one. "workspace" marks an organisation's key; "local:v1:..." is the
// fingerprint of a key saved on this machine by its account owner, written only here, right
// after the secret store has written that key.
//
// The two locked operations work on the file as it is on disk and write it raw (no
// normalisation, no ownership merge); their guard parameter proves the caller holds the
// settings persistence lock for its whole sequence (ask, change the key files, record the
// source). The secret store reaches them through settings_key_source_ledger().
//
// Failure: std::expected with AppError; a file that exists but cannot be used is an Io error
// and nothing is written.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "types/settings.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::account {
class KeySourceLedger;
}

namespace zorv::workspace {

inline constexpr std::string_view kOpenRouterProvider = "openrouter";

// The organisation id, or "personal" without one.
std::string openrouter_scope_name(std::optional<std::string_view> org_id);

// Sets the scope's source (starting from the default record when there is no file), or clears
// it with none (writing only when there was one to clear).
[[nodiscard]] Status write_openrouter_source_locked(const SettingsLockGuard& held,
                                                    std::optional<std::string_view> org_id,
                                                    std::optional<std::string_view> source);
// True only when the file exists and the scope's source is exactly "workspace".
[[nodiscard]] std::expected<bool, AppError> openrouter_source_is_workspace_locked(
    const SettingsLockGuard& held, std::optional<std::string_view> org_id);
// Takes the lock and writes the record raw, its sources exactly as given (no merge, no secret
// store). A file on disk that cannot be used is copied to the quarantine by the load and the
// write refused, as in every other save.
[[nodiscard]] Status save_settings_clearing_openrouter_sources(const types::Settings& settings);

// The secret store's view of the operations above, holding the lock around each sequence.
std::shared_ptr<account::KeySourceLedger> settings_key_source_ledger();

}  // namespace zorv::workspace
