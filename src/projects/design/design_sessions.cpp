/*
 * Keeps one process-wide set of three callbacks through which other code reaches running sessions
 * and their logs. The set starts as stubs that answer a Config error; install_design_session_seams
 * swaps in forwards to the session registry and the log store, and reset_design_session_seams
 * brings the stubs back. Access to the shared slot goes through one mutex, and callers receive a
 * copy, so a callback runs without that mutex held and may itself set or read the seams.
 */
#include "design/design_sessions.hpp"

#include <fmt/format.h>
#include <mutex>
#include <utility>

#include "core/seam.hpp"
#include "design/design_session_log.hpp"
#include "design/design_session_registry.hpp"

namespace zorv::design::design_sessions {

namespace {

AppError session_not_installed(std::string_view operation) {
  return AppError::config(fmt::format(
      "design_sessions::{}: the design session store is not installed in this process", operation));
}

// Builds a fresh set each time, so it can fill the slot, reset it and serve as the yardstick in
// design_session_seams_installed.
DesignSessionSeams session_default_seams() {
  DesignSessionSeams s;
  s.remember_session_thread = [](const std::string&,
                                 const std::string&) -> std::expected<void, AppError> {
    return std::unexpected(session_not_installed("remember_session_thread"));
  };
  s.delete_log = [](const std::string&, const std::string&) -> std::expected<void, AppError> {
    return std::unexpected(session_not_installed("delete_log"));
  };
  s.bind_thread_admitted = [](const std::string&, const std::string&,
                              const std::string&) -> std::expected<void, AppError> {
    return std::unexpected(session_not_installed("bind_thread_admitted"));
  };
  return s;
}

std::mutex& session_seams_mutex() {
  static std::mutex m;
  return m;
}

DesignSessionSeams& session_seams_slot() {
  static DesignSessionSeams slot = session_default_seams();
  return slot;
}

}  // namespace

// Merges member by member: passing only delete_log replaces that one and leaves the other two as
// they were.
void set_design_session_seams(DesignSessionSeams seams) {
  std::lock_guard lock(session_seams_mutex());
  DesignSessionSeams& slot = session_seams_slot();
  if (seams.remember_session_thread)
    slot.remember_session_thread = std::move(seams.remember_session_thread);
  if (seams.delete_log) slot.delete_log = std::move(seams.delete_log);
  if (seams.bind_thread_admitted) slot.bind_thread_admitted = std::move(seams.bind_thread_admitted);
}

void install_design_session_seams() {
  DesignSessionSeams s;
  s.remember_session_thread = [](const std::string& session_id,
                                 const std::string& thread_id) -> std::expected<void, AppError> {
    // The registry call returns nothing, so this seam answers success even when the session is
    // unregistered and no thread was remembered.
    remember_session_thread(session_id, thread_id);
    return {};
  };
  s.delete_log = [](const std::string& project_id, const std::string& session_id) {
    return delete_log(project_id, session_id);
  };
  s.bind_thread_admitted = [](const std::string& project_id, const std::string& session_id,
                              const std::string& thread_id) {
    return bind_thread_admitted(project_id, session_id, thread_id);
  };
  set_design_session_seams(std::move(s));
}

void reset_design_session_seams() {
  std::lock_guard lock(session_seams_mutex());
  session_seams_slot() = session_default_seams();
}

DesignSessionSeams design_session_seams() {
  std::lock_guard lock(session_seams_mutex());
  return session_seams_slot();
}

// One remaining stub is enough for false, so a partial set_design_session_seams over the defaults
// does not count as installed.
bool design_session_seams_installed() {
  const DesignSessionSeams used = design_session_seams();
  const DesignSessionSeams fallback = session_default_seams();
  return seam::replaces(used.remember_session_thread, fallback.remember_session_thread) &&
         seam::replaces(used.delete_log, fallback.delete_log) &&
         seam::replaces(used.bind_thread_admitted, fallback.bind_thread_admitted);
}

}  // namespace zorv::design::design_sessions
