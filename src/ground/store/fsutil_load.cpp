// Load or recover: tolerant and strict reads of a document, restoration from its backups, the
// settings key-source repair, and the quarantine of documents nothing can restore.
#include "store/fsutil.hpp"
#include "store/fsutil_upkeep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "store/internal/fs_posix.hpp"
#include "store/internal/quarantine.hpp"

namespace zorv::fsutil {

namespace {

using internal::os_error;

constexpr std::string_view kLocalKeySourceMark = "local:v1:";
constexpr std::string_view kErrorSuffix = ".error.txt";

AppError as_json_error(AppError err) {
  if (err.is<app_error::Json>()) return err;
  return AppError::json(err.message());
}

// Strips machine-local OpenRouter key-source marks from a settings document.
void strip_local_key_sources(nlohmann::json& doc) {
  if (!doc.is_object()) return;
  auto sources = doc.find("provider_key_sources");
  if (sources == doc.end() || !sources->is_object()) return;
  for (auto& [scope, providers] : sources->items()) {
    if (!providers.is_object()) continue;
    auto openrouter = providers.find("openrouter");
    if (openrouter != providers.end() && openrouter->is_string() &&
        openrouter->get_ref<const std::string&>().starts_with(kLocalKeySourceMark))
      providers.erase(openrouter);
  }
  for (auto it = sources->begin(); it != sources->end();) {
    if (it->is_object() && it->empty()) {
      it = sources->erase(it);
    } else {
      ++it;
    }
  }
  if (sources->empty()) *sources = nullptr;
}

// Rewrites the settings document from a restored backup; the answer is the repaired record.
std::expected<bool, AppError> restore_settings(const fs::path& path, std::string_view backup,
                                               const detail::Accept& accept) {
  std::string bytes;
  try {
    auto parsed = zorv::json::parse_value(backup);
    if (!parsed) return std::unexpected(parsed.error().to_app_error());
    nlohmann::json doc = std::move(*parsed);
    strip_local_key_sources(doc);
    bytes = doc.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(AppError::json(e.what()));
  }
  if (auto err = accept(bytes)) return std::unexpected(as_json_error(std::move(*err)));
  if (auto written = write_atomic(path, bytes); !written)
    return std::unexpected(std::move(written.error()));
  return true;
}

// Where a document goes when nothing can restore it: its place under the data root mirrored
// below ".quarantine" (documents elsewhere below ".quarantine/_outside").
fs::path quarantine_base(const fs::path& doc) {
  const fs::path root = data_root();
  std::error_code ec;
  const fs::path abs_doc = fs::absolute(doc, ec).lexically_normal();
  const fs::path abs_root = fs::absolute(root, ec).lexically_normal();
  fs::path rel = abs_doc.lexically_relative(abs_root);
  if (rel.empty() || *rel.begin() == ".." || rel == ".")
    rel = fs::path("_outside") / abs_doc.relative_path();
  return root / kQuarantineDir / rel;
}

// The newest quarantined copy of the document whose base is `base`, if any.
std::optional<fs::path> newest_quarantined(const fs::path& base) {
  const fs::path dir = base.parent_path();
  const std::string prefix = base.filename().native() + ".";
  std::optional<std::string> newest;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (!name.starts_with(prefix)) continue;
      if (!timefmt::parse_stamp_millis(name.substr(prefix.size()))) continue;
      if (!newest || name > *newest) newest = std::string(name);
    }
    ::closedir(d);
  }
  if (!newest) return std::nullopt;
  return dir / *newest;
}

// Copies damaged bytes aside with the reason, once per distinct content: the new copy, or
// nothing when the newest copy already holds these bytes.
std::expected<std::optional<fs::path>, AppError> quarantine(const fs::path& doc,
                                                            std::string_view bytes,
                                                            const AppError& reason,
                                                            std::size_t backups_tried) {
  const fs::path base = quarantine_base(doc);
  if (auto last = newest_quarantined(base)) {
    auto kept = internal::read_file(*last);
    if (kept && *kept == bytes) return std::nullopt;
  }
  // The copy takes the first free millisecond from now on: two damaged versions set aside within
  // one millisecond keep both, never the later over the earlier.
  const fs::path staging = base.parent_path() / (".tmp" + ids::random_alnum(6));
  if (auto written = write_atomic(staging, bytes); !written)
    return std::unexpected(std::move(written.error()));
  SystemTime at = clock().now_utc();
  fs::path copy;
  for (int attempt = 0;; ++attempt) {
    copy = base.parent_path() / (base.filename().native() + "." + timefmt::stamp_millis(at));
    auto moved = rename_no_replace(staging, copy);
    if (moved) break;
    if (moved.error().io_kind() != IoKind::AlreadyExists || attempt == 999) {
      (void)internal::unlink_path(staging);
      return std::unexpected(std::move(moved.error()));
    }
    at += std::chrono::milliseconds(1);
  }
  const std::string text = "document: " + doc.string() + "\nerror: " + reason.message() +
                           "\nbackups tried: " + std::to_string(backups_tried) + "\n";
  if (auto written = write_atomic(copy.native() + std::string(kErrorSuffix), text); !written)
    return std::unexpected(std::move(written.error()));
  log::logger("fsutil")->warn("refused document {} copied to {}: {}", doc.string(),
                              copy.string(), reason.message());
  return copy;
}

}  // namespace

