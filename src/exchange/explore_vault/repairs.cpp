#include "explore_vault/repairs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/hash.hpp"
#include "core/heap.hpp"
#include "core/log.hpp"
#include "explore_vault/import.hpp"
#include "explore_vault/internal/repair_hold.hpp"
#include "explore_vault/store.hpp"
#include "explore_vault/sync_state.hpp"
#include "explore_vault/vault_files.hpp"
#include "migrate/migrate.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"

namespace zorv::explore {

namespace fs = std::filesystem;

namespace {

const auto& repair_log() {
  static const auto l = log::logger("zorv_lib::explore");
  return l;
}

constexpr std::size_t kRound = 32;

bool is_live(const fs::path& root) { return root == fsutil::data_root(); }

fs::path vault_file_at(const fs::path& root) { return root / "explore" / "vault.json"; }

// Finishes a pending vault write.
std::expected<void, AppError> finish_pending() {
  auto state = read_sync_state();
  if (!state) return std::unexpected(std::move(state.error()));
  return finish_pending_vault_write(*state);
}

// The write of a repaired vault: the commit on the live root, the file with its backup elsewhere.
std::expected<void, AppError> write_repaired(bool live, const fs::path& root, const ExploreVault& vault) {
  if (live) return commit_vault_locked(vault);
  const ExploreVault out{2, vault.items, vault.collections, vault.saved_searches};
  return fsutil::save_with_backup(vault_file_at(root), json::to_pretty(out));
}

// The project an item takes from its collections: nothing without one, or when two differ.
std::optional<std::string> project_of(const ExploreItem& item, const std::map<std::string, std::string>& projects) {
  std::optional<std::string> candidate;
  for (const std::string& id : item.collection_ids) {
    const auto it = projects.find(id);
    if (it == projects.end()) continue;
    if (!candidate) {
      candidate = it->second;
    } else if (*candidate != it->second) {
      return std::nullopt;
    }
  }
  return candidate;
}

// The backfill's thread and its stop flag; guarded by `mu` for starting, stopping and joining.
struct Backfill {
  std::mutex mu;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::function<void()> between_phases;
  std::function<void()> before_vault_read;
  // A start that ended before its shutdown list ran (a failed recovery) still joins the run.
  ~Backfill() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

Backfill& backfill() {
  static Backfill b;
  return b;
}

// Size and modification time of `p`, "none" when it does not exist; nothing when it cannot be
// asked.
std::optional<std::string> stamp_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string("none");
    return std::nullopt;
  }
  return fmt::format("{} {}.{:09}", st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// The hash of the vault file's first and last blocks: an edit that keeps the size and the
// modification time (a copy with its times kept, a clock set back) still shows.
std::optional<std::string> ends_hash(const fs::path& vault) {
  constexpr std::size_t kBlock = 64 * 1024;
  const int fd = ::open(vault.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? std::optional<std::string>("none") : std::nullopt;
  std::string bytes(2 * kBlock, '\0');
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const ssize_t head = ::pread(fd, bytes.data(), kBlock, 0);
    const std::uint64_t tail_at = size > kBlock ? size - kBlock : 0;
    const ssize_t tail = ::pread(fd, bytes.data() + kBlock, kBlock, static_cast<off_t>(tail_at));
    if (head >= 0 && tail >= 0) {
      bytes.resize(kBlock + static_cast<std::size_t>(tail));
      std::fill(bytes.begin() + head, bytes.begin() + kBlock, '\0');
      out = hash::sha256_hex(std::string_view(bytes));
    }
  }
  ::close(fd);
  return out;
}

// What the record holds, read afresh; nothing when a part cannot be read (no record is then
// trusted or written).
std::optional<std::string> backfill_fingerprint(const fs::path& root) {
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(root, ec);
  if (ec) return std::nullopt;
  const fs::path explore = root / "explore";
  const auto identity = stamp_of(root / migrate::kIdentityMarker);
  const auto vault = stamp_of(vault_file_at(root));
  const auto ends = ends_hash(vault_file_at(root));
  const auto originals = stamp_of(explore / "originals");
  if (!identity || !vault || !ends || !originals) return std::nullopt;
  return fmt::format("root {}\nidentity {}\nvault {} {}\noriginals {}\n", resolved.string(), *identity, *vault,
                     *ends, *originals);
}

bool backfill_recorded(const fs::path& root) {
  const auto now = backfill_fingerprint(root);
  if (!now) return false;
  const auto kept = fsutil::read_file_bytes(root / "explore" / kBackfillRecord);
  return kept && *kept == *now;
}

// Called with the vault lock held, after a look that found nothing left to measure.
void record_backfill(const fs::path& root) {
  const auto now = backfill_fingerprint(root);
  if (!now) return;
  if (auto written = fsutil::write_marker(root / "explore" / kBackfillRecord, *now); !written)
    repair_log()->warn("explore: colour backfill record not written: {}", written.error().message());
}

struct Candidate {
  std::string id;
  std::vector<fs::path> files;
};

struct Result {
  std::string id;
  ColorEmbedding embedding;
};

std::vector<fs::path> files_of(const ExploreItem& item, const fs::path& root) {
  std::vector<fs::path> out;
  auto add = [&](const std::string& text) {
    fs::path p(text);
    if (p.is_relative()) p = root / "explore" / p;
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) out.push_back(std::move(p));
  };
  if (item.thumb_path) add(*item.thumb_path);
  add(item.path);
  return out;
}

// One run; `stop` ends it quietly (with the count so far) before a candidate or a phase.
std::expected<std::uint64_t, AppError> backfill_run(const fs::path& root, const std::atomic<bool>* stop) {
  const std::uint64_t generation = account_boundary::generation();
  const bool live = is_live(root);
  std::set<std::string> attempted;
  std::uint64_t count = 0;
  auto stopped = [&] { return stop && stop->load(); };
  for (;;) {
    if (stopped()) return count;
    std::vector<Candidate> candidates;
    {
      std::optional<account_boundary::AccountWrite> write;
      if (live) {
        auto w = account_boundary::begin_write(generation);
        if (!w) return std::unexpected(std::move(w.error()));
        write.emplace(std::move(*w));
      }
      std::lock_guard lock(write_lock());
      if (live) {
        if (auto ok = finish_pending(); !ok) return std::unexpected(std::move(ok.error()));
      }
      // Nothing changed since a run found nothing left to measure: the vault is not read.
      if (count == 0 && attempted.empty() && backfill_recorded(root)) return count;
      if (backfill().before_vault_read) backfill().before_vault_read();
      auto vault = load_vault_file(vault_file_at(root));
      if (!vault) return std::unexpected(std::move(vault.error()));
      bool left = false;
      if (*vault) {
        for (const ExploreItem& item : (*vault)->items) {
          if (item.color_hist || attempted.contains(item.id)) continue;
          std::vector<fs::path> files = files_of(item, root);
          if (files.empty()) continue;
          left = true;
          candidates.push_back({item.id, std::move(files)});
          if (candidates.size() == kRound) break;
        }
      }
      if (!*vault) return count;
      // Items whose files did not measure stay unfilled: they are tried again once something
      // the record names has changed. Without a vault nothing is recorded, so a new data root
      // holds no file of the library before it has one.
      if (!left) record_backfill(root);
    }
    // The vault read is gone: its pages go back to the system now rather than stay with this
    // thread's heap while images are measured (or, at the end, for the rest of the process).
    heap::return_free_memory();
    if (candidates.empty()) return count;

    std::vector<Result> results;
    for (const Candidate& c : candidates) {
      if (stopped()) return count;
      attempted.insert(c.id);
      for (const fs::path& file : c.files) {
        if (auto e = color_embed(file)) {
          results.push_back({c.id, std::move(*e)});
          break;
        }
      }
    }
    if (results.empty()) continue;
    if (backfill().between_phases) backfill().between_phases();
    if (stopped()) return count;

    const auto hold = internal::hold_for_repair(live, generation);
    if (!hold) return std::unexpected(hold.error());
    std::lock_guard lock(write_lock());
    if (live) {
      if (auto ok = finish_pending(); !ok) return std::unexpected(std::move(ok.error()));
    }
    if (backfill().before_vault_read) backfill().before_vault_read();
    auto vault = load_vault_file(vault_file_at(root));
    if (!vault) return std::unexpected(std::move(vault.error()));
    if (!*vault) return count;
    std::uint64_t updated = 0;
    for (Result& r : results) {
      for (ExploreItem& item : (*vault)->items) {
        if (item.id != r.id) continue;
        if (!item.color_hist) {
          item.hue = r.embedding.hue;
          item.color_hex = std::move(r.embedding.color_hex);
          item.color_hist = std::move(r.embedding.histogram);
          item.updated_at = now_iso();
          ++updated;
        }
        break;
      }
    }
    if (updated == 0) continue;
    if (auto ok = write_repaired(live, root, **vault); !ok) return std::unexpected(std::move(ok.error()));
    count += updated;
  }
}

}  // namespace

std::expected<std::uint64_t, AppError> migrate_attribute_vault_to_projects(const fs::path& root) {
  const bool live = is_live(root);
  const auto hold = internal::hold_for_repair(live, account_boundary::generation());
  if (!hold) return std::unexpected(hold.error());
  std::lock_guard lock(write_lock());
  if (live) {
    if (auto ok = finish_pending(); !ok) return std::unexpected(std::move(ok.error()));
  }
  auto loaded = load_vault_file(vault_file_at(root));
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return 0;
  ExploreVault& vault = **loaded;
  std::map<std::string, std::string> projects;
  for (const ExploreCollection& c : vault.collections) {
    if (c.project_id && !c.project_id->empty()) projects[c.id] = *c.project_id;
  }
  if (projects.empty()) return 0;
  std::uint64_t count = 0;
  for (ExploreItem& item : vault.items) {
    if (item.project_id && !item.project_id->empty()) continue;
    if (auto project = project_of(item, projects)) {
      item.project_id = std::move(*project);
      item.updated_at = now_iso();
      ++count;
    }
  }
  if (count == 0) return 0;
  if (auto ok = write_repaired(live, root, vault); !ok) return std::unexpected(std::move(ok.error()));
  return count;
}

void run_per_project_migration(const fs::path& root) {
  const fs::path marker = root / kPerProjectMarker;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(marker, ec))) return;
  auto placed = migrate_attribute_vault_to_projects(root);
  heap::return_free_memory();
  if (!placed) {
    repair_log()->warn("explore: per-project attribution deferred: {}", placed.error().message());
    return;
  }
  (void)fsutil::write_marker(marker, now_iso() + " explore-vault-attributed placed=" + std::to_string(*placed) + "\n");
  if (*placed > 0) repair_log()->info("explore: attributed {} saved ref(s) to their project", *placed);
}

