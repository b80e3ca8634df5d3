/*
 * Keeps an entity's applied operations and removed items on disk, with a small in-process cache of
 * parsed states in front of the file. Reconciling loads a state, folds in the journalled mutations
 * and the removals whose item has left the feed, enqueues those removals, saves, and only then
 * deletes the finished records. Saving writes the file, refreshes the cache and clears the
 * mutation journal in that order, so a crash in between leaves records that can be folded in again
 * without effect. The take functions move the state out of the cache and expect it saved or given
 * back under the same hold of state_mutex.
 */
#include "brain_sync/state.hpp"

#include "brain_sync/internal/files.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <tuple>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "core/ids.hpp"
#include "memory/distill_lock.hpp"
#include "memory/entity_files.hpp"
#include "memory/feed.hpp"
#include "registry/brain_entities.hpp"
#include "store/fsutil.hpp"
#include "sync/outbox.hpp"

namespace zorv::brain_sync {

namespace fs = std::filesystem;
using internal::create_dirs;
using internal::parse_record;

namespace {

thread_local bool holds_state_mutex = false;

// By hand, the length and first byte before the rest: the applied test scans thousands of ids
// at every operation, and in the sanitized build each comparison through the library's calls
// cost more than the whole scan does now.
bool contains(const std::vector<std::string>& ids, std::string_view id) {
  const std::size_t size = id.size();
  for (const std::string& have : ids) {
    if (have.size() != size) continue;
    const char* at = have.data();
    // The size test comes first because an empty id has no first byte to read; two empty ids count
    // as equal.
    if (size == 0 || (at[0] == id[0] && std::memcmp(at, id.data(), size) == 0)) return true;
  }
  return false;
}

// True when the writer puts every id into the file as it is, between quotes: printable ASCII
// without quote or backslash. Eight bytes at a time as the writer's own scan, and a list per
// call: the ids of a state are checked at every save.
bool plain_ids(const std::vector<std::string>& ids) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  std::uint64_t x = 0;
  for (const std::string& id : ids) {
    const char* p = id.data();
    std::size_t n = id.size();
    for (; n >= 8; p += 8, n -= 8) {
      // Copied rather than read through a cast pointer, since p need not be aligned for a 64-bit
      // load.
      std::memcpy(&x, p, sizeof x);
      // Each test flags at least one byte when any byte matches, and none when none does.
      const std::uint64_t quote = x ^ (kOnes * '"');
      const std::uint64_t bslash = x ^ (kOnes * '\\');
      // A quote (0x22) becomes 0 in `quote`; 0 - 1 is 0xFF and ~0 is 0xFF, so the high bit is set.
      // For 'a', 0x61 ^ 0x22 = 0x43, and 0x42 & ~0x43 = 0, so it stays clear. The third term marks
      // bytes below 0x20, and x itself marks those from 0x80 up. A borrow can also mark the byte
      // above a match, which is harmless because one mark already decides.
      if ((((quote - kOnes) & ~quote) | ((bslash - kOnes) & ~bslash) | ((x - kOnes * 0x20) & ~x) |
           x) &
          kHighs)
        return false;
    }
    // The last bytes, seven at most, go through the same four tests one at a time, so an id's
    // length never changes the verdict.
    for (; n > 0; ++p, --n) {
      const auto c = static_cast<unsigned char>(*p);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
    }
  }
  return true;
}

// Returns the position after the copied text. Neither this nor put_list checks for room:
// state_text must have sized the buffer for everything they write.
char* put_text(char* at, std::string_view text) {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

char* put_list(char* at, std::string_view key, const std::vector<std::string>& ids) {
  *at++ = '"';
  at = put_text(at, key);
  at = put_text(at, "\":[");
  bool first = true;
  for (const std::string& id : ids) {
    if (!first) *at++ = ',';
    first = false;
    *at++ = '"';
    std::memcpy(at, id.data(), id.size());
    at += id.size();
    *at++ = '"';
  }
  *at++ = ']';
  return at;
}

// json::to_compact of the state, written here when every id is plain: a state is saved at
// every applied operation with thousands of ids, and the general writer spent more on them than
// the rest of the save. Any other id goes through the writer.
std::string state_text(const BrainSyncState& state) {
  if (!plain_ids(state.applied_ops) || !plain_ids(state.tombstones) ||
      !plain_ids(state.retained_ops))
    return json::to_compact(state);
  // An upper bound, trimmed at the end. An id costs its own bytes plus two quotes and a comma,
  // hence the 3. The braces, keys, colons, brackets and commas between the lists come to 52 bytes
  // when all three lists are written, which fits in the 64. A new or longer key must be counted
  // here too.
  std::size_t bytes = 64;
  for (const std::vector<std::string>* ids :
       {&state.applied_ops, &state.tombstones, &state.retained_ops})
    for (const std::string& id : *ids) bytes += id.size() + 3;
  std::string out(bytes, '\0');
  char* at = out.data();
  *at++ = '{';
  at = put_list(at, "applied_ops", state.applied_ops);
  *at++ = ',';
  at = put_list(at, "tombstones", state.tombstones);
  // Left out when empty, matching the OmitWhen in the Describe of BrainSyncState, so both writers
  // produce the same fields.
  if (!state.retained_ops.empty()) {
    *at++ = ',';
    at = put_list(at, "retained_ops", state.retained_ops);
  }
  *at++ = '}';
  out.resize(static_cast<std::size_t>(at - out.data()));
  return out;
}

std::unexpected<AppError> io_error(const std::error_code& ec, std::string_view what,
                                   const fs::path& path) {
  return std::unexpected(AppError::io(io_kind_from_errno(ec.value()),
                                      fmt::format("{} {}: {}", what, path.string(), ec.message())));
}

// The journal files with this extension, by file name in byte order. A missing folder is none.
std::expected<std::vector<fs::path>, AppError> journal_files(const fs::path& dir,
                                                             std::string_view extension) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // An entity that has never journalled anything has no folder, which is an empty journal and
    // not a failure.
    if (ec == std::errc::no_such_file_or_directory) return out;
    return io_error(ec, "cannot list", dir);
  }
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return io_error(ec, "cannot list", dir);
    const fs::path& p = it->path();
    if (p.extension() == extension) out.push_back(p);
  }
  // A failed increment turns the iterator into the end iterator and so leaves the loop. Without
  // this test a listing cut short would pass for a complete one.
  if (ec) return io_error(ec, "cannot list", dir);
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  return out;
}

