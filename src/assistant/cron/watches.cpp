#include "cron/watches.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "agent/scheduled_turn.hpp"
#include "chat/thread_records.hpp"
#include "chat_sync/posting.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "cron/cron_store.hpp"
#include "cron/fire_registry.hpp"
#include "cron/job_ops.hpp"
#include "design/design_session_log.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "sync/config.hpp"
#include "types/tool_envelope.hpp"

namespace zorv::cron {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultWatchThread = "general";
constexpr std::string_view kCronServer = "zorv-cron";

const std::shared_ptr<spdlog::logger>& watch_log() {
  static const auto l = log::logger("zorv_lib::cron");
  return l;
}

account_boundary::AccountWrite open_watch_write() {
  auto write = account_boundary::begin_current_write();
  if (!write) throw std::move(write.error());
  return std::move(*write);
}

CronStore load_or_throw(const fs::path& path) {
  auto store = load_store(path);
  if (!store) throw std::move(store.error());
  return std::move(*store);
}

void save_or_throw(const fs::path& path, const CronStore& store) {
  if (auto saved = write_store(path, store); !saved) throw std::move(saved.error());
}

// Compact JSON that never throws on text that is not UTF-8 (such bytes become U+FFFD).
std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Whole milliseconds from `from` to `to`, truncated toward zero (negative when `to` is earlier).
std::int64_t millis_between(SystemTime from, SystemTime to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

struct Trigger {
  std::string kind;  // "match", "exit" or "quiet"
  std::string detail;
  bool completes = false;
};

// The first line of `text` that matches (split at line feeds, a carriage return before one
// dropped), trimmed and cut to kMaxDetailChars characters.
std::optional<std::string> first_matching_line(std::string_view text,
                                               const std::vector<PatternAlt>& alts) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t lf = text.find('\n', pos);
    std::string_view line = text.substr(pos, lf == std::string_view::npos ? std::string_view::npos
                                                                          : lf - pos);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line_matches_any(line, alts))
      return std::string(text::cut_to_chars(text::trim(line), kMaxDetailChars));
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  return std::nullopt;
}

std::string wake_sentence(const WatchRecord& watch, const Trigger& trigger) {
  if (trigger.kind == "match")
    return fmt::format("[Cron watch] pattern match in background job {}: {}", watch.job_id,
                       trigger.detail);
  if (trigger.kind == "exit")
    return fmt::format("[Cron watch] background job {} finished ({})", watch.job_id,
                       trigger.detail);
  return fmt::format("[Cron watch] background job {} has been quiet for over {}s", watch.job_id,
                     watch.quiet_timeout_ms / 1000);
}

// Posts the wake into the watch's thread and announces it. The caller holds store_lock.
void deliver_wake(const WatchRecord& watch, const Trigger& trigger) {
  // nlohmann::json keeps its keys sorted: the payload's members come out in byte order.
  const nlohmann::json payload{{"detail", trigger.detail}, {"hook", "job-watch"},
                               {"job_id", watch.job_id},   {"kind", trigger.kind},
                               {"server", kCronServer},    {"watch_id", watch.id}};
  chat::ChatPost post;
  post.project_id = watch.scope_id;
  post.thread_id = watch.thread_id;
  post.role = "assistant";
  post.content = wake_sentence(watch, trigger) + "\n\n" +
                 types::wrap_tool_result(kCronServer, compact(payload));
  try {
    (void)chat_sync::post_message(post);
  } catch (const AppError& e) {
    watch_log()->warn("cron: could not deliver watch wake for {}: {}", watch.id, e.message());
  } catch (const std::exception& e) {
    watch_log()->warn("cron: could not deliver watch wake for {}: {}", watch.id, e.what());
  }
  sync::emit_app(kCronEvent, nlohmann::json{{"kind", "watch-fired"},
                                            {"watchId", watch.id},
                                            {"jobId", watch.job_id},
                                            {"trigger", trigger.kind},
                                            {"ts", timefmt::rfc3339(clock().now_utc())}});
}

