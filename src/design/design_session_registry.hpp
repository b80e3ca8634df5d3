#pragma once
// The running design sessions (each with its cancel flag) and design batches of the process,
// through which the front end stops a session or a whole batch. Sessions and batches register
// themselves while they run; the registry holds nothing else.
// Thread-safe: one mutex, never held while a caller's code runs.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::design {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Sets the cancel flag of the running session; false when no session has that id.
bool cancel_session(std::string_view session_id);
// Marks the running batch cancelled and cancels each of its sessions; false when there is no
// such batch or it has finished.
bool cancel_batch(std::string_view batch_id);

// Registration by the sessions and batches themselves. A later registration of the same id
// replaces the earlier one.
void register_running_session(std::string session_id, CancelFlag flag);
void unregister_running_session(std::string_view session_id);
void register_batch(std::string batch_id, std::vector<std::string> session_ids);
void finish_batch(std::string_view batch_id);  // the batch leaves the registry
// Whether the batch was told to stop (false for an unknown batch).
bool batch_cancelled(std::string_view batch_id);

}  // namespace zorv::design
