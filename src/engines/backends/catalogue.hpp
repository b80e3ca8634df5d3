#pragma once
// The catalogue of the command-line coding agents the user may install (Claude Code, Codex,
// Gemini, Cursor, Pi): one static record per agent with its executable names, run arguments,
// environment rows, login types, credential files, key variables and stored-key slot; the
// lookup by id and the search of an executable on PATH.
//
// Threads: any; the table is constant and nothing here keeps state.

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace zorv::backends {

// One environment row of a backend: set on every run, or only on runs of `login_type`. The value
// kRuntimeApiKey stands for the run's resolved key and is never set itself.
struct BackendEnvVar {
  std::string_view name;
  std::string_view value;
  std::optional<std::string_view> login_type;
};
inline constexpr std::string_view kRuntimeApiKey = "<runtime apiKey>";

// The argument vector of a plain run: the prompt as one argument (see prompt_argument), then
// "--model", model.
using BuildArgs = std::vector<std::string> (*)(std::string_view prompt,
                                               const std::optional<std::string>& model);

struct BackendSpec {
  std::string_view id;
  std::string_view title;
  std::span<const std::string_view> binaries;
  BuildArgs build_args;
  std::span<const BackendEnvVar> extra_env;
  std::span<const std::string_view> login_types;
  std::string_view default_login_type;
  std::span<const std::string_view> auth_files;  // relative to the home folder
  std::span<const std::string_view> key_env;
  std::string_view auth_hint;
  std::optional<std::string_view> key_slot;             // account in namespace "workspace"
  std::optional<std::string_view> key_slot_login_type;  // absent: every login type
};

// The prompt as the one argument a coding agent gets: unchanged, except that a prompt whose
// first byte is '-' gets one leading space, so that the program's option parser never reads it
// (or the brief of a dispatch) as an option.
std::string prompt_argument(std::string_view prompt);

// "-p", prompt (claude, gemini, cursor, pi).
std::vector<std::string> print_flag_args(std::string_view prompt, const std::optional<std::string>& model);
// "exec", "--skip-git-repo-check", prompt (codex).
std::vector<std::string> codex_args(std::string_view prompt, const std::optional<std::string>& model);

// claude, codex, gemini, cursor, pi: the order of every listing.
extern const std::array<BackendSpec, 5> kBackends;

// The row whose id equals `id` byte for byte (no trimming, case-sensitive).
const BackendSpec* spec(std::string_view id);
// Client 404 "Unknown backend '{id}'. Known backends: claude, codex, gemini, cursor, pi."
AppError unknown_backend(std::string_view id);

// The first "<dir>/<name>" (as formed, links not resolved) over the non-empty pieces of
// `path_text` and then `names`, that is, following links, a regular file with an execute bit.
// Unreadable candidates are passed over.
std::optional<std::filesystem::path> find_binary_in(std::string_view path_text,
                                                    std::span<const std::string_view> names);
// find_binary_in over this process's PATH (unset or not UTF-8: nothing is found).
std::optional<std::filesystem::path> find_binary(const BackendSpec& spec);
// The ids of the rows whose executable find_binary_in finds on `path_text`, in table order.
std::vector<std::string> installed_backend_ids_in(std::string_view path_text);

}  // namespace zorv::backends
