/*
 * Stores pulled changes as one JSON file each and hands them back in seq order. The file name is
 * computed from the change itself, so parking and removal go straight to the one file that
 * matters, while loading walks the folder. All three read through read_record with the one mutex
 * held, and it turns a missing or unreadable file into none. Failures that the store helpers
 * return as values are thrown from here.
 */
#include "sync/parked_changes.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_upkeep.hpp"
#include "sync/session.hpp"

namespace zorv::sync {

namespace {

namespace fs = std::filesystem;

// The stored form: the change's members as the pull delivered them, then when it was parked.
struct ParkedRecord {
  std::int64_t seq = 0;
  std::string workspace_id;
  std::string entity_type;
  std::string entity_id;
  std::string op;
  std::optional<nlohmann::json> payload;
  std::string actor_id;
  std::string actor_name;
  std::string parked_at;
};

}  // namespace
}  // namespace zorv::sync

// Stands between the record's definition and the functions below because a specialisation must be
// declared before the first use that would instantiate it.
template <> struct zorv::json::Describe<zorv::sync::ParkedRecord> {
  using T = zorv::sync::ParkedRecord;
  static constexpr std::string_view name = "ParkedChange";
  static constexpr auto fields = ::zorv::json::field_table(
      field("seq", &T::seq), field("workspace_id", &T::workspace_id),
      field("entity_type", &T::entity_type), field("entity_id", &T::entity_id),
      field("op", &T::op), field("payload", &T::payload), field("actor_id", &T::actor_id),
      field("actor_name", &T::actor_name), field("parked_at", &T::parked_at));
};

namespace zorv::sync {

namespace {

void parked_check(const fsutil::Status& status) {
  if (!status) throw status.error();
}

// One lock for every workspace: parking is rare and each step is one small file.
std::mutex& parked_mutex() {
  // Not recursive: the public functions that take it must not call one another while holding it.
  static std::mutex m;
  return m;
}

// Members are filled by position, and most are strings, so a changed order in either struct would
// still compile and silently swap values.
ParkedChange from_record(ParkedRecord r) {
  return ParkedChange{RemoteChange{r.seq, std::move(r.workspace_id), std::move(r.entity_type),
                                   std::move(r.entity_id), std::move(r.op), std::move(r.payload),
                                   std::move(r.actor_id), std::move(r.actor_name)},
                      std::move(r.parked_at)};
}

ParkedRecord to_record(const RemoteChange& c, std::string parked_at) {
  return ParkedRecord{c.seq,     c.workspace_id, c.entity_type, c.entity_id, c.op,
                      c.payload, c.actor_id,     c.actor_name,  std::move(parked_at)};
}

// The stored record at `file`: none when the file is missing or was unreadable (then it has been
// quarantined, so that it neither blocks a newer record nor trips the next load).
std::optional<ParkedChange> read_record(const fs::path& file) {
  std::expected<std::string, AppError> bytes = fsutil::read_file_bytes(file);
  if (!bytes) {
    // Only a missing file counts as none. Any other read failure is thrown, since taking it for
    // none would let an older change overwrite a newer record.
    if (bytes.error().io_kind() == IoKind::NotFound) return std::nullopt;
    throw std::move(bytes.error());
  }
  std::expected<ParkedRecord, json::JsonError> record = json::from_text<ParkedRecord>(*bytes);
  if (!record) {
    parked_check(fsutil::quarantine_file(
        file, AppError::json(fmt::format("parked change {}: {}", file.filename().string(),
                                         record.error().message()))));
    return std::nullopt;
  }
  return from_record(std::move(*record));
}

}  // namespace

fs::path parked_dir(std::string_view workspace_id) {
  parked_check(fsutil::safe_segment(workspace_id));
  std::expected<fs::path, AppError> dir = sync_dir();
  if (!dir) throw std::move(dir.error());
  return *dir / "sync-parked" / std::string(workspace_id);
}

std::string parked_file_name(const RemoteChange& change) {
  std::string key = change.entity_type;
  // The zero byte keeps the two parts apart: without it, type "ab" with id "c" would hash the same
  // as type "a" with id "bc".
  key.push_back('\0');
  key.append(change.entity_id);
  if (change.entity_type == kBrainOpType) {
    key.push_back('\0');
    key.append(std::to_string(change.seq));
  }
  return hash::sha256_hex(key) + ".json";
}

bool park_pulled_change(std::string_view workspace_id, const RemoteChange& change) {
  const fs::path dir = parked_dir(workspace_id);
  const fs::path file = dir / parked_file_name(change);
  // Held from the read to the write. Otherwise seq 5 and seq 6 could both find nothing stored, and
  // 5, written last, would replace 6.
  std::lock_guard lock(parked_mutex());
  // With seq 7 stored, an incoming 5 or 7 is turned away and 8 replaces it. A record just
  // quarantined reads as none, so the incoming change is parked whatever its seq.
  if (const std::optional<ParkedChange> stored = read_record(file);
      stored && stored->change.seq >= change.seq) {
    return false;
  }
  parked_check(fsutil::create_dir_all(dir));
  parked_check(fsutil::write_atomic(file, json::to_pretty(to_record(change, timefmt::now_rfc3339()))));
  // Makes the file's entry in the folder durable too, before true is answered.
  parked_check(fsutil::sync_parent_directory(file));
  return true;
}

std::vector<ParkedChange> load_parked(std::string_view workspace_id) {
  const fs::path dir = parked_dir(workspace_id);
  std::lock_guard lock(parked_mutex());
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return {};
  std::vector<fs::path> files;
  // Paths are collected before any file is read, because read_record may quarantine a file and so
  // change the folder being walked.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (fsutil::is_atomic_write_temp(name) || !name.ends_with(".json")) continue;
    if (!it->is_regular_file(ec)) continue;
    files.push_back(it->path());
  }
  // A listing that broke off is thrown, so a partial set is not passed off as complete.
  if (ec) throw AppError::from_error_code(ec);
  std::sort(files.begin(), files.end());
  std::vector<ParkedChange> out;
  out.reserve(files.size());
  for (const fs::path& file : files) {
    if (std::optional<ParkedChange> record = read_record(file)) out.push_back(std::move(*record));
  }
  // Stability keeps the path order from the first sort for equal seqs: a (3), b (3), c (1) becomes
  // c, a, b.
  std::stable_sort(out.begin(), out.end(), [](const ParkedChange& a, const ParkedChange& b) {
    return a.change.seq < b.change.seq;
  });
  return out;
}

bool remove_parked(std::string_view workspace_id, const RemoteChange& change) {
  const fs::path file = parked_dir(workspace_id) / parked_file_name(change);
  std::lock_guard lock(parked_mutex());
  const std::optional<ParkedChange> stored = read_record(file);
  // A stored seq 5 goes for a change with seq 5 or 6 and stays for 4.
  if (!stored || stored->change.seq > change.seq) return false;
  parked_check(fsutil::remove_file_durable(file));
  return true;
}

}  // namespace zorv::sync
