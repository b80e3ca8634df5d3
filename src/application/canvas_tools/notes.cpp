/*
 * Creates a text note on a project's board and saves it. h_add_note validates the arguments
 * through bounded, loads the board, and derives the note's position and stacking value from the
 * items already there. Both are computed before the note is appended, so it is never measured
 * against itself. The board is a local copy until the save, so an error before that point stores
 * nothing.
 */
#include "canvas_tools/notes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "board/board_edits.hpp"
#include "board/placement.hpp"
#include "canvas_tools/internal/args.hpp"
#include "core/text.hpp"
#include "tools/resolve_project.hpp"

namespace zorv::canvas_tools {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kNoteNoText = "add_note requires nonempty text.";
constexpr std::string_view kNoteSaved = "Note saved on the Board.";

// The number under `key`: nothing when the key is absent; a refusal with `message` when it holds
// anything but a finite JSON number within [lo, hi].
std::optional<double> bounded(const Json& args, std::string_view key, double lo, double hi,
                              std::string_view message) {
  // Only a missing key counts as absent; an explicit null is present and gets refused.
  const auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (!it->is_number()) throw AppError::client(400, std::string(message));
  const double v = it->get<double>();
  // NaN compares false with both limits, so it needs the isfinite test. The limits themselves are
  // accepted: with 10 to 10000, 10 passes and 9.9 does not.
  if (!std::isfinite(v) || v < lo || v > hi) throw AppError::client(400, std::string(message));
  return v;
}

// One in front of the largest stacking value, held at the largest 32-bit one (an item already
// there would otherwise wrap the note behind every item).
std::int32_t front_z(const std::vector<types::BoardItem>& items) {
  if (items.empty()) return 1;
  // The 64-bit type lets top + 1 exceed the 32-bit range before it is clamped. Starting at the
  // 32-bit minimum handles all-negative boards: values -5 and -3 give -2.
  std::int64_t top = std::numeric_limits<std::int32_t>::min();
  for (const types::BoardItem& item : items) top = std::max<std::int64_t>(top, item.z);
  return static_cast<std::int32_t>(
      std::min<std::int64_t>(top + 1, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

Json h_add_note(const Json& args) {
  const std::string project_id = first_party_mcp::resolve_project(args);
  const auto text_it = args.find("text");
  // A view into `args`, not a copy. A missing or non-string text becomes empty and is refused just
  // like one of only whitespace.
  const std::string_view text = text_it != args.end() && text_it->is_string()
                                    ? text::trim(text_it->get_ref<const std::string&>())
                                    : std::string_view();
  if (text.empty()) throw AppError::client(400, std::string(kNoteNoText));
  // Kept optional, without a default, because a missing coordinate is filled in later from the
  // free spot.
  const std::optional<double> x =
      bounded(args, "x", -50000, 50000, "x must be a finite number between -50000 and 50000.");
  const std::optional<double> y =
      bounded(args, "y", -50000, 50000, "y must be a finite number between -50000 and 50000.");
  const auto w = static_cast<float>(
      bounded(args, "width", 10, 10000, "width must be a finite number between 10 and 10000.")
          .value_or(kNoteDefaultWidth));
  const auto h = static_cast<float>(
      bounded(args, "height", 10, 10000, "height must be a finite number between 10 and 10000.")
          .value_or(kNoteDefaultHeight));

  board::Board board = board::load_board(project_id);
  types::BoardItem note = board::add_board_note(text);
  // Needed even when a point was requested, since it supplies whichever coordinate is missing.
  // With only x = 100 and a free spot at (0, 400), the search near the point starts from (100,
  // 400).
  const board::Point free = board::place_free(board.items, w, h, kNotePlacementGap);
  board::Point at = free;
  if (x || y) {
    at = board::place_near(board.items, x ? static_cast<float>(*x) : free.x,
                           y ? static_cast<float>(*y) : free.y, w, h, kNotePlacementGap);
  }
  note.x = at.x;
  note.y = at.y;
  note.w = w;
  note.h = h;
  note.z = front_z(board.items);
  // Copied before the note is moved into the board, because the reply still needs the id.
  const std::string id = note.id;
  board.items.push_back(std::move(note));
  (void)board::save_board(project_id, board);

  Json out = Json::object();
  out["fileId"] = project_id;
  out["kind"] = "note";
  out["nodeId"] = id;
  out["note"] = kNoteSaved;
  return out;
}

void add_note_handlers(first_party_mcp::HandlerFamilyTable& table) {
  table["h_add_note"] = &internal::entry<&h_add_note>;
}

}  // namespace zorv::canvas_tools
