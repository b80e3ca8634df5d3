/*
 * Keeps one process-wide service pointer behind a mutex and hands out shared ownership, so a
 * service fetched earlier stays alive after another is installed. Until then the slot holds a
 * fallback that only saves the file.
 */
#include "store/document_intents.hpp"

#include <mutex>
#include <utility>

#include "store/fsutil.hpp"

namespace zorv::document_intents {

namespace {

class PlainIntents final : public DocumentIntents {
 public:
  void persist(std::string_view, std::string_view, const std::filesystem::path& file,
               std::string_view bytes) override {
    auto status = fsutil::save_with_backup(file, bytes);
    // The interface has no status to return, so a failed save leaves as an exception.
    if (!status) throw std::move(status.error());
  }
  bool reconcile_locked(std::string_view, std::string_view) override { return false; }
};

std::mutex& slot_mutex() {
  static std::mutex m;
  return m;
}

// Callers hold slot_mutex() while they use the returned reference.
std::shared_ptr<DocumentIntents>& slot() {
  static std::shared_ptr<DocumentIntents> s = plain();
  return s;
}

}  // namespace

std::shared_ptr<DocumentIntents> plain() { return std::make_shared<PlainIntents>(); }

std::shared_ptr<DocumentIntents> current() {
  std::lock_guard lock(slot_mutex());
  return slot();
}

std::shared_ptr<DocumentIntents> install(std::shared_ptr<DocumentIntents> service) {
  std::lock_guard lock(slot_mutex());
  if (!service) return slot();
  return std::exchange(slot(), std::move(service));
}

}  // namespace zorv::document_intents
