/*
 * Reads and changes the recorded key source of one scope inside the settings file. An operation
 * loads the persisted record, and a load error ends it before any write. The source sits in a
 * two-level map, scope first and provider second, and a change writes the whole record back. The
 * ledger class offers this to a caller that supplies a body: it takes the settings lock, hands the
 * body an object bound to that lock, and lets go once the body has returned.
 */
#include "workspace/openrouter_ownership.hpp"

#include <utility>

#include "account/secret_store.hpp"

namespace zorv::workspace {

namespace {

// Null when the map, the scope or the provider entry is absent. The pointer refers into settings,
// so it is good only until that entry is changed or settings goes.
const std::string* openrouter_source(const types::Settings& settings, std::string_view scope) {
  if (!settings.provider_key_sources) return nullptr;
  auto it = settings.provider_key_sources->find(scope);
  if (it == settings.provider_key_sources->end()) return nullptr;
  auto source = it->second.find(kOpenRouterProvider);
  return source == it->second.end() ? nullptr : &source->second;
}

class SettingsKeySourceLedger final : public account::KeySourceLedger {
 public:
  Status with_lock(const std::function<Status(Locked&)>& body) override {
    auto held = settings_persistence_lock();
    LockedSources sources(held);
    // The body must not keep the object it is given: both it and the lock it refers to end with
    // this call.
    return body(sources);
  }

 private:
  class LockedSources final : public Locked {
   public:
    explicit LockedSources(const SettingsLockGuard& held) : held_(held) {}
    Status write_openrouter_source(std::optional<std::string_view> org_id,
                                   std::optional<std::string_view> source) override {
      return write_openrouter_source_locked(held_, org_id, source);
    }
    std::expected<bool, AppError> openrouter_source_is_workspace(
        std::optional<std::string_view> org_id) override {
      return openrouter_source_is_workspace_locked(held_, org_id);
    }

   private:
    const SettingsLockGuard& held_;
  };
};

}  // namespace

std::string openrouter_scope_name(std::optional<std::string_view> org_id) {
  return org_id ? std::string(*org_id) : std::string(kPersonalScope);
}

Status write_openrouter_source_locked(const SettingsLockGuard& held,
                                      std::optional<std::string_view> org_id,
                                      std::optional<std::string_view> source) {
  const std::string scope = openrouter_scope_name(org_id);
  auto disk = persisted_settings_for_merge();
  if (!disk) return std::unexpected(std::move(disk.error()));

  if (source) {
    types::Settings settings = *disk ? std::move(**disk) : types::Settings{};
    remove_openrouter_source(settings, scope);
    // The map is optional and absent in a default record, so it must exist before it is indexed.
    if (!settings.provider_key_sources) settings.provider_key_sources.emplace();
    (*settings.provider_key_sources)[scope][std::string(kOpenRouterProvider)] = *source;
    return write_settings_raw(held, settings);
  }

  // Nothing to clear counts as success without a write, so clearing does not create a settings
  // file.
  if (!*disk || !openrouter_source(**disk, scope)) return {};
  remove_openrouter_source(**disk, scope);
  return write_settings_raw(held, **disk);
}

std::expected<bool, AppError> openrouter_source_is_workspace_locked(
    const SettingsLockGuard& held, std::optional<std::string_view> org_id) {
  auto disk = persisted_settings_for_merge();
  if (!disk) return std::unexpected(std::move(disk.error()));
  if (!*disk) return false;
  const std::string* source = openrouter_source(**disk, openrouter_scope_name(org_id));
  return source && *source == "workspace";
}

// The record on disk is loaded only to learn whether it is usable. Nothing is merged from it, so a
// source missing from the given settings is gone after the write.
Status save_settings_clearing_openrouter_sources(const types::Settings& settings) {
  auto held = settings_persistence_lock();
  // The load copies an unusable file to the quarantine; refusing then keeps it in place too.
  if (auto disk = persisted_settings_for_merge(); !disk)
    return std::unexpected(std::move(disk.error()));
  return write_settings_raw(held, settings);
}

std::shared_ptr<account::KeySourceLedger> settings_key_source_ledger() {
  return std::make_shared<SettingsKeySourceLedger>();
}

}  // namespace zorv::workspace