// Reads the whole journal or nothing: the first record that fails to load, is gone, or does not
// pass `check` ends the call with an error, so a caller never acts on part of a journal.
template <class Record, class Check>
std::expected<Journal<Record>, AppError> read_journal(const fs::path& dir,
                                                      std::string_view extension,
                                                      std::string_view label, Check check) {
  auto files = journal_files(dir, extension);
  if (!files) return std::unexpected(std::move(files.error()));
  Journal<Record> out;
  out.reserve(files->size());
  for (fs::path& path : *files) {
    auto loaded = fsutil::load_present_or_err(path, &parse_record<Record>);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    // The file was listed a moment ago, so its absence means that something else deleted it in
    // between.
    if (!*loaded)
      return std::unexpected(
          AppError::config(fmt::format("pending brain {} {} vanished", label, path.string())));
    if (!check(**loaded))
      return std::unexpected(
          AppError::config(fmt::format("pending brain {} {} is invalid", label, path.string())));
    out.emplace_back(std::move(path), std::move(**loaded));
  }
  return out;
}

}  // namespace

void StateMutex::lock() {
  mu_.lock();
  holds_state_mutex = true;
}

bool StateMutex::try_lock() {
  if (!mu_.try_lock()) return false;
  holds_state_mutex = true;
  return true;
}

void StateMutex::unlock() {
  // Cleared before the release, while this thread still owns the lock, so the flag is never set on
  // a thread that has let go.
  holds_state_mutex = false;
  mu_.unlock();
}

