/*
 * Keeps the notifications of all organisations in one JSON file and lets each operation work on
 * those of the active one. Every operation opens an account write, takes the file lock, loads the
 * full list and filters it in memory. Saving always writes the full list back, so entries of other
 * organisations must stay in it. The backfill stamps entries that have no organisation, and the
 * table at the end maps an entry to its JSON keys.
 */
#include "notifications/notifications.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "store/identity.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::notifications {

namespace {

namespace fs = std::filesystem;
using Items = std::vector<Notification>;

auto logger() { return log::logger("zorv_lib::notifications"); }

// An entry belongs to the active organisation, or to none while none is active.
bool visible(const Notification& n, const std::optional<std::string>& org) {
  // With an organisation active, an entry without one is hidden too, until the backfill stamps it.
  return org ? n.org_id == org : !n.org_id;
}

std::expected<Items, AppError> parse_items(std::string_view bytes) {
  auto items = json::from_text<Items>(bytes);
  if (!items) return std::unexpected(items.error().to_app_error());
  return std::move(*items);
}

// The load-change-save of the visible entries of the active organisation; `change` answers
// whether the file must be written.
template <class Change>
std::expected<void, AppError> change_visible(Change&& change) {
  // `change` gets the entries of every organisation, not just the visible ones, and what it leaves
  // is saved as the whole file. It must therefore test visible() itself and leave the others
  // alone. When it answers false the file is not touched, and the call still succeeds.
  auto write = account_boundary::begin_current_write();
  if (!write) return std::unexpected(std::move(write.error()));
  const fs::path root = fsutil::data_root();
  std::lock_guard lock(file_lock());
  const std::optional<std::string> org = workspace::active_org_in(root);
  auto items = load_items(root);
  if (!items) return std::unexpected(std::move(items.error()));
  if (!change(*items, org)) return {};
  return save_items(root, *items);
}

}  // namespace

bool is_known_kind(std::string_view kind) {
  return std::find(std::begin(kKinds), std::end(kKinds), kind) != std::end(kKinds);
}

std::mutex& file_lock() {
  // The mutex is not recursive: load_items and save_items rely on the caller's lock and must not
  // take it themselves.
  static std::mutex mu;
  return mu;
}

std::expected<Items, AppError> load_items(const fs::path& root) {
  // The parser is handed over so that a file which does not parse can be replaced by a backup that
  // does. No value means there was no file, which reads as an empty list.
  auto loaded = fsutil::load_or_recover(root / kFileName, parse_items);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return std::move(*loaded).value_or(Items{});
}

std::expected<void, AppError> save_items(const fs::path& root, const Items& items) {
  return fsutil::save_with_backup(root / kFileName, items.empty() ? std::string("[]") : json::to_pretty(items));
}

std::expected<Notification, AppError> add_for_account(std::string_view kind, std::string_view title,
                                                      std::string_view body,
                                                      std::optional<std::string> workspace_id,
                                                      std::uint64_t expected_generation,
                                                      const std::optional<std::string>& expected_user_id) {
  if (!is_known_kind(kind))
    return std::unexpected(AppError::client(
        400, fmt::format("Unknown notification kind '{}'; the kinds are {}", text::cut_to_chars(kind, 200),
                         fmt::join(kKinds, ", "))));
  auto write = account_boundary::begin_write(expected_generation);
  if (!write) return std::unexpected(std::move(write.error()));
  const fs::path root = fsutil::data_root();
  // A blank id skips the owner check, but trimming serves only that test: the comparison uses the
  // id as given, so " u1" does not match an owner "u1". With an id given, having no local owner is
  // a refusal as well.
  if (expected_user_id && !text::trim(*expected_user_id).empty()) {
    const std::optional<std::string> owner = identity::local_account_owner_in(root);
    if (!owner || *owner != *expected_user_id)
      return std::unexpected(AppError::config("notification belongs to a different signed-in account"));
  }
  std::lock_guard lock(file_lock());
  auto items = load_items(root);
  if (!items) return std::unexpected(std::move(items.error()));
  const SystemTime now = clock().now_utc();
  const SystemTime cutoff = now - std::chrono::seconds(kMaxAgeSeconds);
  // Expiry covers the entries of every organisation, visible or not. At noon on the 8th the cutoff
  // is noon on the 1st, and an entry from exactly then goes. An entry whose time cannot be parsed
  // is kept, since its age is unknown.
  std::erase_if(*items, [&](const Notification& n) {
    const auto at = timefmt::parse_rfc3339(n.created_at);
    return at && *at <= cutoff;
  });
  // The creation time is the same `now` the cutoff came from. The organisation is read under the
  // file lock and stays empty when none is active.
  Notification entry{.id = ids::short_id(),
                     .kind = std::string(kind),
                     .title = std::string(title),
                     .body = std::string(body),
                     .workspace_id = std::move(workspace_id),
                     .org_id = workspace::active_org_in(root),
                     .created_at = timefmt::rfc3339(now)};
  items->push_back(entry);
  // The pruning and the new entry reach the file in this one save; if it fails, the caller gets
  // the error and no entry.
  if (auto saved = save_items(root, *items); !saved) return std::unexpected(std::move(saved.error()));
  return entry;
}

