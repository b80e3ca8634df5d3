#pragma once
// zorv::subagents sessions left running: settles, at start-up, the design sessions that a
// previous process was running when it ended (their running notes, design_session_registry.hpp).
// Each such session's log gets its closing "session-done" with status "interrupted", and the
// live to-do tasks of its project that only a session drives (driver "swarm") are interrupted as
// the task store's interrupt step does; then the note goes. Running it again changes nothing: a
// closed log and an interrupted task are left as they are.
//
// Threads: start-up only, before any command can start a session (every live to-do task is then
// one that no session drives). Failures are logged as warnings; log target zorv_lib::subagents.

#include <string_view>

namespace zorv::subagents {

inline constexpr std::string_view kInterruptedSessionSummary =
    "The application ended before this design session finished.";

void settle_sessions_left_running() noexcept;

}  // namespace zorv::subagents