StateMutex& state_mutex() {
  static StateMutex mutex;
  return mutex;
}

bool thread_holds_state_mutex() noexcept { return holds_state_mutex; }

void require_no_brain_lock(std::string_view what) {
#if defined(ZORV_FAIL_POINTS) && ZORV_FAIL_POINTS
  // Looks at the calling thread only; another thread holding one of these locks is no reason to
  // throw.
  if (holds_state_mutex || memory::thread_holds_entity_lock()) {
    throw std::logic_error(fmt::format(
        "{} called while holding the brain-sync state lock, a feed lock or a brain file lock",
        what));
  }
#else
  (void)what;
#endif
}

fs::path state_path_in(const fs::path& root, std::string_view entity_id) {
  return memory::client_dir_in(root, entity_id) / std::string(kStateFile);
}

fs::path pending_state_dir_in(const fs::path& root, std::string_view entity_id) {
  return memory::client_dir_in(root, entity_id) / std::string(kPendingDir);
}

namespace {

// The states last read or written, each with the exact bytes of its file: every applied
// operation loads and saves its entity's whole state, and a load whose file still holds those
// bytes takes a copy instead of parsing them again. Compared byte for byte, so an edit from
// anywhere else is parsed as always. A caller that saves what it loaded, or gives it back
// unchanged, may take the state out instead of a copy (thousands of ids); until then the entry
// has none and a load parses. A handful of entries, newest first; any thread.
using AppliedIndex = std::unordered_set<std::string>;

class ParsedStates {
 public:
  std::optional<BrainSyncState> find(const fs::path& path, std::string_view bytes, bool take) {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->path != path) continue;
      // Both failures mean "parse the file". The entry stays as it is; after a successful parse
      // load_state replaces it through keep.
      if (it->bytes != bytes || !it->state) return std::nullopt;
      // Moves the list node to the front without copying the entry, and `it` stays valid for the
      // lines below.
      entries_.splice(entries_.begin(), entries_, it);
      if (!take) return it->state;
      std::optional<BrainSyncState> out = std::move(it->state);
      // A moved-from optional still counts as holding a value. Without the reset the next find
      // would hand out the emptied state as if it were the file's.
      it->state.reset();
      return out;
    }
    return std::nullopt;
  }
  // Replaces whatever was kept for the path. An index not passed in is dropped with the old entry
  // and rebuilt when next asked for. The ninth path pushes out the least recently used one.
  void keep(const fs::path& path, std::string bytes, std::optional<BrainSyncState> state,
            std::optional<AppliedIndex> index = std::nullopt) {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [&](const Entry& e) { return e.path == path; });
    entries_.push_front(Entry{path, std::move(bytes), std::move(state), std::move(index)});
    if (entries_.size() > kEntries) entries_.pop_back();
  }
  void forget(const fs::path& path) {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [&](const Entry& e) { return e.path == path; });
  }
  // Whether the id is applied in `state`, the state of the entry of `path` (taken or not), by
  // the entry's index, made on first use; nullopt when there is no entry or the index does not
  // count the state's ids.
  std::optional<bool> applied(const fs::path& path, const BrainSyncState& state,
                              std::string_view id) {
    std::lock_guard lock(mu_);
    for (Entry& entry : entries_) {
      if (entry.path != path) continue;
      if (!entry.index) {
        AppliedIndex made;
        made.reserve(state.applied_ops.size() + state.retained_ops.size());
        made.insert(state.applied_ops.begin(), state.applied_ops.end());
        made.insert(state.retained_ops.begin(), state.retained_ops.end());
        entry.index = std::move(made);
      }
      // The set holds distinct ids, so its size equals the sum only when no id repeats and the
      // state has not grown since. With 4096 applied and 10 retained ids it must hold 4106; an
      // added id makes the sum 4107, and the caller falls back to a scan.
      if (entry.index->size() != state.applied_ops.size() + state.retained_ops.size())
        return std::nullopt;
      return entry.index->contains(std::string(id));
    }
    return std::nullopt;
  }
  // The entry's index, moved out.
  std::optional<AppliedIndex> take_index(const fs::path& path) {
    std::lock_guard lock(mu_);
    for (Entry& entry : entries_) {
      if (entry.path != path) continue;
      std::optional<AppliedIndex> out = std::move(entry.index);
      entry.index.reset();
      return out;
    }
    return std::nullopt;
  }
  // A state taken out and not changed, back into its entry while that still waits for it.
  void give_back(const fs::path& path, BrainSyncState state) {
    std::lock_guard lock(mu_);
    for (Entry& entry : entries_) {
      if (entry.path != path) continue;
      // If the entry was saved anew in the meantime it already holds the state that belongs to its
      // bytes, and the one given back is dropped.
      if (!entry.state) entry.state = std::move(state);
      return;
    }
  }

 private:
  static constexpr std::size_t kEntries = 8;
  // `bytes` stays while the state is out with a caller, so give_back can refill the entry and the
  // next load can match it again.
  struct Entry {
    fs::path path;
    std::string bytes;
    std::optional<BrainSyncState> state;
    std::optional<AppliedIndex> index;  // applied_ops and retained_ops, once asked
  };
  std::mutex mu_;
  std::list<Entry> entries_;
};

