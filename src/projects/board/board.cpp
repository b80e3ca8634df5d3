#include "board/board.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "core/text_caps.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "media/media_claim.hpp"
#include "store/account_boundary.hpp"
#include "store/document_intents.hpp"
#include "store/fsutil.hpp"
#include "usage/activity_log.hpp"
#include "workspace/neighbour_services.hpp"
#include "workspace/paths.hpp"

namespace zorv::board {

namespace {

namespace fs = std::filesystem;

// How many items a board's text holds, for the room its read sets aside: the keys "kind", which
// every item has once in its object form (a free value inside an item may hold more, which only
// sets aside more room; items in the array form are not counted). Reserving once keeps a large
// board's item list from being copied as it grows and from holding up to twice the room it
// needs; a count of keys costs far less than following the text's structure.
std::size_t items_hint(std::string_view text) {
  constexpr std::string_view kKey = "\"kind\"";
  std::size_t count = 0;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  for (const char* p = begin; p < end;) {
    // memmem: a board holds a quote every few bytes, which a search by the first byte stops at.
    const auto* found = static_cast<const char*>(
        ::memmem(p, static_cast<std::size_t>(end - p), kKey.data(), kKey.size()));
    if (!found) break;
    p = found + kKey.size();
    std::size_t k = static_cast<std::size_t>(p - begin);
    while (k < text.size() && (text[k] == ' ' || text[k] == '\n' || text[k] == '\r')) ++k;
    if (k < text.size() && text[k] == ':') ++count;
  }
  return count;
}

std::expected<Board, AppError> parse_board(std::string_view bytes) {
  auto board = read_board(bytes);
  if (!board) return std::unexpected(board.error().to_app_error());
  return std::move(*board);
}

// What the loaders call when they set a project's board aside: a board that neither parses nor
// has a backup that parses opens empty, and the user learns where the damaged file went from a
// warning and the organisation's activity log. Best effort: nothing here fails the load.
fsutil::OnQuarantine quarantine_notice(std::string_view project_id) {
  return [id = std::string(project_id)](const fs::path& copy, const AppError& reason) {
    const std::string kept = copy.lexically_relative(fsutil::data_root()).generic_string();
    log::logger("board")->warn("the board of project {} does not parse ({}); it opens empty and "
                               "the damaged file is kept as {}",
                               id, reason.message(), kept);
    try {
      auto project = workspace::neighbours::get_project(id);
      if (!project || !project->org_id) return;
      const std::string summary = fmt::format(
          "The board of \"{}\" could not be read and opened empty; the damaged file is kept as {}",
          project->title, kept);
      (void)usage::events::append_inner(*project->org_id, kQuarantinedActivity, "project", id,
                                        summary, nlohmann::json{{"quarantined", kept}});
    } catch (const std::exception& e) {
      log::logger("board")->debug("board quarantine of {} not recorded: {}", id, e.what());
    }
  };
}

// The caps of the texts an item carries (text_caps): its id, its text and every note's text, a
// node's model. `kept` is the stored item with the same id when that one is beyond a cap itself
// (written before the caps held): what it already holds is kept as it is, so a save of the rest
// of its board goes through; a value that a save writes anew meets the cap.
void check_item_caps(const BoardItem& item, const BoardItem* kept) {
  if (!kept) text_caps::check_id("id", item.id);
  if (item.text && !(kept && kept->text == item.text))
    text_caps::check_text_cap("text", *item.text, text_caps::kWrittenTextBytes);
  for (const types::BoardNote& note : item.notes) {
    if (kept && std::find(kept->notes.begin(), kept->notes.end(), note) != kept->notes.end())
      continue;
    text_caps::check_text_cap("text", note.text, text_caps::kWrittenTextBytes);
  }
  if (item.node && item.node->model &&
      !(kept && kept->node && kept->node->model == item.node->model))
    text_caps::check_text_cap("model", *item.node->model, text_caps::kModelIdBytes);
}

bool within_caps(const BoardItem& item) {
  try {
    check_item_caps(item, nullptr);
    return true;
  } catch (const AppError&) {
    return false;
  }
}

// What the staleness guard reads of the stored board: its stamp and how much it holds; and the
// items it holds beyond a cap, for check_item_caps.
struct StoredStamp {
  std::uint64_t version = 0;
  std::string updated_at;
  std::size_t items = 0, edges = 0, groups = 0, group_meta = 0;
  std::vector<BoardItem> over_cap;
};

StoredStamp stamp_of(const Board& b) {
  StoredStamp s{b.version,      b.updated_at,       b.items.size(), b.edges.size(),
                b.groups.size(), b.group_meta.size(), {}};
  for (const BoardItem& item : b.items) {
    if (!within_caps(item)) s.over_cap.push_back(item);
  }
  return s;
}

// The stamps of the board texts this process last read or wrote, by board file and the text's
// hash, and the file's own stamp where it is known which version of the file held that text. A
// save takes the stored stamp without reading the file while the file keeps that stamp, and
// hashes the stored text instead of scanning it when it is the text that was loaded or written
// last; any other text (changed by anyone, anyhow) misses and is read. Bounded: a few hundred
// projects at most.
class KnownStamps {
 public:
  static KnownStamps& instance() {
    static KnownStamps known;
    return known;
  }
  void remember(const fs::path& file, std::string_view text, StoredStamp stamp,
                std::optional<fsutil::FileStamp> on_disk = std::nullopt) {
    std::lock_guard lock(mu_);
    if (known_.size() >= kKept && !known_.contains(file.native())) known_.clear();
    // A stamp taken within the tick of its file's last change may be shared by a later file.
    if (on_disk && !fsutil::stamp_settled(*on_disk)) on_disk.reset();
    known_.insert_or_assign(file.native(), Known{digest(text), on_disk, std::move(stamp)});
  }
  std::optional<StoredStamp> find(const fs::path& file, std::string_view text) const {
    const std::pair<std::size_t, std::size_t> d = digest(text);
    std::lock_guard lock(mu_);
    const auto it = known_.find(file.native());
    if (it == known_.end() || it->second.digest != d) return std::nullopt;
    return it->second.stamp;
  }
  std::optional<StoredStamp> find(const fs::path& file, const fsutil::FileStamp& on_disk) const {
    std::lock_guard lock(mu_);
    const auto it = known_.find(file.native());
    if (it == known_.end() || it->second.on_disk != on_disk) return std::nullopt;
    return it->second.stamp;
  }
  // The file's stamp no longer tells the text remembered with it (another version of the file
  // may have been read under it).
  void forget_on_disk(const fs::path& file, const fsutil::FileStamp& on_disk) {
    std::lock_guard lock(mu_);
    const auto it = known_.find(file.native());
    if (it != known_.end() && it->second.on_disk == on_disk) it->second.on_disk.reset();
  }

