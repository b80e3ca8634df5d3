#pragma once
// The audit log of local commands: one line per attempt (refused, failed to start or run) in a
// capped JSON-lines file of the active workspace, secret shapes redacted, read back newest
// first for the settings page.
//
// Threads: any thread. Lines of concurrent writers are serialised by the process-wide lock of
// the capped writer, which also covers rotation, so a line is never interleaved or split.
// Failure: writing never fails its caller (a failed append is a warning on the
// "zorv_lib::local_shell" logger); reading answers what it can.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zorv::local_shell {

inline constexpr std::uint64_t kShellLogCapBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kShellLogRotationsKept = 3;

// <data root>/local-shell-log/<active organisation id>.jsonl, or local.jsonl while none is
// active. Creates nothing.
std::filesystem::path shell_log_path();

// One line from a call's raw arguments: the text `command` and `workdir` members, else
// "(none)"; the text elements of an `args` array. Only what the call's own bounds allow is
// kept (the first 64 arguments, each cut to 4096 bytes; the command to 16000 and the working
// folder to 32768 bytes, at character boundaries), so no call can write an unbounded line.
void record_attempt(const nlohmann::json& arguments, std::string_view outcome, std::string_view detail);

// One line {"args","at","command","detail","outcome","workdir"}: the command, every argument and
// the detail redacted of secret shapes, the outcome and working folder as given.
void record_shell(std::string_view command, std::span<const std::string> args, std::string_view workdir,
                  std::string_view outcome, std::string_view detail);

// At most `limit` lines of the current file, newest first; lines that do not parse are skipped.
// A missing, unreadable or non-UTF-8 file reads as no lines.
std::vector<nlohmann::json> read_shell_log(std::size_t limit);

}  // namespace zorv::local_shell
