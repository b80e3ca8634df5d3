/*
 * Keeps a journal file of intended changes and settles each entry through the publisher installed
 * for its kind. prepare appends an entry and returns a handle; publish, withdraw, discard, finish
 * or defer then ends the handle, removing the entry or leaving it in the journal. publish_pending
 * collects the entries that no handle holds, groups them by kind, asks each publisher for outcomes
 * and removes the settled ones in one rewrite. The journal mutex guards the file, the registry
 * mutex guards the publishers and in-flight ids, and the pass mutex admits one pass at a time.
 * Where locks nest, the order is pass, journal, registry; publishers are called with neither the
 * journal nor the registry lock held.
 */
#include "store/change_intents.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <cerrno>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "json/json.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_file.hpp"
#include "store/internal/fs_posix.hpp"

// The quoted names are the keys in the journal on disk, so changing one changes the format that
// journals already written must match.
template <> struct zorv::json::Describe<zorv::change_intents::ChangeIntent> {
  using T = zorv::change_intents::ChangeIntent;
  static constexpr std::string_view name = "ChangeIntent";
  static constexpr auto fields = ::zorv::json::field_table(
      field("id", &T::id), field("kind", &T::kind), field("workspace_id", &T::workspace_id),
      field("entity_id", &T::entity_id), field("body", &T::body));
};

namespace zorv::change_intents {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::logger("zorv::change_intents"); }

// One mutex guards both members. in_flight lives in memory only: after a restart it is empty,
// which is how entries left by a crash become visible to pending(). The transparent comparators
// let a string_view be looked up without building a string.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Publisher>, std::less<>> publishers;
  std::set<std::string, std::less<>> in_flight;
};

Registry& registry() {
  static Registry r;
  return r;
}

// Every read-modify-write of the journal file.
std::mutex& journal_mutex() {
  static std::mutex m;
  return m;
}

// One pass at a time: two passes never publish the same intent twice.
std::mutex& pass_mutex() {
  static std::mutex m;
  return m;
}

// Copies the shared_ptr under the lock and lets the lock go before the caller uses it. The
// publisher therefore runs outside the registry lock and stays alive through the call even if
// install_publisher replaces or removes it meanwhile.
std::shared_ptr<Publisher> publisher_of(std::string_view kind) {
  Registry& r = registry();
  std::lock_guard held(r.mutex);
  auto it = r.publishers.find(kind);
  return it == r.publishers.end() ? nullptr : it->second;
}

// Ids sort by the time they were recorded, ties broken by a process-wide counter.
std::string next_id() {
  static std::atomic<std::uint64_t> last{0};
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  std::uint64_t previous = last.load();
  std::uint64_t next = 0;
  do {
    // The previous value plus one wins when the clock stands still or steps back: with last at
    // 1000 and now at 1000 or 990, the result is 1001. A failed exchange reloads previous, so a
    // racing thread computes again from the newer value.
    next = std::max(now, previous + 1);
  } while (!last.compare_exchange_weak(previous, next));
  // Padding to 20 digits, the width of the largest 64-bit value, makes string order equal number
  // order; the sort in publish_pending_of relies on that.
  return fmt::format("{:020}-{}", next, ids::uuid_v4());
}

AppError unreadable(const fs::path& file) {
  return AppError::io(IoKind::InvalidData,
                      fmt::format("unreadable change intents {}", file.string()));
}

// The journal as written; the caller holds journal_mutex. Nothing is skipped: a file that does
// not read, or an intent with a bad id, kind or owner, fails.
std::expected<std::vector<ChangeIntent>, AppError> read_locked(const fs::path& file) {
  auto bytes = fsutil::read_file_bytes(file);
  if (!bytes) {
    // A missing file is the normal empty state, since write_locked removes the journal with its
    // last intent. Every other read error is passed on, so that no caller rewrites a journal it
    // could not read.
    if (bytes.error().io_kind() == IoKind::NotFound) return std::vector<ChangeIntent>{};
    return std::unexpected(std::move(bytes.error()));
  }
  auto intents = json::from_text<std::vector<ChangeIntent>>(*bytes);
  if (!intents) return std::unexpected(unreadable(file));
  for (const ChangeIntent& i : *intents)
    if (i.id.empty() || i.kind.empty() || !fsutil::safe_segment(i.workspace_id) ||
        !fsutil::safe_segment(i.entity_id))
      return std::unexpected(unreadable(file));
  return std::move(*intents);
}

