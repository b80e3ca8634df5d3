#pragma once
// zorv::media_sync queue: the upload intent records, the per-workspace queue file
// ("activity/<workspace>.media-uploads.jsonl", one compact JSON line per intent) and its staged
// sending segment (".media-uploads.sending"), the reading of both with evidence for damaged
// lines, the append, rewrite, merge and requeue, the intent id, the owner-incarnation checks of
// a scope, and the two process-wide guards of the queue.
//
// Failure: file errors are AppError Io, serialisation errors Json; the registry's load error
// passes through. Threads: every change of a queue or sending file (and of the spool) runs under
// upload_queue_mutex(), which requeue_uploads takes itself and the other operations expect their
// caller to hold. Lock order: upload_queue_mutex, then an account write, then the registry
// ownership lock.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "json/json.hpp"
#include "store/fsutil.hpp"
#include "workspace_binding/workspace_binding.hpp"

namespace zorv::media_sync {

namespace fs = std::filesystem;
using workspace_binding::WorkspaceMediaIdentity;
using Status = fsutil::Status;

// The follow-up of an upload: a brain document's queued "doc_add" operation, completed with the
// uploaded media id. Written {"kind":"brain_doc","entity_id":..,"op":..,"summary":..}.
struct PendingMediaCompletion {
  std::string entity_id;
  nlohmann::json op;
  std::string summary;
  bool operator==(const PendingMediaCompletion& o) const;
};

// One upload intent: one line of a workspace's queue.
struct PendingMediaUpload {
  std::string workspace_id;
  std::string payload_file;
  std::optional<std::string> payload_sha256;
  std::string media_name;
  std::optional<std::string> scope;
  std::optional<std::string> scope_owner_created_at;
  bool workspace_binding_pending = false;
  std::optional<std::string> workspace_binding_origin;
  std::optional<WorkspaceMediaIdentity> workspace_identity;
  std::optional<std::string> uploaded_media_id;
  std::optional<PendingMediaCompletion> completion;
  bool completion_done = false;
  bool operator==(const PendingMediaUpload&) const = default;
};

// The evidence of a queue line that could not be read.
struct QuarantinedMediaJournalLine {
  std::string workspace_id;
  std::string journal;
  std::uint64_t line = 0;
  std::string error;
  std::string raw_base64;
  std::string quarantined_at;
};

inline constexpr std::string_view kQueueSuffix = ".media-uploads.jsonl";
inline constexpr std::string_view kSendingSuffix = ".media-uploads.sending";
inline constexpr std::string_view kJournalEvidenceSuffix = ".journal.json";
inline constexpr std::string_view kPayloadSuffix = ".payload";

// Where unreadable lines leave their evidence: that workspace's quarantine under that root.
struct QuarantineTarget {
  fs::path data_root;
  std::string workspace_id;
};

struct ReadUploads {
  std::vector<PendingMediaUpload> uploads;
  bool had_unreadable_line = false;
};

std::mutex& upload_queue_mutex();

// (queue path, sending path) under data_root/activity, or the workspace id's safe_segment error.
[[nodiscard]] std::expected<std::pair<fs::path, fs::path>, AppError> upload_queue_paths(
    const fs::path& data_root, std::string_view workspace_id);

// Every readable intent in file order. An unreadable line never stops the read: without a
// target it is logged; with one its evidence is written once (a failure there fails the read).
// A missing file is an Io error.
[[nodiscard]] std::expected<ReadUploads, AppError> read_uploads_inner(
    const fs::path& path, const std::optional<QuarantineTarget>& target);
[[nodiscard]] std::expected<std::vector<PendingMediaUpload>, AppError> read_uploads(
    const fs::path& path);

// The 64 hex digits that name the evidence of line `line` (1-based) of the file named
// `journal_name`.
std::string journal_evidence_digest(std::string_view journal_name, std::uint64_t line,
                                    std::string_view raw);

// The compact line of an intent (no line feed).
std::string upload_line(const PendingMediaUpload& upload);
// Config error when the strict reader would refuse the intent's own line (nesting too deep).
[[nodiscard]] Status check_line_readable(const PendingMediaUpload& upload);

// Appends one line by rewriting the whole file atomically (a missing final line feed first
// added). Refuses, with check_line_readable's error and nothing written, a line that could not
// be read back.
[[nodiscard]] Status append_upload(const fs::path& path, const PendingMediaUpload& upload);
// Replaces the file with exactly these intents (an empty list: an empty file).
[[nodiscard]] Status write_uploads_atomic(const fs::path& path,
                                          const std::vector<PendingMediaUpload>& uploads);
// Folds the newer file's intents into the staged file (by payload_file), then deletes the
// newer file. A newer file whose metadata cannot be read: nothing happens. Both files are read
// with `target` for their damaged lines.
[[nodiscard]] Status append_newer_uploads(const fs::path& newer, const fs::path& staged,
                                          const std::optional<QuarantineTarget>& target);
// Under upload_queue_mutex and an account write for `expected_generation`: hands
// uploads[first_unfinished..] back to the queue file, ahead of what was queued meanwhile.
[[nodiscard]] Status requeue_uploads(std::uint64_t expected_generation,
                                     const QuarantineTarget& target, const fs::path& queue_path,
                                     const fs::path& sending_path,
                                     const std::vector<PendingMediaUpload>& uploads,
                                     std::size_t first_unfinished);

// The intent id: the UUID of "<uuid>.payload", lower-case hyphenated; none for any other name.
std::optional<std::string> queued_upload_intent(std::string_view payload_file);
// The created_at of the scope's owner in the workspace, none when no owner matches. Throws the
// registry's load error as the expected's error.
[[nodiscard]] std::expected<std::optional<std::string>, AppError> queued_scope_owner_created_at(
    std::string_view scope, std::string_view workspace_id);
[[nodiscard]] std::expected<bool, AppError> queued_scope_is_current(
    const PendingMediaUpload& upload, std::string_view workspace_id);

// The workspace's drain lock, made on first request and kept for the process. A blocking mutex:
// its wait runs as a step of MediaSyncContext::await_phase (see lock_upload_serializer).
class UploadSerializer {
 public:
  // Waits until the lock is free or `cancel` ends (then false, nothing taken).
  bool lock(const CancelToken& cancel);
  bool try_lock();
  void unlock();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};
std::shared_ptr<UploadSerializer> upload_serializer(std::string_view workspace_id);

// A held drain lock, released when the guard goes: a phase step can hand it back, and
// await_phase releases it when it drops the step's output. Move-only.
class UploadSerializerGuard {
 public:
  UploadSerializerGuard(UploadSerializerGuard&& other) noexcept = default;
  UploadSerializerGuard& operator=(UploadSerializerGuard&&) = delete;
  UploadSerializerGuard(const UploadSerializerGuard&) = delete;
  UploadSerializerGuard& operator=(const UploadSerializerGuard&) = delete;
  ~UploadSerializerGuard() {
    if (held_) held_->unlock();
  }

