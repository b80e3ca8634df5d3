#include "research/brelm_outbox.hpp"

#include <atomic>
#include <iterator>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "net/http.hpp"
#include "net/http_text.hpp"
#include "research/research_context.hpp"
#include "research/research_proxy.hpp"
#include "research/research_tasks.hpp"
#include "store/fsutil.hpp"

namespace zorv::research::brelm_outbox {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kNoRowBytes = std::numeric_limits<std::uint64_t>::max();
std::atomic<std::uint64_t> g_row_bytes{kNoRowBytes};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// Searched in this order in the error text with its ASCII letters lowered; any hit means the
// delivery failed for a reason that passes, so the row waits for a later drain.
constexpr std::string_view kPassingMarkers[] = {
    "http 5",  "http 401",   "http 404", "http 408", "http 429", "no session",      "timed out",
    "timeout", "connection", "dns",      "tls",      "eof",      "account changed", "workspace changed",
};

bool is_passing_failure(std::string_view error) {
  const std::string lowered = text::to_ascii_lowercase(error);
  for (const std::string_view marker : kPassingMarkers)
    if (lowered.find(marker) != std::string::npos) return true;
  return false;
}

std::mutex g_observer_mu;
std::function<void(const ResearchContext&, const CancelToken&)> g_flush_observer;

// Set while a drain runs: at most one in the process.
std::atomic<bool> g_flushing{false};

struct FlushingReset {
  ~FlushingReset() { g_flushing.store(false); }
};

// How much of an answer is read before it is dropped: only its status counts.
constexpr std::size_t kDiscardBytes = 4096;

void drain_warn(std::string_view format_head, std::string_view detail) {
  log::logger(kLogTarget)->warn("{}{}", format_head, detail);
}

struct Post {
  std::string_view path;
  std::string body;
};

Post post_of(const BrelmOutboxItem& item) {
  if (const auto* capture = std::get_if<monid_persist::MonidCapture>(&item.payload)) {
    return {kCapturesPath,
            json::dump_compact(monid_persist::body_json(*capture, item.delivery_id, item.org_id))};
  }
  const auto& job = std::get<monid_jobs::MonidJobRequest>(item.payload);
  return {kJobsPath, json::dump_compact(monid_jobs::body_json(job, item.delivery_id, item.org_id))};
}

// The status of one POST, its body read only as far as kDiscardBytes, all within
// kDeliveryTimeout. A transport failure is a text that settle_delivery counts as passing
// ("timed out" or "connection", then the client's text); a cancel that `caller` did not ask for
// came from the generation.
std::expected<int, AppError> post_status(const http::Client& client, http::Request request,
                                         const CancelToken& token, const CancelToken& caller) {
  // The limit is a deadline on zorv::clock() rather than the client's own total time-out: on the
  // real clock it ends the transfer at the same moment, and it also passes on a clock that a
  // test moves. It ends the token as TimedOut, which the client reports as a Timeout.
  const CancelSource limit = CancelSource::with_timeout(token, kDeliveryTimeout);
  auto sent = client.send(std::move(request), limit.token());
  if (!sent) {
    if (caller.is_cancelled())
      return std::unexpected(AppError::network("connection stopped: " + sent.error().text));
    if (sent.error().kind == http::HttpErrorKind::Cancelled)
      return std::unexpected(stale_research_error());
    const bool timed_out = sent.error().kind == http::HttpErrorKind::Timeout;
    return std::unexpected(AppError::network(
        (timed_out ? "timed out: " : "connection failed: ") + sent.error().text));
  }
  const int status = sent->status();
  (void)sent->read_head(kDiscardBytes);
  return status;
}

// The outcome of one delivery: none when the service took it, else the failure text.
std::optional<std::string> deliver(const ResearchContext& context, const BrelmOutboxItem& item,
                                   const CancelToken& cancel) {
  if (!context.session_token) return std::string("no session");
  Post post = post_of(item);
  // No total time-out of the client's own: post_status bounds the request on the process clock.
  auto client = research_proxy::service_client(std::nullopt);
  if (!client) return std::move(client.error());
  http::Request request = research_proxy::service_post(context.server_base, post.path,
                                                       *context.session_token, std::move(post.body));
  // The context is checked before sending and once the answer is in; a generation published
  // meanwhile abandons the request.
  auto status = context.await_while_current(
      [&](const CancelToken& token) { return post_status(*client, std::move(request), token, cancel); },
      cancel);
  if (!status) return status.error().message();
  if (*status >= 200 && *status <= 299) return std::nullopt;
  return "HTTP " + http::status_text(*status);
}

void drain(const ResearchContext& context, const CancelToken& cancel) {
  auto ids = snapshot_for(context);
  if (!ids) {
    drain_warn("Brelm outbox drain skipped: queue could not be read: ", ids.error().message());
    return;
  }
  for (const std::string& id : *ids) {
    if (cancel.is_cancelled()) return;
    auto item = find_delivery(context, id);
    if (!item) {
      drain_warn("Brelm outbox drain stopped: queue could not be read: ", item.error().message());
      return;
    }
    if (!*item) continue;
    const std::optional<std::string> outcome = deliver(context, **item, cancel);
    // A stop of the task set leaves the row as it is for the next start.
    if (cancel.is_cancelled()) return;
    auto settled = settle_delivery(context, **item,
                                   outcome ? std::optional<std::string_view>(*outcome) : std::nullopt);
    if (!settled) {
      log::logger(kLogTarget)
          ->warn("Brelm outbox delivery outcome could not be saved: {}; keeping queued item",
                 settled.error().message());
      return;
    }
    if (!*settled) return;
  }
}

}  // namespace

