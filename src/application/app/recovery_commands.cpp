#include "app/agent_store_commands.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/command_guards.hpp"
#include "app/dispatcher.hpp"
#include "app/internal/agent_store_support.hpp"
#include "chat/message.hpp"
#include "chat/turn_recovery.hpp"
#include "recovery/harness_recovery.hpp"

namespace zorv::app {

namespace {

constexpr std::string_view kRecoveryNeedsOrigin = "Harness recovery requires a workspace origin.";

// Every record of the store belongs to an organisation: a call without one is refused before
// any guard is opened.
const std::string& recovery_origin(const std::optional<std::string>& expected_org) {
  if (!expected_org) throw AppError::client(400, std::string(kRecoveryNeedsOrigin));
  return *expected_org;
}

// A command on one kept reply (context, thread, message, generation, expected organisation): the
// origin check first, then the store call under the project guard's account write.
template <class Op> nlohmann::ordered_json recovery_reply_command(const Args& args, Op&& op) {
  const std::string& context_id = args.text(0);
  const std::string& thread_id = args.text(1);
  const std::string& message_id = args.text(2);
  const std::uint64_t generation = args.unsigned_int(3);
  const std::optional<std::string> expected_org = args.opt_text(4);
  const std::string& org = recovery_origin(expected_org);
  const AccountWrite write =
      opened(begin_project_origin_command_at(context_id, generation, view(expected_org)));
  return op(context_id, thread_id, message_id, org);
}

}  // namespace

void register_recovery_commands(Dispatcher& dispatcher) {
  // "message" is read in its place, before "receiptsDurable" and the generation.
  dispatcher.register_record<chat::Message>("Message");

  dispatcher.register_handler("harness_recovery_list_cmd", [](const Args& args) {
    const std::uint64_t generation = args.unsigned_int(0);
    const std::optional<std::string> expected_org = args.opt_text(1);
    const AccountWrite write =
        opened(begin_account_origin_command_at(generation, view(expected_org)));
    const std::string& org = recovery_origin(expected_org);
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const chat::HarnessRecoveryRecord& record :
         recovery::harness_recovery::store()->list_for_current_org(org))
      out.push_back(agent_store::answer(record));
    return out;
  });

  dispatcher.register_handler("harness_recovery_mark_receipts_durable_cmd", [](const Args& args) {
    return recovery_reply_command(args, [](const std::string& context_id,
                                           const std::string& thread_id,
                                           const std::string& message_id, const std::string& org) {
      return agent_store::answer(recovery::harness_recovery::store()->mark_receipts_durable(
          context_id, thread_id, message_id, org));
    });
  });

  dispatcher.register_handler("harness_recovery_remove_cmd", [](const Args& args) {
    return recovery_reply_command(args, [](const std::string& context_id,
                                           const std::string& thread_id,
                                           const std::string& message_id, const std::string& org) {
      recovery::harness_recovery::store()->remove(context_id, thread_id, message_id, org);
      return nlohmann::ordered_json(nullptr);
    });
  });

  dispatcher.register_handler("harness_recovery_import_legacy_cmd", [](const Args& args) {
    const std::string& context_id = args.text(0);
    const std::string& thread_id = args.text(1);
    const chat::Message message = agent_store::record_arg<chat::Message>(args, 2);
    const bool receipts_durable = args.boolean(3);
    const std::uint64_t generation = args.unsigned_int(4);
    const std::optional<std::string> expected_org = args.opt_text(5);
    const std::string& org = recovery_origin(expected_org);
    const AccountWrite write =
        opened(begin_project_origin_command_at(context_id, generation, view(expected_org)));
    return agent_store::answer(recovery::harness_recovery::store()->import_legacy(
        context_id, thread_id, message, receipts_durable, org));
  });
}

}  // namespace zorv::app
