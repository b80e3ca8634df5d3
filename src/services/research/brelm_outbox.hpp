#pragma once
// The research outbox's store: the queue of deliveries that wait for the research service
// ("brelm_outbox.jsonl" in the data root, one compact row per line), its rows (a social capture
// or a social enrichment job with its delivery id, account owner and organisation), which rows
// belong to which workspace, and the whole-file read and rewrite. A queue file that holds a
// malformed row is copied aside byte for byte under a quarantine name and replaced by its good
// rows. One file serves every account and organisation; the rows tell whose each is.
// Also owns the operations over one workspace's rows: the capped push, the four steps of a
// drain (snapshot, find, remove, settle), the rejected evidence of deliveries refused for good
// ("brelm_outbox_rejected.jsonl") and the kick that starts a drain.
//
// Threads: every read-modify-write of the queue holds file_lock(), taken after the
// account-boundary write of ResearchContext::with_current and never across a network call. The
// operations may be called from any thread; they block on the file and the locks.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/cancel.hpp"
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
// Where the drain posts a delivery, and how long one request may take.
inline constexpr std::string_view kCapturesPath = "/brelm/monid/v2/captures";
inline constexpr std::string_view kJobsPath = "/brelm/monid/v2/jobs";
inline constexpr std::chrono::seconds kDeliveryTimeout{15};
// Per workspace: the rows a push may leave queued, and the bytes they may take in the file.
inline constexpr std::size_t kRowCap = 200;
inline constexpr std::uint64_t kByteCap = 8388608;
// The rejected evidence is rotated past this size, with this many backups kept.
inline constexpr std::uint64_t kRejectedCap = 4194304;
inline constexpr std::size_t kRejectedBackups = 3;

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

// --- Operations. Each runs inside context.with_current(): the account-boundary write is open for
// the whole operation, and a moved generation, owner or organisation fails it (that error, with
// nothing read or written) before it starts. Only the context's workspace rows are seen.

// Queues one row per payload, in order, each with a fresh delivery id, at the end of the file.
// No payloads: success, nothing touched. Rows without a delivery id are bound (and saved) first.
// Refused whole, with a Config error naming the cap, when the workspace's rows would number over
// kRowCap or take over kByteCap bytes; nothing is dropped or trimmed to fit.
[[nodiscard]] std::expected<void, AppError> push_payloads(const ResearchContext& context,
                                                          std::vector<BrelmOutboxPayload> payloads);
// push_payloads of the jobs as Job payloads, in list order.
[[nodiscard]] std::expected<void, AppError> enqueue_jobs(const ResearchContext& context,
                                                         std::span<const monid_jobs::MonidJobRequest> jobs);
// The first workspace row with this delivery id (byte for byte); none when there is none. Reads
// only: no binding, no write.
[[nodiscard]] std::expected<std::optional<BrelmOutboxItem>, AppError> find_delivery(
    const ResearchContext& context, std::string_view delivery_id);
// The workspace's delivery ids in file order, after binding (and saving) rows without one.
[[nodiscard]] std::expected<std::vector<std::string>, AppError> snapshot_for(const ResearchContext& context);
// Removes every workspace row with this delivery id; true when one went. Writes only then.
[[nodiscard]] std::expected<bool, AppError> remove_delivery(const ResearchContext& context,
                                                            std::string_view delivery_id);
// Settles a sent delivery by what the research service answered. No error: removed (true, also
// when it had gone already). An error that names a passing reason (a 5xx, 401, 404, 408 or 429
// status, no session, a time-out, the connection, DNS, TLS, an early end of the stream, or the
// account or workspace changed): false, the row untouched, for a later pass. Any other error:
// refused for good, so the evidence line is appended first (its failure is returned and the row
// stays), a warning logged, and the row removed (true).
[[nodiscard]] std::expected<bool, AppError> settle_delivery(const ResearchContext& context,
                                                            const BrelmOutboxItem& item,
                                                            std::optional<std::string_view> error);
// Appends {"error","item","rejected_at"} (every object's keys sorted) to the rejected evidence,
// rotated at kRejectedCap with kRejectedBackups kept. Does not take file_lock().
[[nodiscard]] std::expected<void, AppError> retain_rejected(const ResearchContext& context,
                                                            std::string_view error,
                                                            const BrelmOutboxItem& item);
// One drain of the context's workspace on the caller's thread; at most one runs in the process (a
// call while one runs returns at once). The snapshot's deliveries in queue order: each read again
// (gone: the next), posted with the session token (a capture to kCapturesPath, a job to kJobsPath,
// its delivery id as idempotency key and its organisation as workspace id; a fresh client, the
// whole request within kDeliveryTimeout of zorv::clock() (a time-out keeps the row), under the
// context's checks and await_while_current; only the status is used)
// and settled by the outcome: removed and on, kept and the end, or set aside and on. Problems are
// logged as warnings (kLogTarget), never returned. `cancel` ends it between deliveries, a request
// under way abandoned and its row kept.
void flush_with(const ResearchContext& context, const CancelToken& cancel);
// Starts flush_with on the research task set, with a copy of the context and the set's token,
// and returns at once.
void kick(const ResearchContext& context);

// Test support: called at the start of every flush_with (none: nothing).
void set_flush_observer_for_testing(
    std::function<void(const ResearchContext&, const CancelToken&)> observer);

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
