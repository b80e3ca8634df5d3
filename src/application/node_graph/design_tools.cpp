// The design-token tools and the named frames (pages and artboards).

#include "node_graph/design_tools.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "board/board_edits.hpp"
#include "board/placement.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "design_tokens/tokens_store.hpp"
#include "moodboard_templates/hex_color.hpp"
#include "tools/agent_engines.hpp"
#include "tools/resolve_project.hpp"
#include "tools/results.hpp"

namespace zorv::node_graph {

namespace {

using Json = nlohmann::json;
using first_party_mcp::arg_str;

// Turns the store's std::expected results into exceptions, so the handlers below can treat a
// failed store call like their own refusals. The argument is taken by value, which lets both the
// error and the value be moved out.
template <class T>
T value_or_throw(std::expected<T, AppError> v) {
  if (!v) throw std::move(v.error());
  return std::move(*v);
}


// The `tokens` member as the entry list, refused with `missing` (absent or not a list) or
// `empty`.
std::vector<Json> token_entries(const Json& args, std::string_view missing, std::string_view empty) {
  // For non-object arguments the iterator is only a placeholder: the next test checks is_object()
  // first and never looks at it.
  const auto it = args.is_object() ? args.find("tokens") : args.end();
  if (!args.is_object() || it == args.end() || !it->is_array())
    throw AppError::client(400, std::string(missing));
  if (it->empty()) throw AppError::client(400, std::string(empty));
  // Entries are copied without looking at their fields, so a malformed entry still reaches the
  // store call that the handler makes.
  return std::vector<Json>(it->begin(), it->end());
}

constexpr float kPageWidth = 1440;
constexpr float kPageHeight = 900;
// Horizontal gap between existing content and a new frame. The artboard reply's note spells it out
// as 80px, so the two have to change together.
constexpr float kFrameGutter = 80;
constexpr float kFrameMinX = 60;
constexpr float kFrameY = 60;
// Bounds the automatic placement in create_named_frame: a new frame's right edge plus one gutter
// stays within this x.
constexpr float kBoardRightLimit = 50000;
// Both limits are inclusive and apply after rounding. The refusal text in h_create_artboard
// repeats 10 and 10000 literally, so it has to follow any change here.
constexpr float kArtboardMin = 10;
constexpr float kArtboardMax = 10000;
constexpr std::size_t kBackgroundCapChars = 64;

// Folds ASCII letters only, so accented letters that differ in case still count as different
// names.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return text::to_ascii_lowercase(a) == text::to_ascii_lowercase(b);
}

void check_name_cap(std::string_view name) {
  // Measures bytes of the untrimmed name: surrounding blanks count towards the cap although
  // create_named_frame drops them later, and a non-ASCII UTF-8 character uses more than one byte.
  if (name.size() > kFrameNameCapBytes)
    throw AppError::client(400, fmt::format("name exceeds the {}-byte cap.", kFrameNameCapBytes));
}

Json bounds_of(const types::BoardItem& f) {
  return Json{{"x", static_cast<float>(f.x)},
              {"y", static_cast<float>(f.y)},
              {"w", static_cast<float>(f.w)},
              {"h", static_cast<float>(f.h)}};
}

// The shortest text of a float, as the range refusal quotes it: "5", "inf", "NaN".
std::string float_text(float v) {
  // Handled separately because fmt would write NaN in lower case.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return fmt::format("{}", v);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Design tokens

Json h_get_tokens(const Json& args) {
  const std::string project_id = first_party_mcp::resolve_project(args);
  std::vector<std::string> types;
  if (args.is_object()) {
    // A `types` that is not a list leaves the filter empty, and elements that are not strings are
    // skipped rather than refused.
    if (auto it = args.find("types"); it != args.end() && it->is_array())
      for (const Json& t : *it)
        if (t.is_string()) types.push_back(t.get<std::string>());
  }
  // The camelCase spelling wins; the snake_case one is read only when the first yields nothing.
  std::optional<std::string> pattern = arg_str(args, "namePattern");
  if (!pattern) pattern = arg_str(args, "name_pattern");
  const std::string format = arg_str(args, "format").value_or("json");
  const auto tokens = value_or_throw(tokens_store::list_tokens(project_id, types, pattern));

  Json out = Json::object();
  out["fileId"] = project_id;
  out["count"] = tokens.size();
  // JSON answers return the entries under `tokens`; the other two formats return one text under
  // `stylesheet` instead.
  if (format == "json") {
    Json list = Json::array();
    for (const auto& t : tokens) list.push_back(tokens_store::token_value(t));
    out["tokens"] = std::move(list);
    out["note"] =
        "The file's design-token store (tokens.json). Aliases are values of exactly var(--name); "
        "get_variables returns the resolved map.";
    return out;
  }
  // This check runs after the store has been read, so a store failure is reported ahead of an
  // unknown format.
  if (format != "css" && format != "tailwind")
    throw AppError::client(400, fmt::format("format must be json | css | tailwind (got \"{}\").", format));
  out["format"] = format;
  out["stylesheet"] = tokens_store::format_tokens(tokens, format);
  return out;
}

Json h_get_variables(const Json& args) {
  const std::string project_id = first_party_mcp::resolve_project(args);
  const auto pairs = value_or_throw(tokens_store::resolved_map(project_id));
  Json rows = Json::array();
  // Each row carries both the value as stored and the resolved one, so a caller can tell an alias
  // from a concrete value. `aliasOf` and `description` are left out when unset rather than sent as
  // null.
  for (const auto& [t, resolved] : pairs) {
    Json row = Json::object();
    row["name"] = t.name;
    row["type"] = t.type;
    row["value"] = t.value.value();
    row["resolvedValue"] = resolved;
    if (t.alias_of) row["aliasOf"] = *t.alias_of;
    if (t.description) row["description"] = *t.description;
    rows.push_back(std::move(row));
  }
  Json out = Json::object();
  out["fileId"] = project_id;
  out["count"] = rows.size();
  out["variables"] = std::move(rows);
  // Always an empty list, matching the note's statement that there is only the default theme.
  out["themes"] = Json::array();
  out["note"] =
      "Variables are the file's design tokens (zorv-design get_tokens/create_tokens/set_tokens manage "
      "them); resolvedValue follows var(--\u2026) alias chains to the concrete value. Single default "
      "theme \u2014 no theme axes exist in this build.";
  return out;
}

Json h_set_tokens(const Json& args) {
  const std::string project_id = first_party_mcp::resolve_project(args);
  const auto entries = token_entries(
      args, "set_tokens requires tokens \u2014 an array of {name, newName?, value?, description?, delete?}.",
      "set_tokens needs at least one entry.");
  // Only a failure of the whole call throws here. Entries refused one by one come back inside
  // `results`, and the tool call still succeeds.
  const auto results = value_or_throw(tokens_store::set_tokens(project_id, entries));
  // Counts whatever is not marked "error", so renames, updates and deletions all add up without
  // their result words being listed here. With three entries and one "error", `applied` is 2.
  const auto applied = std::count_if(results.begin(), results.end(),
                                     [](const Json& r) { return r.value("result", "") != "error"; });
  Json out = Json::object();
  out["fileId"] = project_id;
  out["applied"] = applied;
  out["results"] = results;
  out["note"] =
      "Renames rewire dependent aliases; alias cycles are rejected per entry without rolling back the "
      "entries that applied.";
  return out;
}

Json h_create_tokens(const Json& args) {
  const std::string project_id = first_party_mcp::resolve_project(args);
  const auto entries = token_entries(
      args, "create_tokens requires tokens \u2014 an array of {type, name, value, description?}.",
      "create_tokens needs at least one token entry.");
  const auto results = value_or_throw(tokens_store::create_tokens(project_id, entries));
  // Unlike the count in h_set_tokens, this one needs the exact word "created"; a result with any
  // other word, or none, is not counted.
  const auto created = std::count_if(results.begin(), results.end(),
                                     [](const Json& r) { return r.value("result", "") == "created"; });
  Json out = Json::object();
  out["fileId"] = project_id;
  out["created"] = created;
  out["results"] = results;
  out["note"] =
      "Names are full CSS custom property names (--color-primary); a value of exactly var(--name) "
      "aliases an existing token. Duplicate names are rejected \u2014 set_tokens updates.";
  return out;
}

// ---------------------------------------------------------------------------------------------
// Named frames

std::optional<float> parse_px(const Json* value) {
  // Accepting a null pointer lets callers pass a missing key straight in; absent, wrongly typed
  // and unparsable values all end as nullopt.
  if (!value) return std::nullopt;
  if (value->is_number()) return static_cast<float>(value->get<double>());
  if (!value->is_string()) return std::nullopt;
  std::string_view t = text::trim(value->get_ref<const std::string&>());
  while (t.ends_with("px")) t.remove_suffix(2);
  // The second trim allows a blank before the unit: " 12 px " becomes "12 px", then "12 ", then
  // "12". A bare "px" ends up empty and is refused below.
  t = text::trim(t);
  if (t.empty()) return std::nullopt;
  // strtof reads what the number grammar allows (exponents, "inf", "nan"); the whole rest must be
  // the number.
  const std::string owned(t);
  // strtof needs a terminated string, which a string_view does not guarantee, hence the owned
  // copy. Infinity and NaN can come out of here, for example "1e60" overflows to infinity, so
  // callers must check the range themselves.
  char* end = nullptr;
  const float v = std::strtof(owned.c_str(), &end);
  // strtof also reads hexadecimal, so "0x10" would pass as 16 without this test. The look for i or
  // n exempts NaN spellings with a payload, such as "nan(0x1)", which contain an x but are not hex
  // numbers.
  const bool hex =
      owned.find_first_of("xX") != std::string::npos && owned.find_first_of("iInN") == std::string::npos;
  if (end != owned.c_str() + owned.size() || hex) return std::nullopt;
  return v;
}

bool frame_name_taken(const std::vector<types::BoardItem>& items, std::string_view name) {
  // Both sides are trimmed and compared without ASCII case, so " hero " collides with "Hero".
  // Items of other kinds may carry the same text without blocking the name.
  const std::string_view wanted = text::trim(name);
  return std::any_of(items.begin(), items.end(), [&](const types::BoardItem& i) {
    return i.kind == "frame" && i.text && ascii_iequal(text::trim(*i.text), wanted);
  });
}

types::BoardItem create_named_frame(std::string_view project_id, std::string_view name,
                                    std::optional<std::string> background, float width, float height) {
  // One load, change and save of the whole board. The name check runs on this load and before any
  // change, so a refused name writes nothing.
  board::Board b = board::load_board(project_id);
  const std::string trimmed(text::trim(name));
  if (frame_name_taken(b.items, trimmed))
    throw AppError::client(409, fmt::format("A frame named \"{}\" already exists on this board \u2014 names "
                                            "address frames, so they must be unique.",
                                            trimmed));
  // These values stand for an empty board: the first frame goes to x 60 with z 1.
  float x = kFrameMinX;
  std::int32_t z = 1;
  if (!b.items.empty()) {
    const auto right = board::content_right_edge(b.items);
    // With content ending at x 1500 the frame starts at 1580. Items without a reported right edge
    // give a start of 80.
    const float start = right ? *right + kFrameGutter : kFrameGutter;
    // The inner min caps the start near the right limit: a 1440 wide frame starts at 48480 at
    // most. The outer max keeps it at 60 or more, for example when content ends at -500 and the
    // start would be -420.
    x = std::max(std::min(start, kBoardRightLimit - width - kFrameGutter), kFrameMinX);
    // One above the highest z of all items, not just frames, so the new frame lies on top.
    // max_element may be dereferenced because the list is known not to be empty here.
    z = std::max_element(b.items.begin(), b.items.end(),
                         [](const auto& a, const auto& c) { return a.z < c.z; })
            ->z +
        1;
  }
  types::BoardItem frame;
  frame.id = first_party_mcp::new_shot_id();
  frame.kind = "frame";
  frame.text = trimmed;
  frame.color = std::move(background);
  frame.x = x;
  frame.y = kFrameY;
  frame.w = width;
  frame.h = height;
  frame.z = z;
  b.items.push_back(frame);
  board::save_board(project_id, b);
  return frame;
}

Json h_create_page(const Json& args) {
  const std::string project_id = first_party_mcp::resolve_project(args);
  std::optional<std::string> name = arg_str(args, "name");
  if (name) check_name_cap(*name);
  // This copy only serves to pick a default name. create_named_frame loads the board itself and
  // repeats the uniqueness check, so a name given by the caller is checked there alone.
  const board::Board b = board::load_board(project_id);
  if (!name) {
    // Numbering starts at the frame count plus one and moves up past taken names. With two frames,
    // one of them called "Page 3", n starts at 3 and the page becomes "Page 4".
    auto n = static_cast<std::size_t>(
        std::count_if(b.items.begin(), b.items.end(), [](const auto& i) { return i.kind == "frame"; }) + 1);
    while (frame_name_taken(b.items, fmt::format("Page {}", n))) ++n;
    name = fmt::format("Page {}", n);
  }
  const types::BoardItem frame = create_named_frame(project_id, *name, std::nullopt, kPageWidth, kPageHeight);
  Json out = Json::object();
  out["fileId"] = project_id;
  out["page"] = frame.id;
  // Read back from the frame rather than from the argument, because the stored name is the trimmed
  // one.
  out["name"] = *frame.text;
  out["bounds"] = bounds_of(frame);
  out["note"] =
      "Pages are named bounded frames on the file's single board (kind \"frame\"). There is no page "
      "switch: the frame is live on the board now \u2014 address it by id or by name (find_nodes / "
      "get_children / batch_get).";
  return out;
}

Json h_create_artboard(const Json& args) {
  const std::string project_id = first_party_mcp::resolve_project(args);
  const std::optional<std::string> name = arg_str(args, "name");
  if (!name) throw AppError::client(400, "create_artboard requires name.");
  check_name_cap(*name);
  const auto styles_it = args.find("styles");
  if (styles_it == args.end())
    throw AppError::client(400,
                           "create_artboard requires styles \u2014 {width, height} as whole px values "
                           "(e.g. \"1440px\"), plus optional backgroundColor.");
  const Json& styles = *styles_it;
  // Returns null both for a missing key and for `styles` that is not an object, so either case
  // ends in the width and height refusal below. The pointer refers into `args` and is valid only
  // as long as that is.
  const auto style = [&](std::string_view key) -> const Json* {
    if (!styles.is_object()) return nullptr;
    const auto it = styles.find(key);
    return it == styles.end() ? nullptr : &*it;
  };
  const auto width = parse_px(style("width"));
  const auto height = parse_px(style("height"));
  if (!width || !height)
    throw AppError::client(
        400, "styles.width and styles.height are required as whole px values (e.g. \"1440px\").");
  // Rounding comes before the range check, so 9.6 becomes 10 and passes, and 10000.4 passes as
  // 10000.
  const float w = std::round(*width);
  const float h = std::round(*height);
  for (const auto& [label, v] : {std::pair<const char*, float>{"width", w}, {"height", h}}) {
    // Written as a negated "inside" test because every comparison with NaN is false: NaN is
    // refused here, while a plain "below or above" test would let it through. Infinities fail the
    // upper or lower bound.
    if (!(v >= kArtboardMin && v <= kArtboardMax))
      throw AppError::client(
          400, fmt::format("{} {}px is outside the 10\u201310000 board bound.", label, float_text(v)));
  }
  const Json* bg = style("backgroundColor");
  // The fallback applies only when `backgroundColor` is absent. If it is present but null or not a
  // string, `background` is not consulted and the frame gets no colour.
  if (!bg) bg = style("background");
  std::optional<std::string> background;
  if (bg && bg->is_string()) {
    const std::string_view t = text::trim(bg->get_ref<const std::string&>());
    if (!t.empty()) {
      // Too long a text is refused, whereas a short one that is not an accepted colour is dropped
      // without an error. The caller sees the difference in the reply, where `background` is then
      // null.
      if (text::char_count(t) > kBackgroundCapChars)
        throw AppError::client(400, "backgroundColor exceeds the 64-char cap.");
      // The front end puts the colour into its styles: only the literal "#rrggbb" form is kept.
      if (moodboard_templates::hex_color(t)) background = std::string(t);
    }
  }
  const types::BoardItem frame = create_named_frame(project_id, *name, background, w, h);
  Json out = Json::object();
  out["fileId"] = project_id;
  out["nodeId"] = frame.id;
  out["name"] = *frame.text;
  out["bounds"] = bounds_of(frame);
  out["background"] = frame.color ? Json(*frame.color) : Json(nullptr);
  out["note"] =
      "Artboards are named bounded frames on the file's flat board (kind \"frame\": bounds + label, "
      "background in color). Placed in the first empty spot to the right of existing content with an "
      "80px gutter; move it with move_nodes.";
  return out;
}

}  // namespace zorv::node_graph