BrelmOutboxItem make_item(const ResearchContext& context, BrelmOutboxPayload payload) {
  return BrelmOutboxItem{ids::uuid_v4(), context.owner_id, context.active_org, std::move(payload)};
}

bool belongs_to(const BrelmOutboxItem& item, const ResearchContext& context) {
  return item.account_owner == context.owner_id && item.org_id == context.active_org;
}

bool bind_legacy(const ResearchContext& context, std::vector<BrelmOutboxItem>& rows) {
  bool changed = false;
  for (BrelmOutboxItem& row : rows) {
    if (!row.delivery_id.empty()) continue;
    row.delivery_id = ids::uuid_v4();
    row.account_owner = context.owner_id;
    row.org_id = context.active_org;
    changed = true;
  }
  return changed;
}

std::expected<std::uint64_t, AppError> serialized_queue_bytes(std::span<const BrelmOutboxItem> rows) {
  const std::uint64_t fixed = g_row_bytes.load();
  std::uint64_t total = 0;
  for (const BrelmOutboxItem& row : rows) {
    const std::uint64_t size = fixed != kNoRowBytes ? fixed : json::to_compact(row).size();
    total = saturating_add(total, saturating_add(size, 1));
  }
  return total;
}

std::mutex& file_lock() {
  static std::mutex lock;
  return lock;
}

fs::path queue_path() { return fsutil::data_root() / kQueueFile; }
fs::path rejected_path() { return fsutil::data_root() / kRejectedFile; }

fs::path quarantine_path(SystemTime now) {
  // "YYYYMMDDTHHMMSSmmm" with the point before the milliseconds and the zone after them.
  std::string stamp = timefmt::stamp_millis(now);
  stamp.insert(stamp.size() - 3, ".");
  return fsutil::data_root() /
         (std::string(kQuarantinePrefix) + stamp + "Z." + ids::uuid_v4() + ".jsonl");
}

std::expected<void, AppError> save_unlocked(std::span<const BrelmOutboxItem> rows) {
  std::string text;
  for (const BrelmOutboxItem& row : rows) {
    text += json::to_compact(row);
    text += '\n';
  }
  return fsutil::write_atomic(queue_path(), text);
}

std::expected<std::vector<BrelmOutboxItem>, AppError> load_unlocked() {
  auto bytes = fsutil::read_file_bytes(queue_path());
  if (!bytes) {
    if (bytes.error().io_kind() == IoKind::NotFound) return std::vector<BrelmOutboxItem>();
    if (bytes.error().io_kind()) return std::unexpected(std::move(bytes.error()));
    return std::unexpected(AppError::io(IoKind::Other, bytes.error().message()));
  }
  if (!text::is_valid_utf8(*bytes))
    return std::unexpected(AppError::io(IoKind::InvalidData, "brelm_outbox.jsonl is not valid UTF-8"));
  std::vector<BrelmOutboxItem> rows;
  bool malformed = false;
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (text::trim(line).empty()) continue;
    auto row = json::from_text<BrelmOutboxItem>(line);
    if (row) {
      rows.push_back(std::move(*row));
    } else {
      malformed = true;
    }
  }
  if (!malformed) return rows;
  // The original bytes are in place under the quarantine name before the queue changes: a stop
  // at any point leaves the queue as it was, or the copy beside the rewritten queue.
  const fs::path quarantine = quarantine_path(clock().now_utc());
  if (auto copied = fsutil::write_atomic(quarantine, *bytes); !copied)
    return std::unexpected(std::move(copied.error()));
  if (auto saved = save_unlocked(rows); !saved) return std::unexpected(std::move(saved.error()));
  log::logger(kLogTarget)
      ->warn("Brelm outbox contained malformed rows; original bytes quarantined at {}",
             quarantine.string());
  return rows;
}

