/*
 * Records media uploads as change intents and later turns those intents into queued uploads. The
 * two prepare functions write a JSON body, and intent_upload_of reads the same keys back, so both
 * sides must change together. UploadPublisher::publish queues the upload an intent describes and
 * starts a drain of the queue. UploadPublisher::recover goes through leftover intents, compares
 * each with the files on disk and the uploads already queued, and calls publish for those still
 * needed. Both prepare functions record under kUploadIntent, the kind
 * install_upload_intent_publisher registers the publisher for.
 */
#include "media_sync/upload_intents.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/hash.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "media_sync/context.hpp"
#include "media_sync/queue.hpp"
#include "media_sync/queuing.hpp"
#include "media_sync/services.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"

namespace zorv::media_sync {

namespace {

using change_intents::ChangeIntent;


std::shared_ptr<spdlog::logger> upload_intent_log() { return log::logger("zorv_lib::media_sync"); }

// The decoded body of one intent. prepare_upload_for_scope stores only scope and path, so its
// intents come back with both optionals unset; prepare_brain_doc_upload fills every field.
struct IntentUpload {
  std::string scope;
  fs::path file;
  std::string media_name;
  std::optional<std::string> owner_created_at;      // brain documents: the exact incarnation
  std::optional<PendingMediaCompletion> completion;  // brain documents: the doc_add after it
};

// Throws when a required key is absent or has the wrong type. publish turns that into an error,
// and recover leaves the intent waiting.
IntentUpload intent_upload_of(const ChangeIntent& intent) {
  IntentUpload u{intent.body.at("scope").get<std::string>(),
                 fs::path(intent.body.at("path").get<std::string>()), {}, std::nullopt,
                 std::nullopt};
  // Bodies from prepare_upload_for_scope carry no media_name, so the name is derived from the
  // path.
  u.media_name = intent.body.value("media_name", media_name_of(u.file));
  if (auto it = intent.body.find("owner_created_at"); it != intent.body.end())
    u.owner_created_at = it->get<std::string>();
  if (auto it = intent.body.find("completion"); it != intent.body.end())
    u.completion = PendingMediaCompletion{it->at("entity_id").get<std::string>(), it->at("op"),
                                          it->at("summary").get<std::string>()};
  return u;
}

// The SHA-256 of the file's bytes, none when it is missing or empty.
std::optional<std::string> intent_file_digest(const fs::path& file) {
  auto bytes = fsutil::read_file_bytes(file);
  if (!bytes) {
    // Only a missing file counts as "no digest". Any other read error is thrown, because recover
    // drops an intent without a digest and a file that is merely unreadable for now must not lose
    // its upload.
    if (bytes.error().io_kind() == IoKind::NotFound) return std::nullopt;
    throw bytes.error();
  }
  if (bytes->empty()) return std::nullopt;
  return hash::sha256_hex(*bytes);
}

// (scope, media name, digest) of every upload queued for the workspace or being sent.
std::set<std::tuple<std::string, std::string, std::string>> intent_queued_uploads(
    std::string_view workspace_id) {
  std::set<std::tuple<std::string, std::string, std::string>> out;
  auto paths = upload_queue_paths(fsutil::data_root(), workspace_id);
  if (!paths) throw paths.error();
  for (const fs::path& path : {paths->first, paths->second}) {
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;
    auto uploads = read_uploads(path);
    if (!uploads) throw uploads.error();
    // An upload without a digest is kept under an empty one. That never equals a digest recover
    // looks up, so such an upload does not stop an intent from being published.
    for (const PendingMediaUpload& u : *uploads)
      out.emplace(u.scope.value_or(""), u.media_name, u.payload_sha256.value_or(""));
  }
  return out;
}

class UploadPublisher final : public change_intents::Publisher {
 public:
  // True once the upload is queued, false when there is no context to upload with, an error
  // otherwise. Exceptions derived from std::exception come back as errors too.
  std::expected<bool, AppError> publish(const ChangeIntent& intent) override {
    try {
      const IntentUpload upload = intent_upload_of(intent);
      auto ctx = MediaSyncContext::capture(account_boundary::generation(), intent.workspace_id);
      if (!ctx) return std::unexpected(std::move(ctx.error()));
      if (!*ctx) return false;
      Status queued;
      // The completion decides the route. owner_created_at is passed on only along with it, and
      // the bodies written here hold both or neither.
      if (upload.completion) {
        // The validator is optional and reports a bad op by throwing, which leaves this function
        // before anything is queued.
        if (const Services s = services(); s.validate_queued_doc_add)
          s.validate_queued_doc_add(upload.completion->entity_id, upload.completion->op);
        queued = queue_upload_admitted(**ctx, upload.file, upload.media_name, upload.scope,
                                       upload.owner_created_at, upload.completion);
      } else {
        queued = queue_upload(**ctx, upload.file, upload.media_name, upload.scope, std::nullopt);
      }
      if (!queued) return std::unexpected(std::move(queued.error()));
      // The context is moved away here, so this must stay after the queuing calls that use it.
      spawn_upload_queue_drain(std::move(**ctx));
      return true;
    } catch (const AppError& e) {
      return std::unexpected(e);
    } catch (const std::exception& e) {
      return std::unexpected(AppError::config(e.what()));
    }
  }