ParsedStates& parsed_states() {
  static ParsedStates states;
  return states;
}

}  // namespace

namespace {

// The file is read on every call; the cache saves only the parsing. With `take` the returned state
// is the only parsed one, and the cache entry is left without.
BrainSyncState load_state(const fs::path& root, std::string_view entity_id, bool take) {
  BrainSyncState state;
  const fs::path path = state_path_in(root, entity_id);
  auto text = fsutil::read_file_bytes(path);
  if (!text) {
    if (text.error().io_kind() != IoKind::NotFound)
      state.load_error = fmt::format("unreadable brain sync state: {}", text.error().message());
    else if (take)
      parsed_states().forget(path);
    return state;
  }
  if (auto known = parsed_states().find(path, *text, take)) return std::move(*known);
  auto parsed = json::from_text<BrainSyncState>(*text);
  if (!parsed) {
    state.load_error = fmt::format("corrupt brain sync state: {}", parsed.error().message());
    return state;
  }
  if (take) {
    // The bytes go in without a state because the caller receives the only one; give_back or a
    // save fills the gap.
    parsed_states().keep(path, std::move(*text), std::nullopt);
  } else {
    parsed_states().keep(path, std::move(*text), *parsed);
  }
  return std::move(*parsed);
}

}  // namespace

BrainSyncState load_state_in(const fs::path& root, std::string_view entity_id) {
  return load_state(root, entity_id, false);
}

void give_back_state_in(const fs::path& root, std::string_view entity_id, BrainSyncState&& state) {
  // A state that failed to load does not represent the file, so it must not be cached as its
  // contents.
  if (state.load_error) return;
  parsed_states().give_back(state_path_in(root, entity_id), std::move(state));
}

std::expected<void, AppError> save_state_in(const fs::path& root, std::string_view entity_id,
                                            const BrainSyncState& state) {
  // The copy is a temporary, so this calls the overload that takes the state over.
  return save_state_in(root, entity_id, BrainSyncState(state));
}

namespace {

// The caller must already have folded the pending mutations into `state`, because a successful
// save deletes every mutation record. An error from that last step comes back although the state
// itself is on disk.
std::expected<void, AppError> save_state(const fs::path& root, std::string_view entity_id,
                                         BrainSyncState&& state,
                                         std::optional<AppliedIndex> index) {
  if (state.load_error) return std::unexpected(AppError::config(*state.load_error));
  if (auto made = create_dirs(memory::client_dir_in(root, entity_id)); !made) return made;
  const fs::path path = state_path_in(root, entity_id);
  std::string bytes = state_text(state);
  // The cache is touched only after the write succeeded, so a failed write never leaves it
  // claiming bytes the file does not hold. The journal goes last: a crash before that replays
  // mutations the state already contains, which changes nothing.
  if (auto written = fsutil::write_atomic(path, bytes); !written) return written;
  parsed_states().keep(path, std::move(bytes), std::move(state), std::move(index));
  return clear_pending_state_mutations(root, entity_id);
}

}  // namespace

