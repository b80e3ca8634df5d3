// The workflow template store: the subgraph cut from the board, versions by name, the listing
// order, deletion, the file's reading rules with recovery, racing saves and saves across kills.
#include "workflows/workflow_templates.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "board/board.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"
#include "support/board_files.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"

namespace zorv::workflows {
namespace {

namespace fs = std::filesystem;

// Only the id and the position vary. Size, node kind and prompt are fixed, so tests can expect the
// same node data for each node.
types::BoardItem node_item(std::string id, float x, float y) {
  types::BoardItem item;
  item.id = std::move(id);
  item.kind = "node";
  item.x = x;
  item.y = y;
  item.w = 200;
  item.h = 100;
  item.node = types::BoardNodeData{.nodeKind = "generation", .prompt = "a red chair"};
  return item;
}

// A note has no node data, which makes it an item that a template must refuse.
types::BoardItem note_item(std::string id) {
  types::BoardItem item;
  item.id = std::move(id);
  item.kind = "note";
  item.text = "remember the light";
  item.w = 100;
  item.h = 100;
  return item;
}

types::BoardEdge edge(std::string id, std::string from, std::string to) {
  return {std::move(id), std::move(from), "out:image", std::move(to), "in:image"};
}

// Nodes a (100, 50), b (300, 20) and c (0, 400); the note n; a bare "node" item without node
// data; edges a-b, b-c, c-n and n-a.
types::Board sample_board() {
  types::Board b;
  b.items = {node_item("a", 100, 50), node_item("b", 300, 20), node_item("c", 0, 400),
             note_item("n")};
  types::BoardItem bare = node_item("bare", 0, 0);
  // The kind stays "node" while the data goes, so a check of the kind alone would wrongly accept
  // this item.
  bare.node.reset();
  b.items.push_back(bare);
  b.edges = {edge("e1", "a", "b"), edge("e2", "b", "c"), edge("e3", "c", "n"),
             edge("e4", "n", "a")};
  return b;
}

// Puts status and text into one string, so a single comparison covers both. Errors of another sort
// give their what() text, which then shows up in the failed comparison.
std::string client_text(const AppError& e) {
  const auto* client = e.get<app_error::Client>();
  return client ? std::to_string(client->status) + " " + client->text : e.what();
}

// Each test starts with the sample board in project "p1" of a temporary root and no template file
// yet. The helpers go through save_template, so what they return has also been stored.
class WorkflowTemplatesTest : public test::TempRootTest {
 protected:
  void SetUp() override { test::put_board("p1", sample_board()); }
  fs::path file() const { return registry::project_dir_path("p1") / "workflow-templates.json"; }

