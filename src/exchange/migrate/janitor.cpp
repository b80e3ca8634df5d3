// The debris rules of every start (migrations.hpp): each removal is logged, each failure is a
// warning and is tried again at the next start.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "migrate/internal/scope_scan.hpp"
#include "migrate/migrations.hpp"
#include "store/fsutil.hpp"

namespace zorv::migrate::migrations {

namespace {

constexpr std::chrono::seconds kDraftLifetime{86'400};
constexpr std::size_t kKeptHistoryBackups = 3;

auto janitor_log() { return log::logger("zorv_lib::migrate::migrations"); }

std::string janitor_name(const fs::path& p) { return text::from_utf8_lossy(p.filename().native()); }

bool janitor_is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The entries of a folder; none when it cannot be listed. Entries that cannot be read are
// skipped.
std::optional<std::vector<fs::path>> janitor_list(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  return out;
}

// The modification time (links followed); none when it cannot be read.
std::optional<SystemTime> janitor_mtime(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return SystemTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// Nothing but ".DS_Store" and empty ".telemetry" folders. A ".telemetry" that holds anything is
// kept: render-spend logs and scope telemetry live there for projects that also have a folder
// under "projects".
bool janitor_holds_nothing(const fs::path& dir) {
  const auto entries = janitor_list(dir);
  if (!entries) return false;
  for (const fs::path& e : *entries) {
    const std::string name = janitor_name(e);
    if (name == ".DS_Store") continue;
    if (name != ".telemetry") return false;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(e, ec))) return false;
    const auto inside = janitor_list(e);
    if (!inside || !inside->empty()) return false;
  }
  return true;
}

void janitor_bare_scopes(const fs::path& root) {
  const auto entries = janitor_list(root);
  if (!entries) return;
  for (const fs::path& dir : *entries) {
    const std::string name = janitor_name(dir);
    if (name == "projects" || name == "clients" || name.starts_with('.') || !janitor_is_dir(dir)) continue;
    if (!janitor_is_dir(root / "projects" / dir.filename()) && !janitor_is_dir(root / "clients" / dir.filename()))
      continue;
    if (!janitor_holds_nothing(dir)) continue;
    if (auto removed = fsutil::remove_dir_all_durable(dir); !removed) {
      janitor_log()->warn("data repairs: could not remove legacy dir {}: {}", dir.string(), removed.error().message());
    } else {
      janitor_log()->info(
          "data repairs: removed legacy bare scope dir {} (mirrored under projects//clients/, nothing but .telemetry)",
          dir.string());
    }
  }
}

using internal::ScopeScan;

void janitor_history_backups(const fs::path& scope, const ScopeScan& listed) {
  // Backups are pruned only once the history they back up is gone (its metadata unreadable).
  struct stat st {};
  if (listed.has_history && ::stat((scope / "chat-history.json").c_str(), &st) == 0) return;
  if (listed.backups.size() <= kKeptHistoryBackups) return;
  std::vector<std::pair<fs::path, std::optional<SystemTime>>> backups;
  for (const fs::path& e : listed.backups) {
    std::error_code file_ec;
    if (!fs::is_regular_file(e, file_ec)) continue;
    backups.emplace_back(e, janitor_mtime(e));
  }
  std::sort(backups.begin(), backups.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::stable_sort(backups.begin(), backups.end(), [](const auto& a, const auto& b) {
    if (a.second.has_value() != b.second.has_value()) return a.second.has_value();
    return a.second && *a.second > *b.second;
  });
  for (std::size_t i = kKeptHistoryBackups; i < backups.size(); ++i) {
    const fs::path& file = backups[i].first;
    if (auto removed = fsutil::remove_file_durable(file); !removed) {
      janitor_log()->warn("data repairs: could not prune {}: {}", file.string(), removed.error().message());
    } else {
      janitor_log()->info("data repairs: pruned pre-thread history backup {}", file.string());
    }
  }
}

void janitor_stale_draft(const fs::path& scope, const ScopeScan& listed, SystemTime now) {
  if (!listed.draft_modified) return;
  const SystemTime at = *listed.draft_modified;
  if (at > now || now - at <= kDraftLifetime) return;
  const fs::path draft = scope / ".partial" / "current.txt";
  if (auto removed = fsutil::remove_file_durable(draft); !removed) {
    janitor_log()->warn("data repairs: could not expire {}: {}", draft.string(), removed.error().message());
  } else {
    janitor_log()->info("data repairs: expired stale streaming draft {}", draft.string());
  }
}

template <class F>
void janitor_part(F&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    try {
      janitor_log()->warn("data repairs: clean-up failed: {}", e.what());
    } catch (...) {
    }
  } catch (...) {
  }
}

}  // namespace

void janitor(const fs::path& data_root, const std::vector<fs::path>& scopes) noexcept {
  std::vector<ScopeScan> scans;
  janitor_part([&] { scans = internal::scan_scopes(scopes); });
  internal::janitor_scanned(data_root, scopes, scans);
}

void internal::janitor_scanned(const fs::path& data_root, const std::vector<fs::path>& scopes,
                               const std::vector<ScopeScan>& scans) noexcept {
  janitor_part([&] { janitor_bare_scopes(data_root); });
  // A pass that did not end gives no scans: the scopes are left for the next start.
  if (scans.size() != scopes.size()) return;
  janitor_part([&] {
    for (std::size_t i = 0; i < scopes.size(); ++i) janitor_history_backups(scopes[i], scans[i]);
  });
  janitor_part([&] {
    const SystemTime now = clock().now_utc();
    for (std::size_t i = 0; i < scopes.size(); ++i) janitor_stale_draft(scopes[i], scans[i], now);
  });
}

}  // namespace zorv::migrate::migrations
