#pragma once
// zorv::notifications: the in-app notification list of the front end, one file
// ("notifications.json" in the data root) for every organisation of this installation, each
// operation seeing only the entries of the organisation active at that moment; the entries older
// than seven days go at the next add. Also the one-time stamp of entries written before
// organisations existed (run_org_backfill).
//
// Failure: AppError in the std::expected of each operation (the account boundary's refusal, Client
// 400 for an unknown kind, Config for another signed-in account, the file store's Io and Json
// errors). Threads: any thread; the calls block on the file. Lock order: the account write first,
// then file_lock(); the owner is read before the lock, the active organisation under it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "json/json.hpp"

namespace zorv::notifications {

inline constexpr std::string_view kFileName = "notifications.json";
inline constexpr std::string_view kBackfillMarker = ".migrated-notifications-per-org-v1";
// An add removes every entry created at or before now minus this (7 days).
inline constexpr std::int64_t kMaxAgeSeconds = 604800;
inline constexpr std::string_view kKinds[] = {"mention",     "chat_done",    "brand_done",
                                               "render_done", "render_error", "memory_updated"};

struct Notification {
  std::string id;
  std::string kind;
  std::string title;
  std::string body;
  std::optional<std::string> workspace_id;  // written as null when absent
  std::optional<std::string> org_id;        // left out when absent
  std::string created_at;
  bool read = false;
  bool operator==(const Notification&) const = default;
};

// Exact comparison with the six kinds.
bool is_known_kind(std::string_view kind);

// Held around every load-modify-save of the file, listing included.
std::mutex& file_lock();

// Every entry of the file under `root` (none for a missing file; a damaged file through its
// newest backup that parses). The caller holds file_lock().
[[nodiscard]] std::expected<std::vector<Notification>, AppError> load_items(const std::filesystem::path& root);
// The whole list, pretty with two-space indentation ("[]" when empty), with a backup of the
// old file. The caller holds file_lock().
[[nodiscard]] std::expected<void, AppError> save_items(const std::filesystem::path& root,
                                                       const std::vector<Notification>& items);

// Adds an unread entry for the active organisation and answers it as stored. The kind is checked
// before anything else; the account write is for `expected_generation`; a non-blank
// `expected_user_id` must equal the local account owner exactly.
[[nodiscard]] std::expected<Notification, AppError> add_for_account(
    std::string_view kind, std::string_view title, std::string_view body,
    std::optional<std::string> workspace_id, std::uint64_t expected_generation,
    const std::optional<std::string>& expected_user_id);
// The visible entries, greatest created_at (as bytes) first, equal ones in file order.
[[nodiscard]] std::expected<std::vector<Notification>, AppError> list();
// Marks every visible unread entry with this id; writes only when one changed.
[[nodiscard]] std::expected<void, AppError> mark_read(std::string_view id);
// Marks every visible entry; writes only when one was unread.
[[nodiscard]] std::expected<void, AppError> mark_all_read();
// Removes every visible entry; always writes.
[[nodiscard]] std::expected<void, AppError> clear_all();

// Gives the entries without an organisation the active one, once per data root (the marker
// file records it). Never fails: a refused account write, no active organisation or a failed
// load or save leaves no marker, so the next start tries again.
void run_org_backfill(const std::filesystem::path& root);

}  // namespace zorv::notifications

template <> struct zorv::json::Describe<zorv::notifications::Notification> {
  static void read_json(Reader& r, zorv::notifications::Notification& out);
  static void write_json(Writer& w, const zorv::notifications::Notification& v);
};
