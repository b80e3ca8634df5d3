/*
 * Loads, scans, changes and saves a project's board file, and checks single items against the size
 * and position limits. The public functions take one process-wide lock and then call the unlocked
 * helpers, which is how mutate_board can load and save under a single hold. Failures to read,
 * parse or write leave as thrown AppErrors, while validate_item returns its error and touches
 * neither file nor lock.
 */
#include "board/board.hpp"

#include <charconv>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "json/json.hpp"
#include "store/fsutil.hpp"

namespace zorv::board {

namespace {

namespace fs = std::filesystem;

// Not recursive: a callback passed to scan_board or mutate_board runs with it held and must not
// call a board function that locks.
std::mutex& board_lock() {
  static std::mutex m;
  return m;
}

// The board file's text; none when there is no file. Throws as load_board does.
std::optional<std::string> board_text_unlocked(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    // A failed check must not pass for a missing file: mutate_board would start from an empty
    // board and could save that over the real one.
    if (ec) throw AppError::from_error_code(ec);
    return std::nullopt;
  }
  auto text = fsutil::read_file_bytes(path);
  if (!text) throw AppError::io(IoKind::Other, "Could not read " + path.string());
  return std::move(*text);
}

[[noreturn]] void throw_unreadable_board(const fs::path& path, const json::JsonError& error) {
  throw AppError::json("Board file " + path.string() + " does not read: " + error.message());
}

// The caller holds board_lock(), here and in save_unlocked.
Board load_unlocked(const fs::path& dir) {
  const fs::path path = board_path(dir);
  const std::optional<std::string> text = board_text_unlocked(path);
  if (!text) return {};
  auto board = json::from_text<Board>(*text);
  if (!board) throw_unreadable_board(path, board.error());
  return std::move(*board);
}

void save_unlocked(const fs::path& dir, const Board& board) {
  auto status = fsutil::write_atomic(board_path(dir), json::to_pretty(board));
  if (!status) throw std::move(status.error());
}

// A float in its shortest decimal form, in plain notation, whole numbers without a fraction
// (5 is "5", 10000.5 is "10000.5", 1e20 is "100000000000000000000").
std::string bounds_number(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char sci[64];
  // Without a precision, to_chars writes the shortest digits that read back as the same float.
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
  // Traced for 10000.5: "1.00005e+04" gives digits "100005" and point 5, so the last branch writes
  // "10000.5".
  const int point = std::stoi(std::string(s.substr(e + 1))) + 1;  // digits before the point
  const auto n = static_cast<int>(digits.size());
  // 0.05 is "5e-02", so point is -1: "0.", one zero, then "5".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    // 1e20 has one digit and point 21, so 20 zeros follow it.
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

fs::path board_path(const fs::path& project_dir) { return project_dir / "board.json"; }

Board load_board(const fs::path& project_dir) {
  std::lock_guard lock(board_lock());
  return load_unlocked(project_dir);
}

std::size_t scan_board(const fs::path& project_dir,
                       const std::function<void(BoardItem&&)>& on_item) {
  std::lock_guard lock(board_lock());
  const fs::path path = board_path(project_dir);
  const std::optional<std::string> text = board_text_unlocked(path);
  if (!text) return 0;
  std::size_t count = 0;
  types::BoardScan scan;
  // Runs during parsing, so the caller may already have received items when a later part of the
  // file fails and this function throws.
  scan.items.on_item = [&](BoardItem&& item) {
    ++count;
    on_item(std::move(item));
  };
  if (auto err = json::detail::run_text(*text, [&](json::Reader& r) { json::read(r, scan); })) {
    throw_unreadable_board(path, *err);
  }
  return count;
}

void save_board(const fs::path& project_dir, const Board& board) {
  std::lock_guard lock(board_lock());
  save_unlocked(project_dir, board);
}

void mutate_board(const fs::path& project_dir, const std::function<bool(Board&)>& change) {
  std::lock_guard lock(board_lock());
  Board board = load_unlocked(project_dir);
  // When change answers false or throws, the file stays as it was, whatever was done to the loaded
  // copy.
  if (change(board)) save_unlocked(project_dir, board);
}

std::expected<void, AppError> validate_item(const BoardItem& item) {
  if (item.presentation) {
    if (auto ok = item.presentation->validate(); !ok) {
      return std::unexpected(AppError::client(400, std::move(ok.error())));
    }
  }
  const float x = item.x, y = item.y, w = item.w, h = item.h;
  // A lambda, so the numbers are formatted only for a failing item.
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

}  // namespace zorv::board