namespace detail {

std::expected<bool, AppError> load_or_recover(const fs::path& path, const Accept& accept) {
  return load_or_recover_noted(path, accept, nullptr);
}

std::expected<bool, AppError> load_or_recover_noted(const fs::path& path, const Accept& accept,
                                                    const OnQuarantine& noted) {
  struct stat st;
  if (internal::stat_path(path, st) != 0) return false;

  std::optional<AppError> failure;        // open or read error of the document
  std::optional<std::string> unparsable;  // the document's bytes when they did not parse
  std::optional<AppError> parse_error;
  if (auto fd = internal::open_read(path); !fd) {
    if (fd.error() != ENOENT) failure = os_error(fd.error());
  } else if (auto bytes = internal::read_all(fd->get()); !bytes) {
    failure = os_error(bytes.error());
  } else {
    parse_error = accept(*bytes);
    if (!parse_error) return true;
    unparsable = std::move(*bytes);
  }

  const auto backups = newest_backups(path);
  for (const auto& backup : backups) {
    auto bytes = internal::read_file(backup);
    if (!bytes) continue;
    if (auto bad = accept(*bytes)) {
      (void)quarantine_file(backup, *bad);
      continue;
    }
    if (same_path(path, data_root() / "settings.json")) return restore_settings(path, *bytes, accept);
    // Written back whole or not at all: a crash here must not tear the document again.
    (void)write_atomic(path, *bytes);
    return true;
  }

  if (unparsable && !unparsable->empty()) {
    auto kept = quarantine(path, *unparsable, *parse_error, backups.size());
    if (!kept) return std::unexpected(std::move(kept.error()));
    if (*kept && noted) noted(**kept, *parse_error);
  }
  if (failure) return std::unexpected(std::move(*failure));
  return false;
}

std::expected<bool, AppError> load_present_or_err(const fs::path& path, const Accept& accept) {
  auto loaded = load_or_recover(path, accept);
  if (!loaded || *loaded) return loaded;
  if (internal::exists(path))
    return std::unexpected(
        AppError::io(IoKind::InvalidData, path.string() + " is present but could not be read"));
  return false;
}

std::expected<bool, AppError> load_current_or_err(const fs::path& path, const Accept& accept) {
  auto bytes = internal::read_file(path);
  if (!bytes) {
    if (bytes.error() != ENOENT) return std::unexpected(os_error(bytes.error()));
    if (newest_backups(path).empty()) return false;
    return std::unexpected(AppError::io(
        IoKind::InvalidData, path.string() + " is missing while older safety evidence exists"));
  }
  if (auto err = accept(*bytes)) return std::unexpected(std::move(*err));
  return true;
}

}  // namespace detail

std::expected<std::optional<fs::path>, AppError> internal::quarantine_bytes(
    const fs::path& doc, std::string_view bytes, const AppError& reason) {
  return quarantine(doc, bytes, reason, 0);
}

Status quarantine_file(const fs::path& path, const AppError& reason) {
  auto bytes = internal::read_file(path);
  if (!bytes) {
    if (bytes.error() == ENOENT) return {};
    return std::unexpected(os_error(bytes.error()));
  }
  if (!bytes->empty()) {
    if (auto kept = quarantine(path, *bytes, reason, 0); !kept)
      return std::unexpected(std::move(kept.error()));
  } else {
    log::logger("fsutil")->warn("empty file {} removed: {}", path.string(), reason.message());
  }
  return remove_file_durable(path);
}

std::expected<nlohmann::json, AppError> parse_json(std::string_view bytes) {
  auto doc = zorv::json::parse_value(bytes);
  if (!doc) return std::unexpected(doc.error().to_app_error());
  return std::move(*doc);
}

std::expected<std::string, AppError> read_file_bytes(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(AppError::from_errno(errno));
  std::string out;
  // One allocation for the size the file has now; a file that grows meanwhile still reads whole.
  if (struct stat st{}; ::fstat(fd, &st) == 0 && st.st_size > 0)
    out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(AppError::from_errno(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace zorv::fsutil
