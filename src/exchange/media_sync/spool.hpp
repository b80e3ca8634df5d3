#pragma once
// zorv::media_sync spool: the per-workspace spool of immutable payload copies
// ("activity/<workspace>.media-upload-spool") and the quarantine of failed-upload evidence
// ("activity/<workspace>.media-upload-quarantine"), the durable move of a failed intent into
// the quarantine, the reconciliation of payloads no intent names, and the evidence budget
// (512 files, 512 MiB) that admission applies.
//
// Failure: file errors are AppError Io; refusals Config. Threads: reconciliation and admission
// run under upload_queue_mutex(); quarantine_upload and remove_spooled_payload take only an
// account write of their own (the drain serialises them per workspace).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "media_sync/queue.hpp"

namespace zorv::media_sync {

class MediaSyncContext;

inline constexpr std::string_view kSpoolSuffix = ".media-upload-spool";
inline constexpr std::string_view kQuarantineSuffix = ".media-upload-quarantine";

inline constexpr std::uint64_t kEvidenceFileLimit = 512;
inline constexpr std::uint64_t kEvidenceByteLimit = 536870912;
inline constexpr std::uint64_t kRecordReservation = 262144;
inline constexpr std::size_t kReasonCap = 4096;

// The record of one quarantined upload: "<payload_file>.json" in the quarantine.
struct QuarantinedMediaUpload {
  PendingMediaUpload upload;
  std::string reason;
  std::string quarantined_at;
};

[[nodiscard]] std::expected<fs::path, AppError> upload_spool_dir(const fs::path& root,
                                                                 std::string_view workspace_id);
[[nodiscard]] std::expected<fs::path, AppError> upload_spool_path(const fs::path& root,
                                                                  std::string_view workspace_id,
                                                                  std::string_view payload_file);
[[nodiscard]] std::expected<fs::path, AppError> upload_quarantine_dir(
    const fs::path& root, std::string_view workspace_id);
[[nodiscard]] std::expected<fs::path, AppError> quarantine_record_path(
    const fs::path& root, std::string_view workspace_id, std::string_view payload_file);

// Creates the folder with its parents and sets mode 0700.
[[nodiscard]] Status make_private_dir(const fs::path& dir);
// Opens the folder read-only and flushes it.
[[nodiscard]] Status sync_directory(const fs::path& dir);

// The error's display text cut to at most kReasonCap bytes, never inside a character.
std::string quarantine_reason(const AppError& error);

// Moves a failed intent into the quarantine: the record first (durable), then the payload.
[[nodiscard]] Status quarantine_upload(const MediaSyncContext& ctx,
                                       const PendingMediaUpload& upload, const AppError& error);
// The record and the quarantined payload are regular files and the spooled copy is gone.
bool quarantined_upload_is_complete(const fs::path& root, std::string_view workspace_id,
                                    std::string_view payload_file);
// Deletes one spooled payload for good, then the spool folder when it is left empty.
[[nodiscard]] Status remove_spooled_payload(const MediaSyncContext& ctx,
                                            std::string_view workspace_id,
                                            std::string_view payload_file);
// Removes the spooled payloads that neither file names (or moves them into the quarantine when
// a line of either could not be read). The caller holds upload_queue_mutex and an account write.
[[nodiscard]] Status reconcile_upload_spool(const fs::path& root, std::string_view workspace_id,
                                            const fs::path& queue_path,
                                            const fs::path& sending_path);

AppError quarantine_limit_error();

struct EvidenceUsage {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};
// Counts the entries of one evidence folder and their sizes (links not followed). A missing
// folder measures zero; a folder among the entries is a Config error.
[[nodiscard]] std::expected<EvidenceUsage, AppError> evidence_usage(const fs::path& dir);
// Admits a payload of `size` bytes against the evidence already held: the byte allowance left
// for the payload, or quarantine_limit_error().
[[nodiscard]] std::expected<std::uint64_t, AppError> admit_evidence(const EvidenceUsage& quarantine,
                                                                    const EvidenceUsage& spool,
                                                                    std::uint64_t size);

}  // namespace zorv::media_sync

template <> struct zorv::json::Describe<zorv::media_sync::QuarantinedMediaUpload> {
  using T = zorv::media_sync::QuarantinedMediaUpload;
  static constexpr std::string_view name = "QuarantinedMediaUpload";
  static constexpr auto fields = ::zorv::json::field_table(
      field("upload", &T::upload), field("reason", &T::reason),
      field("quarantined_at", &T::quarantined_at));
};