// Replaces the journal with `intents` (the caller holds journal_mutex): an empty list removes
// the file.
fsutil::Status write_locked(const fs::path& file, const std::vector<ChangeIntent>& intents) {
  // The text is built in full before the file is touched, so a failed serialisation leaves the old
  // journal as it was.
  if (!intents.empty()) {
    std::string text;
    try {
      text = json::to_compact(intents);
    } catch (const AppError& e) {
      return std::unexpected(e);
    }
    // write_atomic flushes the parent of every folder it makes, and the file's folder after
    // the rename.
    return fsutil::write_atomic(file, text);
  }
  if (const int err = fsutil::internal::unlink_path(file); err) {
    // Already gone is the state wanted, so this counts as success.
    if (err == ENOENT) return {};
    return std::unexpected(AppError::from_error_code(std::error_code(err, std::generic_category())));
  }
  // Flushes the folder so that the removal itself lasts; otherwise a crash could bring the old
  // journal back with intents already settled. A folder that no longer exists has nothing to
  // flush.
  auto synced = fsutil::sync_parent_directory(file);
  if (!synced && synced.error().io_kind() != IoKind::NotFound) return synced;
  return {};
}

// Removes the intents of these ids from the journal.
fsutil::Status remove_ids(const std::set<std::string, std::less<>>& ids) {
  // Read, filter and write happen under one hold of the journal lock, so an intent added by a
  // concurrent prepare is not lost. When there are no ids, or none of them is in the journal,
  // nothing is written.
  if (ids.empty()) return {};
  const fs::path file = journal_path_in(fsutil::data_root());
  std::lock_guard held(journal_mutex());
  auto intents = read_locked(file);
  if (!intents) return std::unexpected(std::move(intents.error()));
  const std::size_t before = intents->size();
  std::erase_if(*intents, [&](const ChangeIntent& i) { return ids.contains(i.id); });
  if (intents->size() == before) return {};
  return write_locked(file, *intents);
}

fsutil::Status remove_id(const std::string& id) {
  return remove_ids(std::set<std::string, std::less<>>{id});
}

}  // namespace

fs::path journal_path_in(const fs::path& root) {
  return root / "activity" / std::string(kJournalFile);
}

// Replacing or removing a publisher does not interrupt a call already running on the old one,
// because that caller holds its own shared_ptr.
void install_publisher(std::string_view kind, std::shared_ptr<Publisher> publisher) {
  Registry& r = registry();
  std::lock_guard held(r.mutex);
  if (publisher)
    r.publishers.insert_or_assign(std::string(kind), std::move(publisher));
  else if (auto it = r.publishers.find(kind); it != r.publishers.end())
    r.publishers.erase(it);
}

// The exchange empties the source. A moved-from std::optional still holds a value, so a plain move
// would let the source's destructor withdraw an intent that now belongs to this handle.
Prepared::Prepared(Prepared&& other) noexcept : intent_(std::exchange(other.intent_, std::nullopt)) {}

Prepared& Prepared::operator=(Prepared&& other) noexcept {
  if (this != &other) {
    // Settles the intent held so far before taking the new one. Merely overwriting it would leave
    // its id in in_flight, and passes in this process would go on skipping it.
    withdraw();
    intent_ = std::exchange(other.intent_, std::nullopt);
  }
  return *this;
}

Prepared::~Prepared() { withdraw(); }

// Takes the intent out of flight and empties the handle, leaving the journal alone. An entry still
// in the journal is open to the next pass from here on, and later calls on this handle, the
// destructor's withdraw included, do nothing.
void Prepared::release() noexcept {
  if (!intent_) return;
  Registry& r = registry();
  std::lock_guard held(r.mutex);
  if (auto it = r.in_flight.find(intent_->id); it != r.in_flight.end()) r.in_flight.erase(it);
  intent_.reset();
}

