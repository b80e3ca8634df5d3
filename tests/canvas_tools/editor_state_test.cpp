// get_editor_state: it reports on the session file whatever the arguments name, never fails (no
// session file, a stale one, an unreadable board), and carries the item schema only for the JSON
// value true.
#include "canvas_tools/editor_state.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "canvas_fixture.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"
#include "support/board_files.hpp"
#include "tools/agent_engines.hpp"

namespace zorv::canvas_tools {
namespace {

using test::Json;

// The tests arrange what h_get_editor_state reads (the session file, that project's board and the
// project registry) and compare the reply. A session file has to be set before a board can appear
// in the reply, and a state that cannot be read shows up as a null, a zero or an absent key, not
// as an error. This helper collects the engine list into a JSON array for the comparison with the
// handler's own list.
Json engines() {
  Json out = Json::array();
  for (const Json& e : first_party_mcp::list_agent_engines()) out.push_back(e);
  return out;
}

class EditorStateTest : public test::CanvasToolsTest {};

// The exact comparison also proves that there is no board key. The file count is 1 because only p1
// belongs to the active organisation o1.
TEST_F(EditorStateTest, WithoutASessionFile) {
  const Json out = h_get_editor_state(Json::object());
  EXPECT_EQ(out, (Json{{"app", "zorv"}, {"activeFile", nullptr}, {"activeFileName", nullptr},
                       {"fileCount", 1}, {"engines", engines()}}));
  // The comparison with engines() would hold for any list, so this literal fixes its actual
  // content.
  EXPECT_EQ(out["engines"], Json::parse(R"([{"available":true,"hint":"Same models as the Looks page. Pass zorv:<catalog-id> or omit model. External providers must be run directly from the trusted Looks UI.","id":"zorv:auto","label":"Looks hosted catalog"}])"));
}

TEST_F(EditorStateTest, TheSessionFilesBoardWhateverFilePathSays) {
  board::Board b;
  b.items = {{.id = "a", .kind = "note", .w = 20, .h = 20}, {.id = "b", .kind = "note", .w = 20, .h = 20}};
  // put_board returns the board as stored, and the version and update time expected below are
  // taken from it.
  const board::Board stored = zorv::test::put_board("p1", b);
  zorv::test::put_board("p3", {});
  first_party_mcp::set_session_file("p1");
  const Json out = h_get_editor_state({{"filePath", "p3"}, {"include_schema", "true"}});
  EXPECT_EQ(out["activeFile"], "p1");
  EXPECT_EQ(out["activeFileName"], "Title p1");
  EXPECT_EQ(out["board"], (Json{{"nodeCount", 2}, {"kinds", {{"note", 2}}}, {"version", stored.version},
                                {"updatedAt", stored.updated_at}}));
  EXPECT_FALSE(out.contains("boardItemSchema"));

  // A board without items gives an empty object for kinds, not null, and still has its board
  // entry.
  zorv::test::put_board("p1", {});
  EXPECT_EQ(h_get_editor_state(Json::object())["board"]["kinds"], Json::object());
}

TEST_F(EditorStateTest, UnreadableBoardAndStaleSessionFileAreNoErrors) {
  // The project can still be named when its board cannot be read, so activeFile stays and only the
  // board key is left out.
  test::break_board("p1");
  first_party_mcp::set_session_file("p1");
  Json out = h_get_editor_state(Json::object());
  EXPECT_EQ(out["activeFile"], "p1");
  EXPECT_FALSE(out.contains("board"));

  // p2 belongs to the other organisation, so it is not reported as active. Afterwards
  // session_file() is empty as well, so the stale choice does not linger.
  first_party_mcp::set_session_file("p2");
  out = h_get_editor_state(Json::object());
  EXPECT_TRUE(out["activeFile"].is_null());
  EXPECT_TRUE(out["activeFileName"].is_null());
  EXPECT_FALSE(out.contains("board"));
  EXPECT_EQ(first_party_mcp::session_file(), std::nullopt);
}

TEST_F(EditorStateTest, SchemaOnlyForTrue) {
  const Json schema = Json::parse(R"({
    "type":"object",
    "properties":{
      "id":{"type":"string"},
      "kind":{"type":"string","description":"photo | note | …"},
      "src":{"type":"string","description":"asset filename for photos"},
      "text":{"type":"string"},
      "x":{"type":"number"},
      "y":{"type":"number"},
      "w":{"type":"number","minimum":10,"maximum":10000},
      "h":{"type":"number","minimum":10,"maximum":10000},
      "z":{"type":"integer"},
      "status":{"type":"string","enum":["approved","denied","review","maybe"]},
      "color":{"type":"string"},
      "group_id":{"type":"string"}},
    "required":["id","kind","x","y","w","h","z"]})");
  EXPECT_EQ(h_get_editor_state({{"include_schema", true}})["boardItemSchema"], schema);
  // Checks the test's own literal: the ellipsis must be the three UTF-8 bytes E2 80 A6, or the
  // comparison above would rest on a wrongly encoded text.
  EXPECT_TRUE(schema["properties"]["kind"]["description"].get<std::string>().ends_with("\xE2\x80\xA6"));
  // nlohmann::json treats 10 and 10.0 as equal, so the comparison with the schema cannot tell them
  // apart. This line requires a true integer.
  EXPECT_TRUE(h_get_editor_state({{"include_schema", true}})["boardItemSchema"]["properties"]["w"]["minimum"]
                  .is_number_integer());
  for (const Json& v : {Json(false), Json("true"), Json(1)}) {
    EXPECT_FALSE(h_get_editor_state({{"include_schema", v}}).contains("boardItemSchema")) << v.dump();
  }
}

TEST_F(EditorStateTest, FileCountIsZeroWhenTheListingFails) {
  // The backups are removed and the registry is then overwritten with text that does not parse, so
  // no readable copy is left. The cards are forgotten last, after the damage is done, so that the
  // listing has to go back to the file.
  for (const auto& backup : fsutil::newest_backups(registry::registry_path())) std::filesystem::remove(backup);
  std::ofstream(registry::registry_path(), std::ios::trunc) << "{not json";
  registry::forget_project_cards();
  const Json out = h_get_editor_state(Json::object());
  EXPECT_EQ(out["fileCount"], 0);
  EXPECT_EQ(out["app"], "zorv");
}

}  // namespace
}  // namespace zorv::canvas_tools
