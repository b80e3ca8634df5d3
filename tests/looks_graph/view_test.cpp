// The cut readers' view of a Looks graph document: the Look lookup over a table of requests, and
// the blocks read tolerantly (kind, asset and trim points).
#include "looks_graph/view.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zorv::looks_graph {
namespace {

using Ordered = nlohmann::ordered_json;

// Three Looks: ids padded with spaces, one Look named only by its creative direction, and one
// whose id equals another Look's name in other case, so that the order of the tests shows.
const Ordered kGraph = Ordered::parse(R"({
  "nodes": [
    {"id": "v1", "kind": "video", "data": {"asset": "  clip one.mov ", "in_s": 1.5, "out_s": 4}},
    {"id": "n2", "data": {"asset": "   ", "in_s": -1, "out_s": "3"}},
    {"id": 7, "kind": "video"},
    {"id": "n3", "kind": 42, "data": ["asset"]}
  ],
  "selections": [
    {"id": "  look-a ", "direction_id": "dir-1", "name": "Golden Hour", "node_ids": ["v1", 3, " n2"]},
    {"direction_id": " dir-2  ", "name": "  Night  ", "node_ids": ["n3"]},
    {"id": "golden hour", "name": "Later", "node_ids": []},
    "not a look"
  ]
})");

TEST(LooksGraphView, LookLookupFollowsIdThenDirectionThenNameInDocumentOrder) {
  const GraphView graph = view(kGraph);
  struct Case {
    const char* requested;
    std::optional<std::string> name;  // of the Look found; nothing: no Look
  };
  const std::vector<Case> cases = {
      {"look-a", "Golden Hour"},         // spaces around the stored id
      {"  look-a\t", "Golden Hour"},     // and around the request
      {"dir-2", "  Night  "},            // a direction id, itself padded
      {"dir-1", "Golden Hour"},
      {"NIGHT", "  Night  "},            // a name in other case, trimmed
      {"golden hour", "Golden Hour"},    // the earlier Look's name wins over a later Look's id
      {"LOOK-A", std::nullopt},          // ids keep their case
      {"Gold", std::nullopt},
      {"   ", std::nullopt},
      {"not a look", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    const Look* look = find_look(graph, c.requested);
    if (!c.name) {
      EXPECT_EQ(look, nullptr);
      continue;
    }
    ASSERT_NE(look, nullptr);
    EXPECT_EQ(look->name, c.name);
  }
  const Look* first = find_look(graph, "look-a");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->node_ids, (std::vector<std::string>{"v1", " n2"}));
}

TEST(LooksGraphView, DocumentsWithoutLooksOrBlocksFindNothing) {
  for (const char* text : {"null", "{}", R"({"nodes": {}, "selections": {"id": "a"}})", "[1, 2]",
                           R"({"selections": null})"}) {
    SCOPED_TRACE(text);
    const GraphView graph = view(Ordered::parse(text));
    EXPECT_TRUE(graph.nodes.empty());
    EXPECT_TRUE(graph.selections.empty());
    EXPECT_EQ(find_look(graph, "a"), nullptr);
  }
}

TEST(LooksGraphView, BlocksReadKindAssetAndPointsTolerantly) {
  const GraphView graph = view(kGraph);
  ASSERT_EQ(graph.nodes.size(), 3u);  // the block with a numeric id is left out
  EXPECT_EQ(find_node(graph, "7"), nullptr);

  const Node* video = find_node(graph, "v1");
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->kind, "video");
  EXPECT_EQ(video->data.asset, "clip one.mov");
  EXPECT_EQ(video->data.in_s, 1.5);
  EXPECT_EQ(video->data.out_s, 4.0);

  const Node* bare = find_node(graph, "n2");  // no kind, a blank asset, bad points
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->kind, "unknown");
  EXPECT_EQ(bare->data.asset, std::nullopt);
  EXPECT_EQ(bare->data.in_s, std::nullopt);
  EXPECT_EQ(bare->data.out_s, std::nullopt);

  const Node* odd = find_node(graph, "n3");  // a numeric kind and data that is no object
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(odd->kind, "unknown");
  EXPECT_EQ(odd->data.asset, std::nullopt);
  EXPECT_EQ(find_node(graph, " n2"), nullptr);  // block ids are not trimmed
}

}  // namespace
}  // namespace zorv::looks_graph
