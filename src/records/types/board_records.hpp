#pragma once
// zorv::types board document records: a project's board (Board, the whole of board.json) with its
// items (BoardItem), group titles (GroupMeta), the notes people attach to items (BoardNote) and
// the agent's last dealings with an item (AgentActivity). Node data, edges and the presentation
// are in board_node.hpp and board_presentation.hpp.
//
// JSON forms through zorv::json, one field table per record (in board_records.cpp): written as
// compact text, pretty text or a value (json::to_compact / to_pretty / to_value, the value with
// sorted keys and floats as their exact doubles), read from text or a parsed value as an object
// or a positional array. Unknown keys are skipped and lost on the next write; a repeated key in
// text is refused. Writing rules per key: `src`, `text`, `status`, `color`, `group_id` of an item
// and both keys of GroupMeta as null when absent; `notes` always ([] when empty); `groups` and
// `group_meta` always ({} when empty); `edges` left out when empty; every other optional key left
// out when absent. Reading then writing gives the normal form on which item fingerprints rest.
//
// Coordinates: x, y, w and h read any JSON number within the 32-bit float range and refuse one
// beyond it ("invalid value: floating point `…`, expected a finite f32") rather than reading it as
// infinity, which could only be written back as an unreadable null. The board store's bounds
// check (board::validate_item) is not the reader's. Plain data; copies are deep. The fields most
// items lack are Boxed (optionals kept on the heap), so that a large board's items stay small.

#include <cstdint>
#include <optional>
#include <functional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "types/board_node.hpp"
#include "types/boxed.hpp"
#include "types/board_presentation.hpp"
#include "types/finite_f32.hpp"
#include "types/text_map.hpp"

namespace zorv::types {

// When an agent last read or wrote an item, and which agent (camel-case keys, each left out
// when absent).
struct AgentActivity {
  std::optional<std::string> readAt;
  std::optional<std::string> writtenAt;
  std::optional<std::string> agentName;
  bool operator==(const AgentActivity&) const = default;
};

// A comment on a board item (or a shot). Validates nothing; `created_at` stays text.
struct BoardNote {
  std::string id;
  std::string text;
  std::string created_at;
  std::optional<std::string> user_id;
  std::optional<std::string> user_name;
  bool operator==(const BoardNote&) const = default;
};

struct BoardItem {
  std::string id;
  std::string kind;                // "photo", "note", "node", "frame" in use
  std::optional<std::string> src;  // a photo's image file name
  std::optional<std::string> text; // a note's text, a frame's label, a text input's text
  FiniteF32 x;                     // the box on the board, in board units
  FiniteF32 y;
  FiniteF32 w;
  FiniteF32 h;
  std::int32_t z = 0;              // stacking order, ascending
  Boxed<std::string> status;       // "approved", "denied", "review", "maybe", "pick"
  Boxed<std::string> color;
  Boxed<std::string> group_id;     // a key of the board's `groups` / `group_meta`
  std::vector<BoardNote> notes;
  Boxed<AgentActivity> agentActivity;
  Boxed<BoardNodeData> node;
  Boxed<std::string> version_group_id;  // the asset version group a photo shows
  std::optional<std::int64_t> version_no;
  std::optional<bool> client_pick;
  Boxed<BoardPresentation> presentation;  // valid whenever read
  bool operator==(const BoardItem&) const = default;
};

struct GroupMeta {
  std::optional<std::string> title;
  std::optional<std::string> title_size;  // "s", "m", "l"
  bool operator==(const GroupMeta&) const = default;
};

// The whole board document. The default value is the empty board (what a project without
// board.json has): no items, empty `updated_at`, `version` 0.
struct Board {
  std::vector<BoardItem> items;  // in board order
  std::string updated_at;        // RFC 3339 UTC of the last save; not checked on reading
  std::uint64_t version = 0;     // save counter
  TextMap<std::string> groups;   // group id -> colour name
  TextMap<GroupMeta> group_meta;
  std::vector<BoardEdge> edges;
  bool operator==(const Board&) const = default;
};

// A board read that keeps none of its items: each item, read and checked as a Board's items are,
// goes to `on_item` in board order and is dropped after it. The other fields read as a Board's.
struct BoardItemSink {
  std::function<void(BoardItem&&)> on_item;
};
struct BoardScan {
  BoardItemSink items;
  std::string updated_at;
  std::uint64_t version = 0;
  TextMap<std::string> groups;
  TextMap<GroupMeta> group_meta;
  std::vector<BoardEdge> edges;
};

}  // namespace zorv::types

template <> struct zorv::json::Describe<zorv::types::BoardItemSink> {
  static void read_json(Reader& r, zorv::types::BoardItemSink& out);
  // A sink keeps nothing: it writes as an empty list.
  static void write_json(Writer& w, const zorv::types::BoardItemSink& v);
};
template <> struct zorv::json::Describe<zorv::types::BoardScan> {
  static void read_json(Reader& r, zorv::types::BoardScan& out);
};

template <> struct zorv::json::Describe<zorv::types::AgentActivity> {
  static void read_json(Reader& r, zorv::types::AgentActivity& out);
  static void write_json(Writer& w, const zorv::types::AgentActivity& v);
};

template <> struct zorv::json::Describe<zorv::types::BoardNote> {
  static void read_json(Reader& r, zorv::types::BoardNote& out);
  static void write_json(Writer& w, const zorv::types::BoardNote& v);
};

template <> struct zorv::json::Describe<zorv::types::BoardItem> {
  static void read_json(Reader& r, zorv::types::BoardItem& out);
  static void write_json(Writer& w, const zorv::types::BoardItem& v);
};

template <> struct zorv::json::Describe<zorv::types::GroupMeta> {
  static void read_json(Reader& r, zorv::types::GroupMeta& out);
  static void write_json(Writer& w, const zorv::types::GroupMeta& v);
};

template <> struct zorv::json::Describe<zorv::types::Board> {
  static void read_json(Reader& r, zorv::types::Board& out);
  static void write_json(Writer& w, const zorv::types::Board& v);
};
