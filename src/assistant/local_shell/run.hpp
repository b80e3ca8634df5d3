#pragma once
// One run_local_shell call: admission consumed and the call checked (admit_and_prepare), the
// program run as a supervised process group in the canonical working folder, and the result
// the model reads (status, summary, exit code, duration, redacted output tails). Every attempt
// leaves one audit line, unless the account changed meanwhile.
//
// Threads: blocks the calling thread (a thread of the blocking pool) until the run ends.

#include <cstdint>
#include <expected>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "tools/dispatch.hpp"

namespace zorv::local_shell {

inline constexpr std::uint64_t kDefaultTimeoutSecs = 60;

// The result object {cancelled, duration_ms, exit_code, run_id, status, stderr_tail,
// stdout_tail, summary, timed_out, workdir}, or the refusal or launch failure.
[[nodiscard]] std::expected<nlohmann::json, AppError> run_local_shell(const nlohmann::json& args,
                                                                      std::uint64_t generation);

// The dispatcher's handler of zorv-canvas run_local_shell: run_local_shell in place.
[[nodiscard]] std::expected<nlohmann::json, AppError> h_run_local_shell(const nlohmann::json& args,
                                                                        std::uint64_t generation);

// The local shell's handlers of the local-machine family, by name.
first_party_mcp::HandlerFamilyTable handlers();

}  // namespace zorv::local_shell