std::expected<void, AppError> push_payloads(const ResearchContext& context,
                                            std::vector<BrelmOutboxPayload> payloads) {
  if (payloads.empty()) return {};
  std::vector<BrelmOutboxItem> fresh;
  fresh.reserve(payloads.size());
  for (BrelmOutboxPayload& payload : payloads) fresh.push_back(make_item(context, std::move(payload)));
  return context.with_current([&]() -> std::expected<void, AppError> {
    std::lock_guard lock(file_lock());
    auto rows = load_unlocked();
    if (!rows) return std::unexpected(std::move(rows.error()));
    // Bound rows stay bound even when a cap refuses the push below.
    if (bind_legacy(context, *rows))
      if (auto saved = save_unlocked(*rows); !saved) return saved;
    std::size_t count = 0;
    for (const BrelmOutboxItem& row : *rows) count += belongs_to(row, context) ? 1 : 0;
    if (count + fresh.size() > kRowCap)
      return std::unexpected(AppError::config("Brelm outbox is full for this workspace (" +
                                              std::to_string(kRowCap) +
                                              "); retry after pending research is delivered"));
    // Row by row, so that the workspace's rows need no copy; the count stops once past the cap.
    std::uint64_t bytes = 0;
    const auto add = [&](std::span<const BrelmOutboxItem> some) -> std::expected<void, AppError> {
      auto size = serialized_queue_bytes(some);
      if (!size) return std::unexpected(std::move(size.error()));
      bytes = saturating_add(bytes, *size);
      return {};
    };
    for (const BrelmOutboxItem& row : *rows) {
      if (bytes > kByteCap) break;
      if (!belongs_to(row, context)) continue;
      if (auto added = add(std::span(&row, 1)); !added) return added;
    }
    if (bytes <= kByteCap)
      if (auto added = add(fresh); !added) return added;
    if (bytes > kByteCap)
      return std::unexpected(AppError::config("Brelm outbox is full for this workspace (" +
                                              std::to_string(kByteCap) +
                                              " bytes); retry after pending research is delivered"));
    rows->insert(rows->end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
    return save_unlocked(*rows);
  });
}

std::expected<void, AppError> enqueue_jobs(const ResearchContext& context,
                                           std::span<const monid_jobs::MonidJobRequest> jobs) {
  std::vector<BrelmOutboxPayload> payloads(jobs.begin(), jobs.end());
  return push_payloads(context, std::move(payloads));
}

std::expected<std::optional<BrelmOutboxItem>, AppError> find_delivery(const ResearchContext& context,
                                                                      std::string_view delivery_id) {
  return context.with_current([&]() -> std::expected<std::optional<BrelmOutboxItem>, AppError> {
    std::lock_guard lock(file_lock());
    auto rows = load_unlocked();
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (BrelmOutboxItem& row : *rows)
      if (row.delivery_id == delivery_id && belongs_to(row, context)) return std::move(row);
    return std::nullopt;
  });
}

std::expected<std::vector<std::string>, AppError> snapshot_for(const ResearchContext& context) {
  return context.with_current([&]() -> std::expected<std::vector<std::string>, AppError> {
    std::lock_guard lock(file_lock());
    auto rows = load_unlocked();
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (bind_legacy(context, *rows))
      if (auto saved = save_unlocked(*rows); !saved) return std::unexpected(std::move(saved.error()));
    std::vector<std::string> ids;
    for (const BrelmOutboxItem& row : *rows)
      if (belongs_to(row, context)) ids.push_back(row.delivery_id);
    return ids;
  });
}

std::expected<bool, AppError> remove_delivery(const ResearchContext& context, std::string_view delivery_id) {
  return context.with_current([&]() -> std::expected<bool, AppError> {
    std::lock_guard lock(file_lock());
    auto rows = load_unlocked();
    if (!rows) return std::unexpected(std::move(rows.error()));
    const auto gone = std::erase_if(*rows, [&](const BrelmOutboxItem& row) {
      return row.delivery_id == delivery_id && belongs_to(row, context);
    });
    if (gone == 0) return false;
    if (auto saved = save_unlocked(*rows); !saved) return std::unexpected(std::move(saved.error()));
    return true;
  });
}

std::expected<bool, AppError> settle_delivery(const ResearchContext& context, const BrelmOutboxItem& item,
                                              std::optional<std::string_view> error) {
  if (error) {
    if (is_passing_failure(*error)) return false;
    // The evidence is written before the row leaves the queue, so a refused delivery is never
    // lost: a failure here keeps the row for the next pass.
    if (auto kept = retain_rejected(context, *error, item); !kept) return std::unexpected(std::move(kept.error()));
    log::logger(kLogTarget)->warn("Brelm outbox item retained in rejected evidence after: {}", *error);
  }
  auto removed = remove_delivery(context, item.delivery_id);
  if (!removed) return std::unexpected(std::move(removed.error()));
  return true;
}

std::expected<void, AppError> retain_rejected(const ResearchContext& context, std::string_view error,
                                              const BrelmOutboxItem& item) {
  return context.with_current([&]() -> std::expected<void, AppError> {
    // nlohmann::json keeps its keys sorted, in the nested item and its payload too.
    nlohmann::json evidence = nlohmann::json::object();
    evidence["error"] = std::string(error);
    evidence["item"] = json::to_value(item);
    evidence["rejected_at"] = timefmt::now_rfc3339();
    return fsutil::append_jsonl_capped(rejected_path(), json::dump_compact(evidence), kRejectedCap,
                                       kRejectedBackups);
  });
}

void flush_with(const ResearchContext& context, const CancelToken& cancel) {
  std::function<void(const ResearchContext&, const CancelToken&)> observer;
  {
    std::lock_guard lock(g_observer_mu);
    observer = g_flush_observer;
  }
  if (observer) observer(context, cancel);
  bool idle = false;
  if (!g_flushing.compare_exchange_strong(idle, true)) return;
  const FlushingReset reset;
  try {
    drain(context, cancel);
  } catch (const std::exception& e) {
    drain_warn("Brelm outbox drain stopped: ", e.what());
  }
}

void kick(const ResearchContext& context) {
  spawn_research_task([context](const CancelToken& cancel) { flush_with(context, cancel); });
}

void set_flush_observer_for_testing(std::function<void(const ResearchContext&, const CancelToken&)> observer) {
  std::lock_guard lock(g_observer_mu);
  g_flush_observer = std::move(observer);
}

void set_row_bytes_for_testing(std::optional<std::uint64_t> bytes) {
  g_row_bytes.store(bytes.value_or(kNoRowBytes));
}

}  // namespace zorv::research::brelm_outbox

