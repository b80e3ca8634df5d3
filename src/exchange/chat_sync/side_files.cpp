/*
 * Keeps a thread's row and its message tombstones in step with the transcript when a write is cut
 * short. A writer calls record_side_files before it saves the transcript and settle_side_files
 * afterwards; what is left unsettled is done later through the publisher. That later work reads
 * the transcript as it is on disk at that moment, so the intent needs to name only the folder, the
 * thread and any removed ids.
 */
#include "chat_sync/side_files.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "chat_sync/contexts.hpp"
#include "chat_sync/internal/store_files.hpp"
#include "chat_sync/thread_index.hpp"
#include "chat_sync/tombstones.hpp"
#include "chat_sync/transcripts.hpp"
#include "core/log.hpp"
#include "store/fsutil.hpp"

namespace zorv::chat_sync {

namespace {

using change_intents::ChangeIntent;
using change_intents::Outcome;

// Side-file intents belong to this device's store, not to a workspace.
constexpr std::string_view kLocalOwner = "local";

std::shared_ptr<spdlog::logger> rows_log() { return log::logger("zorv_lib::chat_sync"); }

// The folder as the intent names it: its place inside the data root, so that a moved data root
// keeps it; a folder elsewhere by its path.
std::string folder_text(const fs::path& folder) {
  // With the data root at /d, the folder /d/a/chat is recorded as "a/chat". A relative result that
  // starts with ".." would lead out of the root, so the full path is used instead.
  if (internal::under_data_root(folder)) {
    const fs::path inside = folder.lexically_relative(fsutil::data_root_location());
    if (!inside.empty() && *inside.begin() != "..") return inside.generic_string();
  }
  return folder.string();
}

fs::path folder_of(const ChangeIntent& intent) {
  const fs::path named(intent.body.at("folder").get<std::string>());
  // Reverses folder_text: a relative name is joined to the data root in use now, which may not be
  // where it was when the intent was recorded.
  return named.is_absolute() ? named : fsutil::data_root_location() / named;
}

// The side files written from the transcript on disk. False when the context folder is gone.
bool write_from_disk(const ChangeIntent& intent) {
  const fs::path folder = folder_of(intent);
  const std::string thread_id = intent.body.at("thread").get<std::string>();
  // Taken here, so whoever publishes or recovers these intents must not already hold it.
  ChatStoreLock lock;
  if (!internal::is_dir(folder)) return false;
  const Messages list = load_raw(thread_path(folder, thread_id));
  // An id gets a tombstone only if the transcript no longer holds it. With "a" and "b" removed but
  // "b" still on disk, as when the save never happened, only "a" is marked.
  if (const auto removed = intent.body.find("removed"); removed != intent.body.end()) {
    IdSet held;
    for (const nlohmann::json& m : list)
      if (const std::string_view id = id_of(m); !id.empty()) held.emplace(id);
    IdSet tombstoned = load_tombstones(folder, thread_id);
    bool grew = false;
    for (const nlohmann::json& id : *removed) {
      const std::string& text = id.get_ref<const std::string&>();
      // The insert stands before `|| grew` so that it runs for every missing id; the other way
      // round it would be skipped after the first success.
      if (!held.contains(text)) grew = tombstoned.insert(text).second || grew;
    }
    if (grew) save_tombstones(folder, thread_id, tombstoned);
  }
  restamp_thread_from_list(folder, thread_id, list);
  return true;
}

class SideFilePublisher final : public change_intents::Publisher {
 public:
  // A folder that is gone counts as published, as nothing is left to update. Exceptions become the
  // error value, so the intent is not reported as done.
  std::expected<bool, AppError> publish(const ChangeIntent& intent) override {
    try {
      (void)write_from_disk(intent);
      return true;
    } catch (const AppError& e) {
      return std::unexpected(e);
    } catch (const std::exception& e) {
      return std::unexpected(AppError::config(e.what()));
    }
  }
  std::expected<std::vector<Outcome>, AppError> recover(
      std::span<const ChangeIntent> intents) override {
    // Each intent starts as Waiting, so one that throws keeps that outcome while the rest are
    // still tried.
    std::vector<Outcome> out(intents.size(), Outcome::Waiting);
    for (std::size_t i = 0; i < intents.size(); ++i) {
      try {
        out[i] = write_from_disk(intents[i]) ? Outcome::Published : Outcome::Dropped;
      } catch (const std::exception& e) {
        rows_log()->warn("chat side files of thread {} wait: {}", intents[i].entity_id, e.what());
      }
    }
    return out;
  }
};

// Both record_side_files and finish_owed_side_files pass through here, so the publisher is in
// place before an intent is prepared or published. call_once tries again if the installation
// throws.
void install_once() {
  static std::once_flag once;
  std::call_once(once, install_side_file_publisher);
}

}  // namespace

change_intents::Prepared record_side_files(const fs::path& folder, std::string_view thread_id,
                                           const std::vector<std::string>& removed) {
  install_once();
  ChangeIntent intent;
  intent.kind = std::string(kSideFileIntent);
  intent.workspace_id = std::string(kLocalOwner);
  intent.entity_id = std::string(thread_id);
  intent.body = {{"folder", folder_text(folder)}, {"thread", std::string(thread_id)}};
  // The key is left out when no ids were removed; write_from_disk then does not touch the
  // tombstones.
  if (!removed.empty()) intent.body["removed"] = removed;
  return internal::value_or_throw(change_intents::prepare(std::move(intent)));
}

// By now the transcript is saved, so a failed update must not look like a failed write: the intent
// is deferred with the error, and finished only after `update` returns normally.
void settle_side_files(change_intents::Prepared& owed, const std::function<void()>& update) noexcept {
  try {
    update();
  } catch (const AppError& e) {
    owed.defer(e);
    return;
  } catch (const std::exception& e) {
    owed.defer(AppError::config(e.what()));
    return;
  }
  owed.finish();
}

// Failures are only logged, so a post is not stopped by side files still owed from earlier writes.
void finish_owed_side_files() noexcept {
  try {
    install_once();
    if (auto done = change_intents::publish_pending(kSideFileIntent); !done)
      rows_log()->warn("chat side files wait for the next write: {}", done.error().message());
  } catch (const std::exception& e) {
    rows_log()->warn("chat side files wait for the next write: {}", e.what());
  }
}

void install_side_file_publisher() {
  change_intents::install_publisher(kSideFileIntent, std::make_shared<SideFilePublisher>());
}

}  // namespace zorv::chat_sync