// The window of the watch's job at this moment; none when the job can no longer be read.
std::optional<OutputWindow> job_window(const WatchRecord& watch) {
  if (watch.job_id.starts_with("ds-")) return design_session_window(watch.scope_id, watch.job_id);
  const std::shared_ptr<FireHandle> handle = fire_handle(watch.job_id);
  if (!handle || !handle->output) return std::nullopt;
  agent::FireOutputState state = handle->output->state();
  return OutputWindow{state.dropped_bytes, std::move(state.text), std::move(state.exit)};
}

void scan_one(const fs::path& path, const WatchRecord& watch, SystemTime now) {
  const std::vector<PatternAlt> alts = watch_alts(watch);
  const std::optional<OutputWindow> window = job_window(watch);

  std::optional<std::string> finished;
  std::string_view new_text;
  std::uint64_t new_offset = watch.offset;
  if (!window) {
    finished = std::string(kStreamGone);
  } else {
    const std::string& text = window->text;
    std::uint64_t start = watch.offset < window->base_offset ? 0 : watch.offset - window->base_offset;
    std::size_t at = static_cast<std::size_t>(std::min<std::uint64_t>(start, text.size()));
    while (at > 0 && at < text.size() && is_utf8_continuation(text[at])) --at;
    new_text = std::string_view(text).substr(at);
    new_offset = window->base_offset + text.size();
    finished = window->finished;
  }
  const bool progressed = !new_text.empty();
  const std::optional<std::string> matched =
      alts.empty() || new_text.empty() ? std::nullopt : first_matching_line(new_text, alts);

  std::optional<Trigger> trigger;
  const auto last_wake = watch.last_wake_at ? timefmt::parse_rfc3339(*watch.last_wake_at)
                                            : std::optional<SystemTime>();
  // A last wake after `now` (the clock was set back) counts as within the hold.
  const bool held = last_wake && millis_between(*last_wake, now) < kWakeHoldMs;
  if (held) {
    if (finished) trigger = Trigger{"exit", *finished, true};
  } else if (matched) {
    trigger = Trigger{"match", *matched, finished.has_value()};
  } else if (finished) {
    trigger = Trigger{"exit", *finished, true};
  } else if (const auto active_at = timefmt::parse_rfc3339(watch.last_activity_at)) {
    // A last activity after `now` (the clock was set back) counts as no quiet at all.
    const std::int64_t quiet = std::max<std::int64_t>(0, millis_between(*active_at, now));
    if (static_cast<std::uint64_t>(quiet) > watch.quiet_timeout_ms) trigger = Trigger{"quiet", "", false};
  }
  if (!trigger && new_offset == watch.offset && !progressed) return;

  std::lock_guard lock(store_lock());
  auto loaded = load_store(path);
  if (!loaded) return;
  auto it = std::find_if(loaded->watches.begin(), loaded->watches.end(),
                         [&](const WatchRecord& w) { return w.id == watch.id; });
  if (it == loaded->watches.end()) return;
  WatchRecord& stored = *it;
  const std::string now_text = timefmt::rfc3339(now);
  stored.offset = new_offset;
  if (progressed) stored.last_activity_at = now_text;
  if (trigger) {
    stored.last_wake_at = now_text;
    if (stored.wake_count < std::numeric_limits<std::uint32_t>::max()) ++stored.wake_count;
    stored.last_trigger = trigger->kind;
    if (trigger->detail.empty()) {
      stored.last_detail.reset();
    } else {
      stored.last_detail = trigger->detail;
    }
    if (trigger->kind == "quiet") stored.last_activity_at = now_text;
    if (trigger->completes) stored.state = std::string(kWatchCompleted);
  }
  const WatchRecord woken = stored;
  if (!write_store(path, *loaded)) return;
  if (trigger) deliver_wake(woken, *trigger);
}

}  // namespace

