/*
 * Keeps the pause of a refused workspace as one file per workspace and answers the questions the
 * sync loop asks about sessions, workspaces and refusals. Pausing, resuming and asking about one
 * workspace go through marker_path, which checks the id and finds the folder; listing and bulk
 * resuming scan the folder by suffix instead. No pause state is held in memory, so the files alone
 * decide. Classifying a 403 does not pause anything, and detecting a changed account does not
 * clear any marker: the caller joins those steps.
 */
#include "sync/session.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/clock.hpp"
#include "core/fd.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "registry/orgs.hpp"
#include "store/fsutil.hpp"
#include "sync/config.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::sync {

namespace fs = std::filesystem;

namespace session_detail {

// The string `user_id` of a session text, or none.
std::optional<std::string> session_text_user_id(std::string_view text) {
  // Text that does not parse comes back as a discarded value, so it ends as "no id" just like a
  // document that is not an object.
  const nlohmann::json doc = zorv::json::parse_outside_or_discarded(text);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto it = doc.find("user_id");
  // An id of another type counts as none: {"user_id":42} gives nothing, while {"user_id":""} gives
  // an empty string, which is still an id.
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace session_detail

namespace {

const auto& sync_log() {
  static const auto l = log::logger("zorv_lib::sync");
  return l;
}

// Creates `target` with `bytes` unless the name exists: the content goes into a fresh temporary
// (a name the write-folder sweep knows), is flushed, and is then linked to the name, which fails
// when the name is taken. True when this call created the file, false when it existed.
std::expected<bool, AppError> create_new_file(const fs::path& target, std::string_view bytes) {
  // The temporary must sit in the target's own folder, because a hard link cannot cross file
  // systems.
  const fs::path dir = target.parent_path();
  fs::path tmp;
  Fd fd;
  // O_EXCL makes a taken name fail with EEXIST, the one error that earns another random name;
  // after 64 taken names the call gives up with EEXIST.
  for (int attempt = 0; attempt < 64 && !fd; ++attempt) {
    tmp = dir / (".tmp" + ids::random_alnum(6));
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) return std::unexpected(AppError::from_errno(errno));
  }
  if (!fd) return std::unexpected(AppError::from_errno(EEXIST));
  // The error number arrives by value, taken before the close and unlink here can overwrite errno.
  auto abandon = [&](int err) -> std::expected<bool, AppError> {
    fd.reset();
    ::unlink(tmp.c_str());
    return std::unexpected(AppError::from_errno(err));
  };
  // A write may take only part of the data: of 100 bytes with 60 written, the next round sends the
  // last 40. An interrupted call is repeated with nothing removed.
  for (std::string_view rest = bytes; !rest.empty();) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The content is flushed before the name exists, so the final name never stands for a
  // half-written file.
  if (::fsync(fd.get()) != 0) return abandon(errno);
  if (const int err = fd.close()) return abandon(err);
  // A link refuses an existing name, where a rename would replace it and lose the first content.
  // The error is saved before the unlink, which runs in either case and may change errno.
  const int linked = ::link(tmp.c_str(), target.c_str()) == 0 ? 0 : errno;
  ::unlink(tmp.c_str());
  if (linked == EEXIST) return false;
  if (linked != 0) return std::unexpected(AppError::from_errno(linked));
  // The marker is in place; a folder flush that fails only risks losing it to a power cut.
  (void)fsutil::sync_parent_directory(target);
  return true;
}

// The marker files of `dir` with their workspace ids (invalid UTF-8 in a name replaced).
std::vector<std::pair<fs::path, std::string>> marker_entries(const fs::path& dir) {
  std::vector<std::pair<fs::path, std::string>> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = text::from_utf8_lossy(it->path().filename().native());
    // "w1.sync-paused" yields the id "w1". The untouched path is kept beside the id, since a name
    // with replaced bytes would no longer lead to the file.
    if (!name.ends_with(kPauseMarkerSuffix)) continue;
    name.resize(name.size() - kPauseMarkerSuffix.size());
    out.emplace_back(it->path(), std::move(name));
  }
  return out;
}

// The marker path of a workspace, or none for an unsafe id or no sync directory.
std::optional<fs::path> marker_path(std::string_view workspace_id) {
  // The id becomes part of a file name, so it is checked before any path is built from it.
  if (!fsutil::safe_segment(workspace_id)) return std::nullopt;
  auto dir = sync_dir();
  if (!dir) return std::nullopt;
  return *dir / pause_marker_name(workspace_id);
}

}  // namespace

std::expected<fs::path, AppError> sync_dir() {
  const fs::path dir = fsutil::data_root() / kSyncDirName;
  std::error_code ec;
  if (fs::exists(dir, ec)) return dir;
  // Made 0700 from the start: the folder holds queued payloads and receipts of the account.
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return dir;
  // ENOENT means that the parent is missing too; it is created and the folder tried once more.
  // EEXIST passes in both attempts, as another task may have made the folder in between.
  if (errno != ENOENT) return std::unexpected(AppError::from_errno(errno));
  fsutil::create_private_dirs(dir.parent_path(), ec);
  if (ec) return std::unexpected(AppError::from_error_code(ec));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(AppError::from_errno(errno));
  return dir;
}

