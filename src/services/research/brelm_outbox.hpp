#pragma once
// The research outbox's store: the queue of deliveries that wait for the research service
// ("brelm_outbox.jsonl" in the data root, one compact row per line), its rows (a social capture
// or a social enrichment job with its delivery id, account owner and organisation), which rows
// belong to which workspace, and the whole-file read and rewrite. A queue file that holds a
// malformed row is copied aside byte for byte under a quarantine name and replaced by its good
// rows. One file serves every account and organisation; the rows tell whose each is.
//
// Threads: every read-modify-write of the queue holds file_lock(), taken after the
// account-boundary write of ResearchContext::with_current and never across a network call.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "json/json.hpp"
#include "research/monid_jobs.hpp"
#include "research/monid_persist.hpp"

namespace zorv::research {
class ResearchContext;
}

namespace zorv::research::brelm_outbox {

inline constexpr std::string_view kQueueFile = "brelm_outbox.jsonl";
inline constexpr std::string_view kRejectedFile = "brelm_outbox_rejected.jsonl";
inline constexpr std::string_view kQuarantinePrefix = "brelm_outbox.corrupt.";
inline constexpr std::string_view kLogTarget = "zorv_lib::brelm_outbox";

// What a row delivers: kind "capture" or kind "job".
using BrelmOutboxPayload = std::variant<monid_persist::MonidCapture, monid_jobs::MonidJobRequest>;

struct BrelmOutboxItem {
  std::string delivery_id;  // a UUID v4; "" for a row written before rows carried one
  std::optional<std::string> account_owner;
  std::optional<std::string> org_id;
  BrelmOutboxPayload payload;
  bool operator==(const BrelmOutboxItem&) const = default;
};

// A fresh delivery id, the context's owner and organisation, the payload.
BrelmOutboxItem make_item(const ResearchContext& context, BrelmOutboxPayload payload);
// Owner and organisation equal to the context's (two absent values are equal).
bool belongs_to(const BrelmOutboxItem& item, const ResearchContext& context);
// Gives every row without a delivery id a fresh one and the context's owner and organisation;
// true when a row changed (the caller saves the rows then).
bool bind_legacy(const ResearchContext& context, std::vector<BrelmOutboxItem>& rows);
// The bytes the rows take in the queue file: each written row plus its line end, summed in 64
// bits that saturate instead of wrapping.
[[nodiscard]] std::expected<std::uint64_t, AppError> serialized_queue_bytes(
    std::span<const BrelmOutboxItem> rows);

// The one process-wide lock of the queue file.
std::mutex& file_lock();
std::filesystem::path queue_path();
std::filesystem::path rejected_path();
// "brelm_outbox.corrupt.<YYYYMMDD>T<HHMMSS>.<mmm>Z.<uuid v4>.jsonl" beside the queue, in UTC.
std::filesystem::path quarantine_path(SystemTime now);

// The queue's rows in file order (no file: none). Not UTF-8, or unreadable: the Io error and the
// file untouched. "\r" before "\n" is dropped and blank lines are skipped. With a malformed row
// the original bytes are first written under a quarantine name (write_atomic; its failure is
// returned and the queue stays as it was), then the queue is replaced by its good rows and a
// warning names the copy. The caller holds file_lock().
[[nodiscard]] std::expected<std::vector<BrelmOutboxItem>, AppError> load_unlocked();
// Replaces the queue with the rows (write_atomic): every row a line ending in "\n", none a
// zero-byte file. The caller holds file_lock().
[[nodiscard]] std::expected<void, AppError> save_unlocked(std::span<const BrelmOutboxItem> rows);

// Test support: every row counts as `bytes` in serialized_queue_bytes (none: its real size).
void set_row_bytes_for_testing(std::optional<std::uint64_t> bytes);

}  // namespace zorv::research::brelm_outbox

// The written form: {"delivery_id","account_owner","org_id","kind","capture"|"job"} compact,
// absent owner and organisation as null.
template <>
struct zorv::json::Describe<zorv::research::brelm_outbox::BrelmOutboxItem> {
  static void read_json(Reader& r, zorv::research::brelm_outbox::BrelmOutboxItem& out);
  static void write_json(Writer& w, const zorv::research::brelm_outbox::BrelmOutboxItem& v);
};
