#pragma once
// zorv::board: the board document store. A project's board is "board.json" in its folder (the
// project store's folder rule, workspace::project_dir_path), the whole Board record
// pretty-printed. This module reads it with recovery from backups and a one-time repair, saves
// it under a version counter that refuses a stale save, and offers three locked
// read-change-write paths; it also owns the two board locks.
//
// Locks: write_lock() is the one process-wide lock of every board write (all projects). It is
// held by save_board from its staleness read to the end of its write, by the locked paths for
// their whole read-change-write, by the repair in load_board and by reconcile_sync_intent. It is
// not re-entrant: code holding it writes only through persist_board_locked. board_write_lock()
// serialises whole read-change-save sequences of callers that must not fail with a stale save
// (agent-side writers); it guards no data and is always taken before write_lock(). An account
// write (account_boundary) is opened before write_lock() is taken and ended after it is released.
//
// Errors: every operation throws AppError: the project folder's error (an unsafe id) first, the
// account boundary's Config error where a write is opened, a read error of board.json other than
// "missing" (a file that neither it nor a backup parses reads as the empty board, after
// fsutil::load_or_recover quarantined it; the read that sets it aside logs a warning and adds a
// kQuarantinedActivity row naming the copy to the project's organisation's activity log), Client
// 400 from validation and the text caps, Client 409 kStaleSave, Json and Io from the write.
// No board is cached between calls: only the stamps of the texts last read or written, by hash,
// for the staleness guard of save_board. Any thread.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <atomic>
#include <mutex>
#include <thread>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "types/board_records.hpp"

namespace zorv::board {

using Board = types::Board;
using BoardItem = types::BoardItem;

inline constexpr std::string_view kBoardFile = "board.json";
// The document kind of a board's sync intent.
inline constexpr std::string_view kBoardKind = "board";
inline constexpr std::string_view kStaleSave = "board was updated elsewhere — reload before saving";
// The activity kind of a board set aside because it does not parse.
inline constexpr std::string_view kQuarantinedActivity = "board.quarantined";

std::filesystem::path board_path(const std::filesystem::path& project_dir);

// A board from JSON text as json::from_text<Board> reads it (same rules, same errors), with room
// for its items set aside once before they are read. For callers that hold a board's text.
[[nodiscard]] std::expected<Board, json::JsonError> read_board(std::string_view text);

// The lock behind board_write_lock(): a mutex that knows which thread holds it, so that code
// which must never run under it (task operations, which take the registry lock) can check.
class SequenceLock {
 public:
  void lock() {
    m_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  bool try_lock() {
    if (!m_.try_lock()) return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  void unlock() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    m_.unlock();
  }
  bool held_here() const noexcept {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  std::mutex m_;
  std::atomic<std::thread::id> owner_{};
};

std::mutex& write_lock();
SequenceLock& board_write_lock();

// No items, no edges, no groups and no group_meta entries.
bool is_empty(const Board& board);

// The stored board, or the empty default board when there is none. A stored non-empty board
// with version 0 or an updated_at that is not RFC 3339 is repaired once under write_lock
// (version 0 becomes 1, an unreadable updated_at becomes now) and written back with a backup,
// without a version bump, sync intent or account write. Then the first item whose `src` is in
// neither "images" nor "planner" triggers one media claim (media_claim), which never fails the
// load.
Board load_board(std::string_view project_id);
// The stored board, or the empty default board: no repair, no lock, no media claim.
Board peek_board(std::string_view project_id);
// peek_board's board handed over item by item in board order, without keeping it; answers the
// number of items. For readers that need a count and a few items of a large board.
std::size_t scan_board(std::string_view project_id,
                       const std::function<void(BoardItem&&)>& on_item);

// Validates every item, then under write_lock refuses with Client 409 kStaleSave when the stored
// board is newer than `board` (the staleness guard), then holds every item to the text caps
// (text_caps) that every path writing an item shares: Client 400 "id is too long: at most 128
// bytes", "text exceeds the 20000-byte cap." (the item's text or a note's), "model exceeds the
// 1024-byte cap." (a node's model). A value that the stored item with the same id already holds
// passes as it is, so a board stored before the caps held can still be saved. Else it persists
// the board; on success `board` carries the new version and updated_at, and the answer is the
// text written (board.json's new content). A stored board that cannot be read (an I/O error, not
// a missing or unparsable file) refuses the save with that error: saving over it could lose it.
// The guard reads the stored text whole unless it is the text this process last read or wrote
// for the project, which it knows by its hash.
std::string save_board(std::string_view project_id, Board& board);
// The caller holds write_lock(): version + 1, updated_at now, pretty JSON handed to the document
// intents (document_intents, kind "board"); answers that text. `board` keeps the new version and
// updated_at even when the write fails.
std::string persist_board_locked(std::string_view project_id, Board& board);
// Under write_lock: publishes a pending sync intent of the board; answers whether there was one.
bool reconcile_sync_intent(std::string_view project_id);

// A change answers whether it changed the board, or throws (nothing is written then).
using Change = std::function<bool(Board&)>;
// Account write, write_lock, the stored board (or the empty default), the change, and
// persist_board_locked when it changed the board.
void mutate_board(std::string_view project_id, const Change& change);
// As mutate_board, but `check` runs first under the lock (its error is thrown before anything
// is read) and a changed board is written with a backup as the change left it: no version bump,
// no sync intent (for changes that came through sync). Answers whether the board changed.
bool mutate_silent_checked(std::string_view project_id, const std::function<void()>& check,
                           const Change& change);
// As mutate_board; answers the board as it now stands (with its new version when persisted).
// The change hands its own outcome to its caller through what it captures.
Board mutate_board_with_snapshot(std::string_view project_id, const Change& change);

// The checks an item must pass before the board store writes it, in order, stopping at the
// first: the presentation's validation, then w and h at least 10, at most 10000, then x within
// [-50000, 50000] and |y| at most 50000 (bounds included). A non-finite w or h fails as invalid
// dimensions and a non-finite x or y as out of bounds. The failure is AppError::client 400 with
// the message, numbers in their shortest form ("Item a has invalid dimensions: 5x100").
[[nodiscard]] std::expected<void, AppError> validate_item(const BoardItem& item);
// validate_item over the items in board order; the first failure.
[[nodiscard]] std::expected<void, AppError> validate_board(const Board& board);

}  // namespace zorv::board
