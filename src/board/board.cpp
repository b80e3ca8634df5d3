#include "board/board.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/fsutil.hpp"
#include "core/json.hpp"

namespace zorv::board {

namespace {

namespace fs = std::filesystem;

std::mutex& board_lock() {
  static std::mutex m;
  return m;
}

std::optional<std::string> opt_text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A number that a 32-bit float holds (rounded to the nearest); 0 for anything else.
float board_coordinate(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 0;
  const double v = it->get<double>();
  if (!std::isfinite(v) || std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max())) {
    return 0;
  }
  return static_cast<float>(v);
}

// The float's shortest decimal form read back as a double, so that 0.1f is written as 0.1
// rather than as 0.10000000149011612.
double board_coordinate_json(float v) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  double out = v;
  std::from_chars(buf, res.ptr, out);
  return out;
}

bool fits_i64(const nlohmann::json& v) {
  return !v.is_number_unsigned() ||
         v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

Board load_unlocked(const fs::path& dir) {
  const fs::path path = board_path(dir);
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    if (ec) throw AppError::from_error_code(ec);
    return {};
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw AppError::io(IoKind::Other, "Could not read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  nlohmann::json doc = zorv::json::parse_value_or_discarded(text.str());
  if (doc.is_discarded() || !doc.is_object()) {
    throw AppError::json("Board file " + path.string() + " is not a board");
  }
  Board board;
  auto items = doc.find("items");
  if (items == doc.end() || !items->is_array()) return board;
  for (const auto& j : *items) {
    if (!j.is_object()) continue;
    BoardItem item;
    item.id = opt_text(j, "id").value_or("");
    item.kind = opt_text(j, "kind").value_or("");
    item.src = opt_text(j, "src");
    item.status = opt_text(j, "status");
    if (auto it = j.find("client_pick"); it != j.end() && it->is_boolean()) {
      item.client_pick = it->get<bool>();
    }
    item.text = opt_text(j, "text");
    item.version_group_id = opt_text(j, "version_group_id");
    if (auto it = j.find("version_no"); it != j.end() && it->is_number_integer() && fits_i64(*it)) {
      item.version_no = it->get<std::int64_t>();
    }
    item.x = board_coordinate(j, "x");
    item.y = board_coordinate(j, "y");
    item.w = board_coordinate(j, "w");
    item.h = board_coordinate(j, "h");
    board.items.push_back(std::move(item));
  }
  return board;
}

void save_unlocked(const fs::path& dir, const Board& board) {
  nlohmann::json items = nlohmann::json::array();
  for (const BoardItem& item : board.items) {
    nlohmann::json j = nlohmann::json::object();
    j["id"] = item.id;
    j["kind"] = item.kind;
    if (item.src) j["src"] = *item.src;
    if (item.status) j["status"] = *item.status;
    if (item.client_pick) j["client_pick"] = *item.client_pick;
    if (item.text) j["text"] = *item.text;
    if (item.version_group_id) j["version_group_id"] = *item.version_group_id;
    if (item.version_no) j["version_no"] = *item.version_no;
    j["x"] = board_coordinate_json(item.x);
    j["y"] = board_coordinate_json(item.y);
    j["w"] = board_coordinate_json(item.w);
    j["h"] = board_coordinate_json(item.h);
    items.push_back(std::move(j));
  }
  nlohmann::json doc = {{"items", std::move(items)}};
  auto status = fsutil::write_atomic(board_path(dir), doc.dump(2));
  if (!status) throw std::move(status.error());
}

}  // namespace

fs::path board_path(const fs::path& project_dir) { return project_dir / "board.json"; }

Board load_board(const fs::path& project_dir) {
  std::lock_guard lock(board_lock());
  return load_unlocked(project_dir);
}

void save_board(const fs::path& project_dir, const Board& board) {
  std::lock_guard lock(board_lock());
  save_unlocked(project_dir, board);
}

void mutate_board(const fs::path& project_dir, const std::function<bool(Board&)>& change) {
  std::lock_guard lock(board_lock());
  Board board = load_unlocked(project_dir);
  if (change(board)) save_unlocked(project_dir, board);
}

}  // namespace zorv::board
