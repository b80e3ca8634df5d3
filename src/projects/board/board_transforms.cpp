/*
 * Runs the operation of one transform node on its board and reports the outcome as a marker.
 * run_local_transform holds the board write lock while it loads the board, lets apply_local choose
 * the operation by transformId, and saves if the marker's path is "local". Each operation reads
 * its settings from the node's params and works on the ids from effective_targets, changing the
 * items in memory. Refusals are thrown as AppError and so skip the save. An id that is not run
 * here changes nothing and yields a "directive" marker.
 */
#include "board/board_transforms.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/text_caps.hpp"
#include "core/time.hpp"
#include "moodboard_templates/hex_color.hpp"

namespace zorv::board {

namespace {

using Json = nlohmann::json;

// The transform ids that apply_local carries out itself; every other id ends in directive_marker.
constexpr std::string_view kStyleApply = "local.style-apply";
constexpr std::string_view kGridArrange = "local.grid-arrange";
constexpr std::string_view kCount = "local.count";
constexpr std::string_view kFilterSelect = "local.filter-select";
constexpr std::string_view kRename = "local.rename";
constexpr std::string_view kAnnotate = "local.annotate";

// The same four words that set_items_status accepts. Their order here is the order in which the
// refusal text lists them.
constexpr std::array<std::string_view, 4> kReviewStatuses = {"approved", "denied", "review", "maybe"};
// The colour names the board's styles know; anything else in `color` would reach the front end's
// styles as free text.
constexpr std::array<std::string_view, 6> kColorNames = {"gray", "blue", "pink", "green", "yellow", "purple"};
// grid_arrange keeps the start of its grid between minus and plus this value on both axes.
constexpr float kBoardLimit = 50000;
// Titles and notes written by a transform are bounded like the agent's own node texts.
constexpr std::size_t kTitleCap = 240;

// Absent params read as JSON null, so callers need just one is_object() test. The null is static
// because a reference to it is returned.
const Json& params_of(const types::BoardNodeData& node) {
  static const Json kNull;
  return node.params ? node.params->value() : kNull;
}

// A text setting: a JSON string that is not blank, trimmed.
std::optional<std::string> text_setting(const types::BoardNodeData& node, std::string_view key) {
  const Json& params = params_of(node);
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  const std::string_view t = text::trim(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A number, or a string that reads whole as a decimal number.
std::optional<double> number_setting(const types::BoardNodeData& node, std::string_view key) {
  const Json& params = params_of(node);
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (!it->is_string()) return std::nullopt;
  std::string_view s = it->get_ref<const std::string&>();
  // std::from_chars takes no leading plus, so one is dropped first.
  if (s.starts_with('+')) s.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The number must use up the whole string: "+12" gives 12, while "12px" and " 12" give nothing.
  // NaN is refused, but "inf" gets through, so callers bound the value themselves.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || std::isnan(v)) return std::nullopt;
  return v;
}

bool valid_status(std::string_view s) {
  return std::find(kReviewStatuses.begin(), kReviewStatuses.end(), s) != kReviewStatuses.end();
}

std::string joined(std::span<const std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += (out.empty() ? "" : ", ") + std::string(p);
  return out;
}

// The set holds views into `ids`; that vector must outlive the set and stay unchanged while it is
// used.
std::unordered_set<std::string_view> id_set(const std::vector<std::string>& ids) {
  return {ids.begin(), ids.end()};
}

TransformMarker local_marker(const types::BoardNodeData& node, std::string summary) {
  return {.transformId = node.transformId.value_or(""), .path = "local", .summary = std::move(summary)};
}

// Leaves the user fields at their defaults, unlike a note made by add_item_note.
types::BoardNote new_note(std::string text) {
  return {.id = ids::short_id(), .text = std::move(text), .created_at = timefmt::now_rfc3339()};
}

// The JSON number of an f32 widened to f64; null when not finite.
Json f32_number(float v) { return std::isfinite(v) ? Json(double(v)) : Json(nullptr); }

// The search goes on after the inserted text, so a replacement that itself contains `from` is not
// expanded again and the loop ends. `from` must not be empty.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

nlohmann::ordered_json to_json(const TransformMarker& m) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["transformId"] = m.transformId;
  out["path"] = m.path;
  out["summary"] = m.summary;
  if (!m.affected.empty()) out["affected"] = m.affected;
  // Dumping and parsing again turns the plain JSON value into the ordered type. The detail's own
  // keys are already in alphabetical order by then.
  if (m.detail) out["detail"] = nlohmann::ordered_json::parse(m.detail->value().dump());
  return out;
}

// Presence decides, not content: an id that is present but empty still gets the first summary.
TransformMarker directive_marker(const std::optional<std::string>& transform_id) {
  if (transform_id)
    return {.transformId = *transform_id,
            .path = "directive",
            .summary = "Not a local transform \u2014 passed through as a prompt directive."};
  return {.transformId = "",
          .path = "directive",
          .summary = "No transform picked \u2014 the image passed through unchanged."};
}

// The reference points into `items`, so the vector must not grow or shrink while it is held. The
// first item with the id settles the outcome; a wrong kind is refused at once.
const types::BoardNodeData& transform_node(const std::vector<BoardItem>& items, std::string_view node_id) {
  for (const auto& item : items) {
    if (item.id != node_id) continue;
    if (!item.node || item.node->nodeKind != "transform")
      throw AppError::client(400, fmt::format("Node \"{}\" is not a transform node.", node_id));
    return *item.node;
  }
  throw AppError::client(404, fmt::format("Transform node \"{}\" not found on this board.", node_id));
}

// Takes the ids from the "itemIds" param, or else the upstream ids, and answers those present on
// the board in board order. Unknown ids and repeats drop out, so the result can be empty even when
// the input was not.
std::vector<std::string> effective_targets(const std::vector<BoardItem>& items, const types::BoardNodeData& node,
                                           std::string_view node_id, const std::vector<std::string>& upstream_ids) {
  std::vector<std::string> base;
  const Json& params = params_of(node);
  if (params.is_object()) {
    auto it = params.find("itemIds");
    if (it != params.end() && it->is_array())
      for (const auto& v : *it)
        if (v.is_string()) base.push_back(v.get<std::string>());
  }
  // Falls back only when "itemIds" holds no strings at all. A list naming only items that are gone
  // does not bring in the upstream ids.
  if (base.empty()) base = upstream_ids;
  // The views point into `base`, which therefore has to be final by here. The node is then taken
  // out, so that it is never its own target.
  std::unordered_set<std::string_view> wanted(base.begin(), base.end());
  wanted.erase(node_id);
  std::vector<std::string> out;
  for (const auto& item : items)
    if (wanted.contains(item.id)) out.push_back(item.id);
  const std::string_view id = node.transformId ? std::string_view(*node.transformId) : std::string_view{};
  // Counting and filtering with nothing left to work on widen to the whole board except the node;
  // the other transforms get the empty list.
  if (out.empty() && (id == kCount || id == kFilterSelect))
    for (const auto& item : items)
      if (item.id != node_id) out.push_back(item.id);
  return out;
}

TransformMarker apply_local(Board& board, std::string_view node_id, const std::vector<std::string>& upstream_ids) {
  // A copy, so that the settings and the `id` view below stay put while the transform writes to
  // the items.
  const types::BoardNodeData node = transform_node(board.items, node_id);
  const std::string_view id = node.transformId ? std::string_view(*node.transformId) : std::string_view{};
  // Worked out only in the branch that needs it; a directive node never resolves its targets.
  auto targets = [&] { return effective_targets(board.items, node, node_id, upstream_ids); };
  if (id == kStyleApply) return style_apply(board.items, node, targets());
  if (id == kGridArrange) return grid_arrange(board.items, node, targets());
  // Counting also receives the node's id, because it writes its result as a note on that node.
  if (id == kCount) return count_measure(board.items, node, targets(), node_id);
  if (id == kFilterSelect) return filter_select(board.items, node, targets());
  if (id == kRename) return rename_targets(board.items, node, targets());
  if (id == kAnnotate) return annotate_targets(board.items, node, targets());
  return directive_marker(node.transformId);
}

TransformMarker run_local_transform(std::string_view project_id, std::string_view node_id,
                                    const std::vector<std::string>& upstream_ids) {
  // Held from the load to the save, so no other holder of this lock can write the board in
  // between.
  const std::lock_guard lock(board_write_lock());
  Board board = load_board(project_id);
  (void)transform_node(board.items, node_id);
  TransformMarker marker = apply_local(board, node_id, upstream_ids);
  // A directive marker means that no item was changed, so there is nothing to save.
  if (marker.path == "local") save_board(project_id, board);
  return marker;
}

TransformMarker style_apply(std::vector<BoardItem>& items, const types::BoardNodeData& node,
                            const std::vector<std::string>& targets) {
  static constexpr std::string_view kNeeds = "local.style-apply needs a \"color\" and/or \"status\" param.";
  if (!params_of(node).is_object()) throw AppError::client(400, std::string(kNeeds));
  const auto color = text_setting(node, "color");
  const auto status = text_setting(node, "status");
  // Settings and targets are all checked before the first item is written. A bad status is
  // reported ahead of a bad colour.
  if (status && !valid_status(*status))
    throw AppError::client(400, fmt::format("local.style-apply: status \"{}\" is not one of {}.", *status,
                                            joined(kReviewStatuses)));
  // Either a value that hex_color reads or one of the listed names will do. Names are compared
  // exactly, so "Blue" does not match "blue".
  if (color && !moodboard_templates::hex_color(*color) &&
      std::find(kColorNames.begin(), kColorNames.end(), *color) == kColorNames.end())
    throw AppError::client(400, fmt::format("local.style-apply: color \"{}\" is not #RRGGBB or one of {}.", *color,
                                            joined(kColorNames)));
  // Reached when both settings are absent, blank or not strings, since text_setting answers
  // nothing for each of these.
  if (!color && !status) throw AppError::client(400, std::string(kNeeds));
  if (targets.empty()) throw AppError::client(400, "local.style-apply has no target items.");
  const auto wanted = id_set(targets);
  std::vector<std::string> affected;
  for (auto& item : items) {
    if (!wanted.contains(item.id)) continue;
    if (color) item.color = *color;
    if (status) item.status = *status;
    affected.push_back(item.id);
  }
  std::string applied;
  if (color) applied = fmt::format("color \"{}\"", *color);
  // With both settings given, this reads: color "blue" and status "approved".
  if (status) applied += (applied.empty() ? "" : " and ") + fmt::format("status \"{}\"", *status);
  TransformMarker m = local_marker(node, fmt::format("Applied {} to {} item(s).", applied, affected.size()));
  m.affected = std::move(affected);
  return m;
}

TransformMarker grid_arrange(std::vector<BoardItem>& items, const types::BoardNodeData& node,
                             const std::vector<std::string>& targets) {
  // Also needed by the arithmetic below: the clamp wants an upper bound of at least 1, and the row
  // count divides by a column count that must not be 0.
  if (targets.empty()) throw AppError::client(400, "local.grid-arrange has no target items.");
  const std::size_t n = targets.size();
  std::size_t columns = 0;
  if (const auto c = number_setting(node, "columns")) {
    const double whole = std::trunc(*c);
    // Written as a negated test so that anything not above zero lands here; the clamp below then
    // makes it 1. A value of 0.5 truncates to 0 and takes this path too.
    if (!(whole > 0)) {
      columns = 0;
    } else if (whole >= 18446744073709551615.0) {
      columns = std::numeric_limits<std::size_t>::max();
    } else {
      columns = static_cast<std::size_t>(whole);
    }
    // With five targets, 2.9 gives 2 columns, 0 gives 1 and 40 gives 5.
    columns = std::clamp<std::size_t>(columns, 1, n);
  } else {
    // Without a setting the grid is about square: five targets give ceil(2.24) = 3 columns.
    columns = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(n))));
  }
  // The gap is bounded as a double before it is narrowed to float, so a huge or infinite setting
  // ends up as 1000.
  const float gap = static_cast<float>(std::clamp(number_setting(node, "gap").value_or(24.0), 0.0, 1000.0));
  // Division rounded up: five items in three columns give (5 + 2) / 3 = 2 rows. As columns never
  // exceed n, the sum stays small.
  const std::size_t rows = (n + columns - 1) / columns;