bool Prepared::publish() noexcept {
  if (!intent_) return false;
  bool queued = false;
  try {
    const std::shared_ptr<Publisher> publisher = publisher_of(intent_->kind);
    if (!publisher) {
      logger()->warn("no publisher for {} intent {}; it waits", intent_->kind, intent_->id);
    } else if (auto published = publisher->publish(*intent_); !published) {
      logger()->warn("{} intent {} of {} waits for the next pass: {}", intent_->kind, intent_->id,
                     intent_->entity_id, published.error().message());
    } else if (*published) {
      // Set before the removal: the change is queued even if the journal entry cannot be removed.
      // In that case the result is still true, and a later pass hands the entry to the publisher's
      // recover.
      queued = true;
      if (auto removed = remove_id(intent_->id); !removed)
        logger()->warn("published {} intent {} not removed: {}", intent_->kind, intent_->id,
                       removed.error().message());
    }
  } catch (const std::exception& e) {
    logger()->error("{} intent {} waits for the next pass: {}", intent_->kind, intent_->id,
                    e.what());
  }
  // Comes after the removal, so the id stays in flight while the entry is being taken out. Both
  // the failure paths and the success path end here.
  release();
  return queued;
}

void Prepared::withdraw() noexcept {
  if (!intent_) return;
  try {
    const std::shared_ptr<Publisher> publisher = publisher_of(intent_->kind);
    if (!publisher) {
      release();
      return;
    }
    // The publisher's recover takes a span, so a single intent goes in as an array of one and
    // exactly one outcome must come back. Published and Dropped both remove the entry; Waiting, an
    // error or a wrong count keeps it.
    const ChangeIntent one[] = {*intent_};
    auto outcomes = publisher->recover(one);
    if (!outcomes || outcomes->size() != 1) {
      logger()->warn("{} intent {} of {} waits for the next pass: {}", intent_->kind, intent_->id,
                     intent_->entity_id,
                     outcomes ? "no outcome" : outcomes.error().message());
    } else if (outcomes->front() != Outcome::Waiting) {
      if (auto removed = remove_id(intent_->id); !removed)
        logger()->warn("settled {} intent {} not removed: {}", intent_->kind, intent_->id,
                       removed.error().message());
    }
  } catch (const std::exception& e) {
    logger()->warn("{} intent {} waits for the next pass: {}", intent_->kind, intent_->id,
                   e.what());
  }
  release();
}

void Prepared::discard() noexcept {
  if (!intent_) return;
  try {
    if (auto removed = remove_id(intent_->id); !removed)
      logger()->warn("discarded {} intent {} not removed: {}", intent_->kind, intent_->id,
                     removed.error().message());
  } catch (const std::exception& e) {
    logger()->warn("discarded {} intent {} not removed: {}", intent_->kind, intent_->id, e.what());
  }
  release();
}

void Prepared::finish() noexcept { discard(); }

// The log call sits in its own try block because formatting may throw; whatever happens there,
// release still runs and the intent does not stay in flight.
void Prepared::defer(const AppError& failure) noexcept {
  if (!intent_) return;
  try {
    logger()->warn("{} intent {} of {} waits for the next pass: {}", intent_->kind, intent_->id,
                   intent_->entity_id, failure.message());
  } catch (...) {
  }
  release();
}

std::expected<Prepared, AppError> prepare(ChangeIntent intent) {
  // Checks the same rules as read_locked before anything is written. One entry that broke them
  // would make the whole journal unreadable, and with it every later prepare and pass.
  if (intent.kind.empty()) return std::unexpected(AppError::config("change intent without kind"));
  if (auto safe = fsutil::safe_segment(intent.workspace_id); !safe)
    return std::unexpected(std::move(safe.error()));
  if (auto safe = fsutil::safe_segment(intent.entity_id); !safe)
    return std::unexpected(std::move(safe.error()));
  // Replaces whatever id the caller set.
  intent.id = next_id();
  const fs::path file = journal_path_in(fsutil::data_root());
  {
    std::lock_guard held(journal_mutex());
    auto intents = read_locked(file);
    if (!intents) return std::unexpected(std::move(intents.error()));
    intents->push_back(intent);
    if (auto written = write_locked(file, *intents); !written)
      return std::unexpected(std::move(written.error()));
    // In flight before the lock goes, so that no pass takes it for one a crash left.
    Registry& r = registry();
    std::lock_guard flight(r.mutex);
    r.in_flight.insert(intent.id);
  }
  return Prepared(std::move(intent));
}

