/*
 * Keeps one turn's tool results in a JSON-lines file and in a map keyed by call index, so that a
 * later attempt can be answered from them. `for_turn` picks the folder and hands it to `open`,
 * which reads this turn's lines back into the map. From then on `record` writes to both places,
 * while `replay` looks only at the map. `entries_` and `order_` change together through
 * `keep_locked` and the eviction in `record`, under the mutex once the ledger is in use.
 */
#include "agent/tool_ledger.hpp"

#include <array>
#include <cstdio>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/hash.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "orchestrator/redaction.hpp"
#include "store/fsutil.hpp"
#include "workspace/paths.hpp"

namespace zorv::agent::tool_ledger {

namespace {

constexpr std::string_view kLedgerLogTarget = "zorv_lib::orchestrator";

std::shared_ptr<spdlog::logger> ledger_logger() { return log::logger(kLedgerLogTarget); }

struct ReadOnlyPair {
  std::string_view server;
  std::string_view tool;
};
constexpr std::array<ReadOnlyPair, 6> kReadOnlyPairs = {{
    {"zorv-web", "read_page"},
    {"zorv-web", "web_search"},
    {"zorv-design", "get_children"},
    {"zorv-design", "get_node_info"},
    {"zorv-canvas", "batch_get"},
    {"zorv-canvas", "export_nodes"},
}};

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> read_ledger_bytes(const fs::path& path) {
  auto bytes = fsutil::read_file_bytes(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// A line that names `turn_id` in its raw bytes, or that holds an escape (an escaped string
// could still spell it), may belong to the turn; any other line cannot, and is not parsed.
bool may_name_turn(std::string_view line, std::string_view turn_id) {
  // The search covers the whole raw line, so an id quoted inside another turn's content also
  // passes; `open` compares the parsed `turn_id` afterwards.
  if (line.find(turn_id) != std::string_view::npos) return true;
  return line.find('\\') != std::string_view::npos;
}

std::expected<fs::path, AppError> make_ledger_dir(const fs::path& dir) {
  std::error_code ec;
  fsutil::create_private_dirs(dir, ec);
  if (ec) return std::unexpected(AppError::from_error_code(ec));
  // Creation without an error is not taken as proof of a folder. The check reports its own error
  // if it set one, else not_a_directory, so the caller can move on to its next choice.
  if (!fs::is_directory(dir, ec)) return std::unexpected(AppError::from_error_code(
      ec ? ec : std::make_error_code(std::errc::not_a_directory)));
  return dir;
}

}  // namespace


bool is_read_only(std::string_view server, std::string_view tool) {
  for (const auto& pair : kReadOnlyPairs)
    if (pair.server == server && pair.tool == tool) return true;
  return false;
}

std::expected<fs::path, AppError> fallback_ledger_dir() {
  return make_ledger_dir(fsutil::data_root() / kLedgerDir);
}

// The mutex sits behind a pointer because a std::mutex cannot be moved and the ledger must be. A
// moved-from ledger has no mutex left, so its locking members must not be called.
ToolLedger::ToolLedger(std::string turn_id, std::optional<fs::path> path)
    : turn_id_(std::move(turn_id)), path_(std::move(path)), mu_(std::make_unique<std::mutex>()) {}

ToolLedger::ToolLedger(ToolLedger&&) noexcept = default;
ToolLedger& ToolLedger::operator=(ToolLedger&&) noexcept = default;
ToolLedger::~ToolLedger() = default;

ToolLedger ToolLedger::for_turn(const std::optional<std::string>& scope_key, std::string turn_id) {
  if (scope_key) {
    // The first step that fails ends the chain with its error; whichever it was, the caller only
    // warns and goes on to the fallback.
    auto dir = [&]() -> std::expected<fs::path, AppError> {
      auto root = workspace::workspaces_root();
      if (!root) return std::unexpected(std::move(root.error()));
      auto scope = workspace::chat_scope_dir_in(*root, *scope_key);
      if (!scope) return std::unexpected(std::move(scope.error()));
      return make_ledger_dir(*scope / kLedgerDir);
    }();
    // `turn_id` is moved only on a path that returns, so it is still intact for the fallback
    // below.
    if (dir) return open(*dir, std::move(turn_id));
    ledger_logger()->warn("tool ledger: scope dir unavailable, using the root fallback");
  }
  auto fallback = fallback_ledger_dir();
  if (!fallback) {
    ledger_logger()->warn("tool ledger: no store dir, running memory-only");
    return open(std::nullopt, std::move(turn_id));
  }
  return open(*fallback, std::move(turn_id));
}

ToolLedger ToolLedger::open(const std::optional<fs::path>& dir, std::string turn_id) {
  if (!dir) return ToolLedger(std::move(turn_id), std::nullopt);
  ToolLedger ledger(std::move(turn_id), *dir / kLedgerFile);
  const auto bytes = read_ledger_bytes(*ledger.path_);
  if (!bytes) return ledger;
  // Line by line: a line torn by a crash, or not UTF-8, costs only itself.
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    // A last line without a newline is still read: "a\nb" gives "a", then "b", then an empty rest
    // that ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!may_name_turn(line, ledger.turn_id_)) continue;
    auto entry = json::from_text<LedgerEntry>(line);
    if (!entry || entry->turn_id != ledger.turn_id_) continue;
    if (ledger.entries_.size() >= kMaxEntries) continue;
    // No lock is taken here, since the ledger is still local to this function and no other thread
    // can reach it.
    ledger.keep_locked(std::move(*entry));
  }
  return ledger;
}

void ToolLedger::keep_locked(LedgerEntry entry) {
  const std::uint32_t key = entry.call_index;
  auto [it, inserted] = entries_.insert_or_assign(key, std::move(entry));
  // Only a new index is queued, so `order_` holds each index once, and a call recorded again keeps
  // its old place in the eviction order.
  if (inserted) order_.push_back(key);
}

void ToolLedger::record(std::uint32_t attempt, std::uint32_t call_index, std::string_view tool,
                        std::string_view args_hash, std::string_view content, bool is_error) {
  LedgerEntry entry{
      .turn_id = turn_id_,
      .attempt = attempt,
      .call_index = call_index,
      .tool = std::string(tool),
      .args_hash = std::string(args_hash),
      .is_error = is_error,
      // Results can carry credentials (a file read, an API reply); the ledger is a stored record.
      .content = orchestrator::redact_secrets(content),
      .ts = timefmt::now_rfc3339(),
  };
  // The line is built and appended before the lock is taken, so threads calling `replay` do not
  // wait for the disk. It must also come before the entry is moved into the map.
  if (path_) {
    const std::string line = json::to_compact(entry);
    if (auto appended = fsutil::append_jsonl_capped(*path_, line, kLedgerCapBytes,
                                                    kLedgerBackupsKept);
        !appended)
      ledger_logger()->warn("tool ledger: append failed, keeping result in memory");
  }
  std::lock_guard lock(*mu_);
  keep_locked(std::move(entry));
  // With indexes 0 to 499 held, recording index 500 makes 501 entries, and the index that entered
  // first is dropped.
  while (entries_.size() > kMaxEntries && !order_.empty()) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
}

std::optional<LedgerEntry> ToolLedger::replay(std::uint32_t attempt, std::uint32_t call_index,
                                              std::string_view tool,
                                              std::string_view args_hash) const {
  if (attempt == 0) return std::nullopt;
  std::lock_guard lock(*mu_);
  auto it = entries_.find(call_index);
  if (it == entries_.end()) return std::nullopt;
  const LedgerEntry& e = it->second;
  // The entry must come from a strictly earlier attempt: attempt 1 may reuse what attempt 0
  // recorded, but not its own result. The same index with another tool or other arguments is a
  // different call. Error results are replayed too, with `is_error` kept.
  if (e.attempt >= attempt || e.tool != tool || e.args_hash != args_hash) return std::nullopt;
  // Returned as a copy, because another thread may replace or evict the entry once the lock is
  // released.
  return e;
}

std::size_t ToolLedger::size() const {
  std::lock_guard lock(*mu_);
  return entries_.size();
}

std::optional<LedgerEntry> ToolLedger::entry(std::uint32_t call_index) const {
  std::lock_guard lock(*mu_);
  auto it = entries_.find(call_index);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

}  // namespace zorv::agent::tool_ledger
