// The admission seam of local-process tool calls.
#include "agent/local_shell_admission.hpp"

#include <mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace zorv::local_shell {

namespace {

std::mutex& admitter_mutex() {
  static std::mutex m;
  return m;
}
ExecutionAdmitter& installed_admitter() {
  static ExecutionAdmitter admitter;
  return admitter;
}

}  // namespace

void set_execution_admitter(ExecutionAdmitter admitter) {
  std::lock_guard lock(admitter_mutex());
  installed_admitter() = std::move(admitter);
}

std::optional<AppError> admit_execution_call(nlohmann::json& arguments, std::string_view request,
                                             std::uint64_t generation, bool coding_agent) {
  // The copy is taken under the lock and called outside it, so a slow admitter does not hold up
  // set_execution_admitter, and an admitter that calls it does not deadlock. A replacement takes
  // effect for later calls.
  ExecutionAdmitter admit;
  {
    std::lock_guard lock(admitter_mutex());
    admit = installed_admitter();
  }
  if (!admit) return AppError::config(std::string(kShellUnavailableText));
  try {
    return admit(arguments, request, generation, coding_agent);
  } catch (const AppError& e) {
    return e;
  } catch (...) {
    // A failure of any other type is also a refusal, so a call is admitted only when the admitter
    // returns an empty answer.
    return AppError::config(std::string(kShellUnavailableText));
  }
}

}  // namespace zorv::local_shell
