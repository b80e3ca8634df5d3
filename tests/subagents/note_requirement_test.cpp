// The direction-note requirement: which items carry a note text, and when a board agent's notes
// satisfy a requirement against the session's starting board.
#include "subagents/note_requirement.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/org_fixture.hpp"
#include "design/design_session_registry.hpp"
#include "support/board_files.hpp"

namespace zorv::subagents {
namespace {

using board::BoardItem;
using Opt = std::optional<std::string>;

// The text is optional so that a case can tell a missing text from a blank one. The size is the
// same for each item and plays no part in the expectations.
BoardItem note_item(std::string id, std::string kind, Opt text) {
  BoardItem i;
  i.id = std::move(id);
  i.kind = std::move(kind);
  i.text = std::move(text);
  i.w = 100;
  i.h = 100;
  return i;
}

// Starts from a plain item of kind "node" and then creates its node data, which must exist before
// the two fields can be set.
BoardItem note_input_node(std::string id, std::string node_kind, Opt input_type, Opt text) {
  BoardItem i = note_item(std::move(id), "node", std::move(text));
  types::BoardNodeData& node = i.node.emplace();
  node.nodeKind = std::move(node_kind);
  node.inputType = std::move(input_type);
  return i;
}

TEST(NoteText, NotesAndTextInputsTrimmed) {
  struct Case {
    BoardItem item;
    Opt expected;
  };
  // The kind of a note matches in any case, and its text is trimmed: "  a line \n" gives "a line",
  // while " \t " trims to nothing and counts as no text. A node needs both the kind input and the
  // input type text, so f and g each miss by one field.
  const Case cases[] = {
      {note_item("a", "NOTE", "  a line \n"), "a line"},
      {note_item("b", "note", " \t "), std::nullopt},
      {note_item("c", "note", std::nullopt), std::nullopt},
      {note_item("d", "frame", "label"), std::nullopt},
      {note_input_node("e", "input", "text", " brief "), "brief"},
      {note_input_node("f", "input", "image", "brief"), std::nullopt},
      {note_input_node("g", "generation", "text", "brief"), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(board_note_text(c.item), c.expected) << c.item.id;
  BoardItem capital = note_input_node("h", "input", "text", "brief");
  capital.kind = "Node";
  EXPECT_EQ(board_note_text(capital), std::nullopt) << "the node rule needs \"node\" exactly";
}

// GoogleTest constructs the fixture anew for each test, so arrange runs before each body. The
// sessions below are registered under the same "o1".
class NoteRequirementTest : public test::OrgFixture {
 protected:
  NoteRequirementTest() { arrange("o1"); }
};

TEST_F(NoteRequirementTest, OnlyANewOrChangedNoteOfTheAgentsItemsSatisfies) {
  auto session = design::register_session("ds-note", "p1", kGeneration, "o1");
  // Must hold before going on: with no session the requirement is never satisfied, and the rows
  // expecting false would pass for the wrong reason.
  ASSERT_TRUE(session.has_value()) << session.error().message();
  // Maps item ids to their starting texts. The board holds " old " for kept, which still counts as
  // unchanged because texts are compared after trimming.
  const std::map<std::string, std::string> baseline = {{"kept", "old"}, {"edited", "before"}};
  board::Board b;
  b.items = {note_item("kept", "note", " old "), note_item("edited", "note", "after"),
             note_item("fresh", "note", "new"), note_item("others", "note", "by the looks agent"),
             note_item("blank", "note", "  ")};
  test::put_board("p1", b);

  struct Case {
    const char* name;
    std::optional<std::map<std::string, std::string>> baseline;
    std::set<std::string> ids;
    std::set<std::string> extra;
    bool satisfied;
  };
  // One qualifying note is enough: in the second row kept is unchanged, but edited went from
  // "before" to "after". In the fifth row the board does hold a new note, others, but its id is in
  // neither set, and blank has no text to count.
  const Case cases[] = {
      {"unchanged note", baseline, {"kept"}, {}, false},
      {"changed note", baseline, {"kept", "edited"}, {}, true},
      {"new note", baseline, {"fresh"}, {}, true},
      {"new note through the extra ids", baseline, {}, {"fresh"}, true},
      {"a note the agent did not write", baseline, {"kept", "blank"}, {}, false},
      {"no baseline", std::nullopt, {"fresh"}, {}, false},
  };
  for (const Case& c : cases) {
    const BoardNoteRequirement r{c.baseline, c.ids};
    EXPECT_EQ(r.satisfied_on_board("ds-note", "p1", kGeneration, c.extra), c.satisfied) << c.name;
  }
  // This requirement is met with the matching arguments, as the "new note" row shows, so each
  // check below fails through the one thing it changes.
  const BoardNoteRequirement fresh{baseline, {"fresh"}};
  EXPECT_FALSE(fresh.satisfied_on_board("ds-note", "p2", kGeneration, {})) << "another project";
  EXPECT_FALSE(fresh.satisfied_on_board("ds-note", "p1", kGeneration + 1, {})) << "a new account";
  EXPECT_FALSE(fresh.satisfied_on_board("ds-other", "p1", kGeneration, {})) << "no such session";
  // Replaces the whole board, so it has to come after the checks that need the notes.
  test::put_board("p1", {});
  EXPECT_FALSE(fresh.satisfied_on_board("ds-note", "p1", kGeneration, {})) << "an empty board";
}

TEST_F(NoteRequirementTest, SessionItemsPassTheLeaseErrorOn) {
  auto session = design::register_session("ds-items", "p1", kGeneration, "o1");
  ASSERT_TRUE(session.has_value());
  board::Board b;
  b.items = {note_item("a", "note", "x")};
  test::put_board("p1", b);
  auto items = session_board_items("ds-items", "p1", kGeneration);
  ASSERT_TRUE(items.has_value()) << items.error().message();
  // Stops the test here if the list is empty, because the next line indexes its first element.
  ASSERT_EQ(items->size(), 1U);
  EXPECT_EQ((*items)[0].id, "a");
  // The session is the same and only the project differs, so the error comes from the mismatch and
  // not from an unknown session.
  auto moved = session_board_items("ds-items", "p2", kGeneration);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().message(), "design session origin no longer matches its admitted project");
}

}  // namespace
}  // namespace zorv::subagents
