/*
 * Keeps the account owner in a small file under the data root and builds the current user from
 * settings that are reached through installed callbacks. The owner functions go straight to disk
 * and share no state with the rest. The user functions copy the shared callback pointer, read
 * through it and turn the fields into a User. set_settings_access has to run before
 * ensure_identity can assign an id, whereas current_user falls back to empty settings.
 */
#include "store/identity.hpp"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <array>
#include <memory>
#include <mutex>
#include <utility>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "store/fsutil.hpp"
#include "store/internal/fs_posix.hpp"

namespace zorv::identity {

namespace {

constexpr std::array<std::string_view, 8> kPalette = {"#6366f1", "#8b5cf6", "#ec4899", "#f59e0b",
                                                      "#10b981", "#06b6d4", "#ef4444", "#3b82f6"};

std::mutex g_access_mutex;
std::shared_ptr<const SettingsAccess> g_access;

// The lock covers only the pointer copy. Callbacks then run without it, and the copy keeps them
// alive even if set_settings_access swaps them meanwhile.
std::shared_ptr<const SettingsAccess> access() {
  std::lock_guard lock(g_access_mutex);
  return g_access;
}

std::optional<std::string> trimmed_non_empty(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view t = text::trim(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::optional<std::string> local_account_owner_in(const std::filesystem::path& root) {
  auto bytes = fsutil::internal::read_file(root / kAccountOwnerFile);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  std::string_view owner = text::trim(*bytes);
  if (owner.empty()) return std::nullopt;
  return std::string(owner);
}

std::optional<std::string> local_account_owner() {
  return local_account_owner_in(fsutil::data_root());
}

std::expected<void, AppError> set_local_account_owner(std::string_view user_id) {
  const std::filesystem::path path = fsutil::data_root() / kAccountOwnerFile;
  std::string_view owner = text::trim(user_id);
  if (!owner.empty()) return fsutil::write_atomic(path, owner);
  struct stat st;
  // lstat looks at the entry itself, so a dangling link counts as present and goes on to removal.
  if (fsutil::internal::lstat_path(path, st) != 0) return {};
  return fsutil::remove_file_durable(path);
}

void set_settings_access(SettingsAccess access) {
  std::shared_ptr<const SettingsAccess> next;
  // A partly filled value is still installed, so users of it must test each callback they call.
  if (access.read || access.read_retrying || access.assign_user_id)
    next = std::make_shared<const SettingsAccess>(std::move(access));
  std::lock_guard lock(g_access_mutex);
  g_access = std::move(next);
}

std::string user_color(std::string_view id) {
  unsigned sum = 0;
  // Bytes are added as unsigned, so non-ASCII ids cannot make the sum negative. "local" sums to
  // 523, and 523 % 8 = 3 picks the fourth colour.
  for (unsigned char c : id) sum += c;
  return std::string(kPalette[sum % kPalette.size()]);
}

User user_from_settings(const UserSettings& s) {
  User user;
  user.id = s.user_id && !s.user_id->empty() ? *s.user_id : "local";

  if (auto name = trimmed_non_empty(s.user_name)) {
    user.name = std::move(*name);
  } else if (auto first = trimmed_non_empty(s.user_first_name)) {
    auto role = trimmed_non_empty(s.role_or_title);
    // " Ana " with role "Engineer" gives "Ana · Engineer"; the two escaped bytes are the UTF-8
    // middle dot. A role without a first name is ignored.
    user.name = role ? *first + " \xC2\xB7 " + *role : std::move(*first);
  } else {
    user.name = "You";
  }

  if (trimmed_non_empty(s.user_avatar_orb)) {
    user.avatar = "orb:" + *s.user_avatar_orb;
  } else {
    user.avatar = s.user_avatar;
  }
  // Needs the final id, so the "local" fallback must be settled first.
  user.color = user_color(user.id);
  return user;
}

User current_user() {
  auto settings = access();
  if (settings && settings->read) {
    if (auto read = settings->read()) return user_from_settings(*read);
  }
  return user_from_settings(UserSettings{});
}

void ensure_identity() {
  auto settings = access();
  if (!settings || !settings->read_retrying || !settings->assign_user_id) {
    log::logger("identity")
        ->error("identity: no settings store installed — not assigning a user id this run");
    return;
  }
  auto read = settings->read_retrying();
  // Without a successful read, an id that is already stored could not be told from a missing one.
  if (!read) {
    log::logger("identity")
        ->warn("identity: settings unreadable — not assigning a user id this run");
    return;
  }
  if (read->user_id && !read->user_id->empty()) return;
  // A failed save is left for the next start.
  (void)settings->assign_user_id(ids::short_id());
}

}  // namespace zorv::identity