 private:
  static constexpr std::size_t kKept = 256;
  struct Known {
    std::pair<std::size_t, std::size_t> digest;  // size, hash
    std::optional<fsutil::FileStamp> on_disk;
    StoredStamp stamp;
  };
  static std::pair<std::size_t, std::size_t> digest(std::string_view text) {
    return {text.size(), std::hash<std::string_view>{}(text)};
  }
  mutable std::mutex mu_;
  std::unordered_map<std::string, Known> known_;
};

// From this size on a save waits out the tick of its write (see persist_board_locked): its
// next save would otherwise read and hash the whole file once more.
constexpr std::size_t kSettledBytes = 1 << 20;

// The stored board as read_stored would accept it (the file or a backup, checked whole), without
// keeping its items: a save reads the stored board only for the guard, and building a large
// board's items costs as much as the write. A text this process read or wrote last is known by
// its hash.
std::optional<StoredStamp> read_stored_stamp(std::string_view project_id, const fs::path& dir) {
  const fs::path file = board_path(dir);
  if (const std::optional<fsutil::FileStamp> on_disk = fsutil::file_stamp(file)) {
    if (auto known = KnownStamps::instance().find(file, *on_disk)) return known;
  }
  auto loaded = fsutil::load_or_recover(
      file,
      [&](std::string_view bytes) -> std::expected<StoredStamp, AppError> {
        if (auto known = KnownStamps::instance().find(file, bytes)) return std::move(*known);
        std::size_t items = 0;
        std::vector<BoardItem> over_cap;
        types::BoardScan scan;
        scan.items.on_item = [&](BoardItem&& item) {
          ++items;
          if (!within_caps(item)) over_cap.push_back(std::move(item));
        };
        if (auto err = json::detail::run_text(bytes, [&](json::Reader& r) { json::read(r, scan); }))
          return std::unexpected(err->to_app_error());
        StoredStamp stamp{scan.version,      std::move(scan.updated_at), items,
                          scan.edges.size(), scan.groups.size(),         scan.group_meta.size(),
                          std::move(over_cap)};
        KnownStamps::instance().remember(file, bytes, stamp);
        return stamp;
      },
      quarantine_notice(project_id));
  if (!loaded) throw std::move(loaded.error());
  return std::move(*loaded);
}

// The stored board through the loader's recovery; nothing when there is none (missing, or
// neither the file nor a backup parses: the loader has quarantined it and said so).
std::optional<Board> read_stored(std::string_view project_id, const fs::path& dir) {
  const fs::path file = board_path(dir);
  // The text read is that version of the file when the file has the same stamp before and after
  // (a recovery from a backup writes the file back, another writer replaces it: either changes
  // the stamp).
  const std::optional<fsutil::FileStamp> before = fsutil::file_stamp(file);
  auto loaded = fsutil::load_or_recover(
      file,
      [&](std::string_view bytes) -> std::expected<Board, AppError> {
        auto board = parse_board(bytes);
        if (board) KnownStamps::instance().remember(file, bytes, stamp_of(*board), before);
        return board;
      },
      quarantine_notice(project_id));
  if (before && fsutil::file_stamp(file) != before) {
    KnownStamps::instance().forget_on_disk(file, *before);
  }
  if (!loaded) throw std::move(loaded.error());
  return std::move(*loaded);
}

Board read_or_default(std::string_view project_id, const fs::path& dir) {
  return read_stored(project_id, dir).value_or(Board{});
}

bool timestamp_parses(std::string_view text) {
  return timefmt::parse_rfc3339(text).has_value();
}

bool needs_repair(const Board& b) {
  return !is_empty(b) && (b.version == 0 || !timestamp_parses(b.updated_at));
}

void write_with_backup(const fs::path& dir, const Board& board) {
  const std::string bytes = json::to_pretty(board);
  fsutil::FileStamp written;
  auto saved = fsutil::save_with_backup(board_path(dir), bytes, written);
  if (!saved) throw std::move(saved.error());
  KnownStamps::instance().remember(board_path(dir), bytes, stamp_of(board), written);
}

// The repair of an old document, under the lock: another caller may have repaired or replaced
// it since it was read.
Board repair(std::string_view project_id, const fs::path& dir, Board read) {
  std::lock_guard lock(write_lock());
  std::optional<Board> again = read_stored(project_id, dir);
  if (!again) return read;
  if (!needs_repair(*again)) return std::move(*again);
  if (again->version == 0) again->version = 1;
  if (!timestamp_parses(again->updated_at)) again->updated_at = timefmt::now_rfc3339();
  write_with_backup(dir, *again);
  return std::move(*again);
}

// One claim when any item shows a file that is in neither "images" nor "planner".
void claim_missing_media(std::string_view project_id, const fs::path& dir, const Board& board) {
  const fs::path images = dir / "images";
  const fs::path planner = dir / "planner";
  for (const BoardItem& item : board.items) {
    if (!item.src || item.src->empty()) continue;
    if (fsutil::resolve_peer_named(images, *item.src)) continue;
    if (fsutil::resolve_peer_named(planner, *item.src)) continue;
    media_claim::claim_referenced_from_cache(project_id);
    return;
  }
}

// The staleness guard: true when saving `saving` over `stored` could lose a change.
bool is_stale(const StoredStamp& stored, const Board& saving) {
  if (saving.version != stored.version) return true;
  const auto stored_at = timefmt::parse_rfc3339(stored.updated_at);
  const auto saving_at = timefmt::parse_rfc3339(saving.updated_at);
  if (stored_at && saving_at) return *saving_at < *stored_at;
  if (stored_at) return true;
  if (saving_at) return false;
  if (stored.items + stored.edges + stored.groups + stored.group_meta == 0) return false;
  return saving.items.size() < stored.items || saving.edges.size() < stored.edges ||
         saving.groups.size() < stored.groups || saving.group_meta.size() < stored.group_meta;
}

account_boundary::AccountWrite open_write() {
  auto write = account_boundary::begin_current_write();
  if (!write) throw std::move(write.error());
  return std::move(*write);
}

// A float in its shortest decimal form, in plain notation, whole numbers without a fraction
// (5 is "5", 10000.5 is "10000.5", 1e20 is "100000000000000000000").
std::string bounds_number(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char sci[64];
  const auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view s(sci, static_cast<std::size_t>(res.ptr - sci));  // "-1.25e+20"
  std::string out;
  if (s.front() == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  const std::size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  const int point = std::stoi(std::string(s.substr(e + 1))) + 1;  // digits before the point
  const auto n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

fs::path board_path(const fs::path& project_dir) { return project_dir / std::string(kBoardFile); }

std::expected<Board, json::JsonError> read_board(std::string_view text) {
  std::expected<Board, json::JsonError> board(std::in_place);
  // No item that reads is shorter than its array form ["","",null,null,0,0,0,0,0], which bounds
  // what text that fails further on can make us set aside. The room is only claimed, not
  // touched, until items fill it; when even that is refused the list grows as it reads.
  constexpr std::size_t kShortestItem = 27;
  try {
    board->items.reserve(std::min(items_hint(text), text.size() / kShortestItem));
  } catch (const std::bad_alloc&) {
  }
  if (auto err = json::detail::run_text(text, [&](json::Reader& r) { json::read(r, *board); }))
    return std::unexpected(std::move(*err));
  return board;
}

std::mutex& write_lock() {
  static std::mutex m;
  return m;
}

SequenceLock& board_write_lock() {
  static SequenceLock m;
  return m;
}

bool is_empty(const Board& board) {
  return board.items.empty() && board.edges.empty() && board.groups.empty() &&
         board.group_meta.empty();
}

Board load_board(std::string_view project_id) {
  const fs::path dir = workspace::project_dir_path(project_id);
  Board board = read_or_default(project_id, dir);
  if (needs_repair(board)) board = repair(project_id, dir, std::move(board));
  claim_missing_media(project_id, dir, board);
  return board;
}

Board peek_board(std::string_view project_id) {
  return read_or_default(project_id, workspace::project_dir_path(project_id));
}

std::size_t scan_board(std::string_view project_id,
                       const std::function<void(BoardItem&&)>& on_item) {
  const fs::path dir = workspace::project_dir_path(project_id);
  // The text the loader accepts (the file or a backup), checked whole by a scan that keeps
  // nothing, so that no item is handed on from a document that fails further down.
  auto scan_text = [](std::string_view text, const std::function<void(BoardItem&&)>& sink)
      -> std::optional<json::JsonError> {
    types::BoardScan scan;
    scan.items.on_item = sink;
    return json::detail::run_text(text, [&](json::Reader& r) { json::read(r, scan); });
  };
  auto loaded = fsutil::load_or_recover(
      board_path(dir), [&](std::string_view bytes) -> std::expected<std::string, AppError> {
        if (auto err = scan_text(bytes, [](BoardItem&&) {})) {
          return std::unexpected(err->to_app_error());
        }
        return std::string(bytes);
      },
      quarantine_notice(project_id));
  if (!loaded) throw std::move(loaded.error());
  if (!*loaded) return 0;
  std::size_t count = 0;
  if (auto err = scan_text(**loaded, [&](BoardItem&& item) {
        ++count;
        on_item(std::move(item));
      })) {
    throw err->to_app_error();
  }
  return count;
}

std::string save_board(std::string_view project_id, Board& board) {
  const account_boundary::AccountWrite write = open_write();
  if (auto valid = validate_board(board); !valid) throw std::move(valid.error());
  const fs::path dir = workspace::project_dir_path(project_id);
  std::lock_guard lock(write_lock());
  const std::optional<StoredStamp> stored = read_stored_stamp(project_id, dir);
  if (stored && is_stale(*stored, board)) throw AppError::client(409, std::string(kStaleSave));
  for (const BoardItem& item : board.items) {
    const BoardItem* kept = nullptr;
    if (stored) {
      const auto old = std::find_if(stored->over_cap.begin(), stored->over_cap.end(),
                                    [&](const BoardItem& o) { return o.id == item.id; });
      if (old != stored->over_cap.end()) kept = &*old;
    }
    check_item_caps(item, kept);
  }
  return persist_board_locked(project_id, board);
}

std::string persist_board_locked(std::string_view project_id, Board& board) {
  const fs::path dir = workspace::project_dir_path(project_id);
  board.version += 1;
  board.updated_at = timefmt::now_rfc3339();
  std::string bytes = json::to_pretty(board);
  const fs::path file = board_path(dir);
  document_intents::current()->persist(project_id, kBoardKind, file, bytes);
  // Under the write lock no one of this process writes the file after the save, and another
  // writer gives it another stamp. A large board waits out the tick of its write, so that its
  // next save knows it by the stamp.
  const std::optional<fsutil::FileStamp> on_disk = fsutil::file_stamp(file);
  if (on_disk && bytes.size() >= kSettledBytes) fsutil::settle_stamp(*on_disk);
  KnownStamps::instance().remember(file, bytes, stamp_of(board), on_disk);
  return bytes;
}

bool reconcile_sync_intent(std::string_view project_id) {
  std::lock_guard lock(write_lock());
  return document_intents::current()->reconcile_locked(project_id, kBoardKind);
}

void mutate_board(std::string_view project_id, const Change& change) {
  (void)mutate_board_with_snapshot(project_id, change);
}

bool mutate_silent_checked(std::string_view project_id, const std::function<void()>& check,
                           const Change& change) {
  const account_boundary::AccountWrite write = open_write();
  const fs::path dir = workspace::project_dir_path(project_id);
  std::lock_guard lock(write_lock());
  check();
  Board board = read_or_default(project_id, dir);
  if (!change(board)) return false;
  write_with_backup(dir, board);
  return true;
}

Board mutate_board_with_snapshot(std::string_view project_id, const Change& change) {
  const account_boundary::AccountWrite write = open_write();
  const fs::path dir = workspace::project_dir_path(project_id);
  std::lock_guard lock(write_lock());
  Board board = read_or_default(project_id, dir);
  if (change(board)) persist_board_locked(project_id, board);
  return board;
}

std::expected<void, AppError> validate_item(const BoardItem& item) {
  if (item.presentation) {
    if (auto ok = item.presentation->validate(); !ok) {
      return std::unexpected(AppError::client(400, std::move(ok.error())));
    }
  }
  const float x = item.x, y = item.y, w = item.w, h = item.h;
  const auto size_text = [&] { return bounds_number(w) + "x" + bounds_number(h); };
  // Written so that NaN fails every check it reaches, as a comparison with NaN is false.
  if (!(w >= 10 && h >= 10)) {
    return std::unexpected(
        AppError::client(400, "Item " + item.id + " has invalid dimensions: " + size_text()));
  }
  if (!(w <= 10000 && h <= 10000)) {
    return std::unexpected(
        AppError::client(400, "Item " + item.id + " exceeds max dimensions: " + size_text()));
  }
  if (!(x >= -50000 && x <= 50000 && std::fabs(y) <= 50000)) {
    return std::unexpected(AppError::client(400, "Item " + item.id +
                                                     " has out-of-bounds position: (" +
                                                     bounds_number(x) + ", " +
                                                     bounds_number(y) + ")"));
  }
  return {};
}

std::expected<void, AppError> validate_board(const Board& board) {
  for (const BoardItem& item : board.items) {
    if (auto valid = validate_item(item); !valid) return valid;
  }
  return {};
}

}  // namespace zorv::board
