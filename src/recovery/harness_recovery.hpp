#pragma once
// zorv::recovery::harness_recovery: the interface of the turn-recovery store (the file of replies
// kept for crash recovery, chat/turn_recovery.hpp holds its records) as the front-end commands and
// the chat action scope reach it. The store is not built yet: until one is installed,
// action_authority answers none (staging records nothing yet) and the other operations throw
// AppError Config "harness_recovery::{operation} is not available yet".
//
// The store takes the registry ownership lock and its own lock inside each call: callers hold at
// most the account write. store() and set_store() may run on any thread.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/message.hpp"
#include "chat/turn_recovery.hpp"

namespace zorv::recovery::harness_recovery {

class Store {
 public:
  virtual ~Store() = default;
  virtual std::vector<chat::HarnessRecoveryRecord> list_for_current_org(const std::string& org_id);
  virtual chat::HarnessRecoveryRecord mark_receipts_durable(const std::string& project_id,
                                                            const std::string& thread_id,
                                                            const std::string& message_id,
                                                            const std::string& org_id);
  virtual void remove(const std::string& project_id, const std::string& thread_id,
                      const std::string& message_id, const std::string& org_id);
  virtual chat::HarnessRecoveryRecord import_legacy(const std::string& project_id,
                                                    const std::string& thread_id,
                                                    const chat::Message& message,
                                                    bool receipts_durable,
                                                    const std::string& org_id);
  // The authority stored with the live record of that reply; none without a record.
  virtual std::optional<chat::HarnessActionAuthority> action_authority(
      const std::string& project_id, const std::string& thread_id, const std::string& message_id,
      const std::string& org_id);
};

// The store in use (the not-available one until replaced).
std::shared_ptr<Store> store();
// Installs `next` (nullptr restores the not-available store); answers the previous one.
std::shared_ptr<Store> set_store(std::shared_ptr<Store> next);

}  // namespace zorv::recovery::harness_recovery
