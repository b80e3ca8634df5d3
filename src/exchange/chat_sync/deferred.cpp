/*
 * Keeps pulled chat changes on disk until they can be applied, then replays them in seq order.
 * Deferring writes the record first and trims the folder afterwards; replaying reads the folder
 * again, tries each record below the attempt limit and deletes those that were applied or ignored.
 * The attempt count is stored in the record, so it survives a restart. Evictions and stalls are
 * announced in the activity log and as inbox events. The emitter slot for application events also
 * lives here and shares no state with the queue.
 */
#include "chat_sync/deferred.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

#include "chat_sync/pulled.hpp"
#include "core/clock.hpp"
#include "core/hash.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "registry/orgs.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "sync/inbox.hpp"
#include "usage/activity_log.hpp"

namespace zorv::chat_sync {

namespace {

using Json = nlohmann::json;

std::shared_ptr<spdlog::logger> deferred_log() { return log::logger("zorv_lib::chat_sync"); }

void deferred_check(const fsutil::Status& status) {
  if (!status) throw status.error();
}

// The mutex guards the function object, which one thread may replace while another copies it.
struct EmitterSlot {
  std::mutex mu;
  ChatEventEmitter emit;
};

EmitterSlot& emitter_slot() {
  static EmitterSlot slot;
  return slot;
}

// Best effort: an exception is logged at debug level and swallowed, so a notice that cannot be
// recorded does not stop the queue work around it.
void append_deferred_activity(std::string_view org_id, std::string_view kind,
                              std::string_view summary) {
  try {
    auto appended = usage::events::append_inner(org_id, kind, "chat", "", summary, std::nullopt);
    if (!appended) throw std::move(appended.error());
  } catch (const std::exception& e) {
    deferred_log()->debug("deferred chat activity {} not recorded: {}", kind, e.what());
  }
}

void write_deferred_record(const fs::path& path, const DeferredChatChange& record) {
  deferred_check(fsutil::write_atomic(path, json::to_pretty(record)));
}

// A failed removal throws, since a record left behind would be replayed again.
void remove_deferred_file(const fs::path& path) {
  if (auto removed = fsutil::remove_file_durable(path); !removed) {
    throw AppError::io(IoKind::Other, "cannot remove deferred chat change " + path.string() +
                                          ": " + removed.error().message());
  }
}

void sort_by_seq(std::vector<std::pair<fs::path, DeferredChatChange>>& records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a.second.seq < b.second.seq; });
}

}  // namespace

fs::path deferred_dir(std::string_view org_id) {
  deferred_check(fsutil::safe_segment(org_id));
  return fsutil::data_root() / "activity" / "chat-deferred" / std::string(org_id);
}

std::string deferred_file_name(const DeferredChatChange& record) {
  // The NUL bytes keep the field boundaries: without them "ab" + "c" and "a" + "bc" would give the
  // same key. The op and seq are left out on purpose of the key, so a later change of the same
  // entity lands on the same file and replaces the earlier one.
  std::string key = record.org_id;
  key.push_back('\0');
  key += record.entity_type;
  key.push_back('\0');
  key += record.entity_id;
  return hash::sha256_hex(key) + ".json";
}

DeferredChatChange deferred_record(std::string_view org_id, std::string_view context_id,
                                   Scope scope, std::string_view entity_type,
                                   std::string_view entity_id, std::string_view thread_id,
                                   std::string_view op, Json payload, std::int64_t seq) {
  DeferredChatChange r;
  r.org_id = std::string(org_id);
  r.context_id = std::string(context_id);
  r.scope = std::string(scope.word());
  r.entity_type = std::string(entity_type);
  r.entity_id = std::string(entity_id);
  r.thread_id = std::string(thread_id);
  r.op = std::string(op);
  r.payload = std::move(payload);
  r.seq = seq;
  // The age limit counts from here, so a replacing record starts with a new 30-day window and a
  // full set of attempts.
  r.deferred_at = timefmt::now_rfc3339();
  r.attempts = 0;
  return r;
}