std::expected<std::vector<PatternAlt>, AppError> parse_pattern(std::string_view pattern) {
  std::vector<PatternAlt> alts;
  std::size_t pos = 0;
  while (true) {
    const std::size_t bar = pattern.find('|', pos);
    std::string_view piece = text::trim(pattern.substr(
        pos, bar == std::string_view::npos ? std::string_view::npos : bar - pos));
    if (!piece.empty()) {
      const bool start = piece.starts_with('^');
      const bool end = piece.size() > 1 && piece.ends_with('$');
      while (piece.starts_with('^')) piece.remove_prefix(1);
      while (piece.ends_with('$')) piece.remove_suffix(1);
      if (!piece.empty()) alts.push_back(PatternAlt{std::string(piece), start, end});
    }
    if (bar == std::string_view::npos) break;
    pos = bar + 1;
  }
  if (alts.empty())
    return std::unexpected(AppError::client(
        400, fmt::format("invalid_pattern: \"{}\" has no literal to match (only anchors or empty "
                         "alternatives).",
                         pattern)));
  return alts;
}

std::vector<PatternAlt> watch_alts(const WatchRecord& watch) {
  std::vector<PatternAlt> out;
  for (const std::string& p : watch.patterns) {
    auto alts = parse_pattern(p);
    if (!alts) continue;
    for (PatternAlt& a : *alts) out.push_back(std::move(a));
  }
  return out;
}

bool line_matches(std::string_view line, const PatternAlt& alt) {
  if (alt.anchored_start && alt.anchored_end) return line == alt.literal;
  if (alt.anchored_start) return line.starts_with(alt.literal);
  if (alt.anchored_end) return line.ends_with(alt.literal);
  return line.find(alt.literal) != std::string_view::npos;
}

bool line_matches_any(std::string_view line, const std::vector<PatternAlt>& alts) {
  return std::any_of(alts.begin(), alts.end(),
                     [&](const PatternAlt& a) { return line_matches(line, a); });
}

WatchRecord watch_add(const WatchAddInput& input) {
  auto write = open_watch_write();
  const std::string now = timefmt::rfc3339(clock().now_utc());

  std::vector<std::string> patterns;
  if (input.patterns) patterns = *input.patterns;
  if (input.pattern) patterns.push_back(*input.pattern);
  std::erase_if(patterns, [](const std::string& p) { return text::trim(p).empty(); });
  if (patterns.empty())
    throw AppError::client(400, "invalid_patterns: watch needs at least one pattern string.");
  for (const std::string& p : patterns) {
    if (auto parsed = parse_pattern(p); !parsed) throw std::move(parsed.error());
  }

  const std::uint64_t quiet =
      input.quiet_timeout_ms ? std::clamp(*input.quiet_timeout_ms, kMinQuietMs, kMaxQuietMs)
                             : kDefaultQuietMs;

  const std::string job_id(text::trim(input.job_id));
  if (job_id.empty())
    throw AppError::client(
        400, "invalid_job_id: watch needs a job_id (a fire id or a design session id).");

  std::string scope;
  std::optional<std::string> thread;
  if (job_id.starts_with("ds-")) {
    scope = input.scope_id ? std::string(text::trim(*input.scope_id)) : std::string();
    if (scope.empty())
      throw AppError::client(400,
                             "missing_scope: watching a design session needs its scope_id (the "
                             "project whose session log it is).");
    if (!design_session_window(scope, job_id))
      throw AppError::client(
          404, fmt::format("watch_target_gone: no design session \"{}\" in scope \"{}\".", job_id,
                           scope));
    thread = input.thread_id;
  } else {
    const std::shared_ptr<FireHandle> handle = fire_handle(job_id);
    if (!handle)
      throw AppError::client(
          404, fmt::format("watch_target_gone: no live or recent fire \"{}\".", job_id));
    scope = input.scope_id ? *input.scope_id : handle->scope_id;
    thread = input.thread_id ? *input.thread_id : handle->thread_id;
  }
  std::string thread_id = thread ? std::string(text::trim(*thread)) : std::string();
  if (thread_id.empty()) thread_id = kDefaultWatchThread;
  if (auto safe = fsutil::safe_segment(thread_id); !safe) throw std::move(safe.error());

  WatchRecord record;
  record.id = "watch-" + ids::uuid_v4().substr(0, 8);
  record.job_id = job_id;
  record.scope_id = std::move(scope);
  record.thread_id = std::move(thread_id);
  record.patterns = std::move(patterns);
  record.quiet_timeout_ms = quiet;
  record.state = std::string(kWatchActive);
  record.created_at = now;
  record.last_activity_at = now;

  const fs::path path = store_path();
  std::lock_guard lock(store_lock());
  CronStore store = load_or_throw(path);
  const auto active = std::count_if(store.watches.begin(), store.watches.end(),
                                    [](const WatchRecord& w) { return w.state == kWatchActive; });
  if (static_cast<std::size_t>(active) >= kMaxActiveWatches)
    throw AppError::client(
        400, fmt::format("too_many_watches: {} active watches is the cap.", kMaxActiveWatches));
  std::vector<std::string> completed;
  for (const WatchRecord& w : store.watches)
    if (w.state == kWatchCompleted) completed.push_back(w.id);
  if (completed.size() > kMaxCompletedWatches) {
    const std::set<std::string, std::less<>> pruned(
        completed.begin(), completed.begin() + static_cast<std::ptrdiff_t>(
                                                   completed.size() - kMaxCompletedWatches));
    std::erase_if(store.watches, [&](const WatchRecord& w) { return pruned.contains(w.id); });
  }
  store.watches.push_back(record);
  save_or_throw(path, store);
  return record;
}