  const auto wanted = id_set(targets);
  float cell_w = 0, cell_h = 0;
  float start_x = std::numeric_limits<float>::infinity(), start_y = std::numeric_limits<float>::infinity();
  for (const auto& item : items) {
    if (!wanted.contains(item.id)) continue;
    // All cells share the largest width and the largest height among the targets, so items of
    // different sizes cannot overlap. The grid starts at the smallest x and the smallest y, which
    // may come from two different items.
    cell_w = std::max(cell_w, float(item.w));
    cell_h = std::max(cell_h, float(item.h));
    start_x = std::min(start_x, float(item.x));
    start_y = std::min(start_y, float(item.y));
  }
  const float width = float(columns) * cell_w + float(columns - 1) * gap;
  const float height = float(rows) * cell_h + float(rows - 1) * gap;
  // The upper bound is applied first and the lower bound last, so the lower one wins. A start of
  // 49900 with a width of 300 moves to 49700. A grid 120000 wide would have to start at -70000; it
  // starts at -50000 and runs past the right limit instead.
  start_x = std::fmax(std::fmin(start_x, kBoardLimit - width), -kBoardLimit);
  start_y = std::fmax(std::fmin(start_y, kBoardLimit - height), -kBoardLimit);
  std::size_t k = 0;
  for (auto& item : items) {
    if (!wanted.contains(item.id)) continue;
    // Fills row by row in board order; items keep their size and sit at the top left of their
    // cell. With three columns the fourth item has k = 3, so it goes to column 0 of row 1.
    item.x = start_x + float(k % columns) * (cell_w + gap);
    item.y = start_y + float(k / columns) * (cell_h + gap);
    ++k;
  }
  TransformMarker m =
      local_marker(node, fmt::format("Arranged {} item(s) into a {}\u00d7{} grid.", k, columns, rows));
  m.affected = targets;
  m.detail = types::FreeJson(Json{{"columns", columns}, {"gap", f32_number(gap)}, {"rows", rows}});
  return m;
}