std::expected<Items, AppError> list() {
  auto write = account_boundary::begin_current_write();
  if (!write) return std::unexpected(std::move(write.error()));
  const fs::path root = fsutil::data_root();
  std::lock_guard lock(file_lock());
  auto items = load_items(root);
  if (!items) return std::unexpected(std::move(items.error()));
  const std::optional<std::string> org = workspace::active_org_in(root);
  // Filters the loaded copy only; nothing is saved. Expired entries are not dropped here either,
  // so they stay listed until the next add.
  std::erase_if(*items, [&](const Notification& n) { return !visible(n, org); });
  // Times are compared as text, which matches time order as long as they share one format and
  // offset, as those written by add_for_account do. The stable sort keeps entries with equal times
  // in file order.
  std::stable_sort(items->begin(), items->end(),
                   [](const Notification& a, const Notification& b) { return a.created_at > b.created_at; });
  return std::move(*items);
}

std::expected<void, AppError> mark_read(std::string_view id) {
  return change_visible([&](Items& items, const std::optional<std::string>& org) {
    bool changed = false;
    for (Notification& n : items) {
      // The loop does not stop at the first match, so a repeated id is marked everywhere it is
      // visible. An unknown, hidden or already read id changes nothing and is still a success.
      if (n.read || n.id != id || !visible(n, org)) continue;
      n.read = true;
      changed = true;
    }
    return changed;
  });
}

std::expected<void, AppError> mark_all_read() {
  return change_visible([](Items& items, const std::optional<std::string>& org) {
    bool changed = false;
    for (Notification& n : items) {
      if (n.read || !visible(n, org)) continue;
      n.read = true;
      changed = true;
    }
    return changed;
  });
}

std::expected<void, AppError> clear_all() {
  return change_visible([](Items& items, const std::optional<std::string>& org) {
    std::erase_if(items, [&](const Notification& n) { return visible(n, org); });
    // True even when nothing was erased, so the file is rewritten each time.
    return true;
  });
}

void run_org_backfill(const fs::path& root) {
  auto write = account_boundary::begin_current_write();
  if (!write) return;
  std::error_code ec;
  // If the check itself fails, exists() answers false and the pass runs; that does no harm,
  // because entries that already have an organisation are skipped.
  if (fs::exists(root / kBackfillMarker, ec)) return;
  const std::optional<std::string> org = workspace::active_org_in(root);
  if (!org) return;
  std::size_t stamped = 0;
  // Carries an error out of the locked block, so that logging and writing the marker happen after
  // the lock is released.
  std::optional<AppError> failure;
  {
    std::lock_guard lock(file_lock());
    auto items = load_items(root);
    if (!items) {
      failure = std::move(items.error());
    } else {
      for (Notification& n : *items) {
        if (n.org_id) continue;
        n.org_id = *org;
        ++stamped;
      }
      // With nothing to stamp the file is left alone, yet the marker below is still written, and
      // later starts stop at it.
      if (stamped > 0) {
        if (auto saved = save_items(root, *items); !saved) failure = std::move(saved.error());
      }
    }
  }
  if (failure) {
    logger()->warn("notifications: workspace backfill deferred: {}", failure->what());
    return;
  }
  // The marker only says the repair ran: running it again changes nothing, so a marker lost to a
  // crash costs one more pass at the next start.
  (void)fsutil::write_marker(root / kBackfillMarker,
                             fmt::format("{} notifications-per-org org={} stamped={}\n",
                                         timefmt::rfc3339(clock().now_utc()), *org, stamped));
}

}  // namespace zorv::notifications

namespace {

// Reading and writing both go through this one table, so a field added to Notification needs a row
// here or it will not be stored.
struct NotificationTable {
  using N = zorv::notifications::Notification;
  static constexpr std::string_view name = "Notification";
  static constexpr auto fields = ::zorv::json::field_table(
      zorv::json::field("id", &N::id), zorv::json::field("kind", &N::kind), zorv::json::field("title", &N::title),
      zorv::json::field("body", &N::body), zorv::json::field("workspace_id", &N::workspace_id),
      zorv::json::field("org_id", &N::org_id, zorv::json::OmitWhenAbsent{}),
      zorv::json::field("created_at", &N::created_at),
      zorv::json::field("read", &N::read, zorv::json::KeyDefault()));
};

}  // namespace

void zorv::json::Describe<zorv::notifications::Notification>::read_json(Reader& r,
                                                                       zorv::notifications::Notification& out) {
  read_table<NotificationTable>(r, out);
}
void zorv::json::Describe<zorv::notifications::Notification>::write_json(
    Writer& w, const zorv::notifications::Notification& v) {
  write_table<NotificationTable>(w, v);
}
