#pragma once
// zorv::media_sync upload intents: a media file's upload recorded as a write-ahead change intent
// (store/change_intents, kind "media_upload") before its store writes the file, and its
// publisher: the upload queued from the written file (spooled, appended, a drain started). A pass
// publishes an intent left behind when its file is on disk and no queued upload of the same
// scope, name and bytes exists, and drops it when the file is not there or its scope left the
// workspace.
//
// Locks: none held across the calls; the queuing takes its own (upload_queue_mutex, a lease,
// the registry ownership lock), so no caller may hold the registry ownership lock.

#include <expected>
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "media_sync/context.hpp"
#include "store/change_intents.hpp"

namespace zorv::media_sync {

inline constexpr std::string_view kUploadIntent = "media_upload";

// Empty while signed out, for a local derivative or a scope of no workspace (nothing would be
// uploaded); else the recorded intent naming `file` (where the file will be written), or the
// error of recording it.
[[nodiscard]] std::expected<change_intents::Prepared, AppError> prepare_upload_for_scope(
    std::string_view scope, const std::filesystem::path& file);

// The upload of a brain document with its "brain_doc" completion, recorded before the document
// is written (the context's workspace; entity_id names the client or talent).
[[nodiscard]] std::expected<change_intents::Prepared, AppError> prepare_brain_doc_upload(
    const MediaSyncContext& ctx, const std::filesystem::path& file, std::string_view media_name,
    std::string_view scope, std::string_view owner_created_at, std::string_view entity_id,
    const nlohmann::json& op, std::string_view summary);

// Installs the "media_upload" publisher.
void install_upload_intent_publisher();

}  // namespace zorv::media_sync