  std::expected<std::vector<change_intents::Outcome>, AppError> recover(
      std::span<const ChangeIntent> intents) override {
    // One outcome per intent, in the same order. Waiting is the starting value, so an intent that
    // fails or cannot be published yet keeps it.
    std::vector<change_intents::Outcome> outcomes(intents.size(), change_intents::Outcome::Waiting);
    // The queued uploads by workspace, read once for each and kept up to date during the pass.
    std::map<std::string, std::set<std::tuple<std::string, std::string, std::string>>> queued;
    for (std::size_t i = 0; i < intents.size(); ++i) {
      const ChangeIntent& intent = intents[i];
      try {
        const IntentUpload upload = intent_upload_of(intent);
        const std::optional<std::string> digest = intent_file_digest(upload.file);
        // The scope is resolved again because it may have left the workspace since the intent was
        // recorded; resolving to none or to another workspace drops the intent.
        if (!digest || resolve_sync_workspace_id(upload.scope) !=
                           std::optional<std::string>(intent.workspace_id)) {
          outcomes[i] = change_intents::Outcome::Dropped;
          continue;
        }
        // If reading the queue throws, no entry is added to the map, so the next intent of that
        // workspace tries the read again instead of trusting an empty set.
        if (!queued.contains(intent.workspace_id))
          queued[intent.workspace_id] = intent_queued_uploads(intent.workspace_id);
        if (queued[intent.workspace_id].contains(
                {upload.scope, upload.media_name, *digest})) {
          outcomes[i] = change_intents::Outcome::Published;
          continue;
        }
        auto published = publish(intent);
        if (!published) throw published.error();
        if (*published) {
          outcomes[i] = change_intents::Outcome::Published;
          // Keeps duplicates within one pass from being queued twice: of two intents with the same
          // scope, name and bytes, the first is published and added here, and the second finds it
          // in the set and counts as published.
          queued[intent.workspace_id].emplace(upload.scope, upload.media_name, *digest);
        }
      } catch (const std::exception& e) {
        upload_intent_log()->warn("media_sync: upload intent {} waits for the next pass: {}",
                                  intent.id, e.what());
      }
    }
    return outcomes;
  }
};

}  // namespace

std::expected<change_intents::Prepared, AppError> prepare_upload_for_scope(
    std::string_view scope, const fs::path& file) {
  if (is_local_derivative(file)) return change_intents::Prepared{};
  std::optional<std::string> workspace;
  {
    // The write ends with this block, before the context is captured and the intent recorded.
    auto write = account_boundary::begin_current_write();
    if (!write) return change_intents::Prepared{};
    workspace = resolve_sync_workspace_id(scope);
  }
  if (!workspace) return change_intents::Prepared{};
  // Signed out nothing is uploaded, so nothing is recorded.
  auto ctx = MediaSyncContext::capture(account_boundary::generation(), *workspace);
  if (!ctx || !*ctx) return change_intents::Prepared{};
  if (!fsutil::safe_segment(scope)) return change_intents::Prepared{};
  nlohmann::json body = nlohmann::json::object();
  body["scope"] = std::string(scope);
  body["path"] = text::from_utf8_lossy(file.native());
  // The scope doubles as the entity id here, while a brain document's intent carries the id its
  // caller gives.
  return change_intents::prepare({.kind = std::string(kUploadIntent),
                                  .workspace_id = *workspace,
                                  .entity_id = std::string(scope),
                                  .body = std::move(body)});
}

std::expected<change_intents::Prepared, AppError> prepare_brain_doc_upload(
    const MediaSyncContext& ctx, const fs::path& file, std::string_view media_name,
    std::string_view scope, std::string_view owner_created_at, std::string_view entity_id,
    const nlohmann::json& op, std::string_view summary) {
  try {
    // Checked before recording, so a refused op leaves no intent behind. publish runs the same
    // check again before queuing.
    if (const Services s = services(); s.validate_queued_doc_add)
      s.validate_queued_doc_add(entity_id, op);
  } catch (const AppError& e) {
    return std::unexpected(e);
  }
  nlohmann::json completion = nlohmann::json::object();
  completion["entity_id"] = std::string(entity_id);
  completion["op"] = op;
  completion["summary"] = std::string(summary);
  nlohmann::json body = nlohmann::json::object();
  body["scope"] = std::string(scope);
  body["path"] = text::from_utf8_lossy(file.native());
  body["media_name"] = std::string(media_name);
  body["owner_created_at"] = std::string(owner_created_at);
  body["completion"] = std::move(completion);
  return change_intents::prepare({.kind = std::string(kUploadIntent),
                                  .workspace_id = ctx.workspace_id(),
                                  .entity_id = std::string(entity_id),
                                  .body = std::move(body)});
}

void install_upload_intent_publisher() {
  change_intents::install_publisher(kUploadIntent, std::make_shared<UploadPublisher>());
}

}  // namespace zorv::media_sync
