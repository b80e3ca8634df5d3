// The board texts that prompts carry: the snapshot, the layout of claimed items and the canvas
// guidelines, each with its fallback.
#include "subagents/board_texts.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/org_fixture.hpp"
#include "support/board_files.hpp"
#include "tools/dispatch.hpp"

namespace zorv::subagents {
namespace {

using Json = nlohmann::json;
using board::BoardItem;

// The fixed y, w and h let the expected JSON differ between items only in kind and x. An item made
// without text has no value there, which the layout test expects to see as null.
BoardItem texts_item(std::string id, std::string kind, float x, std::optional<std::string> text = {}) {
  BoardItem i;
  i.id = std::move(id);
  i.kind = std::move(kind);
  i.text = std::move(text);
  i.x = x;
  i.y = -2;
  i.w = 10;
  i.h = 20.5F;
  return i;
}

class BoardTextsTest : public test::OrgFixture {
 protected:
  BoardTextsTest() { arrange("o1"); }
  // The handler table is installed through a free function and is not owned by the fixture, so it
  // is reset here. A leftover answer would break the guidelines test, whose first check expects
  // that no handler is installed.
  ~BoardTextsTest() override { first_party_mcp::reset_handler_families(); }
  static void put(std::vector<BoardItem> items) {
    board::Board b;
    b.items = std::move(items);
    test::put_board("p1", std::move(b));
  }
  // Calling this again replaces the answer in force, as the guidelines test does. The lambda
  // copies the callable because the table outlives this call.
  static void guidelines_answer(std::function<std::expected<Json, AppError>()> answer) {
    first_party_mcp::HandlerFamilyTable table;
    table["h_get_guidelines"] = [answer](const first_party_mcp::HandlerInput&) { return answer(); };
    first_party_mcp::install_handler_family(first_party_mcp::HandlerFamily::DesignCanvas,
                                            std::move(table));
  }
};

TEST_F(BoardTextsTest, TheSnapshotKeepsEightyItemsAndThreeThousandCharacters) {
  EXPECT_EQ(board_snapshot("p1"), "[]") << "no board yet";
  EXPECT_EQ(board_snapshot("../p1"), "[]") << "an unsafe id reads as no board";

  // 0.1F widened to a double would print as 0.10000000149011612, yet the snapshot must show 0.1.
  // Ids are left out of this snapshot.
  put({texts_item("a", "note", 0.1F), texts_item("b", "photo", -3)});
  EXPECT_EQ(board_snapshot("p1"),
            R"([{"h":20.5,"kind":"note","w":10,"x":0.1,"y":-2},{"h":20.5,"kind":"photo","w":10,"x":-3,"y":-2}])");

  std::vector<BoardItem> many;
  // One-digit fields keep every object at 36 characters: 80 objects, 79 commas and 2 brackets make
  // 2961, below the 3000 limit. Only the item limit can act here.
  for (int i = 0; i < 100; ++i) {
    many.push_back(texts_item("i" + std::to_string(i), "n", 0));
    many.back().y = 0;
    many.back().w = 1;
    many.back().h = static_cast<float>(i % 10);  // 80 objects of 36 characters fit uncut
  }
  put(many);
  const Json shown = Json::parse(board_snapshot("p1"));
  ASSERT_EQ(shown.size(), 80U);
  EXPECT_EQ(shown.back()["h"], 9);

  std::vector<BoardItem> wide;
  // The 60-character kind brings each object to 100 characters, 8081 in all for 80 items, so here
  // the character limit cuts and the item limit does not.
  for (int i = 0; i < 80; ++i) wide.push_back(texts_item("w" + std::to_string(i), std::string(60, 'k'), 0));
  put(wide);
  const std::string cut = board_snapshot("p1");
  // The text is ASCII, so 3000 characters are 3000 bytes, and the marker's own UTF-8 bytes come on
  // top. The cut can fall inside an object, so the result is compared as text and not parsed.
  EXPECT_EQ(cut.size(), 3000U + std::string("…").size());
  EXPECT_TRUE(cut.ends_with("…"));
}

TEST_F(BoardTextsTest, TheLayoutShowsOnlyClaimedItemsInBoardOrder) {
  ClaimRegistry registry;
  registry.add("agent-2", "c");
  registry.add("agent-1", "a");
  registry.add("agent-9", "b");  // not in the team
  const std::vector<AgentSpec> team = {{"agent-1", "A", "design", "", "", {}},
                                       {"agent-2", "B", "design", "", "", {}}};
  EXPECT_EQ(claimed_layout_snapshot("p1", registry, team), "[]");
  // The board holds c before a, while the team lists the owner of a first; c leading the result
  // shows that board order decides. Item b is dropped because its owner is not in the team.
  put({texts_item("c", "note", 1, std::string(100, 'x')), texts_item("b", "note", 2), texts_item("a", "photo", 3)});
  const Json shown = Json::parse(claimed_layout_snapshot("p1", registry, team));
  ASSERT_EQ(shown.size(), 2U);
  EXPECT_EQ(shown[0]["id"], "c");
  EXPECT_EQ(shown[0]["text"], std::string(80, 'x') + "…");
  // Unlike the plain snapshot, the layout carries the id and writes a missing text as an explicit
  // null.
  EXPECT_EQ(shown[1], Json::parse(R"({"h":20.5,"id":"a","kind":"photo","text":null,"w":10,"x":3,"y":-2})"));

  std::vector<BoardItem> many;
  for (int i = 0; i < 60; ++i) {
    // The 80-character texts are short enough to stay uncut, and sixty of them hold 4800
    // characters before any other field, so the total passes 4000.
    many.push_back(texts_item("m" + std::to_string(i), "note", 0, std::string(80, 't')));
    registry.add("agent-1", "m" + std::to_string(i));
  }
  put(many);
  const std::string cut = claimed_layout_snapshot("p1", registry, team);
  EXPECT_EQ(cut.size(), 4000U + std::string("…").size());
  EXPECT_TRUE(cut.ends_with("…"));
  EXPECT_EQ(claimed_layout_snapshot("../p1", registry, team), "[]");
}

TEST_F(BoardTextsTest, GuidelinesAreTheStringsOfTheToolsAnswerOrNothing) {
  EXPECT_TRUE(board_guidelines().empty()) << "no handler installed";
  // Entries that are not strings are skipped one by one, and the strings around them keep their
  // order.
  guidelines_answer([] { return Json::parse(R"({"guidelines":["grid", 3, "margins", null]})"); });
  EXPECT_EQ(board_guidelines(), (std::vector<std::string>{"grid", "margins"}));
  guidelines_answer([]() -> std::expected<Json, AppError> {
    return std::unexpected(AppError::config("canvas unavailable"));
  });
  EXPECT_TRUE(board_guidelines().empty());
  // A string where the array belongs gives no guidelines; it is not taken as a single entry.
  guidelines_answer([] { return Json::parse(R"({"guidelines":"grid"})"); });
  EXPECT_TRUE(board_guidelines().empty());
}

}  // namespace
}  // namespace zorv::subagents
