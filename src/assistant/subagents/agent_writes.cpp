/*
 * Remembers the text an agent left in each board item and later reports where the board no longer
 * agrees. Stamping and collecting corrections follow the same path: find the ledger file, take its
 * mutex, load ledger and board, change the ledger in memory and write it back whole if needed.
 * Both judge an item by the same trimmed content, so a difference in outer whitespace alone is no
 * correction. Taking corrections moves the stamps forward, so one rewrite is reported once as long
 * as the save succeeds.
 */
#include "subagents/agent_writes.hpp"

#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"

template <> struct zorv::json::Describe<zorv::subagents::AgentWriteStamp> {
  using Stamp = zorv::subagents::AgentWriteStamp;
  static constexpr std::string_view name = "AgentWriteStamp";
  static constexpr auto fields = ::zorv::json::field_table(field("text", &Stamp::text),
                                                           field("at", &Stamp::at),
                                                           field("agent", &Stamp::agent));
  // The object form by the table; the array form only as exactly [text, at, agent].
  static void read_json(Reader& r, Stamp& out) {
    // In the array form too few elements are reported by the number found: ["a","b"] fails at i =
    // 2 with length 2. One element too many is reported as length 4, however many more follow.
    r.read_struct(
        "struct AgentWriteStamp",
        [&](Seq& s) {
          std::string* parts[] = {&out.text, &out.at, &out.agent};
          for (std::size_t i = 0; i < 3; ++i) {
            if (!s.next()) fail(msg::invalid_length(i, "an array of three strings"));
            read(s.reader(), *parts[i]);
          }
          if (s.next()) fail(msg::invalid_length(4, "an array of three strings"));
        },
        [&](Map& m) { read_fields(m, out); });
  }
};

