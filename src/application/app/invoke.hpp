#pragma once
// The client side of `zorv invoke NAME 'JSON'`, and the hand-over of a second start to the running
// instance (single instance). Both reach the instance that serves a data root over its command
// channel; neither starts anything when no instance runs.

#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::app {

struct InvokeRequest {
  std::string name;
  std::string args_json = "{}";
  bool print_events = false;
  // What the command's first dialog answers (the paths), instead of a user; none: cancelled.
  std::optional<std::vector<std::string>> dialog;
  // --help or --list: print the usage or the command list instead of calling anything.
  bool help = false;
  bool list = false;
};

// The text `zorv invoke --help` prints.
std::string invoke_usage_text();
// After a refused call: a pointer to --list and --help on standard error when `name` is no
// command (a first try such as `zorv invoke help`); nothing for a command's own refusals.
void hint_when_no_command(std::string_view name);

struct InvokeResult {
  enum class Status { Answered, Rejected, NoInstance };
  Status status = Status::NoInstance;
  std::string json;  // compact JSON: the result (Answered) or the rejection reason (Rejected)
};

// Sends one command to the instance serving `data_root` and waits for its answer, however long the
// command takes. With print_events, every event that arrives meanwhile is written to `events` as
// one JSON line. NoInstance when no instance serves the data root: the caller runs the command
// in-process. Throws AppError when args_json is not JSON, when the connection fails or ends
// before the answer, and at the first line from the instance that does not read as a JSON
// object ("the answer could not be read: ...": one nested past the reader's limit included).
InvokeResult invoke(const std::filesystem::path& data_root, const InvokeRequest& request,
                    std::FILE* events = stderr);
InvokeResult invoke(const std::filesystem::path& data_root, std::string_view name,
                    std::string_view args_json, bool print_events);

// Reads the words after "invoke": [--events] [--dialog PATH]... NAME [JSON], or --help or --list
// alone. The error text tells the user what was wrong.
std::expected<InvokeRequest, std::string> parse_invoke_args(std::span<const std::string> words);

// The whole `zorv invoke`: parses `words`, sends the command and prints the outcome: the answer on
// standard output and status 0, or the rejection reason (JSON) on standard output and status 1;
// a failure of the channel on standard error and status 1; misuse with status 2; --help and
// --list print their text on standard output with status 0. Returns nullopt
// when no instance runs; `request` then holds the parsed request for an in-process run.
std::optional<int> invoke_cli(const std::filesystem::path& data_root,
                              std::span<const std::string> words, InvokeRequest& request);

enum class ForwardResult { Forwarded, NoInstance };

// Hands this process's argument list and working folder to the instance serving `data_root` and
// waits until that instance has taken them; the caller then ends with status 0. NoInstance when
// none runs. Throws AppError when the connection fails.
ForwardResult forward_to_running_instance(const std::filesystem::path& data_root,
                                          std::span<const std::string> argv,
                                          const std::string& cwd);

}  // namespace zorv::app