 private:
  friend std::optional<UploadSerializerGuard> lock_upload_serializer(
      std::shared_ptr<UploadSerializer> serializer, const CancelToken& cancel);
  explicit UploadSerializerGuard(std::shared_ptr<UploadSerializer> held) : held_(std::move(held)) {}
  std::shared_ptr<UploadSerializer> held_;
};
// Waits for the lock until `cancel` ends: the guard, or none (nothing held).
std::optional<UploadSerializerGuard> lock_upload_serializer(
    std::shared_ptr<UploadSerializer> serializer, const CancelToken& cancel);

}  // namespace zorv::media_sync

template <> struct zorv::json::Describe<zorv::media_sync::PendingMediaCompletion> {
  static void read_json(Reader& r, zorv::media_sync::PendingMediaCompletion& out);
  static void write_json(Writer& w, const zorv::media_sync::PendingMediaCompletion& v);
};

template <> struct zorv::json::Describe<zorv::media_sync::PendingMediaUpload> {
  static void read_json(Reader& r, zorv::media_sync::PendingMediaUpload& out);
  static void write_json(Writer& w, const zorv::media_sync::PendingMediaUpload& v);
};

template <> struct zorv::json::Describe<zorv::media_sync::QuarantinedMediaJournalLine> {
  using T = zorv::media_sync::QuarantinedMediaJournalLine;
  static constexpr std::string_view name = "QuarantinedMediaJournalLine";
  static constexpr auto fields = ::zorv::json::field_table(
      field("workspace_id", &T::workspace_id), field("journal", &T::journal),
      field("line", &T::line), field("error", &T::error), field("raw_base64", &T::raw_base64),
      field("quarantined_at", &T::quarantined_at));
};
