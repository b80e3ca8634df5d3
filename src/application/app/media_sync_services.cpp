/*
 * Connects media sync to the sync session, the brain documents, the explore collections and the
 * runtime's workers. The installer copies the current service table, replaces callbacks in the
 * copy and hands it back whole, so a half-filled table is not what gets installed. A small adapter
 * offers the same upload functions to the registry through its own interface.
 */
#include "app/media_sync_services.hpp"

#include <nlohmann/json.hpp>

#include "brain_sync/docs.hpp"
#include "explore_vault/remote_apply.hpp"
#include "media/media_claim.hpp"
#include "media_sync/placement.hpp"
#include "media_sync/queuing.hpp"
#include "media_sync/services.hpp"
#include "media_sync/upload_intents.hpp"
#include "platform/runtime.hpp"
#include "registry/neighbours.hpp"
#include "sync/config.hpp"

namespace zorv::app {

namespace {

// Holds no state, so separate instances behave alike.
class MediaSyncUploads final : public registry::MediaUploads {
 public:
  // Being noexcept, an exception escaping from the call below would end the program, and the
  // caller learns nothing of a failure. The prepare variant hands its error back instead.
  void spawn_upload_for_scope(std::string_view scope_id,
                              const std::filesystem::path& file) noexcept override {
    media_sync::spawn_upload_for_scope(scope_id, file);
  }
  std::expected<change_intents::Prepared, AppError> prepare_upload_for_scope(
      std::string_view scope_id, const std::filesystem::path& file) override {
    return media_sync::prepare_upload_for_scope(scope_id, file);
  }
};

}  // namespace

// `rt` may be null. Otherwise the spawn callback keeps the bare pointer, so the runtime must
// outlive every use of the installed services.
void install_media_sync_services(runtime::Runtime* rt) {
  // Uploads recorded before their files are written reach the queue through this publisher.
  media_sync::install_upload_intent_publisher();
  // Starting from the present table keeps each service that is not replaced below.
  media_sync::Services s = media_sync::services();
  // Asks for the configuration at each call instead of storing it, so a later change is seen.
  // Address, token and generation come from one read and therefore belong together; nullopt means
  // there is no configuration.
  s.config = []() -> std::optional<media_sync::SyncConfig> {
    auto c = sync::config();
    if (!c) return std::nullopt;
    return media_sync::SyncConfig{c->base_url, c->token, c->account_generation};
  };
  s.emit_app = [](std::string_view event, const nlohmann::json& payload) {
    sync::emit_app(event, payload);
  };
  // Brain documents: the queued operation's check, its completion after the upload, and the
  // delivery of a downloaded "braindoc--" file.
  s.validate_queued_doc_add = [](std::string_view entity_id, const nlohmann::json& op) {
    // The callback returns nothing, so a refusal can reach its caller only as an exception.
    if (auto ok = brain_sync::validate_queued_doc_add(entity_id, op); !ok) throw ok.error();
  };
  s.complete_queued_doc_add = [](std::string_view entity_id, std::string_view workspace_id,
                                 const nlohmann::json& op, std::string_view media_id,
                                 std::string_view summary) {
    if (auto ok = brain_sync::complete_queued_doc_add(entity_id, workspace_id, op, media_id, summary);
        !ok)
      throw ok.error();
  };
  s.deliver_brain_doc_from_cache_already_locked =
      [](const std::filesystem::path& cached, std::string_view name, std::string_view workspace_id,
         std::string_view media_id) {
        // The answer goes back as it is, unlike the two callbacks above, which throw their errors.
        return brain_sync::deliver_brain_doc_from_cache_already_locked(cached, name, workspace_id,
                                                                       media_id);
      };
  // Images of shared explore collections ("explorevault--") go to the organisation's folder.
  s.deliver_shared_blob_from_cache = &explore::deliver_shared_blob_from_cache;
  // Without a runtime, spawn and shutdown stay as the copied table had them.
  if (rt) {
    s.spawn = [rt](std::move_only_function<void()> job) {
      return rt->workers().spawn(std::move(job), runtime::TaskKind::Long);
    };
    s.shutdown = rt->shutdown_token();
  }
  (void)media_sync::install_services(std::move(s));
  (void)media_claim::set_claimer(
      [](std::string_view scope) { return media_sync::claim_referenced_from_cache(scope); });
}

std::shared_ptr<registry::MediaUploads> media_sync_uploads() {
  return std::make_shared<MediaSyncUploads>();
}

}  // namespace zorv::app
