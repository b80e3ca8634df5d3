/*
 * Maps the board records to and from JSON. Each record has a constexpr field table pairing keys
 * with members, and the Describe functions at the end hand that table, with the reader or writer,
 * to read_table or write_table. The rules for missing, null and omitted keys therefore sit in the
 * tables, not in the functions. Board and BoardScan take their fields from one template, so a
 * board can be loaded whole or streamed item by item under the same rules. Tables nest through the
 * member types: reading a board's items runs the item table, which in turn reads notes, activity
 * and presentation.
 */
#include "types/board_records.hpp"

#include <tuple>

namespace zorv::types {

namespace {

struct AgentActivityTable {
  using T = AgentActivity;
  static constexpr std::string_view name = "AgentActivity";
  // With json::Default on all three fields, {} reads as an activity with nothing set, and such an
  // activity is written as {} again.
  static constexpr auto fields = ::zorv::json::field_table(
      json::field("readAt", &T::readAt, json::Default(), json::OmitWhenAbsent()),
      json::field("writtenAt", &T::writtenAt, json::Default(), json::OmitWhenAbsent()),
      json::field("agentName", &T::agentName, json::Default(), json::OmitWhenAbsent()));
};

struct BoardNoteTable {
  using T = BoardNote;
  static constexpr std::string_view name = "BoardNote";
  // The keys are the stored spelling, snake case here and camel case in AgentActivity. Since
  // unknown keys are skipped, renaming one would silently drop that value from boards already
  // written.
  static constexpr auto fields = ::zorv::json::field_table(
      json::field("id", &T::id), json::field("text", &T::text),
      json::field("created_at", &T::created_at),
      json::field("user_id", &T::user_id, json::Default(), json::OmitWhenAbsent()),
      json::field("user_name", &T::user_name, json::Default(), json::OmitWhenAbsent()));
};

// Replaces the record's own reader, which does not validate: a fontSize of 200, above the limit of
// 160, would pass there but ends the read here. A null arrives as nullopt and leaves `out` absent.
void read_item_presentation(json::Reader& r, Boxed<BoardPresentation>& out) {
  out = deserialize_board_presentation(r);
}

// `src` and `text` are plain optionals: a missing key is absent, but the array form must hold
// them (null allowed). Fields from `status` on may be left off the end of the array form.
struct BoardItemTable {
  using T = BoardItem;
  static constexpr std::string_view name = "BoardItem";
  // The order is part of the format. In the array form a value's position picks its field, so `x`
  // is the fifth element, and a field inserted before it would shift all later ones. A new field
  // belongs at the end, with json::Default, so that shorter arrays still read.
  static constexpr auto fields = ::zorv::json::field_table(
      json::field("id", &T::id), json::field("kind", &T::kind), json::field("src", &T::src),
      json::field("text", &T::text), json::field("x", &T::x), json::field("y", &T::y),
      json::field("w", &T::w), json::field("h", &T::h), json::field("z", &T::z),
      json::field("status", &T::status, json::Default()),
      json::field("color", &T::color, json::Default()),
      json::field("group_id", &T::group_id, json::Default()),
      json::field("notes", &T::notes, json::Default()),
      json::field("agentActivity", &T::agentActivity, json::Default(), json::OmitWhenAbsent()),
      json::field("node", &T::node, json::Default(), json::OmitWhenAbsent()),
      json::field("version_group_id", &T::version_group_id, json::Default(),
                  json::OmitWhenAbsent()),
      json::field("version_no", &T::version_no, json::Default(), json::OmitWhenAbsent()),
      json::field("client_pick", &T::client_pick, json::Default(), json::OmitWhenAbsent()),
      json::field("presentation", &T::presentation, json::Default(), json::OmitWhenAbsent(),
                  json::ReadWith(read_item_presentation)));
};

struct GroupMetaTable {
  using T = GroupMeta;
  static constexpr std::string_view name = "GroupMeta";
  // Without OmitWhenAbsent an absent member is still written: {} reads as both absent and comes
  // back as two null keys.
  static constexpr auto fields =
      ::zorv::json::field_table(json::field("title", &T::title, json::Default()),
                      json::field("title_size", &T::title_size, json::Default()));
};

// `edges` is a vector, not an optional, so leaving it out needs this test of its own.
bool board_edges_empty(const std::vector<BoardEdge>& edges) { return edges.empty(); }

// The fields of a board document, for the Board record and for a scan (items handed on one by
// one), so that both read the same keys by the same rules.
template <class T>
constexpr auto board_fields() {
  // `T` must have all six members under these names. Only the type of `items` differs: a vector in
  // Board, a BoardItemSink in BoardScan, and that type decides whether items are kept or handed
  // on.
  return ::zorv::json::field_table(
      json::field("items", &T::items), json::field("updated_at", &T::updated_at),
      json::field("version", &T::version, json::Default()),
      json::field("groups", &T::groups, json::Default()),
      json::field("group_meta", &T::group_meta, json::Default()),
      json::field("edges", &T::edges, json::Default(), json::OmitWhen(board_edges_empty)));
}

struct BoardTable {
  using T = Board;
  static constexpr std::string_view name = "Board";
  static constexpr auto fields = board_fields<Board>();
};

struct BoardScanTable {
  using T = BoardScan;
  static constexpr std::string_view name = "Board";
  static constexpr auto fields = board_fields<BoardScan>();
};

}  // namespace

}  // namespace zorv::types