void defer_pulled_change(DeferredChatChange record) {
  const fs::path dir = deferred_dir(record.org_id);
  std::error_code ec;
  fsutil::create_private_dirs(dir, ec);
  if (ec) throw AppError::from_error_code(ec);
  // Written before any eviction, so the new change is already stored if a removal below throws. It
  // also counts towards the size limit.
  write_deferred_record(dir / deferred_file_name(record), record);

  std::vector<std::pair<fs::path, DeferredChatChange>> records = load_deferred(dir);
  const SystemTime cutoff = clock().now_utc() - std::chrono::seconds(kDeferredMaxAgeSeconds);
  std::uint64_t evicted = 0;
  std::vector<std::pair<fs::path, DeferredChatChange>> remaining;
  for (auto& entry : records) {
    const auto at = timefmt::parse_rfc3339(entry.second.deferred_at);
    // A deferred_at that does not parse never expires by age; such a record can still go by count.
    if (at && *at < cutoff) {
      remove_deferred_file(entry.first);
      ++evicted;
    } else {
      remaining.push_back(std::move(entry));
    }
  }
  // Records with the lowest seq go first: with 503 left, excess is 3 and the first three after
  // sorting are removed. The record just written can be among them if its seq is low.
  if (remaining.size() > kDeferredMaxRecords) {
    sort_by_seq(remaining);
    const std::size_t excess = remaining.size() - kDeferredMaxRecords;
    for (std::size_t i = 0; i < excess; ++i) {
      remove_deferred_file(remaining[i].first);
      ++evicted;
    }
  }
  if (evicted > 0) surface_deferred_eviction(record.org_id, evicted);
}

std::vector<std::pair<fs::path, DeferredChatChange>> load_deferred(const fs::path& folder) {
  // Paths are collected before any file is loaded, because loading can remove files and the folder
  // should not change under the iterator.
  std::vector<fs::path> paths;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) throw AppError::from_error_code(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw AppError::from_error_code(ec);
    if (it->path().extension() == ".json") paths.push_back(it->path());
  }
  // An iterator that reports an error becomes the end iterator, so the loop stops before its own
  // check can see the error from increment.
  if (ec) throw AppError::from_error_code(ec);

  std::vector<std::pair<fs::path, DeferredChatChange>> out;
  for (const fs::path& path : paths) {
    // A present file that does not read is copied to the quarantine with its error by the
    // loader before it is removed here: it is the only copy of a pulled change.
    auto loaded = fsutil::load_present_or_err(
        path, [](std::string_view bytes) -> std::expected<DeferredChatChange, AppError> {
          auto r = json::from_text<DeferredChatChange>(bytes);
          if (!r) return std::unexpected(r.error().to_app_error());
          return std::move(*r);
        });
    if (loaded && !*loaded) continue;  // vanished meanwhile
    if (!loaded) {
      deferred_log()->warn("deferred chat change {} is unreadable: {}", path.string(),
                           loaded.error().message());
      // The record cannot name its organisation, so the notice takes it from the folder, whose
      // last component is the organisation id in deferred_dir. A name that is not UTF-8 is
      // replaced by an empty id.
      const std::string folder_name = folder.filename().string();
      surface_deferred_eviction(text::is_valid_utf8(folder_name) ? folder_name : std::string(),
                                1);
      remove_deferred_file(path);
      continue;
    }
    out.emplace_back(path, std::move(**loaded));
  }
  return out;
}

