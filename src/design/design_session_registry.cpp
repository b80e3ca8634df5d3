#include "design/design_session_registry.hpp"

#include <map>
#include <mutex>

namespace zorv::design {

namespace {

struct DesignBatch {
  std::vector<std::string> session_ids;
  bool cancelled = false;
};

struct DesignRegistry {
  std::mutex mutex;
  std::map<std::string, CancelFlag, std::less<>> sessions;
  std::map<std::string, DesignBatch, std::less<>> batches;
};

DesignRegistry& design_registry() {
  static DesignRegistry registry;
  return registry;
}

}  // namespace

bool cancel_session(std::string_view session_id) {
  CancelFlag flag;
  {
    auto& r = design_registry();
    const std::lock_guard lock(r.mutex);
    const auto it = r.sessions.find(session_id);
    if (it == r.sessions.end()) return false;
    flag = it->second;
  }
  if (flag) flag->store(true);
  return true;
}

bool cancel_batch(std::string_view batch_id) {
  std::vector<std::string> sessions;
  {
    auto& r = design_registry();
    const std::lock_guard lock(r.mutex);
    const auto it = r.batches.find(batch_id);
    if (it == r.batches.end()) return false;
    it->second.cancelled = true;
    sessions = it->second.session_ids;
  }
  for (const std::string& id : sessions) cancel_session(id);
  return true;
}

void register_running_session(std::string session_id, CancelFlag flag) {
  auto& r = design_registry();
  const std::lock_guard lock(r.mutex);
  r.sessions.insert_or_assign(std::move(session_id), std::move(flag));
}

void unregister_running_session(std::string_view session_id) {
  auto& r = design_registry();
  const std::lock_guard lock(r.mutex);
  if (const auto it = r.sessions.find(session_id); it != r.sessions.end()) r.sessions.erase(it);
}

void register_batch(std::string batch_id, std::vector<std::string> session_ids) {
  auto& r = design_registry();
  const std::lock_guard lock(r.mutex);
  r.batches.insert_or_assign(std::move(batch_id), DesignBatch{std::move(session_ids)});
}

void finish_batch(std::string_view batch_id) {
  auto& r = design_registry();
  const std::lock_guard lock(r.mutex);
  if (const auto it = r.batches.find(batch_id); it != r.batches.end()) r.batches.erase(it);
}

bool batch_cancelled(std::string_view batch_id) {
  auto& r = design_registry();
  const std::lock_guard lock(r.mutex);
  const auto it = r.batches.find(batch_id);
  return it != r.batches.end() && it->second.cancelled;
}

}  // namespace zorv::design