std::expected<void, AppError> save_state_in(const fs::path& root, std::string_view entity_id,
                                            BrainSyncState&& state) {
  return save_state(root, entity_id, std::move(state), std::nullopt);
}

bool taken_state_applied(const fs::path& root, std::string_view entity_id,
                         const BrainSyncState& state, std::string_view op_id) {
  // No answer from the index, because there is no entry or the counts differ, means a scan of both
  // lists, so the result is the same and only slower.
  if (std::optional<bool> known =
          parsed_states().applied(state_path_in(root, entity_id), state, op_id))
    return *known;
  return already_applied(state, op_id);
}

std::expected<void, AppError> save_noted_state_in(const fs::path& root,
                                                  std::string_view entity_id,
                                                  BrainSyncState&& state,
                                                  std::string_view op_id) {
  std::optional<AppliedIndex> index = parsed_states().take_index(state_path_in(root, entity_id));
  // The index goes on with one id more only where the state has just that one more.
  const bool goes_on = index && !state.applied_ops.empty() && state.applied_ops.back() == op_id &&
                       index->size() + 1 == state.applied_ops.size() + state.retained_ops.size() &&
                       index->emplace(op_id).second;
  if (!goes_on) index.reset();
  return save_state(root, entity_id, std::move(state), std::move(index));
}

bool note_applied(BrainSyncState& state, std::string_view op_id) {
  if (already_applied(state, op_id)) return false;
  note_new_applied(state, op_id);
  return true;
}

// Does not look for duplicates; the caller must know that the id is in neither list. A repeated id
// would also make the index count fall short and turn later lookups into scans.
void note_new_applied(BrainSyncState& state, std::string_view op_id) {
  state.applied_ops.emplace_back(op_id);
  if (state.applied_ops.size() > kAppliedOpsCap) {
    // Normally 1: at 4097 ids the oldest one moves over. A file that held 5000 gives 5001 after
    // the append, and 905 move at once. They are appended in order, so retained_ops stays oldest
    // first.
    const auto drop = static_cast<std::ptrdiff_t>(state.applied_ops.size() - kAppliedOpsCap);
    state.retained_ops.insert(state.retained_ops.end(),
                              std::make_move_iterator(state.applied_ops.begin()),
                              std::make_move_iterator(state.applied_ops.begin() + drop));
    // The strings at the front were moved from, so they must go before anyone scans the list.
    state.applied_ops.erase(state.applied_ops.begin(), state.applied_ops.begin() + drop);
  }
}

bool note_tombstone(BrainSyncState& state, std::string_view item_id) {
  if (contains(state.tombstones, item_id)) return false;
  state.tombstones.emplace_back(item_id);
  return true;
}

bool already_applied(const BrainSyncState& state, std::string_view op_id) {
  return contains(state.applied_ops, op_id) || contains(state.retained_ops, op_id);
}

std::expected<void, AppError> journal_state_mutation_in(const fs::path& root,
                                                        std::string_view entity_id,
                                                        const PendingBrainStateMutation& mutation) {
  // The id becomes a folder name in the path, so it is checked before any folder is created.
  if (auto safe = fsutil::safe_segment(entity_id); !safe) return safe;
  const fs::path dir = pending_state_dir_in(root, entity_id);
  if (auto made = create_dirs(dir); !made) return made;
  const fs::path file = dir / (ids::uuid_v4() + std::string(kMutationExtension));
  if (auto written = fsutil::write_atomic(file, json::to_compact(mutation)); !written)
    return written;
  return fsutil::sync_parent_directory(dir);
}