namespace zorv::json {

namespace {

using research::brelm_outbox::BrelmOutboxItem;
constexpr std::string_view kKinds[] = {"capture", "job"};

}  // namespace

void Describe<BrelmOutboxItem>::read_json(Reader& r, BrelmOutboxItem& out) {
  bool seen_id = false, seen_owner = false, seen_org = false, seen_kind = false;
  std::optional<std::size_t> kind;
  std::optional<Buffered> payloads[2];
  r.read_map("struct BrelmOutboxItem", [&](Map& m) {
    std::string_view key;
    while (m.next_key(key)) {
      const auto once = [&](bool& seen) {
        if (seen) fail(msg::duplicate_field(key));
        seen = true;
      };
      if (key == "delivery_id") {
        once(seen_id);
        m.value().read_string(out.delivery_id);
      } else if (key == "account_owner") {
        once(seen_owner);
        read(m.value(), out.account_owner);
      } else if (key == "org_id") {
        once(seen_org);
        read(m.value(), out.org_id);
      } else if (key == "kind") {
        once(seen_kind);
        const std::string name(m.value().read_str("a string"));
        if (name == kKinds[0]) {
          kind = 0;
        } else if (name == kKinds[1]) {
          kind = 1;
        } else {
          fail(msg::unknown_variant(name, kKinds));
        }
      } else if (key == kKinds[0] || key == kKinds[1]) {
        std::optional<Buffered>& payload = payloads[key == kKinds[0] ? 0 : 1];
        if (payload) fail(msg::duplicate_field(key));
        payload = m.value().buffer();
      } else {
        m.skip_value();
      }
    }
  });
  if (!kind) fail(msg::missing_field("kind"));
  if (!payloads[*kind]) fail(msg::missing_field(kKinds[*kind]));
  if (*kind == 0) {
    auto& capture = out.payload.emplace<research::monid_persist::MonidCapture>();
    read_from_buffered(*payloads[0], [&](Reader& b) { read(b, capture); });
  } else {
    auto& job = out.payload.emplace<research::monid_jobs::MonidJobRequest>();
    read_from_buffered(*payloads[1], [&](Reader& b) { read(b, job); });
  }
}

void Describe<BrelmOutboxItem>::write_json(Writer& w, const BrelmOutboxItem& v) {
  const std::string_view kind = kKinds[v.payload.index()];
  w.begin_object();
  w.key("delivery_id");
  w.write_string(v.delivery_id);
  w.key("account_owner");
  write(w, v.account_owner);
  w.key("org_id");
  write(w, v.org_id);
  w.key("kind");
  w.write_string(kind);
  w.key(kind);
  std::visit([&](const auto& payload) { write(w, payload); }, v.payload);
  w.end_object();
}

}  // namespace zorv::json
