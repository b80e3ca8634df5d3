/*
 * Hands file paths to the desktop through one process-wide opener, kept in a function-local static
 * behind its own mutex. A caller copies the shared pointer under the lock and uses it after the
 * lock is released, so an opener replaced by set_opener stays alive until the calls that use it
 * are done. The sharing functions reject an empty list before anything else.
 */
#include "platform/share.hpp"

#include <filesystem>
#include <mutex>
#include <utility>

#include "core/error.hpp"

namespace zorv::share {

namespace {

std::mutex& slot_mutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<shell::Opener>& slot() {
  static std::shared_ptr<shell::Opener> opener = shell::make_xdg_opener();
  return opener;
}

}  // namespace

void set_opener(std::shared_ptr<shell::Opener> opener) {
  if (!opener) opener = shell::make_xdg_opener();
  std::lock_guard lk(slot_mutex());
  slot() = std::move(opener);
}

std::shared_ptr<shell::Opener> opener() {
  std::lock_guard lk(slot_mutex());
  return slot();
}

void reveal_in_finder(std::span<const std::string> paths) {
  if (paths.empty()) throw AppError::client(400, "Nothing to share yet.");
  opener()->reveal_item(std::filesystem::path(paths.front()));
}

void open_in_photos(std::span<const std::string> paths) {
  if (paths.empty()) throw AppError::client(400, "Nothing to share yet.");
  const std::shared_ptr<shell::Opener> open = opener();
  for (const std::string& path : paths) {
    // With an error_code, absolute() reports failure instead of throwing; the path is then passed
    // on as given.
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) absolute = path;
    open->open_url(absolute.string());
  }
}

void share_sheet(std::span<const std::string> paths) {
  if (paths.empty()) throw AppError::client(400, "Nothing to share yet.");
  throw AppError::client(500, std::string(kAirdropMissingText));
}

// The position in the name table is cast to the enum, so both must keep the same order: "photos"
// is found at 1 and becomes Photos.
std::optional<ShareDestination> share_destination_named(std::string_view name) {
  for (std::size_t i = 0; i < kShareDestinationNames.size(); ++i) {
    if (kShareDestinationNames[i] == name) return static_cast<ShareDestination>(i);
  }
  return std::nullopt;
}

}  // namespace zorv::share