std::expected<Journal<PendingBrainStateMutation>, AppError> pending_state_mutations_in(
    const fs::path& root, std::string_view entity_id) {
  return read_journal<PendingBrainStateMutation>(pending_state_dir_in(root, entity_id),
                                                 kMutationExtension, "state",
                                                 [](const PendingBrainStateMutation&) {
                                                   return true;
                                                 });
}

std::expected<Journal<PendingBrainRemoval>, AppError> pending_removals_in(
    const fs::path& root, std::string_view entity_id) {
  return read_journal<PendingBrainRemoval>(
      pending_state_dir_in(root, entity_id), kRemovalExtension, "removal",
      [](const PendingBrainRemoval& r) {
        // reconcile dereferences item_id without a test of its own and relies on this check.
        return r.op.kind == kMemoryRemove && r.op.item_id &&
               fsutil::safe_segment(*r.op.item_id).has_value();
      });
}

std::expected<void, AppError> clear_pending_state_mutations(const fs::path& root,
                                                            std::string_view entity_id) {
  const fs::path dir = pending_state_dir_in(root, entity_id);
  // A record that does not read is evidence: it stops the clear as it stops the reconcile.
  auto mutations = pending_state_mutations_in(root, entity_id);
  if (!mutations) return std::unexpected(std::move(mutations.error()));
  // Stopping halfway does no harm after a save: the files left over describe changes the state
  // already has.
  for (const auto& [file, mutation] : *mutations)
    if (auto removed = fsutil::remove_file_durable(file); !removed) return removed;
  // Removal records and foreign files keep the folder; that failure is the expected one.
  std::error_code ec;
  // Removes only an empty folder, so waiting removal records are never deleted along with it. A
  // folder that does not exist also gives false, and the call succeeds.
  if (fs::remove(dir, ec)) return fsutil::sync_parent_directory(dir);
  return {};
}

namespace {

// Both journals and, if needed, the feed are read before anything is saved or deleted, so an
// unreadable record leaves the disk as it was.
std::expected<BrainSyncState, AppError> reconcile(const fs::path& root, std::string_view entity_id,
                                                  bool take) {
  BrainSyncState state = load_state(root, entity_id, take);
  if (state.load_error) return std::unexpected(AppError::config(*state.load_error));

  auto mutations = pending_state_mutations_in(root, entity_id);
  if (!mutations) return std::unexpected(std::move(mutations.error()));
  bool changed = false;
  for (const auto& [path, mutation] : *mutations) {
    // `|=` evaluates its right side even when `changed` is already true, so no mutation is
    // skipped. Records come in file-name order, which for uuid names is not the order they were
    // journalled in.
    if (mutation.applied_op_id) changed |= note_applied(state, *mutation.applied_op_id);
    if (mutation.tombstone) changed |= note_tombstone(state, *mutation.tombstone);
  }

  auto removals = pending_removals_in(root, entity_id);
  if (!removals) return std::unexpected(std::move(removals.error()));
  std::vector<fs::path> finished;
  std::optional<AppError> enqueue_error;
  // The feed (up to its 5 MiB cap) is read only when a removal waits to be judged by it.
  if (!removals->empty()) {
    auto feed = memory::read_memory_feed_at(memory::memory_feed_path_in(root, entity_id));
    if (!feed) return std::unexpected(std::move(feed.error()));
    std::unordered_set<std::string> in_feed;
    in_feed.reserve(feed->size());
    // Only the ids are needed, so they are moved out of items that are not used again.
    for (types::MemoryItem& item : *feed) in_feed.insert(std::move(item.id));

    const bool live_root = fsutil::same_path(root, fsutil::data_root());
    // The outer optional says whether the lookup was made, the inner one whether the entity has a
    // workspace. One lookup serves all removals, and none is made when nothing has to be
    // published.
    std::optional<std::optional<std::string>> org;
    for (const auto& [path, removal] : *removals) {
      const std::string& item_id = *removal.op.item_id;
      // The item is still in the feed, so its removal has not happened. The record stays untouched
      // for a later call.
      if (in_feed.contains(item_id)) continue;
      changed |= note_applied(state, removal.op.op_id);
      changed |= note_tombstone(state, item_id);
      // Under any other root the removal is noted in the state but not published, and its record
      // stays.
      if (!live_root) continue;
      if (!org) org = registry::resolve_entity_org(entity_id);
      if (!*org) {
        finished.push_back(path);
        continue;
      }
      auto queued = sync::try_enqueue(**org, kBrainOpEntity, entity_id, "upsert",
                                      json::to_value(removal.op), removal.summary);
      if (!queued) {
        // Only the first error is kept, and the loop goes on so that one failure does not hold up
        // the other removals. An answer of false also keeps the record, for another attempt.
        if (!enqueue_error) enqueue_error = std::move(queued.error());
      } else if (*queued) {
        finished.push_back(path);
      }
    }
  }

  if (changed) {
    // Passed as an lvalue, so it is copied: `state` is still returned below. The cache entry then
    // holds its own state again, even when this one had been taken out.
    if (auto saved = save_state_in(root, entity_id, state); !saved)
      return std::unexpected(std::move(saved.error()));
  } else if (!mutations->empty()) {
    if (auto cleared = clear_pending_state_mutations(root, entity_id); !cleared)
      return std::unexpected(std::move(cleared.error()));
  }
  // Only after the save, since until then the record is what brings the tombstone back after a
  // crash. A crash before the deletion enqueues the same operation again under the same op_id.
  for (const fs::path& path : finished)
    if (auto removed = fsutil::remove_file_durable(path); !removed)
      return std::unexpected(std::move(removed.error()));
  if (enqueue_error) return std::unexpected(std::move(*enqueue_error));
  return state;
}

}  // namespace

