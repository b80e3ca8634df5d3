#pragma once
// zorv::local_shell admission: the last check before a local-process call of an agent turn runs
// (run_local_shell, dispatch_coding_agent). The local shell that grants admissions is not part
// of this build, so by default every call is refused; start-up or a test installs the real
// admitter. Any thread; install the admitter before turns run.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace zorv::local_shell {

// The refusal of this build (a configuration error).
inline constexpr std::string_view kShellUnavailableText =
    "Local commands are not available in this version of Zorv. Nothing ran.";

// (the call's arguments, changed in place when admitted; the effective request; the turn's
// account generation; whether the call dispatches a coding agent) -> nothing when admitted,
// else the error whose display text becomes the call's result.
using ExecutionAdmitter = std::function<std::optional<AppError>(
    nlohmann::json& arguments, std::string_view request, std::uint64_t generation,
    bool coding_agent)>;

// Replaces the admitter (empty: refuse every call again).
void set_execution_admitter(ExecutionAdmitter admitter);

// Asks the installed admitter; an admitter that throws refuses with its error (an AppError) or
// with the unavailable text.
std::optional<AppError> admit_execution_call(nlohmann::json& arguments, std::string_view request,
                                             std::uint64_t generation, bool coding_agent);

}  // namespace zorv::local_shell