namespace zorv::subagents {
namespace {

const std::shared_ptr<spdlog::logger>& ledger_log() {
  static const auto l = log::logger("zorv_lib::subagents");
  return l;
}

// One mutex per ledger file for the whole process; entries are never dropped (one per project
// that agents wrote to in this run).
std::mutex& ledger_mutex(const std::filesystem::path& path) {
  // map_mutex guards only the lookup and is released on return; the caller then locks the file's
  // own mutex. The returned reference stays valid because no entry is erased and each mutex has
  // its own allocation.
  static std::mutex map_mutex;
  static std::unordered_map<std::string, std::unique_ptr<std::mutex>> mutexes;
  const std::lock_guard lock(map_mutex);
  auto& m = mutexes[path.string()];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

struct LedgerRead {
  AgentWrites ledger;
  bool unreadable = false;  // a file is there but could not be read as a ledger
};

LedgerRead ledger_read_at(const std::filesystem::path& path) {
  LedgerRead out;
  auto bytes = fsutil::read_file_bytes(path);
  if (!bytes) {
    // A missing file is the normal state before the first stamp, so it reads as an empty ledger
    // without the unreadable mark.
    out.unreadable = bytes.error().io_kind() != IoKind::NotFound;
    return out;
  }
  // The outer object by hand: a repeated id is no error there, the later member wins.
  auto read = json::from_text<AgentWrites>(*bytes);
  if (read) out.ledger = std::move(*read);
  else out.unreadable = true;
  return out;
}

void ledger_save_at(const std::filesystem::path& path, const AgentWrites& ledger) {
  try {
    (void)fsutil::write_atomic(path, json::to_compact(ledger));
  } catch (const std::exception&) {
    // A lost update: the same correction may come again at the next session start.
  }
}

void warn_if_replacing(const LedgerRead& read, std::string_view project_id) {
  if (read.unreadable)
    ledger_log()->warn("agent-writes ledger for {} unreadable; starting empty", project_id);
}

std::optional<board::Board> ledger_board(std::string_view project_id) {
  try {
    return board::load_board(project_id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// With duplicate ids the first item in board order decides, matching the lookup table in
// take_user_corrections. If the two differed, a duplicate could show up as a correction nobody
// made.
const board::BoardItem* ledger_first_item(const board::Board& board, std::string_view id) {
  for (const board::BoardItem& item : board.items) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

}  // namespace

std::optional<std::filesystem::path> agent_writes_path(std::string_view project_id) {
  try {
    return std::filesystem::path(registry::project_dir_str(project_id)) / kAgentWritesFile;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

AgentWrites load_agent_writes(std::string_view project_id) {
  const auto path = agent_writes_path(project_id);
  if (!path) return {};
  return ledger_read_at(*path).ledger;
}

void save_agent_writes(std::string_view project_id, const AgentWrites& ledger) {
  if (const auto path = agent_writes_path(project_id)) ledger_save_at(*path, ledger);
}

std::optional<std::string> watchable_content(const board::BoardItem& item) {
  // The view points into the item's own strings until the return makes a copy.
  std::string_view chosen;
  if (item.text) chosen = *item.text;
  else if (item.node && item.node->prompt) chosen = *item.node->prompt;
  chosen = text::trim(chosen);
  if (chosen.empty()) return std::nullopt;
  return std::string(chosen);
}

void snapshot_agent_writes(std::string_view project_id, const std::vector<std::string>& item_ids,
                           std::string_view agent) {
  if (item_ids.empty()) return;
  const auto path = agent_writes_path(project_id);
  if (!path) return;
  // The board is read under the ledger's lock too: of two stampings of one item, the later to
  // save has also read the later board, so the stamp never goes back to older content.
  const std::lock_guard lock(ledger_mutex(*path));
  const auto board = ledger_board(project_id);
  if (!board) return;
  LedgerRead read = ledger_read_at(*path);
  // Taken once, so all stamps of this call carry the same time.
  const std::string now = timefmt::now_rfc3339();
  bool stamped = false;
  for (const std::string& id : item_ids) {
    const board::BoardItem* item = ledger_first_item(*board, id);
    if (!item) continue;
    auto content = watchable_content(*item);
    if (!content) continue;
    read.ledger.insert_or_assign(id, AgentWriteStamp{std::move(*content), now, std::string(agent)});
    stamped = true;
  }
  // With nothing stamped the file is not rewritten, so an unreadable one stays on disk as it is.
  if (!stamped) return;
  // An unreadable ledger was loaded as empty, so the save below replaces the file with only the
  // stamps made here.
  warn_if_replacing(read, project_id);
  ledger_save_at(*path, read.ledger);
}

std::vector<memory::BoardCorrection> take_user_corrections(std::string_view project_id) {
  const auto path = agent_writes_path(project_id);
  if (!path) return {};
  const std::lock_guard lock(ledger_mutex(*path));
  LedgerRead read = ledger_read_at(*path);
  // Unreadable counts as empty here too, so such a file is neither reported on nor overwritten.
  if (read.ledger.empty()) return {};
  const auto board = ledger_board(project_id);
  if (!board) return {};

  // The keys are views into board->items, so the board must stay alive and unchanged while this
  // table is used. try_emplace keeps the first of duplicate ids.
  std::unordered_map<std::string_view, const board::BoardItem*> first;
  first.reserve(board->items.size());
  for (const board::BoardItem& item : board->items) first.try_emplace(item.id, &item);

  std::vector<memory::BoardCorrection> corrections;
  std::optional<std::string> now;
  bool changed = false;
  for (auto it = read.ledger.begin(); it != read.ledger.end();) {
    const auto found = first.find(it->first);
    auto content = found == first.end() ? std::nullopt : watchable_content(*found->second);
    if (!content) {
      // erase already returns the next entry, so this branch must skip the increment at the loop's
      // end.
      it = read.ledger.erase(it);
      changed = true;
      continue;
    }
    AgentWriteStamp& stamp = it->second;
    // With the stamp "Buy now" and the board text "Shop now", the correction carries the id, "Buy
    // now" and "Shop now", and the stamp becomes "Shop now". A second call then finds them equal.
    // The agent's name in the stamp is kept.
    if (*content != stamp.text) {
      if (!now) now = timefmt::now_rfc3339();
      // The correction copies both texts before the next line overwrites the old one and moves the
      // new one away.
      corrections.push_back({it->first, stamp.text, *content});
      stamp.text = std::move(*content);
      stamp.at = *now;
      changed = true;
    }
    ++it;
  }
  if (changed) ledger_save_at(*path, read.ledger);
  return corrections;
}

}  // namespace zorv::subagents