  static WorkflowTemplate save(std::string_view name, std::vector<std::string> ids = {"a", "b"},
                               std::optional<std::string_view> description = std::nullopt,
                               std::optional<std::string_view> category = std::nullopt) {
    return save_template("p1", name, description, category, ids);
  }
  // Returns "saved" when nothing was thrown, so an unexpected success fails the comparison like a
  // wrong text would.
  static std::string refusal(std::string_view name, std::vector<std::string> ids) {
    try {
      save(name, std::move(ids));
    } catch (const AppError& e) {
      return client_text(e);
    }
    return "saved";
  }
};

TEST_F(WorkflowTemplatesTest, SubgraphKeepsRelativePositionsAndInnerEdges) {
  // Smallest x from a, smallest y from b: the two minimums come from different nodes.
  const Subgraph sub = serialize_subgraph(sample_board(), {"b", "a"});
  ASSERT_EQ(sub.graph.nodes.size(), 2u);
  // The nodes come in the order of the selection, not of the board. Offsets count from the
  // smallest x, 100, and the smallest y, 20: b at (300, 20) becomes (200, 0) and a at (100, 50)
  // becomes (0, 30).
  EXPECT_EQ(sub.graph.nodes[0].id, "b");
  EXPECT_EQ(sub.graph.nodes[0].dx, 200.0f);
  EXPECT_EQ(sub.graph.nodes[0].dy, 0.0f);
  EXPECT_EQ(sub.graph.nodes[1].id, "a");
  EXPECT_EQ(sub.graph.nodes[1].dx, 0.0f);
  EXPECT_EQ(sub.graph.nodes[1].dy, 30.0f);
  EXPECT_EQ(sub.graph.nodes[1].node.prompt, "a red chair");
  // a-b kept under a new id; b-c and n-a leave the selection; c-n lies outside it.
  ASSERT_EQ(sub.graph.edges.size(), 1u);
  const types::BoardEdge& kept = sub.graph.edges[0];
  EXPECT_NE(kept.id, "e1");
  EXPECT_EQ(kept.id.size(), 8u);
  EXPECT_EQ(kept.id.find_first_not_of("0123456789abcdef"), std::string::npos) << kept.id;
  // The new id cannot be foreseen, so it is taken over from the result and the comparison is about
  // the ends and the ports.
  EXPECT_EQ(kept, (types::BoardEdge{kept.id, "a", "out:image", "b", "in:image"}));
  EXPECT_EQ(sub.dropped_edges, 2u);
}

TEST_F(WorkflowTemplatesTest, RefusalsLeaveTheFileUntouched) {
  // A first save creates the file, so that a wrong rewrite or an extra backup would change the
  // tree compared at the end.
  save("Kept");
  const std::map<std::string, std::string> before = test::file_tree(root());
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::string answer;
  };
  // The name in the first row is blank only if the ideographic space U+3000 counts as white space
  // too. One wrong id refuses the whole selection, and the error lists just the wrong ids in the
  // order given, so "a" is not among them.
  const Case cases[] = {
      {" \t\u3000", {"a"}, "400 A workflow template needs a name."},
      {"Set", {}, "400 Select at least one workflow node to save as a workflow."},
      {"Set", {"a", "n", "ghost"}, "400 These ids are not workflow nodes on the board: n, ghost."},
      {"Set", {"bare"}, "400 These ids are not workflow nodes on the board: bare."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(refusal(c.name, c.ids), c.answer);
  }
  // The name is checked before the board is read: an id that names no folder is not reached.
  try {
    save_template("../p1", " ", std::nullopt, std::nullopt, {"a"});
    ADD_FAILURE() << "saved";
  } catch (const AppError& e) {
    EXPECT_EQ(client_text(e), "400 A workflow template needs a name.");
  }
  EXPECT_EQ(test::file_tree(root()), before);
}

TEST_F(WorkflowTemplatesTest, AFirstItemOfAnIdDecides) {
  types::Board board = sample_board();
  board.items.push_back(note_item("a"));  // a later item with a's id is not looked at
  // A note in front of the real node b hides it, while the note added behind a does no harm. Only
  // b may be refused.
  board.items.insert(board.items.begin(), note_item("b"));
  try {
    serialize_subgraph(board, {"a", "b"});
    ADD_FAILURE() << "accepted";
  } catch (const AppError& e) {
    EXPECT_EQ(client_text(e), "400 These ids are not workflow nodes on the board: b.");
  }
}

TEST_F(WorkflowTemplatesTest, ANameInOtherAsciiCaseAddsAVersion) {
  // White space around the name is cut before it is stored and compared.
  const WorkflowTemplate first = save("  Portrait set \n", {"a"}, "Soft light", "portraits");
  EXPECT_EQ(first.name, "Portrait set");
  ASSERT_EQ(first.versions.size(), 1u);
  EXPECT_EQ(first.versions[0].version, 1u);

  struct Case {
    const char* name;
    std::optional<std::string_view> description, category;
    std::uint32_t version;
    const char* want_description;
    const char* want_category;
  };
  // The rows build on each other and must run in this order, each adding one version to the
  // template saved above. A missing or blank description or category keeps the stored one, and any
  // other text replaces it after trimming.
  const Case cases[] = {
      {"PORTRAIT SET", std::nullopt, std::nullopt, 2, "Soft light", "portraits"},
      {"portrait set", "  ", "", 3, "Soft light", "portraits"},
      {"Portrait Set", " Hard light ", std::nullopt, 4, "Hard light", "portraits"},
      {"portrait SET", std::nullopt, "people", 5, "Hard light", "people"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WorkflowTemplate t = save(c.name, {"a", "b"}, c.description, c.category);
    EXPECT_EQ(t.id, first.id);
    // The spelling of the first save stays, whichever case later saves use.
    EXPECT_EQ(t.name, "Portrait set");
    EXPECT_EQ(t.created_at, first.created_at);
    EXPECT_EQ(t.versions.back().version, c.version);
    EXPECT_EQ(t.description, c.want_description);
    EXPECT_EQ(t.category, c.want_category);
  }
  // Non-ASCII letters in other case, or a name of other length, name other templates.
  EXPECT_NE(save("Écran").id, save("écran").id);
  EXPECT_NE(save("Portrait set ·").id, first.id);
  // The four are the versioned one, the two spellings just saved and the name with the extra
  // character.
  EXPECT_EQ(list_templates("p1").size(), 4u);
}

TEST_F(WorkflowTemplatesTest, KeepsTheNewestTenVersions) {
  for (int i = 1; i <= 12; ++i) {
    const WorkflowTemplate t = save("Set");
    // Trimming begins with the eleventh save, so the earlier ones are not looked at.
    if (i < 11) continue;
    ASSERT_EQ(t.versions.size(), 10u);
    // Old versions go but numbers are not reused: the eleventh save leaves 2 to 11 and the twelfth
    // leaves 3 to 12.
    EXPECT_EQ(t.versions.front().version, static_cast<std::uint32_t>(i - 9));
    EXPECT_EQ(t.versions.back().version, static_cast<std::uint32_t>(i));
  }
  // Read back from the file, to show that the trimmed list is also what was stored.
  EXPECT_EQ(load_template_store("p1").templates.at(0).versions.front().version, 3u);
}

TEST_F(WorkflowTemplatesTest, OneTimeForTemplateAndVersionAndARedrawnIdOnCollision) {
  auto previous_clock = set_clock(std::make_shared<FakeClock>(
      SystemTime(std::chrono::milliseconds(1'780'000'000'120))));
  auto previous_random = set_random(std::make_shared<SeededRandom>(5));
  // A single node has no inner edge, so no edge id is drawn beside the template's id.
  const WorkflowTemplate first = save("One", {"a"});
  // Restarting the seed makes the second save draw the id that the first template already has.
  // Unless it draws again, both templates would share one id.
  set_random(std::make_shared<SeededRandom>(5));  // the same first draw again
  const WorkflowTemplate second = save("Two", {"a"});
  // The clock and the random source are shared by the process. They go back before the checks, so
  // a check that ends the test early cannot leave the fixed ones behind.
  set_clock(previous_clock);
  set_random(previous_random);

  // The time keeps its 120 milliseconds. A whole second is written without a fraction, as the
  // stored form further down shows.
  EXPECT_EQ(first.created_at, "2026-05-28T20:26:40.120+00:00");
  EXPECT_EQ(first.versions.at(0).created_at, first.created_at);
  EXPECT_NE(second.id, first.id);
  EXPECT_EQ(second.id.size(), 8u);
}

// The file holds at most kMaxTemplateStoreBytes: a save that would pass it is 413 and writes
// nothing. With the clock fixed, the file grows byte for byte with the saved node's prompt.
TEST_F(WorkflowTemplatesTest, TheFileStopsAtItsCap) {
  auto previous_clock =
      set_clock(std::make_shared<FakeClock>(SystemTime(std::chrono::seconds(1'780'000'000))));
  // One node "big" on a board of its own project; the template saved from it.
  const auto save_prompt = [](const char* project, std::size_t length) {
    types::Board board;
    board.items = {node_item("big", 0, 0)};
    board.items[0].node->prompt = std::string(length, 'p');
    test::put_board(project, board);
    return save_template(project, "Big", std::nullopt, std::nullopt, {"big"});
  };
  constexpr std::size_t kProbe = 100;
  (void)save_prompt("p1", kProbe);
  // The probe's size less its 100 letters is the fixed part of the file, and the prompt may fill
  // the rest up to the cap. Were the probe file 500 bytes long, the fixed part would be 400 and
  // at_cap the cap less 400.
  const std::size_t at_cap = kMaxTemplateStoreBytes - fs::file_size(file()) + kProbe;

  (void)save_prompt("p2", at_cap);
  // A file of exactly the cap is still accepted.
  EXPECT_EQ(fs::file_size(registry::project_dir_path("p2") / "workflow-templates.json"),
            kMaxTemplateStoreBytes);

  try {
    (void)save_prompt("p3", at_cap + 1);
    ADD_FAILURE() << "saved";
  } catch (const AppError& e) {
    EXPECT_EQ(client_text(e), "413 A project's workflow templates hold at most 16 MiB.");
  }
  // The folder does exist, since the board was put there before the save was refused. No name may
  // start like the template file, which covers the file itself and any backup named after it.
  for (const auto& entry : fs::recursive_directory_iterator(registry::project_dir_path("p3")))
    EXPECT_FALSE(entry.path().filename().string().starts_with("workflow-templates"))
        << entry.path();
  set_clock(previous_clock);
}

TEST_F(WorkflowTemplatesTest, ListsByFullLowerCaseKeepingTiesInStoredOrder) {
  // Sorting lower-cases É as well, unlike the matching of names on saving. So "Éa" and "éa" are
  // two templates with equal sort keys, and the one saved first stays first.
  for (const char* name : {"beta", "Éa", "Alpha", "éa", "alpha 2"}) save(name);
  std::vector<std::string> names;
  for (const WorkflowTemplate& t : list_templates("p1")) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha 2", "beta", "Éa", "éa"}));
}

TEST_F(WorkflowTemplatesTest, DeletesByIdAndAnUnknownIdWritesNothing) {
  const WorkflowTemplate kept = save("Kept");
  const WorkflowTemplate gone = save("Gone");
  const std::map<std::string, std::string> before = test::file_tree(root());
  try {
    // An id must match exactly. The blank in front is not trimmed as it would be in a name, and
    // the error quotes it too.
    delete_template("p1", " " + gone.id);
    ADD_FAILURE() << "deleted";
  } catch (const AppError& e) {
    EXPECT_EQ(client_text(e), "404 Custom workflow template \" " + gone.id + "\" not found.");
  }
  EXPECT_EQ(test::file_tree(root()), before) << "no rewrite, no backup";
  delete_template("p1", gone.id);
  const std::vector<WorkflowTemplate> left = list_templates("p1");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, kept.id);
}

TEST_F(WorkflowTemplatesTest, TheStoredFormLeavesOutAbsentKeys) {
  types::Board board = sample_board();
  // Only b gets a text and a source, so the expected file shows one node with these keys and one
  // without them.
  board.items[1].text = "B";
  board.items[1].src = "b.png";
  test::put_board("p1", board);
  auto previous_clock =
      set_clock(std::make_shared<FakeClock>(SystemTime(std::chrono::seconds(1'780'000'000))));
  const WorkflowTemplate t = save("Pair", {"a", "b"});
  set_clock(previous_clock);
  // The edge id is random, so the expected text has to take it from the returned template.
  const std::string edge_id = t.versions[0].graph.edges.at(0).id;
  // The whole file is compared, with its key order and indentation. Description and category are
  // missing because none was given, and a node keeps its offsets but not its size on the board.
  // The two dropped edges are b-c and n-a, which have just one end in the selection.
  EXPECT_EQ(test::slurp(file()), R"({
  "templates": [
    {
      "id": ")" + t.id + R"(",
      "name": "Pair",
      "created_at": "2026-05-28T20:26:40+00:00",
      "versions": [
        {
          "version": 1,
          "created_at": "2026-05-28T20:26:40+00:00",
          "graph": {
            "nodes": [
              {
                "id": "a",
                "dx": 0.0,
                "dy": 30.0,
                "node": {
                  "nodeKind": "generation",
                  "prompt": "a red chair"
                }
              },
              {
                "id": "b",
                "dx": 200.0,
                "dy": 0.0,
                "text": "B",
                "src": "b.png",
                "node": {
                  "nodeKind": "generation",
                  "prompt": "a red chair"
                }
              }
            ],
            "edges": [
              {
                "id": ")" + edge_id + R"(",
                "from": "a",
                "from_port": "out:image",
                "to": "b",
                "to_port": "in:image"
              }
            ]
          },
          "dropped_edges": 2
        }
      ]
    }
  ]
})");
}

TEST_F(WorkflowTemplatesTest, ReadingRulesAndRecoveryFromABackup) {
  // The smallest version used here, with an empty graph and no dropped_edges key, which must then
  // read as 0.
  const std::string version =
      R"({"version":1,"created_at":"t","graph":{"nodes":[],"edges":[]}})";
  struct Case {
    const char* name;
    std::string text;
    std::size_t templates;  // read from the file; SIZE_MAX: unreadable
    std::uint32_t dropped = 0;
  };
  const std::size_t unreadable = SIZE_MAX;
  // A missing list means an empty store and a null description counts as absent, so those files
  // are readable. A fault inside one template, one version or one node makes the whole file
  // unreadable; the faulty entry is not just skipped.
  const Case cases[] = {
      {"no templates key", R"({"other":1})", 0},
      {"no dropped_edges", R"({"templates":[{"id":"t1","name":"N","created_at":"t",)"
                           R"("description":null,"versions":[)" + version + "]}]}",
       1, 0},
      {"a template without id", R"({"templates":[{"name":"N","created_at":"t","versions":[]}]})",
       unreadable},
      {"a key twice", R"({"templates":[],"templates":[]})", unreadable},
      {"a null version", R"({"templates":[{"id":"t1","name":"N","created_at":"t",)"
                         R"("versions":[null]}]})",
       unreadable},
      {"dx as text", R"({"templates":[{"id":"t1","name":"N","created_at":"t","versions":[)"
                     R"({"version":1,"created_at":"t","graph":{"nodes":[{"id":"a","dx":"0",)"
                     R"("dy":0,"node":{"nodeKind":"input"}}],"edges":[]}}]}]})",
       unreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the files and backups of the row before, which the fallback might otherwise pick up.
    // The board goes with the folder and is needed again for the save.
    fs::remove_all(file().parent_path());
    test::put_board("p1", sample_board());
    const WorkflowTemplate good = save("Good");
    // The backup is taken from the file that a later save replaces.
    test::spit(file().string() + ".bak.20200101T000000000", test::slurp(file()));
    // The bad text replaces the file directly and not through a save, so the backup written just
    // before is the only good copy.
    test::spit(file(), c.text);
    const TemplateStore store = load_template_store("p1");
    if (c.templates == unreadable) {
      ASSERT_EQ(store.templates.size(), 1u);
      // The id is drawn anew in each round, so a match proves that this round's backup was read.
      EXPECT_EQ(store.templates[0].id, good.id) << "fell back to the backup";
    } else {
      ASSERT_EQ(store.templates.size(), c.templates);
      // The row with an empty store has no version to look into.
      if (c.templates) {
        EXPECT_EQ(store.templates[0].versions.at(0).dropped_edges, c.dropped);
      }
    }
  }
}

TEST_F(WorkflowTemplatesTest, RacingSavesLoseNothing) {
  std::vector<std::thread> threads;
  // Each thread saves five names of its own and five times the common name: 20 single templates
  // plus one shared make the 21 expected. A save that read the store before another's write and
  // wrote after it would lose one.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 5; ++i) {
        save_template("p1", "Own " + std::to_string(t) + "-" + std::to_string(i), std::nullopt,
                      std::nullopt, {"a"});
        save_template("p1", "Shared", std::nullopt, std::nullopt, {"b"});
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const std::vector<WorkflowTemplate> all = list_templates("p1");
  ASSERT_EQ(all.size(), 21u);
  // "Shared" sorts behind all the names that start with "Own", so it is the last entry.
  const WorkflowTemplate& shared = all.back();
  ASSERT_EQ(shared.name, "Shared");
  // 20 saves of one name: versions 11 to 20 remain, none skipped.
  ASSERT_EQ(shared.versions.size(), 10u);
  for (std::uint32_t i = 0; i < 10; ++i) EXPECT_EQ(shared.versions[i].version, 11 + i);
}

TEST_F(WorkflowTemplatesTest, ASaveReadsAsTheOldOrTheNewStoreAfterAKill) {
  test::CrashSweep sweep;
  std::string old_bytes;
  // Gives each kill point the same start, a store holding just "Old", and notes its bytes for the
  // check.
  sweep.setup = [&] {
    fs::remove_all(file().parent_path());
    test::put_board("p1", sample_board());
    save("Old");
    old_bytes = test::slurp(file());
  };
  sweep.operation = [] { save("New", {"a", "b", "c"}); };
  sweep.recover = [](const test::CrashPoint&) { (void)load_template_store("p1"); };
  sweep.check = [&](const test::CrashPoint& at) {
    SCOPED_TRACE("kill at " + std::to_string(at.step));
    const std::string now = test::slurp(file());
    const TemplateStore store = load_template_store("p1");
    // The old state is compared byte for byte. The new one holds ids that cannot be known
    // beforehand, so it is recognised by its names and by the three nodes of the saved graph.
    const bool is_old = now == old_bytes;
    const bool is_new = store.templates.size() == 2 && store.templates[0].name == "Old" &&
                        store.templates[1].name == "New" &&
                        store.templates[1].versions.at(0).graph.nodes.size() == 3;
    EXPECT_TRUE(is_old || is_new) << now;
    // A save that ran to its end without an injected fault must have taken effect. After a kill or
    // a fault, either state will do.
    if (at.completed && at.fault_step == 0) {
      EXPECT_TRUE(is_new);
    }
    // Checked apart from the contents, because a store put back from a backup could pass as the
    // old one.
    EXPECT_FALSE(fs::exists(root() / fsutil::kQuarantineDir)) << "nothing was unreadable";
  };
  // Guards against a sweep with hardly any kill points, which would pass without having tested
  // much.
  EXPECT_GT(test::run_crash_sweep(sweep), 3u);
  EXPECT_GT(test::run_fault_crash_sweep(sweep, 2), 3u);
}

}  // namespace
}  // namespace zorv::workflows