std::vector<WatchRecord> list_watches() {
  auto write = open_watch_write();
  std::lock_guard lock(store_lock());
  return load_or_throw(store_path()).watches;
}

std::size_t watch_remove(const std::optional<std::string>& id,
                         const std::optional<std::string>& job_id) {
  auto write = open_watch_write();
  const fs::path path = store_path();
  std::lock_guard lock(store_lock());
  CronStore store = load_or_throw(path);
  std::size_t removed = 0;
  if (id) {
    removed = std::erase_if(store.watches, [&](const WatchRecord& w) { return w.id == *id; });
  } else if (job_id) {
    removed =
        std::erase_if(store.watches, [&](const WatchRecord& w) { return w.job_id == *job_id; });
  }
  if (removed > 0) save_or_throw(path, store);
  return removed;
}

std::optional<OutputWindow> design_session_window(std::string_view scope_id,
                                                  std::string_view session_id) {
  auto write = account_boundary::begin_current_write();
  if (!write) return std::nullopt;
  auto logs = design::load_logs_admitted(scope_id);
  write->release();
  if (!logs) return std::nullopt;
  const auto log = std::find_if(logs->begin(), logs->end(), [&](const design::DesignSessionLog& l) {
    return l.session_id == session_id;
  });
  if (log == logs->end()) return std::nullopt;
  OutputWindow window;
  for (const design::DesignSessionEventRecord& record : log->events) {
    const nlohmann::json& event = record.event;
    const auto kind_it = event.is_object() ? event.find("kind") : event.end();
    const std::string kind = event.is_object() && kind_it != event.end() && kind_it->is_string()
                                 ? kind_it->get<std::string>()
                                 : std::string("event");
    window.text += kind;
    window.text += ' ';
    window.text += compact(event);
    window.text += '\n';
    if (kind == "session-done") {
      const auto status = event.find("status");
      window.finished = status != event.end() && status->is_string() ? status->get<std::string>()
                                                                      : std::string("done");
    }
  }
  return window;
}

std::vector<WatchRecord> active_watches(const CronStore& store) {
  std::vector<WatchRecord> out;
  for (const WatchRecord& w : store.watches)
    if (w.state == kWatchActive) out.push_back(w);
  return out;
}

void scan_active_watches(const fs::path& store, SystemTime now,
                         const std::vector<WatchRecord>& active) {
  for (const WatchRecord& watch : active) scan_one(store, watch, now);
}

void scan_watches(const fs::path& store, SystemTime now) {
  std::vector<WatchRecord> active;
  {
    std::lock_guard lock(store_lock());
    auto loaded = load_store(store);
    if (!loaded) return;
    active = active_watches(*loaded);
  }
  scan_active_watches(store, now, active);
}

}  // namespace zorv::cron
