/*
 * Fills two callback slots that link chat storage with the agent turn and the windows. A receipt
 * comes in as the agent's own record, is copied into a chat post and stored, and window events
 * leave through the application handle. Neither callback captures anything, so nothing has to
 * outlive this call.
 */
#include "app/chat_sync_services.hpp"

#include <nlohmann/json.hpp>

#include "agent/turn_memory_hooks.hpp"
#include "chat/thread_records.hpp"
#include "chat_sync/deferred.hpp"
#include "chat_sync/posting.hpp"
#include "orchestrator/run_signals.hpp"
#include "platform/shell.hpp"

namespace zorv::app {

void install_chat_sync_services() {
  agent::TurnMemoryHooks hooks;
  hooks.post_message_inner = [](const agent::ReceiptPost& receipt, std::string_view org_id,
                                bool delivery_evidence)
      -> std::expected<nlohmann::json, AppError> {
    chat::ChatPost post;
    post.project_id = receipt.project_id;
    post.thread_id = receipt.thread_id;
    post.role = receipt.role;
    post.content = receipt.content;
    post.model = receipt.model;
    post.id = receipt.id;
    // The store reports failure by throwing AppError while the hook answers with an expected, so
    // the error is converted here. Exceptions of other types still pass through.
    try {
      return chat_sync::post_message_inner(
          post, std::string(org_id),
          delivery_evidence ? chat_sync::DeliveryEvidence::True : chat_sync::DeliveryEvidence::False);
    } catch (const AppError& e) {
      return std::unexpected(e);
    }
  };
  (void)agent::set_turn_memory_hooks(std::move(hooks));

  // The deferred-chat notices and the team receipts' announcements reach the windows through
  // the application handle once the shell has one.
  (void)chat_sync::set_chat_event_emitter(
      [](std::string_view event, const nlohmann::json& payload) {
        // Looked up again for each event, because the handle may not exist yet when this callback
        // is installed. False tells the caller that nothing was emitted.
        auto app = orchestrator::run_signals::app_handle();
        if (!app) return false;
        app->emit(event, payload);
        return true;
      });
}

}  // namespace zorv::app
