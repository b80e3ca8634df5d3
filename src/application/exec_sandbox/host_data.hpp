#pragma once
// The data, log and random functions behind the sandbox's `zorv` and `console` globals, in their
// engine-free parts: the messages thrown into scripts, the xorshift64* generator, the log line
// rules and the look summaries. The functions themselves, and the helpers every host function
// shares (check_deadline, arg_string, arg_json, to_js, push_log), are declared in
// internal/host_natives.hpp.
//
// Threads: pure functions; any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zorv::exec_sandbox {

inline constexpr std::string_view kTimeoutMessage =
    "ZORV_SANDBOX_TIMEOUT: script exceeded the 2s sandbox budget";
inline constexpr std::string_view kNodeNeedsId = "zorv.node(id) requires an id";
inline constexpr std::string_view kLookNeedsId = "zorv.look(id) requires a look id";
inline constexpr std::string_view kRegistryItemNeedsId = "zorv.registryItem(id) requires an id";
inline constexpr std::string_view kBoardMissing = "board snapshot missing from the job";
inline constexpr std::string_view kLooksMissing = "looks snapshot missing from the job";
inline constexpr std::string_view kNotSerializable = "argument must be JSON-serializable: ";
inline constexpr std::string_view kNotExposable = "host data could not be exposed to the script: ";
inline constexpr std::string_view kLogCapMarker = "… log cap (100) reached, further output dropped";

// Advances the xorshift64* state and gives the next number in [0, 1).
double next_random(std::uint64_t& state);

// The log line of one console call: the joined text for "log", "[level] text" otherwise, cut to
// 500 characters followed by "…" when longer.
std::string log_line(std::string_view level, std::string_view joined);
// Appends `line` while fewer than 100 lines are kept, the cap marker as the 101st, nothing after.
void append_log(std::vector<std::string>& logs, std::string line);

// The summary of one saved look that zorv.looks() lists.
nlohmann::json look_summary(const nlohmann::json& look);

}  // namespace zorv::exec_sandbox