std::string pause_marker_name(std::string_view workspace_id) {
  return std::string(workspace_id) + std::string(kPauseMarkerSuffix);
}

bool session_account_changed(const std::optional<std::string_view>& previous,
                             std::string_view next) {
  if (!previous) return true;
  const auto before = session_detail::session_text_user_id(*previous);
  const auto after = session_detail::session_text_user_id(next);
  // Two texts without an id cannot be told apart and count as the same account: "{}" followed by
  // unparsable text is no change.
  if (!before && !after) return false;
  if (!before || !after) return true;
  return *before != *after;
}

std::optional<std::string> active_org() {
  auto settings = workspace::get_settings_retrying();
  if (!settings) {
    sync_log()->warn("no workspace prioritised for pull: settings unreadable ({})",
                     settings.error().message());
    return std::nullopt;
  }
  if (settings->active_org_id && !settings->active_org_id->empty()) return settings->active_org_id;
  // Reached when the settings name no workspace. A registry failure arrives as an exception and
  // ends here as none.
  try {
    const std::vector<types::Org> orgs = registry::list_orgs();
    if (orgs.empty()) return std::nullopt;
    return orgs.front().id;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<ForbiddenReason> forbidden(std::uint16_t status, const http::Headers& headers) {
  if (status != 403) return std::nullopt;
  const std::optional<std::string_view> value = http::find_header(headers, kForbiddenReasonHeader);
  if (!value) return ForbiddenReason::Unspecified;
  // The check covers the whole value before trimming, so one byte outside the range makes the
  // refusal Unspecified even if the rest would match.
  const bool visible = std::all_of(value->begin(), value->end(), [](char ch) {
    const auto byte = static_cast<unsigned char>(ch);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
  if (!visible) return ForbiddenReason::Unspecified;
  std::string_view reason = *value;
  while (!reason.empty() && (reason.front() == ' ' || reason.front() == '\t')) reason.remove_prefix(1);
  while (!reason.empty() && (reason.back() == ' ' || reason.back() == '\t')) reason.remove_suffix(1);
  // The comparison is exact and case-sensitive: " membership " matches after trimming,
  // "Membership" does not.
  if (reason == "membership") return ForbiddenReason::Membership;
  if (reason == "change-scope") return ForbiddenReason::ChangeScope;
  return ForbiddenReason::Unspecified;
}

void pause_workspace_because(std::string_view workspace_id, std::string_view reason) {
  const std::optional<fs::path> marker = marker_path(workspace_id);
  if (!marker) return;
  std::error_code ec;
  // Only a shortcut that spares the temporary file. Two tasks may both pass it; the link in
  // create_new_file then decides which one wins.
  if (fs::exists(*marker, ec)) return;
  const std::string line = "paused " + timefmt::rfc3339(clock().now_utc()) +
                           " \u2014 sync HTTP 403: " + std::string(reason) + "\n";
  auto created = create_new_file(*marker, line);
  // Both a failed write and a lost race stop here, so the warning and the event go out only from
  // the call that made the marker.
  if (!created || !*created) return;
  sync_log()->warn("sync paused for {}: server returned 403 \u2014 {}", workspace_id, reason);
  emit_app(kSyncPausedEvent, nlohmann::json{{"workspace_id", std::string(workspace_id)},
                                            {"reason", std::string(reason)}});
}

bool resume_workspace(std::string_view workspace_id) {
  const std::optional<fs::path> marker = marker_path(workspace_id);
  if (!marker) return false;
  std::error_code ec;
  // Removing a file that is not there gives false without an error, so a workspace that was not
  // paused answers false as well.
  if (!fs::remove(*marker, ec) || ec) return false;
  sync_log()->info("sync resumed for {}", workspace_id);
  return true;
}

bool is_paused(std::string_view workspace_id) {
  const std::optional<fs::path> marker = marker_path(workspace_id);
  if (!marker) return false;
  std::error_code ec;
  // A lookup that fails also reads as not paused.
  return fs::exists(*marker, ec);
}

std::vector<std::string> paused_workspaces_in(const fs::path& dir) {
  std::vector<std::string> ids;
  for (auto& [path, id] : marker_entries(dir)) ids.push_back(std::move(id));
  // The folder is listed in no particular order; sorting makes the result repeatable.
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::string> paused_workspaces() {
  auto dir = sync_dir();
  if (!dir) return {};
  return paused_workspaces_in(*dir);
}

std::size_t resume_all_in(const fs::path& dir) {
  std::size_t removed = 0;
  for (const auto& [marker, id] : marker_entries(dir)) {
    std::error_code ec;
    // Removal uses the listed path, so the id is not checked. A marker that cannot be removed, or
    // that another task removed first, is not counted and does not stop the rest.
    if (fs::remove(marker, ec) && !ec) ++removed;
  }
  return removed;
}

void resume_all_workspaces() {
  auto dir = sync_dir();
  if (!dir) return;
  const std::size_t removed = resume_all_in(*dir);
  if (removed > 0) sync_log()->info("new session: cleared {} sync pause marker(s)", removed);
}

}  // namespace zorv::sync