TransformMarker count_measure(std::vector<BoardItem>& items, const types::BoardNodeData& node,
                              const std::vector<std::string>& targets, std::string_view node_id) {
  const auto wanted = id_set(targets);
  // An ordered map, so the kinds appear alphabetically in the summary, whatever their order on the
  // board.
  std::map<std::string, std::uint64_t> by_kind;
  std::uint64_t total = 0;
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // Starting from opposite infinities lets the first item set all four sides. With no items they
  // stay infinite, which is why the box is built only when total is above 0.
  float left = kInf, top = kInf, right = -kInf, bottom = -kInf;
  for (const auto& item : items) {
    if (!wanted.contains(item.id)) continue;
    ++total;
    ++by_kind[item.kind];
    left = std::min(left, float(item.x));
    top = std::min(top, float(item.y));
    // The far sides come from position plus size. Items of 100 by 50 at (0, 0) and (150, 20) reach
    // right to 250 and down to 70, which makes a box of 250 by 70.
    right = std::max(right, float(item.x) + float(item.w));
    bottom = std::max(bottom, float(item.y) + float(item.h));
  }
  Json kinds = Json::object();
  std::string pairs;
  for (const auto& [kind, count] : by_kind) {
    kinds[kind] = count;
    pairs += (pairs.empty() ? "" : ", ") + fmt::format("{} {}", kind, count);
  }
  Json bbox = nullptr;
  std::string summary = "Measured 0 items.";
  if (total > 0) {
    bbox = Json{{"x", f32_number(left)}, {"y", f32_number(top)}, {"w", f32_number(right - left)},
                {"h", f32_number(bottom - top)}};
    // The numbers are printed from the JSON box, so summary and detail agree, and a value that is
    // not finite reads "null" in both.
    summary = fmt::format("Measured {} item(s) ({}); bounding box {}\u00d7{} at ({}, {}).", total, pairs,
                          bbox["w"].dump(), bbox["h"].dump(), bbox["x"].dump(), bbox["y"].dump());
  }
  // The result is recorded on the transform node, not on the counted items; hence `affected` names
  // only the node. Each run appends another note, and the text is copied here before the marker
  // takes it over.
  for (auto& item : items) {
    if (item.id != node_id) continue;
    item.notes.push_back(new_note(summary));
    break;
  }
  TransformMarker m = local_marker(node, std::move(summary));
  m.affected = {std::string(node_id)};
  m.detail = types::FreeJson(Json{{"bbox", std::move(bbox)}, {"byKind", std::move(kinds)}, {"total", total}});
  return m;
}

