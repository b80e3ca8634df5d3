/*
 * Decides whether a new sign-in belongs to another account, and lifts sync pauses that exist as
 * marker files. session_account_changed compares the ids that session_text_user_id reads from two
 * session texts; resume_all_workspaces gets the folder from sync_dir and lets resume_all_in delete
 * the markers. The two halves do not call each other, so the caller links the decision to the
 * clearing.
 */
#include "sync/session.hpp"

#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "json/json.hpp"
#include "store/fsutil.hpp"

namespace zorv::sync {

namespace session_detail {

// The string `user_id` of a session text, or none.
std::optional<std::string> session_text_user_id(std::string_view text) {
  const nlohmann::json doc = zorv::json::parse_outside_or_discarded(text);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto it = doc.find("user_id");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace session_detail

std::expected<std::filesystem::path, AppError> sync_dir() {
  const std::filesystem::path dir = fsutil::data_root() / kSyncDirName;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(AppError::from_error_code(ec));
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
  // Two texts without a readable id count as the same account: "{}" followed by "[]" is no change.
  if (!before && !after) return false;
  if (!before || !after) return true;
  return *before != *after;
}

std::size_t resume_all_in(const std::filesystem::path& dir) {
  std::error_code ec;
  // Paths are collected first, because it is unspecified whether a directory iterator notices
  // removals made while it runs.
  std::vector<std::filesystem::path> markers;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = text::from_utf8_lossy(it->path().filename().native());
    if (name.ends_with(kPauseMarkerSuffix)) markers.push_back(it->path());
  }
  std::size_t removed = 0;
  for (const auto& marker : markers) {
    std::error_code remove_ec;
    // remove() answers false without an error when the marker is already gone, so such a marker is
    // not counted.
    if (std::filesystem::remove(marker, remove_ec) && !remove_ec) ++removed;
  }
  return removed;
}

void resume_all_workspaces() {
  auto dir = sync_dir();
  if (!dir) return;
  const std::size_t removed = resume_all_in(*dir);
  if (removed > 0)
    log::logger("zorv_lib::sync")->info("new session: cleared {} sync pause marker(s)", removed);
}

}  // namespace zorv::sync
