// Board run planning: the upstream set through any items, dependency order with the smallest
// ready id in byte order first, cycles, wired inputs and their port types, and provenance.

#include "node_graph/board_run_plan.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "support/board_files.hpp"
#include "support/temp_root.hpp"
#include "tools/registry.hpp"
#include "types/free_json.hpp"
#include "workflows/workflow_templates.hpp"

namespace zorv::node_graph {
namespace {

using nlohmann::json;
using types::Board;
using types::BoardItem;

// "id" is a generation node, "id:photo" a plain image item, "id:text" a text input node.
BoardItem item_of(const std::string& text) {
  // The text splits at its first colon: "p:photo" gives id "p" and kind "photo". Without a colon,
  // find returns npos, substr keeps the whole text as the id and the kind stays empty. Any kind
  // other than "photo" or "text" also becomes a generation node.
  BoardItem item;
  const auto colon = text.find(':');
  item.id = text.substr(0, colon);
  const std::string kind = colon == std::string::npos ? "" : text.substr(colon + 1);
  if (kind == "photo") {
    item.kind = "photo";
    return item;
  }
  item.kind = "node";
  // A plain image item returned above keeps its node member empty. Here the optional must be
  // filled before the lines below write through it.
  item.node.emplace();
  item.node->nodeKind = kind == "text" ? "input" : "generation";
  if (kind == "text") item.node->inputType = "text";
  return item;
}

// "a>b" wires out:image into in:image; "a.out:text>b.in:text" names both ports.
types::BoardEdge edge_of(const std::string& text) {
  // Cuts at the first '>' and then cuts each end at its first '.', so ids in these tests may hold
  // neither character. "g.out:image>t.in:params" becomes g, out:image, t, in:params, while "g>t"
  // takes the default port on both sides.
  const auto arrow = text.find('>');
  auto end = [](const std::string& s, const char* port) {
    const auto dot = s.find('.');
    return std::pair{s.substr(0, dot), dot == std::string::npos ? std::string(port) : s.substr(dot + 1)};
  };
  const auto [from, from_port] = end(text.substr(0, arrow), "out:image");
  const auto [to, to_port] = end(text.substr(arrow + 1), "in:image");
  // The edge id is derived from the text, so writing "A>B" twice gives two edges that share one id
  // as well as both ends.
  return {"e-" + text, from, from_port, to, to_port};
}

// Items and edges keep the order of the lists. The tests rely on this: shuffled items show that
// the plan does not follow board order, and the edge order decides the expected order of a step's
// inputs.
Board board_of(const std::vector<std::string>& items, const std::vector<std::string>& edges) {
  Board board;
  for (const auto& i : items) board.items.push_back(item_of(i));
  for (const auto& e : edges) board.edges.push_back(edge_of(e));
  return board;
}

// The run order as "a,b,c", or the error: "404 text" for a client error, "stream: text" else.
std::string plan_text(const Board& board, const std::string& target) {
  // Folding the plan and its failure into one string lets a single table hold both outcomes. Only
  // AppError is turned into text; another exception escapes and fails the test.
  try {
    std::string out;
    for (const auto& step : plan_board_run(board, target)) out += (out.empty() ? "" : ",") + step.item.id;
    return out;
  } catch (const AppError& e) {
    if (const auto* client = e.get<app_error::Client>()) return std::to_string(client->status) + " " + client->text;
    return std::string(e.kind()) + ": " + e.message();
  }
}

// Each case plans one target and compares the whole order, so an extra, missing or repeated step
// fails as surely as a misplaced one.
TEST(BoardRunPlanTest, OrdersTheUpstreamNodesAndRefusesCycles) {
  // A cycle is not a client error, so plan_text writes its kind, "stream", before a message that
  // itself begins with "stream interrupted: ".
  const std::string cycle = "stream: stream interrupted: " + std::string(kBoardRunCycle);
  struct Case {
    const char* name;
    std::vector<std::string> items;
    std::vector<std::string> edges;
    std::string target;
    std::string want;
  };
  // Byte order puts in-10 before in-2 because '1' is less than '2'. In the freed-node case a and d
  // are ready at first; a runs and frees c, which then goes before d, giving a,c,d,t, where a
  // first-in queue would give a,d,c,t. A plain item extends the upstream set but adds no
  // dependency: z reaches t through p, yet the order is t,z by id. For the same reason a loop that
  // closes through p still plans as a,t.
  const Case cases[] = {
      {"chain from its end", {"C", "B", "A"}, {"B>C", "A>B"}, "C", "A,B,C"},
      {"downstream is not run", {"C", "B", "A"}, {"B>C", "A>B"}, "B", "A,B"},
      {"ready ids in byte order", {"t", "in-2", "in-10"}, {"in-2>t", "in-10>t"}, "t", "in-10,in-2,t"},
      {"a proper prefix sorts first", {"t", "ab", "a"}, {"ab>t", "a>t"}, "t", "a,ab,t"},
      {"a freed node waits for smaller ready ids", {"t", "d", "c", "a"}, {"a>c", "c>t", "d>t"}, "t", "a,c,d,t"},
      {"through a plain image item, ordered by id alone", {"t", "z", "p:photo"}, {"z>p", "p>t"}, "t", "t,z"},
      {"unrelated nodes stay out", {"t", "a", "x"}, {"a>t", "t>x"}, "a", "a"},
      {"parallel edges run the source once", {"B", "A"}, {"A>B", "A>B"}, "B", "A,B"},
      {"self-loop on the target", {"t"}, {"t>t"}, "t", cycle},
      {"self-loop upstream", {"t", "a"}, {"a>a", "a>t"}, "t", cycle},
      {"loop upstream", {"t", "A", "B"}, {"A>B", "B>A", "B>t"}, "t", cycle},
      {"loop through a plain item is no plan cycle", {"t", "a", "p:photo"}, {"a>t", "t>p", "p>a"}, "t", "a,t"},
      {"loop elsewhere on the board", {"t", "a", "X", "Y"}, {"a>t", "X>Y", "Y>X"}, "t", "a,t"},
      {"missing target", {"t"}, {}, "nope", "404 Node \"nope\" not found on the board of this file."},
      {"target is not a node", {"p:photo"}, {}, "p", "400 Node \"p\" is not a workflow node."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(plan_text(board_of(c.items, c.edges), c.target), c.want) << c.name;
}

// An input holds the target port, a type and the source id. The type comes from the source's port,
// not from the target's: out:image wired into in:params arrives as "image".
TEST(BoardRunPlanTest, InputsFollowBoardEdgesWithTheSourcePortType) {
  // Seven edges enter t, but the list below has six inputs: the edge from the plain image item p
  // yields none here. The others cover known ports, an input port used as a source, and two output
  // names that a generation node lacks and that fall back to "image".
  const auto board = board_of({"t", "g", "txt:text", "p:photo"},
                        {"g>t", "g.out:image>t.in:params", "txt.out:text>t.in:text", "g.in:params>t.in:params",
                         "g.out:nope>t.in:image", "g.out:text>t.in:text", "p>t"});
  const auto steps = plan_board_run(board, "t");
  // The steps are g, txt and t; p is upstream too but is no node, so it gets no step.
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps.back().item.id, "t");
  const std::vector<RunInput> want = {
      {"in:image", "image", "g"},   {"in:params", "image", "g"}, {"in:text", "text", "txt"},
      {"in:params", "params", "g"},  // an input port of the source is looked up first
      {"in:image", "image", "g"},   // no such port
      {"in:text", "image", "g"},    // a generation node has no text output
  };
  // The vectors are compared in order, so this also fixes that inputs follow the board's edge
  // list, with repeated ports and sources kept.
  EXPECT_EQ(steps.back().inputs, want);
  // The first step is g, which sorts before txt and has no incoming edge.
  EXPECT_TRUE(steps.front().inputs.empty());
}

// Two items share the id "a". The plan holds that id once, and the labels tell which of the two
// items it took.
TEST(BoardRunPlanTest, TheLaterNodeOfADuplicatedIdIsPlanned) {
  auto board = board_of({"t", "a", "a"}, {"a>t"});
  board.items[1].node->label = "first";
  board.items[2].node->label = "second";
  const auto steps = plan_board_run(board, "t");
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].item.node->label, "second");
}

// A null params pointer leaves the node's params unset, which differs from params that are present
// but not an object, such as "[1]". The provenance cases need both.
BoardRunStep step_with(const char* id, const char* params) {
  BoardRunStep step{item_of(id), {}};
  if (params) step.item.node->params = types::FreeJson(json::parse(params));
  return step;
}

// A step qualifies when its params are an object with a string reference. Later steps are
// preferred, and the preference for templates applies only inside one step: a workflow in the last
// step beats a template in an earlier one.
TEST(BoardRunPlanTest, ProvenanceComesFromTheLastQualifyingStep) {
  // The first callback names templates and the second names workflows. Each knows a single id, so
  // tpl-9 and wf-9 show that a reference survives without a name.
  const ProvenanceLookups lookups{
      [](std::string_view id) -> std::optional<std::string> {
        if (id == "tpl-1") return "Saved look";
        return std::nullopt;
      },
      [](std::string_view id) -> std::optional<std::string> {
        if (id == "wf-1") return "Registry flow";
        return std::nullopt;
      }};
  using Steps = std::vector<BoardRunStep>;
  struct Case {
    const char* name;
    Steps steps;
    RunProvenance want;
  };
  // A string templateName in the params is used as it stands, even "", so the lookup's "Saved
  // look" must not replace it; the number 7 is not a string and does lead to the lookup. In the
  // last case templateRef 3 disqualifies step b, and the search goes back to wf-1 in step a.
  const Case cases[] = {
      {"no params anywhere", Steps{step_with("a", nullptr)}, {}},
      {"the last step wins over the first",
       Steps{step_with("a", R"({"templateRef":"tpl-1"})"), step_with("b", R"({"workflowRef":"wf-1"})")},
       {"wf-1", "Registry flow"}},
      {"a template beats a workflow in one step",
       Steps{step_with("a", R"({"workflowRef":"wf-1","templateRef":"tpl-1"})")}, {"tpl-1", "Saved look"}},
      {"steps without an object are skipped",
       Steps{step_with("a", R"({"templateRef":"tpl-1"})"), step_with("b", "[1]"), step_with("c", nullptr),
             step_with("d", R"({"other":1})")},
       {"tpl-1", "Saved look"}},
      {"a stored name is taken even when empty", Steps{step_with("a", R"({"templateRef":"tpl-1","templateName":""})")},
       {"tpl-1", ""}},
      {"a non-string name falls back to the store",
       Steps{step_with("a", R"({"templateRef":"tpl-1","templateName":7})")}, {"tpl-1", "Saved look"}},
      {"an unknown template has no name", Steps{step_with("a", R"({"templateRef":"tpl-9"})")}, {"tpl-9", std::nullopt}},
      {"an unknown workflow has no name", Steps{step_with("a", R"({"workflowRef":"wf-9"})")}, {"wf-9", std::nullopt}},
      {"a non-string reference is no reference",
       Steps{step_with("a", R"({"workflowRef":"wf-1"})"), step_with("b", R"({"templateRef":3})")},
       {"wf-1", "Registry flow"}},
  };
  for (const auto& c : cases) EXPECT_EQ(run_provenance(c.steps, lookups), c.want) << c.name;
}

// The store-backed names: the project's saved templates and the registry's workflows only.
class BoardRunProvenanceStoreTest : public test::TempRootTest {
 protected:
  // The snapshot holds a workflow and a tool, so a lookup that matched on id alone would wrongly
  // name tool-1.
  BoardRunProvenanceStoreTest() {
    first_party_mcp::replace_snapshot_for_testing(json{{"artifacts", json::array({
        json{{"id", "wf-1"}, {"kind", "workflow"}, {"title", "Registry flow"}},
        json{{"id", "tool-1"}, {"kind", "tool"}, {"title", "A tool"}},
    })}}.dump());
  }
  // The snapshot is set through a free function and not held by the fixture, so it has to be
  // withdrawn here or it would outlast the test.
  ~BoardRunProvenanceStoreTest() override { first_party_mcp::replace_snapshot_for_testing(std::nullopt); }
};

TEST_F(BoardRunProvenanceStoreTest, NamesComeFromTheTemplateStoreAndTheRegistry) {
  // The board with node "a" is stored first, since the template is saved from that project and
  // names that node.
  test::put_board("p1", board_of({"a"}, {}));
  const auto saved = workflows::save_template("p1", "Saved look", std::nullopt, std::nullopt, {"a"});
  // The template's id is known only after saving, so these params are built at run time, unlike
  // the fixed workflow ones.
  const std::string template_params = json{{"templateRef", saved.id}}.dump();
  struct Case {
    const char* name;
    std::string project;
    std::string params;
    RunProvenance want;
  };
  // The second case uses the same template id with a project name whose listing cannot be read:
  // the lookup failure costs the name, but the reference is kept and no error leaves the call.
  const Case cases[] = {
      {"saved template", "p1", template_params, {saved.id, "Saved look"}},
      {"unreadable listing gives no name", "../p1", template_params, {saved.id, std::nullopt}},
      {"registry workflow", "p1", R"({"workflowRef":"wf-1"})", {"wf-1", "Registry flow"}},
      {"another kind is no workflow", "p1", R"({"workflowRef":"tool-1"})", {"tool-1", std::nullopt}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run_provenance(c.project, {step_with("a", c.params.c_str())}), c.want) << c.name;
}

}  // namespace
}  // namespace zorv::node_graph
