#pragma once
// The chat turn command: one call runs one chat turn from the user's message to the assistant's
// final message. It admits the turn, works out the chat's scope (a project, the home chat, a
// client's or a talent's brain) with its memory entities and context texts, may refresh the
// cross-client patterns and make a plan, fixes the provider and key, runs the agent turn with its
// window events, and then does the turn's bookkeeping: hooks, lessons, the turn-settled event,
// telemetry, memory learning and crash-recovery staging.
//
// Threads: a task of the worker pool, which it holds as a long-running task while the turn runs;
// the context prefix is computed on the blocking pool. No account write is held across a wait:
// each stage that waits re-admits the turn first and releases the write at once. The learning
// task it may start runs in the process-wide learning task set, which shutdown joins.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "chat/chat_request.hpp"
#include "chat/message.hpp"
#include "core/error.hpp"

namespace zorv::shell {
class AppHandle;
}
namespace zorv::orchestrator {
class Orchestrator;
}
namespace zorv::memory {
class MemoryEngine;
}

namespace zorv::app {

class Dispatcher;

inline constexpr std::string_view kInvalidResponseId = "The chat response id is invalid.";
inline constexpr std::size_t kMaxResponseIdBytes = 512;
inline constexpr std::string_view kForeignHomeFocus =
    "That Home focus does not belong to the active workspace.";
inline constexpr std::string_view kStoppedByUser = "stopped by user";

// The user's message with what the model should know in front of it: the context prefix, else
// (for a chat that knows a client or a talent) the session identity, else the no-client note
// after the session identity.
std::string compose_chat_message(const std::optional<std::string>& prefix,
                                 const std::optional<std::string>& identity,
                                 bool knows_client_or_talent, std::string_view message);

// One chat turn; the final assistant message or the turn's error.
[[nodiscard]] std::expected<chat::Message, AppError> chat_stream(
    const shell::AppHandle& app, const orchestrator::Orchestrator& orchestrator,
    const memory::MemoryEngine& memory, const chat::ChatRequest& request);

// Installs `chat_stream` on the dispatcher (a task command).
void register_chat_stream_command(Dispatcher& dispatcher);

}  // namespace zorv::app
