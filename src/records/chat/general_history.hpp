#pragma once
// A slot for reading a chat context's default thread "general" as Message records, for readers
// below the chat thread store (the client's chat count, the history distillation). Start-up
// fills it with the store's reader, which also migrates a legacy history file first.
// Fill it only while no other thread reads it (start-up, test set-up).

#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "chat/message.hpp"
#include "core/error.hpp"

namespace zorv::chat {

using GeneralHistoryReader =
    std::function<std::expected<std::vector<Message>, AppError>(std::string_view context_id)>;

// Installs the reader; an empty function clears the slot. Answers the previous one.
GeneralHistoryReader set_general_history_reader(GeneralHistoryReader reader);
// True when a reader is installed.
bool general_history_reader_installed();
// The messages of the context's thread "general", or nothing while no reader is installed (the
// caller then reads the legacy history file itself).
std::optional<std::expected<std::vector<Message>, AppError>> load_general_history(
    std::string_view context_id);

}  // namespace zorv::chat
