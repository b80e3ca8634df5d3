#pragma once
// The table of the front end's commands: for each command its name, whether it runs at once or
// as a task, its parameters in handler order and the area whose code serves it.
// The table is built into the program and never changes; everything here is read-only and safe
// to use from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::app {

enum class Mode : std::uint8_t {
  Immediate,  // runs on the delivering thread and answers before dispatch returns
  Task,       // runs on the worker pool and answers when it finishes
};

enum class ParamKind : std::uint8_t {
  // Supplied by the shell, never read from the arguments.
  AppHandle,
  Orchestrator,
  MemoryEngine,
  // Read from the arguments object under the parameter's key.
  Text,
  Bool,
  U16,
  U32,
  U64,
  Usize,   // a platform-sized unsigned count or limit (64 bits here)
  I64,
  F64,
  Bytes,   // a JSON array of integers 0..255
  Texts,   // a JSON array of strings
  Json,    // any JSON value, null included
  Record,  // an area's record; only its presence is checked here, its handler reads it
  Enum,    // an area's enumeration; only its presence is checked here
  List,    // a JSON array whose elements (records or raw values) the handler reads
};

struct ParamSpec {
  std::string_view key;  // camelCase member of the arguments object; empty when injected
  ParamKind kind = ParamKind::Text;
  bool optional = false;       // a missing or null member means absent
  std::string_view type_name;  // record, enumeration or list element type; else empty
  // A text named like a name ("newName") that carries a note or label text, or an id named like
  // one ("runId") that is no file's name: its command caps it, so the dispatcher's name or id
  // rule does not bound it. Set from one list in the table.
  bool own_cap = false;

  constexpr bool injected() const {
    return kind == ParamKind::AppHandle || kind == ParamKind::Orchestrator ||
           kind == ParamKind::MemoryEngine;
  }
};

inline constexpr std::size_t kMaxParams = 12;
inline constexpr std::size_t kMinCommandName = 9;
inline constexpr std::size_t kMaxCommandName = 42;

struct CommandSpec {
  std::string_view name;
  Mode mode = Mode::Immediate;
  // An immediate command whose handler may wait for an account transition (sign-out, local
  // reset, storing a new session) or for the verified end of a stdio MCP server's process group
  // (saving or removing a server). It keeps its place in the order of immediate commands but
  // runs on the blocking pool, so the event loop stays free for the work the transition waits
  // for, and never has to wait for a kill.
  bool off_loop = false;
  // The area that serves the command, by its folder under src/ ("registry", "explore_vault").
  std::string_view area;
  std::uint8_t param_count = 0;
  const ParamSpec* param_data = nullptr;  // param_count entries of the table's one list

  // Every parameter in handler order (injected ones first).
  constexpr std::span<const ParamSpec> params() const { return {param_data, param_count}; }
};

// All commands, grouped by the area that serves them.
std::span<const CommandSpec> command_table() noexcept;

// The command whose name equals `name` byte for byte, or nullptr. Allocates nothing.
const CommandSpec* find_command(std::string_view name) noexcept;

// Position of `spec` (an entry of command_table()) in the table.
std::size_t command_index(const CommandSpec& spec) noexcept;

// A parameter as its row writes it: "key:type", with "?" after an optional one's type
// ("orgId:text?", "input:record:CronJobInput"); empty for one the shell supplies.
std::string param_text(const ParamSpec& param);
// Every command, sorted by name, one a line: the name, then its parameters as param_text writes
// them, separated by single spaces.
std::string command_list_text();
// Up to three names of the table closest to `name` by edit distance (nearest first, then by
// name), none farther than a third of the longer name; none for a name far from every command.
std::vector<std::string> closest_command_names(std::string_view name);

}  // namespace zorv::app