TransformMarker filter_select(std::vector<BoardItem>& items, const types::BoardNodeData& node,
                              const std::vector<std::string>& targets) {
  const auto kind = text_setting(node, "kind");
  const auto status = text_setting(node, "status");
  const auto color = text_setting(node, "color");
  // At least one predicate is required, since without any every target would match.
  if (!kind && !status && !color)
    throw AppError::client(400, "local.filter-select needs at least one predicate param (kind, status or color).");
  auto mark = text_setting(node, "markStatus");
  // An unknown markStatus is dropped, not refused as in style_apply: the selection still runs,
  // nothing is marked, and the detail reports null.
  if (mark && !valid_status(*mark)) mark.reset();
  const auto wanted = id_set(targets);
  std::vector<std::string> matched;
  for (const auto& item : items) {
    if (!wanted.contains(item.id)) continue;
    if (kind && item.kind != *kind) continue;
    // The predicates that are set must all hold. An item without a status differs from every word,
    // so a status filter never selects it.
    if (status && item.status != *status) continue;
    if (color && item.color != *color) continue;
    matched.push_back(item.id);
  }
  // Marking waits until the selection is complete. `hit` holds views into `matched` and is gone
  // before that vector is moved below.
  if (mark) {
    const auto hit = id_set(matched);
    for (auto& item : items)
      if (hit.contains(item.id)) item.status = *mark;
  }
  std::string summary = fmt::format("Selected {} of {} item(s).", matched.size(), targets.size());
  if (mark) summary += fmt::format(" Marked them \"{}\".", *mark);
  TransformMarker m = local_marker(node, std::move(summary));
  // Copies `matched` into the detail, so this has to come before the move into `affected`. No
  // match at all is a normal result, not an error.
  m.detail = types::FreeJson(Json{{"markStatus", mark ? Json(*mark) : Json(nullptr)}, {"matched", matched}});
  m.affected = std::move(matched);
  return m;
}

