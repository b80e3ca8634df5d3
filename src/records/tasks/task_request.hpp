#pragma once
// zorv::tasks task requests: whether a chat message asks for a multi-step task ("/task ...").
// The turn gives such a message the long-running treatment (a larger attempt budget, the
// long-running prompt block). Pure and thread-safe.

#include <string_view>

namespace zorv::tasks {

// True when the message, after leading Unicode white space, begins with "/task" in any ASCII
// letter case and ends there or continues with white space. "/tasks" and "" are not requests.
bool is_task_request(std::string_view message);

}  // namespace zorv::tasks
