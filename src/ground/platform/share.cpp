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

}  // namespace zorv::share
