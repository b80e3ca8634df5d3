/*
 * Checks how a tool call's server name, tool name and JSON are turned into facts about it: whether
 * it reads or writes nodes, which surface it belongs to, and which ids its arguments or its result
 * name. Most tests are tables whose rows go through two or three functions at once, so a row also
 * says what the sibling functions must return for the same input. JSON stands in the tables as
 * text and is parsed in the loop. Id lists are compared as vectors, so order and repeats count.
 * The tests share no state.
 */
#include "subagents/classify.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zorv::subagents {
namespace {

using Json = nlohmann::json;
using Ids = std::vector<std::string>;
using Opt = std::optional<std::string>;

// Malformed text throws out of the test body, so a typo in a row fails the test instead of passing
// as an empty id list. Any JSON value may be the whole text, which lets rows feed null, a bare
// string or an array where the readers look for an object.
Json parse(std::string_view text) { return Json::parse(text); }

// In this table no row is both a read and a write, and the rows with a surface are neither.
TEST(Classify, ReadsWritesAndSurfacesByExactServerAndTool) {
  struct Case {
    std::string server, tool;
    bool read, write;
    // A row's {} gives an empty optional, meaning no surface, which is different from an empty
    // name.
    Opt surface;
  };
  // The surface goes by tool and not by server or word: explore_deal maps to "explore", while
  // explore_send_to_board on the same server is a node write with no surface.
  const Case cases[] = {
      {"zorv-design", "get_children", true, false, {}},
      {"zorv-design", "get_node_info", true, false, {}},
      {"zorv-canvas", "batch_get", true, false, {}},
      {"zorv-canvas", "export_nodes", true, false, {}},
      {"zorv-design", "move_nodes", false, true, {}},
      {"zorv-design", "update_styles", false, true, {}},
      {"zorv-design", "set_text_content", false, true, {}},
      {"zorv-canvas", "add_note", false, true, {}},
      {"zorv-canvas", "update_board_node", false, true, {}},
      {"zorv-media", "explore_send_to_board", false, true, {}},
      {"zorv-media", "generate", false, false, "assets"},
      {"zorv-media", "update_asset", false, false, "assets"},
      {"zorv-media", "list_talents", false, false, "brain"},
      {"zorv-media", "explore_deal", false, false, "explore"},
      {"zorv-design", "delete_look", false, false, "looks"},
      {"zorv-design", "set_call_sheet", false, false, "shotlist"},
      {"zorv-design", "update_planned_post", false, false, "planner"},
      // Names are whole and case-sensitive; a tool on another server is not the same tool.
      {"zorv-canvas", "get_node_info", false, false, {}},
      {"zorv-design", "Move_nodes", false, false, {}},
      {"zorv-design ", "move_nodes", false, false, {}},
      {"zorv-media", "get_look", false, false, {}},
      {"zorv-design", "generate", false, false, {}},
      {"user-server", "batch_get", false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server + "/" + c.tool);
    EXPECT_EQ(is_node_read(c.server, c.tool), c.read);
    EXPECT_EQ(is_node_write(c.server, c.tool), c.write);
    EXPECT_EQ(tool_surface(c.server, c.tool), c.surface);
  }
}

// Both readers get the same arguments, and no row fills both columns: ids come back only from the
// reader that fits the tool.
TEST(Classify, NodeIdsFromTheArguments) {
  struct Case {
    std::string server, tool, args;
    Ids read, target;
  };
  // Repeats and empty strings are kept, and elements that are not strings are skipped: nodeId "A"
  // with nodeIds ["A",5,null,"B"] gives A, A, B. A write reads just the member its tool uses, so
  // move_nodes takes "A" from "moves" and ignores the "nodeId" beside it.
  const Case cases[] = {
      // Only a single "nodeId" of exactly "root" is dropped; "nodeIds" is taken as it is.
      {"zorv-design", "get_node_info", R"({"nodeId":"root","nodeIds":["root","a"]})", {"root", "a"}, {}},
      {"zorv-design", "get_children", R"({"nodeId":"A","nodeIds":["A",5,null,"B"]})", {"A", "A", "B"}, {}},
      {"zorv-canvas", "batch_get", R"({"nodeId":"Root","nodeIds":"x"})", {"Root"}, {}},
      {"zorv-canvas", "export_nodes", R"({"nodeId":7,"nodeIds":[""]})", {""}, {}},
      {"zorv-design", "get_node_info", R"(["a"])", {}, {}},
      // Neither predicate: nothing, whatever the arguments hold.
      {"zorv-design", "get_look", R"({"nodeId":"a","nodeIds":["b"],"moves":[{"nodeId":"c"}]})", {}, {}},
      {"zorv-design", "move_nodes", R"({"nodeId":"a","moves":[{"nodeId":"A","x":1},{"x":2},{"nodeId":7}]})", {}, {"A"}},
      {"zorv-design", "move_nodes", R"({"moves":{"nodeId":"A"}})", {}, {}},
      {"zorv-design", "delete_nodes", R"({"nodeIds":["a",1,"","a"]})", {}, {"a", "", "a"}},
      {"zorv-design", "rename_nodes", R"({"updates":[{"nodeId":"r1","name":"x"},"r2"]})", {}, {"r1"}},
      {"zorv-design", "set_text_content", R"({"updates":[{"nodeId":"t1"},{"nodeId":"t2"}]})", {}, {"t1", "t2"}},
      {"zorv-design", "duplicate_nodes", R"({"nodes":[{"nodeId":"d1","offsetX":5}]})", {}, {"d1"}},
      {"zorv-design", "update_styles",
       R"({"updates":[{"nodeIds":["s1","s2"],"styles":{}},{"nodeId":"s3","styles":{"left":1}}]})", {}, {"s1", "s2", "s3"}},
      // One entry the style reader refuses refuses them all.
      {"zorv-design", "update_styles", R"({"updates":[{"nodeId":"s1","styles":{}},{"nodeId":"s2"}]})", {}, {}},
      {"zorv-design", "update_styles", R"({"updates":[{"nodeIds":["s1"," "],"styles":{}}]})", {}, {}},
      {"zorv-design", "update_styles", R"({"updates":[]})", {}, {}},
      // A present "nodeId" decides, whatever its type.
      {"zorv-canvas", "update_board_node", R"({"nodeId":5,"node_id":"n"})", {}, {}},
      {"zorv-canvas", "update_board_node", R"({"nodeId":null,"node_id":"n"})", {}, {}},
      {"zorv-canvas", "update_board_node", R"({"node_id":"n"})", {}, {"n"}},
      {"zorv-canvas", "update_board_node", R"({"nodeId":"","node_id":"n"})", {}, {""}},
      // Writes that create have no targets before the call.
      {"zorv-canvas", "add_note", R"({"nodeId":"a","nodeIds":["b"]})", {}, {}},
      {"zorv-media", "inspo_send_to_board", R"({"itemIds":["i1"]})", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    const Json args = parse(c.args);
    EXPECT_EQ(read_node_ids(c.server, c.tool, args), c.read);
    EXPECT_EQ(target_node_ids(c.server, c.tool, args), c.target);
  }
}

// One JSON value is offered first as arguments and then as a result, which shows that the two
// readers look at different members. For move_shot the value {"shot":"s1","shotId":"s2"} gives s1
// as arguments and s2 as a result.
TEST(Classify, SurfaceItemIds) {
  struct Case {
    std::string server, tool, value;
    // An empty id counts as no id here, unlike in the node id lists, where "" is kept.
    Opt from_args, from_result;
  };
  // Create tools name their item only in the result, and get_look only in the arguments. For a
  // result of update_asset a non-empty "renamedTo" wins, giving g.png, and an empty one falls back
  // to "filename", giving f.png. With add_shots an empty first element ends the search, so
  // ["","a2"] gives nothing rather than a2.
  const Case cases[] = {
      {"zorv-design", "get_look", R"({"lookId":"L1"})", "L1", {}},
      {"zorv-design", "update_look", R"({"lookId":"L1"})", "L1", "L1"},
      {"zorv-design", "render_look", R"({"lookId":""})", {}, {}},
      {"zorv-design", "create_look", R"({"lookId":"L2"})", {}, "L2"},
      {"zorv-design", "move_shot", R"({"shot":"s1","shotId":"s2"})", "s1", "s2"},
      {"zorv-design", "add_shots", R"({"added":["a1","a2"]})", {}, "a1"},
      {"zorv-design", "add_shots", R"({"added":["","a2"]})", {}, {}},
      {"zorv-design", "set_planned_status", R"({"postId":"p1"})", "p1", "p1"},
      {"zorv-design", "create_planned_post", R"({"postId":"p2"})", {}, "p2"},
      {"zorv-media", "inspo_get", R"({"id":"e1"})", "e1", {}},
      {"zorv-media", "explore_get", R"({"id":7})", {}, {}},
      // Only the first element counts.
      {"zorv-media", "tag_assets", R"({"filenames":[3,"a.png"]})", {}, {}},
      {"zorv-media", "untag_assets", R"({"filenames":["a.png","b.png"]})", "a.png", "a.png"},
      {"zorv-media", "explore_send_to_board", R"({"itemIds":["x1"]})", "x1", {}},
      {"zorv-media", "upload_asset", R"({"savedAs":"up.png","filename":"f"})", {}, "up.png"},
      {"zorv-media", "update_asset", R"({"renamedTo":"","filename":"f.png"})", "f.png", "f.png"},
      {"zorv-media", "update_asset", R"({"renamedTo":"g.png","filename":"f.png"})", "f.png", "g.png"},
      // Brain entities: "{kind}:{entityId}", kind "client" when none is given.
      {"zorv-media", "add_memory", R"({"entityId":"t1","kind":"talent","entity":"e"})", "e", "talent:t1"},
      {"zorv-media", "set_fact", R"({"entityId":"t1"})", {}, "client:t1"},
      {"zorv-media", "search_brain", R"({"entityId":"t1","kind":""})", {}, "client:t1"},
      {"zorv-media", "add_memory", R"({"entityId":"","kind":"talent"})", {}, {}},
      {"zorv-design", "get_look", R"("L1")", {}, {}},
      {"zorv-canvas", "get_look", R"({"lookId":"L1"})", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.value);
    const Json v = parse(c.value);
    EXPECT_EQ(surface_item_id(c.server, c.tool, v), c.from_args);
    EXPECT_EQ(surface_item_id_from_result(c.server, c.tool, v), c.from_result);
  }
}

TEST(Classify, IdsFromTheStructuredResult) {
  struct Case {
    std::string server, tool, result;
    // The two lists differ by tool: create_page fills only the first, update_board_node only the
    // second, and add_note both.
    Ids created, wired;
  };
  // Edge tools give "from" before "to" whatever the order in the text, and skip an end that is not
  // a string. For organize_board the second list needs both "createdItemIds" and a "templateId"
  // member, which may be null: with "itemIds" and a templateId it stays empty.
  const Case cases[] = {
      {"zorv-media", "inspo_send_to_board", R"({"placed":[{"boardItemId":"b1"},{"boardItemId":2},{"boardItemId":""}]})", {"b1", ""}, {"b1", ""}},
      {"zorv-media", "explore_send_to_board", R"({"placed":{"boardItemId":"b1"}})", {}, {}},
      {"zorv-media", "generate", R"({"nodeId":"g"})", {}, {}},
      {"zorv-design", "create_page", R"({"pageId":"pg"})", {"pg"}, {}},
      {"zorv-design", "create_artboard", R"({"nodeId":""})", {""}, {}},
      {"zorv-design", "create_artboard", R"({"nodeId":5})", {}, {}},
      {"zorv-design", "duplicate_nodes", R"({"duplicated":[{"from":"a","to":"a2"},{"to":"b2"}]})", {"a2", "b2"}, {}},
      {"zorv-canvas", "create_board_node", R"({"nodeId":"c1"})", {"c1"}, {"c1"}},
      {"zorv-canvas", "add_note", R"({"nodeId":"n1"})", {"n1"}, {"n1"}},
      {"zorv-canvas", "update_board_node", R"({"nodeId":"u1"})", {}, {"u1"}},
      {"zorv-canvas", "add_board_edge", R"({"from":"f","to":"t"})", {}, {"f", "t"}},
      {"zorv-canvas", "delete_board_edge", R"({"to":"t","from":1})", {}, {"t"}},
      // "createdItemIds" decides when present; "itemIds" only when it is absent.
      {"zorv-canvas", "organize_board", R"({"createdItemIds":"x","itemIds":["i1"]})", {}, {}},
      {"zorv-canvas", "organize_board", R"({"createdItemIds":null,"itemIds":["i1"]})", {}, {}},
      {"zorv-canvas", "organize_board", R"({"itemIds":["i1",2,""]})", {"i1", ""}, {}},
      {"zorv-canvas", "organize_board", R"({"createdItemIds":["c1","c2"]})", {"c1", "c2"}, {}},
      {"zorv-canvas", "organize_board", R"({"createdItemIds":["c1"],"templateId":null})", {"c1"}, {"c1"}},
      {"zorv-canvas", "organize_board", R"({"itemIds":["i1"],"templateId":"t"})", {"i1"}, {}},
      {"zorv-canvas", "create_board_node", R"(null)", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.result);
    const Json v = parse(c.result);
    EXPECT_EQ(created_node_ids(c.server, c.tool, v), c.created);
    EXPECT_EQ(workflow_write_node_ids(c.server, c.tool, v), c.wired);
  }
}

// The walk reads the value as it stands, while the payload reader tries "structuredContent" first.
// With {"structuredContent":{"id":"s"},"id":"q"} the first gives q and the second s.
TEST(Classify, ResultWalk) {
  struct Case {
    std::string value;
    Ids walk, payload;
  };
  // In the first row "  x " is trimmed to x, then "f" follows because it is a top member, although
  // it is written last. In "items" the second x is a repeat, y and z are new and the blank id is
  // dropped, which leaves x, f, y, z.
  const Case cases[] = {
      // Trimmed, blank ones dropped, each id once, top members before the arrays.
      {R"({"id":"  x ","items":[{"id":"x"},"y",{"filename":"z"},{"id":"  "}],"filename":"f"})",
       {"x", "f", "y", "z"}, {"x", "f", "y", "z"}},
      {R"({"ids":["b","a"],"item_id":"c","looks":[{"lookId":"l","postId":"p","other":"o"}]})",
       {"c", "b", "a", "l", "p"}, {"c", "b", "a", "l", "p"}},
      // Members outside the lists and objects below the first level are not searched.
      {R"({"name":"n","items":[{"items":[{"id":"deep"}]},["nested"]],"data":{"id":"d"}})", {}, {}},
      // The structured part first; its empty walk falls back to the payload itself.
      {R"({"structuredContent":{},"id":"q"})", {"q"}, {"q"}},
      {R"({"structuredContent":{"id":"s"},"id":"q"})", {"q"}, {"s"}},
      {R"({"structuredContent":"s","shot_id":"q"})", {"q"}, {"q"}},
      {R"(["a"])", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const Json v = parse(c.value);
    EXPECT_EQ(walk_item_ids_from_result(v), c.walk);
    EXPECT_EQ(walk_ids_from_tool_payload(v), c.payload);
  }

  // With a string "itemId" already there, one id or none leaves the payload unchanged; "mine" is
  // not replaced by "a".
  const Json payload = {{"kind", "action"}, {"itemId", "mine"}};
  EXPECT_EQ(with_walk_ids(payload, {"a"}), payload);
  EXPECT_EQ(with_walk_ids(payload, {}), payload);
  // From two ids on, the full list is added as "itemIds", and the "itemId" that was there stays.
  EXPECT_EQ(with_walk_ids(payload, {"a", "b"}),
            (Json{{"kind", "action"}, {"itemId", "mine"}, {"itemIds", Json::array({"a", "b"})}}));
  // An "itemId" that is not a string gives way to the first id, and an old "itemIds" is
  // overwritten, not extended.
  EXPECT_EQ(with_walk_ids(Json{{"itemId", 3}, {"itemIds", "old"}}, {"a", "b"}),
            (Json{{"itemId", "a"}, {"itemIds", Json::array({"a", "b"})}}));
}

// The list readers drop what is not a string but keep empty strings, and return an empty list when
// the value is not an array.
TEST(Classify, ListReadingsAndMoodboardRuns) {
  EXPECT_EQ(string_list(parse(R"(["a",1,"",null,"b"])")), (Ids{"a", "", "b"}));
  EXPECT_EQ(string_list(parse(R"({"a":"b"})")), Ids{});
  EXPECT_EQ(member_string_list(parse(R"([{"k":"a"},{"k":1},"k",{"j":"b"},{"k":""}])"), "k"),
            (Ids{"a", ""}));
  EXPECT_EQ(member_string_list(parse(R"({"k":"a"})"), "k"), Ids{});

  // The presence of "templateId" decides, not its value, so null still makes it a moodboard run.
  // The server must match too.
  EXPECT_TRUE(native_moodboard_call("zorv-canvas", "organize_board", parse(R"({"templateId":null})")));
  EXPECT_FALSE(native_moodboard_call("zorv-canvas", "organize_board", parse(R"({"itemIds":[]})")));
  EXPECT_FALSE(native_moodboard_call("zorv-design", "organize_board", parse(R"({"templateId":"t"})")));
}

// A value nested far below the named levels: none of the readers goes down into it.
TEST(Classify, DeeplyNestedResultsAreReadAtTheNamedLevelsOnly) {
  // The nest is built from the inside out: each pass wraps the value so far, so level9999 ends up
  // outermost with level9998 directly in its "items".
  Json deep = Json::object();
  for (int i = 0; i < 10'000; ++i) {
    Json outer = Json::object();
    outer["id"] = "level" + std::to_string(i);
    outer["items"] = Json::array();
    // Moving matters here: a copy would duplicate the whole nest on each pass, going down through
    // all its levels.
    outer["items"].push_back(std::move(deep));
    deep = std::move(outer);
  }
  // One id comes from the top object and one from the elements of its "items"; level9997 already
  // lies a level too deep.
  EXPECT_EQ(walk_item_ids_from_result(deep), (Ids{"level9999", "level9998"}));
  Json payload = Json::object();
  // The nest now belongs to the payload, so the checks below reach it through there and no longer
  // through deep.
  payload["structuredContent"] = std::move(deep);
  EXPECT_EQ(walk_ids_from_tool_payload(payload), (Ids{"level9999", "level9998"}));
  EXPECT_EQ(member_string_list(payload["structuredContent"]["items"], "id"), Ids{"level9998"});
  // The only element of "items" is an object, so there is no string to list.
  EXPECT_EQ(string_list(payload["structuredContent"]["items"]), Ids{});
}

}  // namespace
}  // namespace zorv::subagents
