#pragma once
// The registry's neighbours before the modules that own them are installed.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace zorv::registry {

class RegistryJournal;
// The recording registry-delete journal: one file per pending change under
// "activity/registry-journal/", published as one line of the organisation's outbox.
std::shared_ptr<RegistryJournal> recording_registry_journal();
class ChatUndoRows;
// The chat-undo slot before the registry is installed: no rows, nothing consumed.
std::shared_ptr<ChatUndoRows> no_chat_undo_rows();

}  // namespace zorv::registry