std::expected<BrainSyncState, AppError> reconcile_pending_state_in(const fs::path& root,
                                                                   std::string_view entity_id) {
  return reconcile(root, entity_id, false);
}

std::expected<BrainSyncState, AppError> take_reconciled_state_in(const fs::path& root,
                                                                 std::string_view entity_id) {
  return reconcile(root, entity_id, true);
}

// An empty result may also stand for a file that exists but could not be read. Where the map will
// be changed and saved back, use load_json_map_fallible, or the save replaces that file.
template <class V>
JsonMap<V> load_json_map(const fs::path& path) {
  auto text = fsutil::read_file_bytes(path);
  if (!text) return {};
  auto parsed = json::from_text<JsonMap<V>>(*text);
  if (!parsed) return {};
  return std::move(*parsed);
}

template <class V>
std::expected<JsonMap<V>, AppError> load_json_map_fallible(const fs::path& path) {
  auto text = fsutil::read_file_bytes(path);
  if (!text) {
    if (text.error().io_kind() == IoKind::NotFound) return JsonMap<V>{};
    return std::unexpected(std::move(text.error()));
  }
  return parse_record<JsonMap<V>>(*text);
}

template <class V>
std::expected<void, AppError> save_json_map(const fs::path& path, const JsonMap<V>& map) {
  if (auto made = create_dirs(path.parent_path()); !made) return made;
  return fsutil::write_atomic(path, json::to_pretty(map));
}

// The templates are defined only in this source file and the header declares these instances
// extern. Another value type needs a line here and one there, or it will not link.
template JsonMap<std::string> load_json_map(const fs::path&);
template JsonMap<std::uint32_t> load_json_map(const fs::path&);
template std::expected<JsonMap<std::string>, AppError> load_json_map_fallible(const fs::path&);
template std::expected<JsonMap<std::uint32_t>, AppError> load_json_map_fallible(const fs::path&);
template std::expected<void, AppError> save_json_map(const fs::path&, const JsonMap<std::string>&);
template std::expected<void, AppError> save_json_map(const fs::path&,
                                                     const JsonMap<std::uint32_t>&);

}  // namespace zorv::brain_sync
