/*
 * Passes steering text and cancel requests from the front end to the turn named by a request id,
 * and wraps each answer as JSON; it keeps no state of its own, so the callees decide the outcome.
 */
#include "app/chat_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/chat_turn_admission.hpp"
#include "app/dispatcher.hpp"
#include "orchestrator/run_signals.hpp"

namespace zorv::app {

bool steer_chat_cmd(const std::string& request_id, const std::string& text) {
  return orchestrator::run_signals::steer(request_id, text);
}

void register_chat_commands(Dispatcher& dispatcher) {
  dispatcher.register_handler("steer_chat_cmd", [](const Args& args) {
    return nlohmann::ordered_json(steer_chat_cmd(args.text(0), args.text(1)));
  });
  dispatcher.register_handler("cancel_chat_cmd", [](const Args& args) {
    return nlohmann::ordered_json(cancel_chat_cmd(args.text(0)));
  });
}

}  // namespace zorv::app
