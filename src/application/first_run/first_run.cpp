/*
 * Finds installer files in the Downloads folder and hands them to `gio trash`. One private scan
 * serves both public calls: listing keeps the texts to show, while trashing works on the resolved
 * path stored beside them. Trashing therefore acts on the folder as it is at that moment, not on a
 * list shown earlier.
 */
#include "first_run/first_run.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

#include <spdlog/spdlog.h>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/process.hpp"
#include "platform/user_dirs.hpp"
#include "store/fsutil.hpp"

namespace zorv::first_run {

namespace {

namespace fs = std::filesystem;

auto logger() { return log::logger("zorv_lib::first_run"); }

// Both forms are kept because the shown text can lose bytes that are not UTF-8 and then no longer
// names the file.
struct Found {
  fs::path resolved;  // as the file system names it, for the move
  LeftoverInstaller shown;
};

fs::path canonical_or_plain(const fs::path& p) {
  std::error_code ec;
  fs::path resolved = fs::canonical(p, ec);
  return ec ? p : resolved;
}

std::string as_text(const fs::path& p) { return text::from_utf8_lossy(p.native()); }

std::vector<Found> find_installers() {
  if (fsutil::uses_isolated_data_root()) return {};
  const std::optional<fs::path> downloads = user_dirs::downloads_dir_if_exists();
  if (!downloads) return {};
  // Resolved like the entries below. If Downloads is a link to /data/dl, an entry resolves to
  // /data/dl/zorv.dmg and would not count as inside the unresolved folder.
  const fs::path root = canonical_or_plain(*downloads);
  std::error_code ec;
  std::optional<fs::path> self = fs::read_symlink("/proc/self/exe", ec);
  // Without a readable link the check against the running program is skipped.
  if (ec) self.reset();

  std::vector<Found> found;
  fs::directory_iterator it(*downloads, ec);
  // An error while opening or advancing ends the loop, and what was found until then is kept.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& entry = it->path();
    std::error_code entry_ec;
    if (!fs::is_regular_file(entry, entry_ec)) continue;  // follows a link to its target
    std::string name = as_text(entry.filename());
    if (!is_zorv_installer_name(name)) continue;
    fs::path resolved = canonical_or_plain(entry);
    // Drops a link whose target lies elsewhere: Downloads/zorv.dmg pointing to /opt/zorv.dmg must
    // not send the file in /opt to the Trash.
    if (!fsutil::is_within(resolved, root)) continue;
    if (self && fsutil::same_path(resolved, *self)) continue;
    found.push_back(Found{resolved, LeftoverInstaller{as_text(resolved), std::move(name)}});
  }
  std::ranges::stable_sort(found, {}, [](const Found& f) { return text::to_ascii_lowercase(f.shown.name); });
  return found;
}

}  // namespace

bool is_zorv_installer_name(std::string_view name) {
  // "Zorv-2.DMG" passes, while "zorv.dmg.part" does not, because the ending must close the name.
  const std::string lower = text::to_ascii_lowercase(name);
  if (!lower.starts_with("zorv")) return false;
  constexpr std::string_view kEndings[] = {".dmg", ".pkg", ".exe", ".msi"};
  return std::ranges::any_of(kEndings, [&](std::string_view e) { return lower.ends_with(e); });
}

std::vector<LeftoverInstaller> list_leftover_installers() {
  std::vector<LeftoverInstaller> out;
  for (Found& f : find_installers()) out.push_back(std::move(f.shown));
  return out;
}

std::expected<std::uint32_t, AppError> trash_leftover_installers() {
  std::uint32_t moved = 0;
  std::optional<AppError> failure;
  for (const Found& f : find_installers()) {
    auto first = trash_one(f.resolved);
    if (!first) {
      clock().sleep_for(kRetryDelay);
      if (!trash_one(f.resolved)) {
        logger()->warn("Couldn't trash leftover installer {}: {}", f.shown.path, first.error().message());
        failure = std::move(first.error());
        continue;
      }
    }
    ++moved;
  }
  // A partial success is a success: with three files and one moved the answer is 1, and the two
  // failures appear in the log alone. An empty scan answers 0, not an error.
  if (moved == 0 && failure) return std::unexpected(std::move(*failure));
  return moved;
}

std::expected<void, AppError> trash_one(const fs::path& path) {
  // gio reads "--" as a file name: the path, always absolute, is the only argument after "trash".
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  process::Options options{.args = {"trash", absolute.native()}, .timeout = kTrashTimeout};
  auto run = process::run("gio", options);
  if (!run) return std::unexpected(AppError::config(std::string(kTrashFailed) + " " + run.error().message()));
  if (!run->ok()) return std::unexpected(AppError::config(std::string(kTrashFailed)));
  return {};
}

}  // namespace zorv::first_run