TransformMarker rename_targets(std::vector<BoardItem>& items, const types::BoardNodeData& node,
                               const std::vector<std::string>& targets) {
  auto pattern = text_setting(node, "pattern");
  const char* pattern_key = "pattern";
  // "prefix" is only a second name for the pattern: no index is added, so "Shot" without "{i}"
  // gives each node the same title. The key is remembered for the refusal text.
  if (!pattern) {
    pattern = text_setting(node, "prefix");
    pattern_key = "prefix";
  }
  if (!pattern)
    throw AppError::client(400, "local.rename needs a \"pattern\" param (\"{i}\" = index, \"{id}\" = item id).");
  if (pattern->size() > kTitleCap)
    throw AppError::client(400, fmt::format("{} exceeds the {}-byte cap.", pattern_key, kTitleCap));
  const auto wanted = id_set(targets);
  // Titles first, so a refusal leaves every item as it was.
  std::vector<std::pair<BoardItem*, std::string>> titles;
  std::size_t counter = 0;
  for (auto& item : items) {
    if (!wanted.contains(item.id)) continue;
    // Counts every target, also those without node data that are skipped next. For a photo
    // followed by two nodes, "Shot {i}" gives "Shot 2" and "Shot 3".
    ++counter;
    if (!item.node) continue;
    std::string title = *pattern;
    replace_all(title, "{i}", std::to_string(counter));
    // Replaced after "{i}", so an "{i}" inside an item's id stays as plain text.
    replace_all(title, "{id}", item.id);
    // Checked again because the index and the id can make a pattern that fitted grow past the cap.
    if (title.size() > kTitleCap)
      throw AppError::client(400, fmt::format("label exceeds the {}-byte cap.", kTitleCap));
    // Keeps pointers into `items`, which holds because nothing is added or erased before the
    // titles are written below.
    titles.emplace_back(&item, std::move(title));
  }
  if (titles.empty())
    throw AppError::client(400, "local.rename: none of the targets is a workflow node (only nodes carry titles).");
  std::vector<std::string> affected;
  for (auto& [item, title] : titles) {
    item->node->label = std::move(title);
    affected.push_back(item->id);
  }
  TransformMarker m =
      local_marker(node, fmt::format("Renamed {} node(s) with pattern \"{}\".", affected.size(), *pattern));
  m.affected = std::move(affected);
  m.detail = types::FreeJson(Json{{"pattern", *pattern}});
  return m;
}

TransformMarker annotate_targets(std::vector<BoardItem>& items, const types::BoardNodeData& node,
                                 const std::vector<std::string>& targets) {
  const auto text = text_setting(node, "text");
  if (!text) throw AppError::client(400, "local.annotate needs a \"text\" param.");
  // The text is already trimmed by text_setting, so surrounding white space does not count towards
  // the cap here.
  text_caps::check_text_cap("text", *text, text_caps::kWrittenTextBytes);
  if (targets.empty()) throw AppError::client(400, "local.annotate has no target items.");
  const auto wanted = id_set(targets);
  std::vector<std::string> affected;
  for (auto& item : items) {
    if (!wanted.contains(item.id)) continue;
    // Each item gets a note of its own with a fresh id, so one can be deleted without touching the
    // others.
    item.notes.push_back(new_note(*text));
    affected.push_back(item.id);
  }
  TransformMarker m = local_marker(node, fmt::format("Annotated {} item(s) with \"{}\".", affected.size(), *text));
  m.affected = std::move(affected);
  return m;
}

}  // namespace zorv::board
