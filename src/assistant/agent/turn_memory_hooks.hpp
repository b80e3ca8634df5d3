#pragma once
// zorv::agent turn-memory hooks: the services of other areas that the learned lessons and
// the detached Look receipts call, behind one replaceable set: a client brain's lesson row
// (record_lesson of the clients' store), the chat thread store's post of one message
// (post_message_inner) and the window event announced through the application handle.
//
// The process starts with stand-ins: record_lesson answers the Config error
// kLessonStoreNotInstalled (its caller ignores failures), post_message_inner answers the Config
// error kThreadStoreNotInstalled, and emit_event sends through the handle that
// run_signals::set_app_handle stored (nothing to send before that). The owning areas install
// their own with set_turn_memory_hooks at start-up; tests install fakes the same way.
//
// Threads: turn_memory_hooks() may be called from any thread and answers a snapshot that stays
// valid while held; the functions in it must be thread-safe. set_turn_memory_hooks may run at
// any time.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace zorv::agent {

inline constexpr const char* kLessonStoreNotInstalled =
    "record_lesson: the client brains' lesson store is not installed in this process";
inline constexpr const char* kThreadStoreNotInstalled =
    "post_message_inner: the chat thread store is not installed in this process";

// The message a detached Look receipt posts to its thread: the fields of the chat store's post
// that the receipt fills (images, image paths and tool outcomes stay empty, `failed` unset).
struct ReceiptPost {
  std::string project_id;  // the chat context of the thread
  std::string thread_id;
  std::string role;        // "assistant"
  std::string content;
  std::optional<std::string> model;
  std::string id;          // the receipt's message id
  bool operator==(const ReceiptPost&) const = default;
};

struct TurnMemoryHooks {
  // A lesson copied into a client's brain: client id, lesson id, polarity ("do" or "dont") and
  // the lesson text.
  std::function<std::expected<void, AppError>(std::string_view client_id,
                                              std::string_view lesson_id,
                                              std::string_view polarity, std::string_view text)>
      record_lesson;
  // Stores a detached Look terminal in its thread under `org_id`; `delivery_evidence` tells the
  // store whether the receipt reports saved outputs. Answers the stored message object.
  std::function<std::expected<nlohmann::json, AppError>(const ReceiptPost& post,
                                                        std::string_view org_id,
                                                        bool delivery_evidence)>
      post_message_inner;
  // Emits an event to the windows; false when there is no application handle to emit through.
  std::function<bool(std::string_view event, const nlohmann::json& payload)> emit_event;
};

// The hooks in use.
std::shared_ptr<const TurnMemoryHooks> turn_memory_hooks();
// Installs `hooks`; members left empty keep the hook in use. Answers the previous set.
TurnMemoryHooks set_turn_memory_hooks(TurnMemoryHooks hooks);
// The stand-ins the process starts with.
TurnMemoryHooks default_turn_memory_hooks();
// True when the lesson and thread hooks in use are something other than their stand-ins (the
// stand-in of emit_event is the one the application uses).
bool turn_memory_hooks_installed();

}  // namespace zorv::agent