namespace zorv::json {

void Describe<types::AgentActivity>::read_json(Reader& r, types::AgentActivity& out) {
  read_table<types::AgentActivityTable>(r, out);
}
void Describe<types::AgentActivity>::write_json(Writer& w, const types::AgentActivity& v) {
  write_table<types::AgentActivityTable>(w, v);
}

void Describe<types::BoardNote>::read_json(Reader& r, types::BoardNote& out) {
  read_table<types::BoardNoteTable>(r, out);
}
void Describe<types::BoardNote>::write_json(Writer& w, const types::BoardNote& v) {
  write_table<types::BoardNoteTable>(w, v);
}

void Describe<types::BoardItem>::read_json(Reader& r, types::BoardItem& out) {
  read_table<types::BoardItemTable>(r, out);
}
void Describe<types::BoardItem>::write_json(Writer& w, const types::BoardItem& v) {
  write_table<types::BoardItemTable>(w, v);
}

void Describe<types::GroupMeta>::read_json(Reader& r, types::GroupMeta& out) {
  read_table<types::GroupMetaTable>(r, out);
}
void Describe<types::GroupMeta>::write_json(Writer& w, const types::GroupMeta& v) {
  write_table<types::GroupMetaTable>(w, v);
}

void Describe<types::BoardItemSink>::read_json(Reader& r, types::BoardItemSink& out) {
  // Items are handed on while the array is still being read, so an error in the fifth item comes
  // after four have reached `on_item`. A caller must be able to discard what it has done with
  // them.
  r.read_seq("a sequence", [&](Seq& s) {
    while (s.next()) {
      // A fresh item for each element, so that a key missing from one cannot keep the value of the
      // one before.
      types::BoardItem item;
      ::zorv::json::read(r, item);
      // Calling an empty std::function throws, hence the test. Without a callback the items are
      // still read, and so still checked.
      if (out.on_item) out.on_item(std::move(item));
    }
  });
}

void Describe<types::BoardItemSink>::write_json(Writer& w, const types::BoardItemSink&) {
  w.begin_array();
  w.end_array();
}

// A scan has a reader only. Set `out.items.on_item` before the read starts, and do not rely on
// `version` or `groups` inside the callback: in the array form they follow the items.
void Describe<types::BoardScan>::read_json(Reader& r, types::BoardScan& out) {
  read_table<types::BoardScanTable>(r, out);
}

void Describe<types::Board>::read_json(Reader& r, types::Board& out) {
  read_table<types::BoardTable>(r, out);
}
void Describe<types::Board>::write_json(Writer& w, const types::Board& v) {
  write_table<types::BoardTable>(w, v);
}

}  // namespace zorv::json
