/*
 * Holds the one process-wide set of services that the project store calls, and the small helpers
 * that go through it. The set is built with the recording services on first use, and
 * set_neighbours swaps single members in place. The image intake callbacks look the set up on each
 * call, so a later swap reaches them too.
 */
#include "registry/neighbours.hpp"

#include <spdlog/spdlog.h>

#include <exception>

#include "core/error.hpp"
#include "core/log.hpp"
#include "usage/activity_log.hpp"
#include "workspace/images.hpp"

namespace zorv::registry {

namespace {

Neighbours& current() {
  // The local static is built once even when threads race here. Its intents are installed in
  // document_intents in the same step, so both places share one object from the start.
  static Neighbours n = [] {
    Neighbours rec = recording_neighbours();
    document_intents::install(rec.intents);
    return rec;
  }();
  return n;
}

}  // namespace

const Neighbours& neighbours() { return current(); }

Neighbours set_neighbours(Neighbours n) {
  Neighbours& cur = current();
  // Copied before any swap, so passing the result back to set_neighbours restores the members that
  // were set.
  Neighbours previous = cur;
  if (n.stamps) cur.stamps = std::move(n.stamps);
  if (n.guards) cur.guards = std::move(n.guards);
  if (n.outbox) cur.outbox = std::move(n.outbox);
  if (n.uploads) cur.uploads = std::move(n.uploads);
  if (n.intents) {
    // Must come before the move below, which leaves n.intents null.
    document_intents::install(n.intents);
    cur.intents = std::move(n.intents);
  }
  if (n.registry_journal) cur.registry_journal = std::move(n.registry_journal);
  if (n.chat_undo) cur.chat_undo = std::move(n.chat_undo);
  if (n.registry_intents) cur.registry_intents = std::move(n.registry_intents);
  return previous;
}

std::atomic<std::uint64_t>& local_mutation_revision() {
  static std::atomic<std::uint64_t> revision{0};
  return revision;
}

void append_activity(std::string_view org_id, std::string_view kind, std::string_view target_type,
                     std::string_view target_id, std::string_view summary,
                     const nlohmann::json* payload) noexcept {
  try {
    std::optional<nlohmann::json> body;
    if (payload && !payload->is_null()) body = *payload;
    auto appended =
        usage::events::append_inner(org_id, kind, target_type, target_id, summary, std::move(body));
    // Rethrown so that a returned error and a thrown one end in the same handler; nothing may
    // escape this noexcept function.
    if (!appended) throw std::move(appended.error());
  } catch (const std::exception& e) {
    // An activity entry is a record of a change already made; losing it never undoes the change.
    log::logger("projects")
        ->debug("activity entry {} for {} not written: {}", kind, target_id, e.what());
  }
}

void route_image_intake_uploads() {
  workspace::set_upload_spawner([](std::string_view scope_id, const std::filesystem::path& file) {
    // The local shared_ptr keeps the service alive for the whole call, even if the set is given
    // another one meanwhile.
    const std::shared_ptr<MediaUploads> uploads = neighbours().uploads;
    uploads->spawn_upload_for_scope(scope_id, file);
  });
  workspace::set_upload_recorder([](std::string_view scope_id, const std::filesystem::path& file) {
    const std::shared_ptr<MediaUploads> uploads = neighbours().uploads;
    return uploads->prepare_upload_for_scope(scope_id, file);
  });
}

std::expected<change_intents::Prepared, AppError> MediaUploads::prepare_upload_for_scope(
    std::string_view, const std::filesystem::path&) {
  return change_intents::Prepared{};
}

void MediaUploads::publish_upload(std::string_view scope_id, const std::filesystem::path& file,
                                  change_intents::Prepared prepared) noexcept {
  // An empty handle, which the default prepare_upload_for_scope returns, means nothing was
  // recorded, so the upload falls through to the direct spawn.
  if (prepared) {
    (void)prepared.publish();
    return;
  }
  spawn_upload_for_scope(scope_id, file);
}

}  // namespace zorv::registry
