/*
 * Keeps a durable record of changes that still have to be published. prepare writes an intent as a
 * JSON file and returns a handle; publish on that handle passes the intent to the publisher
 * installed for its kind and deletes the file on success. A handle dropped unpublished asks the
 * publisher's recover what became of the change. Files that outlive their handle, after a failure
 * or a crash, are settled by publish_pending. The registry's in_flight set ties the paths
 * together: an id in it belongs to a live handle, and pending leaves its file alone.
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

// These member names are the on-disk format: prepare writes them and pending reads them back,
// possibly in a later run of the program.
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

constexpr std::string_view kExtension = ".json";

std::shared_ptr<spdlog::logger> logger() { return log::logger("zorv::change_intents"); }

// Process-wide state under one mutex. The lock covers just the map and set operations and is never
// held while a publisher runs, so a publisher may itself use this registry without a deadlock.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Publisher>, std::less<>> publishers;
  std::set<std::string, std::less<>> in_flight;
};

Registry& registry() {
  static Registry r;
  return r;
}

// One pass at a time: two passes never publish the same intent twice.
std::mutex& pass_mutex() {
  static std::mutex m;
  return m;
}

// Hands out a shared owner, so the publisher stays alive through the caller's use of it even if
// install_publisher replaces or removes it meanwhile. Null means that the kind has none.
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
  // The number must grow even when the clock stands still or steps back: with last at 1000 and a
  // clock at 990, the next is 1001. A failed exchange reloads previous, and the maximum is taken
  // again.
  std::uint64_t previous = last.load();
  std::uint64_t next = 0;
  do {
    next = std::max(now, previous + 1);
  } while (!last.compare_exchange_weak(previous, next));
  // Padding to 20 digits, enough for any 64-bit number, makes the byte order of ids their numeric
  // order; pending relies on this when it sorts file names.
  return fmt::format("{:020}-{}", next, ids::uuid_v4());
}

fs::path file_of(const fs::path& folder, std::string_view id) {
  return folder / (std::string(id) + std::string(kExtension));
}

// Removes one intent file (one durable step; its folder is not flushed); a missing one counts
// as removed.
fsutil::Status unlink_intent(const fs::path& file) {
  if (const int err = fsutil::internal::unlink_path(file); err && err != ENOENT)
    return std::unexpected(AppError::from_error_code(std::error_code(err, std::generic_category())));
  return {};
}

// Without the folder flush a crash could bring the file back, and a settled intent would be
// offered again. A folder that no longer exists has nothing to flush and counts as success.
fsutil::Status remove_durable(const fs::path& file) {
  if (auto removed = unlink_intent(file); !removed) return removed;
  auto synced = fsutil::sync_parent_directory(file);
  if (!synced && synced.error().io_kind() != IoKind::NotFound) return synced;
  return {};
}

}  // namespace

fs::path folder_in(const fs::path& root) { return root / "activity" / std::string(kFolder); }

// A null publisher uninstalls the kind; its intents then stay on disk until a publisher is
// installed again. Installing over an existing one replaces it.
void install_publisher(std::string_view kind, std::shared_ptr<Publisher> publisher) {
  Registry& r = registry();
  std::lock_guard held(r.mutex);
  if (publisher)
    r.publishers.insert_or_assign(std::string(kind), std::move(publisher));
  else if (auto it = r.publishers.find(kind); it != r.publishers.end())
    r.publishers.erase(it);
}

// Moving an optional leaves the source engaged, so the exchange is what empties it. Otherwise the
// moved-from handle's destructor would withdraw an intent that now belongs to this one.
Prepared::Prepared(Prepared&& other) noexcept : intent_(std::exchange(other.intent_, std::nullopt)) {}

Prepared& Prepared::operator=(Prepared&& other) noexcept {
  if (this != &other) {
    // The overwritten intent is released, not withdrawn: its file stays, and the next pass can see
    // it.
    release();
    intent_ = std::exchange(other.intent_, std::nullopt);
  }
  return *this;
}

// Does nothing after publish, withdraw or a move, since each leaves intent_ empty.
Prepared::~Prepared() { withdraw(); }

// Gives up the handle's claim without touching the file. Callers do this after their own file
// work, because from here on pending may return the intent if its file still exists.
void Prepared::release() noexcept {
  if (!intent_) return;
  Registry& r = registry();
  std::lock_guard held(r.mutex);
  if (auto it = r.in_flight.find(intent_->id); it != r.in_flight.end()) r.in_flight.erase(it);
  intent_.reset();
}

// True means that the publisher took the intent. A missing publisher, an error, an exception or a
// false answer leaves the file for publish_pending. The handle is spent in each case, so a second
// call returns false.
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
      // Set before the removal, as the intent is published whether or not its file goes. A file
      // left behind is given to recover by a later pass.
      queued = true;
      if (auto removed = remove_durable(file_of(folder_in(fsutil::data_root()), intent_->id));
          !removed)
        logger()->warn("published {} intent {} not removed: {}", intent_->kind, intent_->id,
                       removed.error().message());
    }
  } catch (const std::exception& e) {
    logger()->error("{} intent {} waits for the next pass: {}", intent_->kind, intent_->id,
                    e.what());
  }
  release();
  return queued;
}

// Lets the publisher decide, since the handle does not know whether the change took place. Any
// outcome but Waiting settles the intent and deletes its file; without a publisher, or on an
// error, the file waits for a pass.
void Prepared::withdraw() noexcept {
  if (!intent_) return;
  try {
    const std::shared_ptr<Publisher> publisher = publisher_of(intent_->kind);
    if (!publisher) {
      release();
      return;
    }
    const ChangeIntent one[] = {*intent_};
    auto outcomes = publisher->recover(one);
    if (!outcomes || outcomes->size() != 1) {
      logger()->warn("{} intent {} of {} waits for the next pass: {}", intent_->kind, intent_->id,
                     intent_->entity_id,
                     outcomes ? "no outcome" : outcomes.error().message());
    } else if (outcomes->front() != Outcome::Waiting) {
      if (auto removed = remove_durable(file_of(folder_in(fsutil::data_root()), intent_->id));
          !removed)
        logger()->warn("settled {} intent {} not removed: {}", intent_->kind, intent_->id,
                       removed.error().message());
    }
  } catch (const std::exception& e) {
    logger()->warn("{} intent {} waits for the next pass: {}", intent_->kind, intent_->id,
                   e.what());
  }
  release();
}

// Everything that can be refused is checked before the id is registered, so those early returns
// leave neither a file nor an entry in in_flight. The caller's id is overwritten.
std::expected<Prepared, AppError> prepare(ChangeIntent intent) {
  if (intent.kind.empty()) return std::unexpected(AppError::config("change intent without kind"));
  if (auto safe = fsutil::safe_segment(intent.workspace_id); !safe)
    return std::unexpected(std::move(safe.error()));
  if (auto safe = fsutil::safe_segment(intent.entity_id); !safe)
    return std::unexpected(std::move(safe.error()));
  intent.id = next_id();
  const fs::path folder = folder_in(fsutil::data_root());
  std::string text;
  try {
    text = json::to_compact(intent);
  } catch (const AppError& e) {
    return std::unexpected(e);
  }
  {
    // Registered before the file exists, so that a pass running at the same moment cannot take the
    // new file for an abandoned one.
    Registry& r = registry();
    std::lock_guard held(r.mutex);
    r.in_flight.insert(intent.id);
  }
  // From here the handle owns the entry in in_flight: a failed return below destroys it, and
  // withdraw clears the entry.
  Prepared handle(std::move(intent));
  const fs::path file = file_of(folder, handle.intent_->id);
  if (auto written = fsutil::write_atomic(file, text); !written) {
    // A temporary never renamed leaves nothing; a rename whose folder flush failed may leave
    // the file, which then waits in flight until the handle goes and the pass drops it.
    (void)unlink_intent(file);
    return std::unexpected(std::move(written.error()));
  }
  // A folder made by this write must survive a crash as well.
  if (auto synced = fsutil::sync_parent_directory(folder); !synced) {
    (void)unlink_intent(file);
    return std::unexpected(std::move(synced.error()));
  }
  return handle;
}

// Answers the intents without a live handle, oldest first. A folder not yet created means none.
std::expected<std::vector<ChangeIntent>, AppError> pending() {
  const fs::path folder = folder_in(fsutil::data_root());
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::vector<ChangeIntent>{};
    return std::unexpected(AppError::from_error_code(ec));
  }
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.size() > kExtension.size() && name.ends_with(kExtension))
      files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());

  // Copied after the listing, and the order matters: an id is registered before its file is
  // written, so a listed file is either in this copy or already released. Copying first would miss
  // an intent prepared between the two steps.
  std::set<std::string, std::less<>> in_flight;
  {
    Registry& r = registry();
    std::lock_guard held(r.mutex);
    in_flight = r.in_flight;
  }
  std::vector<ChangeIntent> intents;
  intents.reserve(files.size());
  for (const fs::path& file : files) {
    const std::string id = file.stem().string();
    if (in_flight.contains(id)) continue;
    auto bytes = fsutil::read_file_bytes(file);
    if (!bytes) {
      if (bytes.error().io_kind() == IoKind::NotFound) continue;  // published meanwhile
      return std::unexpected(std::move(bytes.error()));
    }
    auto intent = json::from_text<ChangeIntent>(*bytes);
    // The id inside must match the file name, because removal later builds the path from the id.
    // One bad file fails the whole call rather than being skipped.
    if (!intent || intent->id != id)
      return std::unexpected(AppError::io(
          IoKind::InvalidData, fmt::format("unreadable change intent {}", file.string())));
    intents.push_back(std::move(*intent));
  }
  return intents;
}

// Settles what pending returns and answers how many were published; intents settled otherwise are
// removed but not counted. A failure in one kind does not stop the others, but the first error is
// then returned in place of the count.
std::expected<std::size_t, AppError> publish_pending() {
  std::lock_guard pass(pass_mutex());
  auto intents = pending();
  if (!intents) return std::unexpected(std::move(intents.error()));
  if (intents->empty()) return 0;

  // Grouped by kind, each group in recorded order.
  std::map<std::string, std::vector<ChangeIntent>, std::less<>> by_kind;
  for (ChangeIntent& intent : *intents) by_kind[intent.kind].push_back(std::move(intent));

  const fs::path folder = folder_in(fsutil::data_root());
  std::optional<AppError> first;
  std::size_t published = 0;
  bool removed_any = false;
  for (const auto& [kind, group] : by_kind) {
    const std::shared_ptr<Publisher> publisher = publisher_of(kind);
    if (!publisher) continue;
    std::expected<std::vector<Outcome>, AppError> outcomes = std::vector<Outcome>{};
    try {
      outcomes = publisher->recover(group);
    } catch (const AppError& e) {
      outcomes = std::unexpected(e);
    } catch (const std::exception& e) {
      outcomes = std::unexpected(AppError::config(e.what()));
    }
    // Outcomes are matched to intents by position, so with three intents and two answers none can
    // be assigned and the whole group stays.
    if (!outcomes || outcomes->size() != group.size()) {
      AppError error = outcomes ? AppError::config("change intent publisher answered out of step")
                                : std::move(outcomes.error());
      logger()->warn("{} intents wait for the next pass: {}", kind, error.message());
      if (!first) first = std::move(error);
      continue;
    }
    for (std::size_t i = 0; i < group.size(); ++i) {
      if ((*outcomes)[i] == Outcome::Waiting) continue;
      if ((*outcomes)[i] == Outcome::Published) ++published;
      // Unflushed here, so that one folder flush after the loop covers all removals. A crash
      // before it may bring files back, so recover can be asked about an intent it has already
      // settled.
      if (auto removed = unlink_intent(file_of(folder, group[i].id)); !removed) {
        logger()->warn("{} intent {} not removed: {}", kind, group[i].id,
                       removed.error().message());
        if (!first) first = std::move(removed.error());
        continue;
      }
      removed_any = true;
    }
  }
  if (removed_any) {
    if (auto synced = fsutil::sync_directory(folder); !synced && !first)
      first = std::move(synced.error());
  }
  if (first) return std::unexpected(std::move(*first));
  return published;
}

}  // namespace zorv::change_intents
