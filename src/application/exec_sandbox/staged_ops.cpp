/*
 * Applies a list of small edits to a project's board and reports which were taken and which were
 * refused. apply_ops loads the board, passes each op to stage_op, which edits that copy in memory,
 * and saves once at the end if at least one op succeeded. A refused op leaves the copy as it was,
 * so the others still count. apply_ops takes no lock itself: the caller must hold the board write
 * lock around it.
 */
#include "exec_sandbox/staged_ops.hpp"

#include <charconv>
#include <cmath>
#include <exception>
#include <optional>

#include "board/board.hpp"
#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "types/board_records.hpp"

namespace zorv::exec_sandbox {

namespace {

constexpr std::string_view kArrow = " \xE2\x86\x92 ";  // " → "
constexpr double kMaxPosition = 50000;
constexpr double kMinSize = 10;
constexpr double kMaxSize = 10000;

Refused refused(std::string reason) { return Refused{std::move(reason)}; }

// Treats an explicit null like an absent member. The clearing ops depend on this, and so do the
// "requires" refusals.
const nlohmann::json* member(const nlohmann::json& op, const char* name) {
  auto it = op.find(name);
  if (it == op.end() || it->is_null()) return nullptr;
  return &*it;
}

// A number member: nothing when absent or null; the reason when of another type.
std::variant<std::optional<double>, Refused> read_number(const nlohmann::json& op, const char* name) {
  const nlohmann::json* v = member(op, name);
  if (!v) return std::optional<double>();
  if (!v->is_number()) return refused("\"" + std::string(name) + "\" must be a number");
  return std::optional<double>(v->get<double>());
}

// A text member with a cap in characters.
std::variant<std::optional<std::string>, Refused> read_text(const nlohmann::json& op,
                                                            const char* name, std::size_t cap) {
  const nlohmann::json* v = member(op, name);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return refused("\"" + std::string(name) + "\" must be a string");
  const std::string& s = v->get_ref<const std::string&>();
  if (text::char_count(s) > cap) {
    return refused("\"" + std::string(name) + "\" exceeds the " + std::to_string(cap) + "-char cap");
  }
  return std::optional<std::string>(s);
}

// Both numbers are read and range-checked before either is written, so a refusal never leaves half
// a move. For x = 10 and y = 60000 the y is refused and x keeps its old value too.
std::variant<std::string, Refused> stage_pair(const nlohmann::json& op, types::BoardItem& item,
                                              const std::string& id, bool move) {
  const char* a = move ? "x" : "w";
  const char* b = move ? "y" : "h";
  auto first = read_number(op, a);
  if (auto* r = std::get_if<Refused>(&first)) return *r;
  auto second = read_number(op, b);
  if (auto* r = std::get_if<Refused>(&second)) return *r;
  const std::optional<double> va = std::get<0>(first), vb = std::get<0>(second);
  if (!va && !vb) {
    return refused(move ? "move requires \"x\" and/or \"y\"" : "resize requires \"w\" and/or \"h\"");
  }
  for (const auto& [name, value] : {std::pair{a, va}, std::pair{b, vb}}) {
    if (!value) continue;
    // The bounds themselves are allowed: a position of 50000 or -50000 passes and 50000.5 does
    // not; sizes of 10 and 10000 pass.
    const bool outside = move ? std::fabs(*value) > kMaxPosition
                              : (*value < kMinSize || *value > kMaxSize);
    if (outside) {
      // The literals are split after the escapes because a hex escape takes in every hex digit
      // that follows, and would swallow the digits of the bound.
      return refused(std::string(name) + " " + plain_decimal(*value) +
                    (move ? " is outside the \xC2\xB1" "50000 board bound"
                          : " is outside the 10\xE2\x80\x93" "10000 board bound"));
    }
  }
  if (move) {
    // An absent coordinate keeps its current value, so one axis can be changed alone.
    if (va) item.x = static_cast<float>(*va);
    if (vb) item.y = static_cast<float>(*vb);
  } else {
    if (va) item.w = static_cast<float>(*va);
    if (vb) item.h = static_cast<float>(*vb);
  }
  return std::string(move ? "move " : "resize ") + id;
}

}  // namespace

std::string plain_decimal(double v) {
  // Fixed notation writes out every digit, and the largest double has 309 before the point, so 400
  // bytes leave room. The result is the shortest text that reads back as the same value: 60000.5
  // gives "60000.5" and 75000 gives "75000".
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(v);
  return std::string(buf, end);
}

// Finds the node first and looks at the op name afterwards, so an unknown op on an unknown node is
// reported as a missing node. Every branch finishes its checks before it writes to the board,
// which is what lets apply_ops carry on after a refusal.
std::variant<std::string, Refused> stage_op(const nlohmann::json& op, types::Board& board) {
  const std::string name =
      op.is_object() && op.contains("op") && op["op"].is_string() ? op["op"].get<std::string>() : "";
  if (!op.is_object()) return refused("missing nodeId");
  auto id_it = op.find("nodeId");
  if (id_it == op.end() || !id_it->is_string()) return refused("missing nodeId");
  // The trimmed id is used for the lookup and in the summary, so " n1 " finds the node "n1".
  const std::string id(text::trim(id_it->get_ref<const std::string&>()));
  if (id.empty()) return refused("missing nodeId");
  types::BoardItem* item = nullptr;
  for (auto& candidate : board.items) {
    if (candidate.id == id) {
      item = &candidate;
      break;
    }
  }
  if (!item) return refused("node \"" + id + "\" not found on this board");

  if (name == "move" || name == "resize") return stage_pair(op, *item, id, name == "move");
  if (name == "set_text" || name == "annotate") {
    const bool annotate = name == "annotate";
    // The caps count characters, not bytes. An empty string is accepted, so set_text can blank a
    // node; only an absent or null text is refused.
    auto t = read_text(op, "text", annotate ? 2000 : 10000);
    if (auto* r = std::get_if<Refused>(&t)) return *r;
    const std::optional<std::string>& text = std::get<0>(t);
    if (!text) return refused(name + " requires \"text\"");
    if (annotate) {
      types::BoardNote note;
      note.id = ids::uuid_v4().substr(0, 8);
      note.text = *text;
      note.created_at = timefmt::now_rfc3339();
      note.user_name = "execute";
      item->notes.push_back(std::move(note));
    } else {
      item->text = *text;
    }
    return name + " " + id;
  }
  if (name == "set_color") {
    auto c = read_text(op, "color", 64);
    if (auto* r = std::get_if<Refused>(&c)) return *r;
    const std::optional<std::string>& color = std::get<0>(c);
    // Leaving "color" out clears the colour just as null does.
    if (!color) {
      item->color = std::nullopt;
      return "set_color " + id + std::string(kArrow) + "cleared";
    }
    item->color = *color;
    return "set_color " + id + std::string(kArrow) + *color;
  }
  if (name == "set_label") {
    auto l = read_text(op, "label", 200);
    if (auto* r = std::get_if<Refused>(&l)) return *r;
    const std::optional<std::string>& label = std::get<0>(l);
    if (!label) return refused("set_label requires \"label\"");
    if (!item->node) {
      return refused("node \"" + id + "\" is not a workflow node (only nodes carry labels)");
    }
    item->node->label = *label;
    return "set_label " + id;
  }
  if (name == "set_status") {
    // A missing status clears as well, so an op with just "op" and "nodeId" gives "set_status n1 →
    // cleared".
    const nlohmann::json* s = member(op, "status");
    if (!s) {
      item->status = std::nullopt;
      return "set_status " + id + std::string(kArrow) + "cleared";
    }
    if (!s->is_string()) return refused("\"status\" must be a string or null");
    const std::string& status = s->get_ref<const std::string&>();
    // The comparison is exact, so "Approved" is refused.
    if (status != "approved" && status != "denied" && status != "review" && status != "maybe") {
      return refused("status \"" + status +
                    "\" is not one of approved, denied, review, maybe (or null to clear)");
    }
    item->status = status;
    return "set_status " + id + std::string(kArrow) + status;
  }
  return refused("unknown op \"" + name +
                "\" \xE2\x80\x94 the whitelist is set_text, move, resize, set_status, set_color, "
                "set_label, annotate");
}

namespace {

// The null index marks a failure of the whole batch, as opposed to the refusal of one op.
nlohmann::json failure(std::string reason) {
  nlohmann::json r = nlohmann::json::object();
  r["index"] = nullptr;
  r["reason"] = std::move(reason);
  return r;
}

// The index is the op's zero-based place in the caller's list. Since malformed ops arrive here
// too, a missing or blank nodeId becomes null and a missing op name an empty string.
nlohmann::json rejection(std::size_t index, const nlohmann::json& op, std::string reason) {
  nlohmann::json r = nlohmann::json::object();
  r["index"] = index;
  nlohmann::json id(nullptr);
  std::string name;
  if (op.is_object()) {
    auto it = op.find("nodeId");
    if (it != op.end() && it->is_string()) {
      const std::string_view trimmed = text::trim(it->get_ref<const std::string&>());
      if (!trimmed.empty()) id = std::string(trimmed);
    }
    auto o = op.find("op");
    if (o != op.end() && o->is_string()) name = o->get<std::string>();
  }
  r["nodeId"] = std::move(id);
  r["op"] = std::move(name);
  r["reason"] = std::move(reason);
  return r;
}

}  // namespace

OpsResult apply_ops(std::string_view project_id, const std::vector<nlohmann::json>& ops,
                    const std::function<void()>& before_save) {
  OpsResult out;
  types::Board board;
  try {
    board = board::load_board(project_id);
  } catch (const std::exception& e) {
    out.rejected.push_back(failure(std::string("board load failed: ") + e.what()));
    return out;
  }
  for (std::size_t i = 0; i < ops.size(); ++i) {
    // All ops work on the same copy in order, so a later op sees what earlier ones changed: of two
    // set_text ops on one node, the second wins.
    auto staged = stage_op(ops[i], board);
    if (auto* summary = std::get_if<std::string>(&staged)) out.applied.push_back(std::move(*summary));
    else out.rejected.push_back(rejection(i, ops[i], std::move(std::get<Refused>(staged).reason)));
  }
  // With nothing applied there is no save, and before_save is not called.
  if (out.applied.empty()) return out;
  try {
    // An exception from the callback prevents the save and is reported as a failed save.
    if (before_save) before_save();
    board::save_board(project_id, board);
  } catch (const std::exception& e) {
    // Starts from a fresh result, so summaries of edits that were not saved are not returned as
    // applied; the refusals of single ops are dropped with them.
    OpsResult failed;
    failed.rejected.push_back(failure(std::string("board save failed: ") + e.what()));
    return failed;
  }
  return out;
}

}  // namespace zorv::exec_sandbox