std::expected<std::uint64_t, AppError> migrate_backfill_color_embeds(const fs::path& root) {
  return backfill_run(root, nullptr);
}

void run_color_embed_backfill(const fs::path& root) {
  shutdown_color_backfill();
  Backfill& b = backfill();
  std::lock_guard lock(b.mu);
  b.stop = false;
  try {
    b.thread = std::thread([root = fs::path(root), &b] {
      auto count = backfill_run(root, &b.stop);
      heap::return_free_memory();
      if (b.stop) return;
      if (!count) {
        repair_log()->warn("explore: colour backfill deferred: {}", count.error().message());
      } else if (*count > 0) {
        repair_log()->info("explore: recomputed colour data for {} saved item(s)", *count);
      }
    });
  } catch (const std::system_error& e) {
    repair_log()->warn("explore: colour backfill not started: {}", e.what());
  }
}

void shutdown_color_backfill() {
  Backfill& b = backfill();
  std::lock_guard lock(b.mu);
  b.stop = true;
  if (b.thread.joinable()) b.thread.join();
}

void set_backfill_between_phases_for_testing(std::function<void()> hook) { backfill().between_phases = std::move(hook); }

void set_backfill_vault_read_for_testing(std::function<void()> hook) { backfill().before_vault_read = std::move(hook); }

}  // namespace zorv::explore
