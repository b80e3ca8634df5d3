#pragma once
// What passes between the application and its sandbox worker: the `Job` record with its reader
// and compact writer, the worker's outcome and its result line, and every size and time limit of
// the sandbox.
//
// Threads: pure functions over values; any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/json.hpp"

namespace zorv::exec_sandbox {

// ---- limits
inline constexpr std::size_t kMaxScriptBytes = 65'536;         // program text, as passed
inline constexpr std::size_t kMaxJobBytes = 33'554'432;        // job JSON; exactly this is allowed
inline constexpr std::size_t kJobReadCap = kMaxJobBytes + 1;   // the worker reads at most this
inline constexpr std::uint64_t kMaxBudgetMs = 2'000;           // time inside the worker
inline constexpr std::uint64_t kWorkerKillMs = 2'500;          // the parent's kill, after delivery
inline constexpr std::uint64_t kWorkerPollMs = 10;             // the parent's polling interval
inline constexpr std::uint64_t kLoopIterationLimit = 1'000'000;  // see worker.hpp: not counted here
inline constexpr std::size_t kMaxResultBytes = 65'536;         // compact JSON of the value
inline constexpr std::size_t kMaxStdoutBytes = 524'288;        // the parent reads one more
inline constexpr std::size_t kMaxStderrKeptBytes = 2'049;      // the parent keeps
inline constexpr std::size_t kMaxStderrQuotedChars = 2'048;    // ... and quotes, after trimming
inline constexpr std::size_t kMaxOpsPerCall = 200;
inline constexpr std::size_t kMaxLogLines = 100;               // plus one marker line
inline constexpr std::size_t kMaxLogLineChars = 500;           // then "…"

inline constexpr std::string_view kWorkerFlag = "--exec-sandbox-worker";
inline constexpr std::string_view kResultPrefix = "ZORV-EXEC-RESULT ";
// A text holding it means the time budget is spent.
inline constexpr std::string_view kTimeoutMarker = "ZORV_SANDBOX_TIMEOUT";

// The one record the parent sends, fields in the order the parent writes them.
struct Job {
  std::string script;
  std::string project_id;
  std::optional<nlohmann::json> board;   // missing or null: none
  std::optional<std::string> board_error;
  std::optional<nlohmann::json> looks;
  std::optional<std::string> looks_error;
  nlohmann::json planner_posts;           // required; any JSON value, null included
  std::optional<std::string> now;
  std::uint64_t budget_ms = 0;
};

// The job read from the worker's input: keys in any order, unknown keys ignored, a repeated key
// or a missing required key an error with the reader's text, nothing but white space after it.
[[nodiscard]] std::expected<Job, json::JsonError> read_job(std::string_view text);
// One compact object, keys in declared order, every key present (absent values as null).
std::string write_job(const Job& job);

// ---- the worker's outcome
struct Success {
  nlohmann::json value;  // null when the program's value has no JSON form
  std::vector<std::string> logs;
};
struct Timeout {};
struct ScriptError {
  std::string message;
};
struct TooLarge {
  std::uint64_t size = 0;  // bytes of the value's compact JSON
};
using Outcome = std::variant<Success, Timeout, ScriptError, TooLarge>;

// The result object, keys in alphabetical order.
nlohmann::ordered_json result_object(const Outcome& outcome);
// kResultPrefix, the result object as compact JSON and a line feed.
std::string result_line(const Outcome& outcome);

}  // namespace zorv::exec_sandbox

namespace zorv::json {
template <> struct Describe<exec_sandbox::Job> {
  static void read_json(Reader& r, exec_sandbox::Job& out);
  static void write_json(Writer& w, const exec_sandbox::Job& v);
};
}  // namespace zorv::json
