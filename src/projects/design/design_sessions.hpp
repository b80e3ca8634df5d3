#pragma once
// zorv::design::design_sessions: the seam of the design sessions as the front-end commands reach
// them. Starting a session is the agent-surface seam's start_session (tools/agent_surface.hpp);
// beside it stand remembering a running session's chat thread, deleting a session's logs and
// binding a session to a thread. Start-up installs this area's own (install_design_session_seams);
// in a process that installs none, each answers AppError Config "design_sessions::{operation}:
// the design session store is not installed in this process". The logs themselves are read by
// design_session_log.hpp.
//
// Seams may be set and read on any thread; a caller keeps the copy it took.

#include <expected>
#include <functional>
#include <string>

#include "core/error.hpp"

namespace zorv::design::design_sessions {

struct DesignSessionSeams {
  // Remembers in memory the chat thread a running session reports to.
  std::function<std::expected<void, AppError>(const std::string& session_id,
                                              const std::string& thread_id)>
      remember_session_thread;
  // Opens its own account write on the current generation, removes every log of the session.
  std::function<std::expected<void, AppError>(const std::string& project_id,
                                              const std::string& session_id)>
      delete_log;
  // Binds the session's log to the thread (an existing thread is kept; a blank one does
  // nothing; a session without a log yet gets a pending binding).
  std::function<std::expected<void, AppError>(const std::string& project_id,
                                              const std::string& session_id,
                                              const std::string& thread_id)>
      bind_thread_admitted;
};

// Installs the seams that are set (empty members keep their current answer).
void set_design_session_seams(DesignSessionSeams seams);
// The seams of this area's own session registry and log store.
void install_design_session_seams();
// Every seam back to its not-installed answer.
void reset_design_session_seams();
// A copy of the seams in use.
DesignSessionSeams design_session_seams();
// True when every seam holds something other than its not-installed answer.
bool design_session_seams_installed();

}  // namespace zorv::design::design_sessions
