#pragma once
// What the recording media-upload stand-in has been asked to upload, for tests and diagnostics.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace zorv::registry {

struct RecordedUpload {
  std::string scope_id;
  std::filesystem::path file;
};

class RegistryJournal;
// The recording registry-delete journal: one file per pending change under
// "activity/registry-journal/", published as one line of the organisation's outbox.
std::shared_ptr<RegistryJournal> recording_registry_journal();
class ChatUndoRows;
// The chat-undo slot before the registry is installed: no rows, nothing consumed.
std::shared_ptr<ChatUndoRows> no_chat_undo_rows();

// Every upload the recording implementation took since the process started, oldest first.
std::vector<RecordedUpload> recorded_uploads();

}  // namespace zorv::registry
