#pragma once
// zorv::agent::tool_ledger: the per-turn record of tool-call results that lets a later attempt
// of the same turn answer a call from the ledger instead of repeating its side effects, the
// read-only tool pairs that are always run again, and `hash_args`, the fingerprint of a JSON
// value that other stores also compare records with.
//
// The file is "<chat scope folder>/.tool-ledger/ledger.jsonl" (or "<data root>/.tool-ledger/"
// as the fallback), one compact JSON line per recorded call, shared by every turn of the scope,
// capped at 4 MiB with two rotated backups that are never read back. Results are stored
// through redact_secrets, in the file and in memory: a replay gives the redacted text.
//
// Failure: nothing here fails its caller; folder and file problems log a warning on the target
// "zorv_lib::orchestrator" and fall back to the data root, then to memory only.
// Threads: a ToolLedger may be used from several threads at once (the turn and its tool tasks);
// hash_args and is_read_only are pure.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json_fwd.hpp>


#include "core/error.hpp"
#include "json/hash_args.hpp"
#include "json/json.hpp"

namespace zorv::agent::tool_ledger {

namespace fs = std::filesystem;

inline constexpr std::string_view kLedgerDir = ".tool-ledger";
inline constexpr std::string_view kLedgerFile = "ledger.jsonl";
inline constexpr std::uint64_t kLedgerCapBytes = 4'194'304;
inline constexpr std::size_t kLedgerBackupsKept = 2;
inline constexpr std::size_t kMaxEntries = 500;

// One recorded tool call; also one line of the ledger file (keys in this order).
struct LedgerEntry {
  std::string turn_id;
  std::uint32_t attempt = 0;     // the attempt of the turn that ran the call (0: the first run)
  std::uint32_t call_index = 0;  // the call's position in the turn
  std::string tool;              // the tool name as the model called it
  std::string args_hash;         // hash_args of the call's arguments
  bool is_error = false;
  std::string content;           // the result text, redacted
  std::string ts;                // RFC 3339 UTC with "+00:00"
  bool operator==(const LedgerEntry&) const = default;
};

// The fingerprint of a call's arguments (core/hash.hpp).
using zorv::json::hash_args;

// True only for the calls that read and change nothing: "zorv-web" read_page and web_search,
// "zorv-design" get_children and get_node_info, "zorv-canvas" batch_get and export_nodes.
bool is_read_only(std::string_view server, std::string_view tool);

// data root / ".tool-ledger", created with its parents when missing.
[[nodiscard]] std::expected<fs::path, AppError> fallback_ledger_dir();

// The ledger of one turn. Movable; every member may run on any thread.
class ToolLedger {
 public:
  // The scope's ledger folder (created), else the data root's with the warning "tool ledger:
  // scope dir unavailable, using the root fallback", else memory only with "tool ledger: no
  // store dir, running memory-only". Without a scope key the root fallback is taken silently.
  static ToolLedger for_turn(const std::optional<std::string>& scope_key, std::string turn_id);
  // The ledger filled from `dir`/ledger.jsonl: this turn's lines, the last line of a call index
  // winning, at most 500 entries. A missing or unreadable file gives an empty ledger; a line
  // that is damaged or not UTF-8 is skipped on its own. Without `dir`: memory only.
  static ToolLedger open(const std::optional<fs::path>& dir, std::string turn_id);

  ToolLedger(ToolLedger&&) noexcept;
  ToolLedger& operator=(ToolLedger&&) noexcept;
  ~ToolLedger();

  // Appends the call's entry to the file (a failure is logged, the entry stays in memory) and
  // keeps it under its call index, replacing an earlier one; beyond 500 entries the oldest
  // index goes. `content` is stored redacted.
  void record(std::uint32_t attempt, std::uint32_t call_index, std::string_view tool,
              std::string_view args_hash, std::string_view content, bool is_error);
  // The entry of `call_index` when `attempt` is not 0 and an earlier attempt recorded it for
  // the same tool and argument hash; else nothing.
  std::optional<LedgerEntry> replay(std::uint32_t attempt, std::uint32_t call_index,
                                    std::string_view tool, std::string_view args_hash) const;

  const std::string& turn_id() const noexcept { return turn_id_; }
  // The ledger file, or nothing for a memory-only ledger.
  const std::optional<fs::path>& path() const noexcept { return path_; }
  // Entries held in memory.
  std::size_t size() const;
  // The entry held for a call index, whatever its attempt.
  std::optional<LedgerEntry> entry(std::uint32_t call_index) const;

 private:
  ToolLedger(std::string turn_id, std::optional<fs::path> path);
  void keep_locked(LedgerEntry entry);

  std::string turn_id_;
  std::optional<fs::path> path_;
  std::unique_ptr<std::mutex> mu_;
  std::map<std::uint32_t, LedgerEntry> entries_;  // every entry carries this turn's id
  std::deque<std::uint32_t> order_;               // call indexes in the order they entered
};

}  // namespace zorv::agent::tool_ledger

template <> struct zorv::json::Describe<zorv::agent::tool_ledger::LedgerEntry> {
  using T = zorv::agent::tool_ledger::LedgerEntry;
  static constexpr std::string_view name = "LedgerEntry";
  static constexpr auto fields = ::zorv::json::field_table(
      field("turn_id", &T::turn_id), field("attempt", &T::attempt),
      field("call_index", &T::call_index), field("tool", &T::tool),
      field("args_hash", &T::args_hash), field("is_error", &T::is_error),
      field("content", &T::content), field("ts", &T::ts));
};
