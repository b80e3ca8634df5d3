/*
 * Repairs chat files as vectors of JSON messages: read whole, changed in memory, written back with
 * a backup. The fold builds on the backfill: general and each source first get their missing times
 * on disk, then unseen messages are appended, sorted and saved, the caller's hook runs, the thread
 * list is updated, and the sources are renamed last. That order carries the recovery rule, since a
 * source gives up its name only after general.json holds its messages, and a repeated fold
 * recognises by id what already arrived. A failing save or rename throws and skips the steps after
 * it.
 */
#include "migrate/reunify.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "chat_sync/tombstones.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "migrate/chat_scan.hpp"
#include "migrate/internal/thread_list_io.hpp"
#include "store/fsutil.hpp"

namespace zorv::migrate::migrations {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Messages = std::vector<Json>;

constexpr std::string_view kReunifyGeneral = "general";

// Turns a failed status into an exception, so a step that did not reach the disk stops the steps
// that rely on it.
void reunify_check(const fsutil::Status& status) {
  if (!status) throw status.error();
}

// The file's modification time; nothing when it cannot be read or lies beyond SystemTime.
std::optional<SystemTime> reunify_modified_at(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  // The bound is whole seconds that still fit 64 bits when counted in nanoseconds; the extra 1
  // leaves room for the tv_nsec part added below.
  constexpr auto kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (st.st_mtim.tv_sec > kMaxSeconds || st.st_mtim.tv_sec < -kMaxSeconds) return std::nullopt;
  return SystemTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                    std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// Rounds down, also before 1970: -1.5 ms becomes -2, where a plain duration_cast would give -1.
std::int64_t reunify_millis(SystemTime t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Milliseconds since the epoch as an instant; nothing outside what SystemTime holds.
std::optional<SystemTime> reunify_from_millis(std::int64_t ms) {
  // Dividing by 1,000,000 keeps the later conversion from milliseconds to nanoseconds from
  // overflowing.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  if (ms > kLimit || ms < -kLimit) return std::nullopt;
  return SystemTime(std::chrono::milliseconds(ms));
}

// Truncation toward zero that saturates at the ends and reads NaN as 0.
std::int64_t reunify_saturating_i64(double v) {
  // NaN and out-of-range values must be caught before the cast, because converting them to an
  // integer is undefined behaviour. The upper literal rounds to 2^63 as a double, the first value
  // that no longer fits, hence ">=".
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// A "timestamp" member that is a non-blank text: such a message is never changed.
bool reunify_has_usable_timestamp(const Json& message) {
  const auto it = message.find("timestamp");
  return it != message.end() && it->is_string() &&
         !text::trim(it->get_ref<const std::string&>()).empty();
}

// Elements that are not objects are passed over: they cannot take a "timestamp" member and stay in
// the array as they are.
bool reunify_needs_time(const Json& message) {
  return message.is_object() && !reunify_has_usable_timestamp(message);
}

// The fill of message j from the known times only (fills never serve as neighbours).
std::optional<SystemTime> reunify_fill(const std::vector<std::optional<SystemTime>>& known,
                                       std::ptrdiff_t p, std::ptrdiff_t q, std::ptrdiff_t j,
                                       std::optional<SystemTime> anchor) {
  // p and q are the nearest known positions before and after j, or -1 for none. With both, the
  // time is interpolated by position: known[0] at 1000 ms, known[4] at 5000 ms and j = 1 give
  // ratio 0.25, offset 1000 and a fill of 2000 ms. If the later neighbour has the earlier time,
  // the offset is negative and the fill still lies between them.
  if (p >= 0 && q >= 0) {
    const std::int64_t a = reunify_millis(*known[p]);
    const std::int64_t b = reunify_millis(*known[q]);
    const double ratio = static_cast<double>(j - p) / static_cast<double>(q - p);
    const std::int64_t offset = reunify_saturating_i64(static_cast<double>(b - a) * ratio);
    std::int64_t ms = 0;
    std::optional<SystemTime> filled;
    // A sum that overflows or falls outside SystemTime yields no fill, and the anchor is used
    // instead.
    if (!__builtin_add_overflow(a, offset, &ms)) filled = reunify_from_millis(ms);
    return filled ? filled : anchor;
  }
  // With a neighbour on one side only, its exact time is copied; position order then comes from
  // the stable sort, not from the times.
  if (p >= 0) return known[p];
  if (q >= 0) return known[q];
  return anchor;
}

// Gives the messages lacking a usable "timestamp" one; true when any changed.
bool reunify_backfill_messages(Messages& messages, std::optional<SystemTime> anchor) {
  // Leaving here spares the file a rewrite when no message needs a time.
  if (std::none_of(messages.begin(), messages.end(), reunify_needs_time)) return false;
  const auto n = static_cast<std::ptrdiff_t>(messages.size());
  std::vector<std::optional<SystemTime>> known(messages.size());
  // Read completely before the first message is changed, so a time written below can never pass
  // for a known one.
  for (std::ptrdiff_t i = 0; i < n; ++i) known[i] = message_timestamp(messages[i]);
  std::vector<std::ptrdiff_t> next_known(messages.size(), -1);
  // One backward pass notes for each position the nearest known one strictly after it. With known
  // times at 1 and 4 of five messages, next_known becomes 1, 4, 4, 4, -1.
  for (std::ptrdiff_t i = n - 1, next = -1; i >= 0; --i) {
    next_known[i] = next;
    if (known[i]) next = i;
  }
  bool changed = false;
  for (std::ptrdiff_t j = 0, prev = -1; j < n; ++j) {
    Json& message = messages[j];
    if (reunify_needs_time(message)) {
      // A time the message carries itself wins over interpolation. With no own time, no neighbour
      // and no anchor the message stays without one and does not count as changed.
      const std::optional<SystemTime> t =
          known[j] ? known[j] : reunify_fill(known, prev, next_known[j], j, anchor);
      if (t) {
        message["timestamp"] = format_ts(*t);
        changed = true;
      }
    }
    // Moved on only after message j is handled, so prev is strictly before j in the fill.
    if (known[j]) prev = j;
  }
  return changed;
}

// Lends the messages to a JSON array for dumping and takes them back, which avoids copying a whole
// thread. The vector must be refilled because callers go on using it after the save.
std::string reunify_pretty(Messages& messages) {
  Json doc = Json::array();
  doc.get_ref<Json::array_t&>() = std::move(messages);
  std::string bytes = json::dump_pretty(doc);
  messages = std::move(doc.get_ref<Json::array_t&>());
  return bytes;
}

// The file's messages after the backfill (written when it changed anything); empty when the
// file is not a UTF-8 JSON array.
Messages reunify_backfilled(const fs::path& file, std::optional<SystemTime> fallback,
                            bool* wrote = nullptr) {
  Messages messages = read_json_array(file);
  // Taken before the save below, which would give the file a new modification time.
  std::optional<SystemTime> anchor = reunify_modified_at(file);
  if (!anchor) anchor = fallback;
  const bool changed = reunify_backfill_messages(messages, anchor);
  if (changed) {
    reunify_check(fsutil::save_with_backup(file, reunify_pretty(messages)));
    log::logger("zorv_lib::migrate::migrations")
        ->info("data repairs: backfilled chat timestamps in {}", file.string());
  }
  if (wrote) *wrote = changed;
  return messages;
}

// A non-empty text "id" of a message object; empty otherwise.
std::string_view reunify_id_of(const Json& message) {
  if (!message.is_object()) return {};
  const auto it = message.find("id");
  if (it == message.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

bool reunify_is_general_entry(const Json& entry) {
  if (!entry.is_object()) return false;
  const auto it = entry.find("id");
  return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == kReunifyGeneral;
}

// Stable by time: timed messages first in time order, then the untimed ones; ties keep their
// places.
void reunify_sort(Messages& messages) {
  // The time is parsed once per message, and the original position serves as the last tie-breaker
  // because std::sort alone is not stable. Times (none, 5, 3, 5) come out as positions 2, 1, 3, 0.
  struct Key {
    std::optional<SystemTime> at;
    std::size_t pos;
  };
  std::vector<Key> keys;
  keys.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) keys.push_back({message_timestamp(messages[i]), i});
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.at.has_value() != b.at.has_value()) return a.at.has_value();
    if (a.at && *a.at != *b.at) return *a.at < *b.at;
    return a.pos < b.pos;
  });
  Messages sorted;
  sorted.reserve(messages.size());
  // Each position occurs once in keys, so no message is moved from twice.
  for (const Key& k : keys) sorted.push_back(std::move(messages[k.pos]));
  messages = std::move(sorted);
}

// "project_id" and "scope" of a general entry made for the scope folder.
std::pair<std::string, std::string> reunify_entry_context(const fs::path& scope_dir) {
  fs::path dir = scope_dir;
  // A path with a trailing slash has an empty last component; "clients/acme/" is cut to
  // "clients/acme" so that name and holder read "acme" and "clients".
  if (!dir.has_filename()) dir = dir.parent_path();
  const std::string name = text::from_utf8_lossy(dir.filename().native());
  const std::string holder = text::from_utf8_lossy(dir.parent_path().filename().native());
  if (holder == "clients") return {"client:" + name, "client"};
  return {name, "project"};
}

void reunify_record_fold(const fs::path& scope_dir, const fs::path& list_path,
                         const std::vector<SourceThread>& sources, bool drop_entries) {
  // Reading, changing and saving the list happen inside a single with_thread_list_io call, so the
  // save rests on the rows read here.
  internal::with_thread_list_io(list_path, [&] {
    Messages entries = read_json_array(list_path);
    const std::string merged_at = timefmt::rfc3339(clock().now_utc());
    const auto general = std::find_if(entries.begin(), entries.end(), reunify_is_general_entry);
    if (general != entries.end()) {
      Json merged_from = Json::array();
      // An earlier record is extended only when it is an array of texts; otherwise a fresh array
      // takes its place.
      if (const auto it = general->find("merged_from"); it != general->end() && it->is_array() &&
                                                        std::all_of(it->begin(), it->end(),
                                                                    [](const Json& v) { return v.is_string(); })) {
        merged_from = *it;
      }
      for (const SourceThread& s : sources) {
        // Skipping ids already recorded lets a fold be repeated: ["a"] extended by a and b gives
        // ["a", "b"].
        if (std::find(merged_from.begin(), merged_from.end(), s.id) == merged_from.end())
          merged_from.push_back(s.id);
      }
      (*general)["merged_from"] = std::move(merged_from);
      (*general)["merged_at"] = merged_at;
    } else {
      // Without a general entry one is made from the folder's place, its creation time being the
      // time of the fold.
      const auto [project_id, scope] = reunify_entry_context(scope_dir);
      Json entry = Json::object();
      entry["id"] = kReunifyGeneral;
      entry["project_id"] = project_id;
      entry["scope"] = scope;
      entry["title"] = "General";
      entry["archived"] = false;
      entry["created_at"] = merged_at;
      Json merged_from = Json::array();
      for (const SourceThread& s : sources) merged_from.push_back(s.id);
      entry["merged_from"] = std::move(merged_from);
      entry["merged_at"] = merged_at;
      entries.push_back(std::move(entry));
    }
    if (drop_entries) {
      // Drops every entry with a source's id, not just the first; entries that are not objects or
      // lack a text id are kept.
      std::erase_if(entries, [&](const Json& e) {
        if (!e.is_object()) return false;
        const auto it = e.find("id");
        if (it == e.end() || !it->is_string()) return false;
        const auto& id = it->get_ref<const std::string&>();
        return std::any_of(sources.begin(), sources.end(),
                           [&](const SourceThread& s) { return s.id == id; });
      });
    }
    reunify_check(fsutil::save_with_backup(list_path, reunify_pretty(entries)));
  });
}

// Looks at the link itself, so a dangling symlink counts as existing and its name as taken. A path
// that cannot be examined reads as absent.
bool reunify_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Moves the source to the first free "<name>.bak.merged-<id>" ("-2", "-3" ...). The rename never
// replaces: a name taken meanwhile moves on to the next one. A source already gone (a fold
// stopped after moving it) has nothing left to keep.
void reunify_keep_source(const SourceThread& source) {
  if (!reunify_exists(source.path)) return;
  const std::string base =
      text::from_utf8_lossy(source.path.filename().native()) + ".bak.merged-" + source.id;
  const fs::path folder = source.path.parent_path();
  for (int n = 1;; ++n) {
    const fs::path candidate = folder / (n == 1 ? base : base + "-" + std::to_string(n));
    // Only a shortcut past names visibly in use; the rename below is what decides whether a name
    // is free.
    if (reunify_exists(candidate)) continue;
    const fsutil::Status moved = fsutil::rename_no_replace(source.path, candidate);
    if (moved) return;
    // Only a name collision leads to the next number; another error would recur for each
    // candidate, so it ends the fold.
    if (moved.error().io_kind() != IoKind::AlreadyExists) throw moved.error();
  }
}

}  // namespace

std::optional<SystemTime> thread_created_at(const fs::path& chats_dir, std::string_view thread_id) {
  const fs::path list_path = chats_dir / ".threads.json";
  std::optional<SystemTime> out;
  internal::with_thread_list_io(list_path, [&] {
    for (const Json& entry : read_json_array(list_path)) {
      if (!entry.is_object()) continue;
      const auto id = entry.find("id");
      if (id == entry.end() || !id->is_string() || id->get_ref<const std::string&>() != thread_id)
        continue;
      if (const auto at = entry.find("created_at"); at != entry.end() && at->is_string())
        out = timefmt::parse_rfc3339(at->get_ref<const std::string&>());
      // Leaves the lambda at the first match; an unreadable "created_at" there gives nothing.
      return;
    }
  });
  return out;
}

bool backfill_timestamps_in_file(const fs::path& file, std::optional<SystemTime> fallback) {
  bool wrote = false;
  (void)reunify_backfilled(file, fallback, &wrote);
  return wrote;
}

std::optional<ReunifyReport> merge_into_general(const fs::path& scope_dir,
                                                const std::vector<SourceThread>& sources,
                                                bool drop_entries,
                                                const AfterGeneralSaved& after_general) {
  if (sources.empty()) return std::nullopt;
  const fs::path chats = scope_dir / "chats";
  const fs::path list_path = chats / ".threads.json";
  const fs::path general_path = chats / "general.json";

  Messages merged;
  std::error_code ec;
  // A scope without general.json starts from an empty list, and the save below creates the file.
  if (fs::is_regular_file(general_path, ec)) merged = reunify_backfilled(general_path, std::nullopt);
  std::vector<Messages> incoming;
  incoming.reserve(sources.size());
  // Every source is read and backfilled before general is rewritten, so a failure here leaves all
  // messages in their own files.
  for (const SourceThread& s : sources)
    incoming.push_back(reunify_backfilled(s.path, thread_created_at(chats, s.id)));

  // A message deleted from general stays deleted: its tombstone keeps it out of the fold.
  const chat_sync::IdSet deleted = chat_sync::load_tombstones(scope_dir, kReunifyGeneral);
  // Holds the ids already in general and grows with each appended message, so duplicates across
  // sources, or within one, are caught too.
  std::unordered_set<std::string> seen;
  for (const Json& m : merged) {
    if (const std::string_view id = reunify_id_of(m); !id.empty()) seen.emplace(id);
  }
  ReunifyReport report;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    report.merged_from.push_back(sources[i].id);
    for (Json& m : incoming[i]) {
      if (const std::string_view id = reunify_id_of(m); !id.empty()) {
        std::string key(id);
        // With a and b in general, c deleted there and a source holding b, c, d, d, only the first
        // d is added. Messages without an id cannot be matched and skip this test.
        if (deleted.contains(key) || !seen.insert(std::move(key)).second) continue;
      }
      merged.push_back(std::move(m));
      ++report.messages_added;
    }
  }
  incoming.clear();
  reunify_sort(merged);

  // Must precede the list update and the renames: a stop after this save leaves messages in both
  // places, and their ids keep a second run from adding them again.
  reunify_check(fsutil::save_with_backup(general_path, reunify_pretty(merged)));
  if (after_general) after_general(merged);
  reunify_record_fold(scope_dir, list_path, sources, drop_entries);
  // Comes last because a renamed source is no longer found under its thread path.
  for (const SourceThread& s : sources) reunify_keep_source(s);
  return report;
}

}  // namespace zorv::migrate::migrations