std::size_t replay_deferred_unleased(std::string_view org_id) {
  const fs::path dir = deferred_dir(org_id);
  std::error_code ec;
  // An error from this test also reads as no folder and answers 0.
  if (!fs::is_directory(dir, ec)) return 0;
  std::vector<std::pair<fs::path, DeferredChatChange>> records = load_deferred(dir);
  sort_by_seq(records);
  std::size_t applied = 0;
  for (auto& [path, record] : records) {
    // A record at the limit is no longer tried but stays on disk until it is evicted or replaced
    // by a newer change of its entity.
    if (record.attempts >= kDeferredMaxAttempts) continue;
    const ChatApplyOutcome outcome = apply_change_at_seq(record.org_id, record.entity_type,
                                                         record.op, &record.payload, record.seq);
    if (std::holds_alternative<ChatApplied>(outcome)) {
      remove_deferred_file(path);
      ++applied;
    } else if (std::holds_alternative<ChatIgnored>(outcome)) {
      // Ignored changes leave the queue too, but do not count as applied.
      remove_deferred_file(path);
    } else {
      if (record.attempts < std::numeric_limits<std::uint32_t>::max()) ++record.attempts;
      // The new count is saved before any notice. If this write throws, the pass ends and the
      // remaining records wait for the next one.
      write_deferred_record(path, record);
      // Equality makes the stall notice appear once, when attempts goes from 49 to 50; later
      // passes skip the record at the top of the loop.
      if (record.attempts == kDeferredMaxAttempts) {
        const std::string summary =
            "1 chat change(s) are still waiting for a workspace or project that has not arrived";
        append_deferred_activity(record.org_id, "sync.chat_deferred_stalled", summary);
        sync::emit_inbox_event("supersede", record.org_id, std::nullopt, std::nullopt, "", summary);
      }
    }
  }
  return applied;
}

std::size_t replay_deferred_for_org(std::string_view org_id, std::uint64_t generation) {
  // The result stays in scope until the return, so the boundary write covers the whole replay. A
  // refusal is thrown before the queue is touched.
  auto write = account_boundary::begin_write(generation);
  if (!write) throw std::move(write.error());
  return replay_deferred_unleased(org_id);
}

std::size_t reconcile_deferred_at(std::uint64_t generation) {
  auto write = account_boundary::begin_write(generation);
  if (!write) throw std::move(write.error());
  std::size_t applied = 0;
  // Uses the unleased form because the write is already open. An exception for one organisation
  // ends the pass for those after it.
  for (const types::Org& org : registry::list_orgs()) applied += replay_deferred_unleased(org.id);
  return applied;
}

void surface_deferred_eviction(std::string_view org_id, std::uint64_t count) {
  const std::string summary = std::to_string(count) +
                              " chat change(s) could not be delivered \u2014 the workspace or "
                              "project they belong to is missing";
  append_deferred_activity(org_id, "sync.chat_deferred_evicted", summary);
  sync::emit_inbox_event("supersede", org_id, std::nullopt, std::nullopt, "", summary);
}

ChatEventEmitter set_chat_event_emitter(ChatEventEmitter emitter) {
  std::lock_guard lock(emitter_slot().mu);
  // Hands back the previous emitter, so a caller can restore it.
  return std::exchange(emitter_slot().emit, std::move(emitter));
}

bool emit_chat_app_event(std::string_view event, const Json& payload) noexcept {
  ChatEventEmitter emit;
  {
    std::lock_guard lock(emitter_slot().mu);
    // Copied under the lock and called after it is released, so an emitter may itself replace the
    // slot without deadlocking, and a slow one does not block other threads.
    emit = emitter_slot().emit;
  }
  if (!emit) return false;
  try {
    return emit(event, payload);
  } catch (const std::exception& e) {
    deferred_log()->debug("event {} not emitted: {}", event, e.what());
    return false;
  }
}

void reconcile_deferred_at_startup() noexcept {
  try {
    (void)reconcile_deferred_at(account_boundary::generation());
  } catch (const std::exception& e) {
    // Start-up continues after a failure; records not yet replayed remain on disk for a later
    // pass.
    deferred_log()->warn("deferred chat replay failed at startup: {}", e.what());
  }
}

}  // namespace zorv::chat_sync
