#pragma once
// zorv::media_sync services: what media sync needs from the areas above it (the sync session,
// the front-end events, the brain's check of a queued document, the runtime of background
// drains), handed down through one slot that the application fills at start-up. Until then
// no configuration exists, so nothing is queued.
//
// Threads: install_services only while no media work runs (start-up, test set-up); services()
// from any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/cancel.hpp"
#include "core/error.hpp"

namespace zorv::media_sync {

// One moment's sync session: the server base URL, the bearer token and the account generation
// that was current when it was read. Names no organisation.
struct SyncConfig {
  std::string base_url;
  std::string token;
  std::uint64_t account_generation = 0;
  bool operator==(const SyncConfig&) const = default;
};

struct Services {
  // The signed-in session, or none (offline). Never throws.
  std::function<std::optional<SyncConfig>()> config;
  // Emits an event to every window. Never throws.
  std::function<void(std::string_view event, const nlohmann::json& payload)> emit_app;
  // Throws AppError unless `op` is a queued "doc_add" operation of the entity without a media id.
  std::function<void(std::string_view entity_id, const nlohmann::json& op)>
      validate_queued_doc_add;
  // Records the uploaded media id in the entity's queued "doc_add" operation and publishes it;
  // throws AppError. Called with the registry ownership lock held.
  std::function<void(std::string_view entity_id, std::string_view workspace_id,
                     const nlohmann::json& op, std::string_view media_id, std::string_view summary)>
      complete_queued_doc_add;
  // Hands a cached brain document ("braindoc--…") or shared explore original
  // ("explorevault--…") to its store: (cached file, name, workspace id, media id). The first is
  // called with the registry ownership lock held. The stand-ins keep the cached file and succeed.
  using Delivery = std::function<std::expected<void, AppError>(
      const std::filesystem::path& cached, std::string_view name, std::string_view workspace_id,
      std::string_view media_id)>;
  Delivery deliver_brain_doc_from_cache_already_locked;
  Delivery deliver_shared_blob_from_cache;
  // Runs a background job; false when the runtime no longer takes work.
  std::function<bool(std::move_only_function<void()> job)> spawn;
  // Ends when the application shuts down.
  CancelToken shutdown;
};

inline constexpr std::string_view kBrainDocUnavailable =
    "brain document sync is currently unavailable";

// Installs `s`; members left empty take the stand-ins (no session, no events, brain documents
// refused with kBrainDocUnavailable, which a drain treats as transient, jobs refused). Answers the previous set.
Services install_services(Services s);
// The services in use (a copy).
Services services();

}  // namespace zorv::media_sync
