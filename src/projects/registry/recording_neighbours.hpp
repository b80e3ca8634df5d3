#pragma once
// The registry's neighbours before the modules that own them are installed.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace zorv::registry {

class RegistryJournal;
// The registry journal slot before sync serves it: nothing is journalled or published.
std::shared_ptr<RegistryJournal> no_registry_journal();
class ChatUndoRows;
// The chat-undo slot before the registry is installed: no rows, nothing consumed.
std::shared_ptr<ChatUndoRows> no_chat_undo_rows();

}  // namespace zorv::registry