std::expected<std::vector<ChangeIntent>, AppError> pending() {
  const fs::path file = journal_path_in(fsutil::data_root());
  std::expected<std::vector<ChangeIntent>, AppError> intents;
  {
    std::lock_guard held(journal_mutex());
    intents = read_locked(file);
  }
  if (!intents) return intents;
  Registry& r = registry();
  std::lock_guard held(r.mutex);
  std::erase_if(*intents, [&](const ChangeIntent& i) { return r.in_flight.contains(i.id); });
  return intents;
}

namespace {

// One pass over the intents of `only` (every kind when none).
std::expected<std::size_t, AppError> publish_pending_of(std::optional<std::string_view> only) {
  // Held through the publishers' recover calls. std::mutex is not recursive, so a publisher must
  // not call publish_pending from recover.
  std::lock_guard pass(pass_mutex());
  auto intents = pending();
  if (!intents) return std::unexpected(std::move(intents.error()));
  if (only) std::erase_if(*intents, [&](const ChangeIntent& i) { return i.kind != *only; });
  if (intents->empty()) return 0;

  // Grouped by kind, each group in recorded order.
  std::sort(intents->begin(), intents->end(),
            [](const ChangeIntent& a, const ChangeIntent& b) { return a.id < b.id; });
  std::map<std::string, std::vector<ChangeIntent>, std::less<>> by_kind;
  for (ChangeIntent& intent : *intents) by_kind[intent.kind].push_back(std::move(intent));

  std::optional<AppError> first;
  std::size_t published = 0;
  std::set<std::string, std::less<>> settled;
  for (const auto& [kind, group] : by_kind) {
    const std::shared_ptr<Publisher> publisher = publisher_of(kind);
    // A kind without a publisher is no error: its intents stay in the journal and are not counted.
    if (!publisher) continue;
    std::expected<std::vector<Outcome>, AppError> outcomes = std::vector<Outcome>{};
    try {
      outcomes = publisher->recover(group);
    } catch (const AppError& e) {
      outcomes = std::unexpected(e);
    } catch (const std::exception& e) {
      outcomes = std::unexpected(AppError::config(e.what()));
    }
    // Outcomes are matched to intents by position, so two answers for three intents could not be
    // assigned. The whole group then waits, while the other kinds are still tried.
    if (!outcomes || outcomes->size() != group.size()) {
      AppError error = outcomes ? AppError::config("change intent publisher answered out of step")
                                : std::move(outcomes.error());
      logger()->warn("{} intents wait for the next pass: {}", kind, error.message());
      if (!first) first = std::move(error);
      continue;
    }
    for (std::size_t i = 0; i < group.size(); ++i) {
      // For a group answered Published, Dropped, Waiting, the count rises by one, two ids are
      // settled and the third entry stays in the journal.
      if ((*outcomes)[i] == Outcome::Waiting) continue;
      if ((*outcomes)[i] == Outcome::Published) ++published;
      settled.insert(group[i].id);
    }
  }
  // One rewrite of the journal for every intent settled.
  if (auto removed = remove_ids(settled); !removed && !first) first = std::move(removed.error());
  // An error takes the place of the count even when other kinds were published and removed, so a
  // failed result does not mean that nothing was done.
  if (first) return std::unexpected(std::move(*first));
  return published;
}

}  // namespace

std::expected<std::size_t, AppError> publish_pending() { return publish_pending_of(std::nullopt); }

std::expected<std::size_t, AppError> publish_pending(std::string_view kind) {
  return publish_pending_of(kind);
}

}  // namespace zorv::change_intents
