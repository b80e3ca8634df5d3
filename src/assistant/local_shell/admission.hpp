#pragma once
// Admission of local-process tool calls: a call of run_local_shell (or, in coding-agent mode,
// dispatch_coding_agent) is admitted only when the human's own message of the turn asked for
// local work. Admission records a single-use grant, bound to the call's exact arguments and the
// account generation, that lives 60 seconds; the run consumes it, and for the local shell then
// checks the workspace's approval and prepares the run.
//
// Threads: any thread. The grants live in memory only, in one registry behind one mutex (at most
// 64 pending; pruned at every admission). Admission and admit_and_prepare hold an account write
// for their whole run, so a grant is never recorded for an account that is being left. Time
// comes from zorv::clock().now_mono().

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "backends/child_run.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "local_shell/invocation.hpp"

namespace zorv::local_shell {

inline constexpr std::chrono::seconds kGrantLifetime{60};
inline constexpr std::size_t kMaxPendingGrants = 64;
inline constexpr std::size_t kMaxAdmittedArgumentBytes = 65536;

inline constexpr std::string_view kAdmissionRefusalText =
    "Local commands require a direct request from you to work on your computer. Nothing ran.";

// Whether the human's message asks for local work (the orchestrator's reader).
bool request_authorizes_execution(std::string_view message, bool coding_agent);

// Admits one call: on success `args` carries the new grant's id under "__zorv_shell_admission"
// (any value the model sent there is removed first). Refusals in local-shell mode leave an audit
// line ("no_admission", or "refused" when the arguments fail their checks).
[[nodiscard]] std::expected<void, AppError> admit_execution_call(nlohmann::json& args, std::string_view message,
                                                                 std::uint64_t generation, bool coding_agent);

// Takes the grant the arguments name out of the registry (it is used up whatever follows) and
// checks it against the call: mode, generation, expiry and the arguments' JSON equality.
[[nodiscard]] std::expected<void, AppError> consume_admission(const nlohmann::json& args, std::uint64_t generation,
                                                              bool coding_agent);

// A local-shell call ready to start.
struct PreparedShellRun {
  ShellArguments arguments;
  std::filesystem::path workdir;  // canonical
  backends::PreparedChildRun child;
  std::string run_id;
};

// Under an account write: the admission consumed, the workspace's approval present and covering
// every granted folder, then the call's checks (arguments, working folder, program) and its run
// id. The first failure is the answer.
[[nodiscard]] std::expected<PreparedShellRun, AppError> admit_and_prepare(const nlohmann::json& args,
                                                                          std::uint64_t generation);

// Tests only: the number of pending grants, and a replacement admitter for the turn's seam
// (empty: the real admission again).
std::size_t pending_grants_for_testing();
void clear_grants_for_testing();
using Admitter = std::function<std::expected<void, AppError>(nlohmann::json& args, std::string_view message,
                                                              std::uint64_t generation, bool coding_agent)>;
void set_admitter_for_test(Admitter admitter);

}  // namespace zorv::local_shell
