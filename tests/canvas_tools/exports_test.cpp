// Board exports: export_nodes' argument checks, the output folders it refuses before anything is
// made (the project folder, a store's own name, a hidden step, a link on the way), repeats and
// missing ids, and an unsafe id after earlier files; export_html's selection (frames pull in what
// lies wholly inside), stacking order with ties, layer names, escaping, and the page read back by
// python3's html.parser.
#include "canvas_tools/exports.hpp"
#include "canvas_tools/board_views.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "canvas_fixture.hpp"
#include "first_party_mcp/registry_snapshot.hpp"
#include "json/json.hpp"
#include "support/board_files.hpp"
#include "support/crash_harness.hpp"
#include "support/python_oracle.hpp"
#include "workspace/paths.hpp"

namespace zorv::canvas_tools {
namespace {

namespace fs = std::filesystem;
using test::Json;
using test::refusal;
using test::Refusal;
using types::BoardItem;

// The tests store a board for p1, call h_export_nodes or h_export_html, and compare the files
// written under the project folder byte for byte. Refused calls are followed by checks that no
// folder or file appeared and that the stored board is unchanged. One test kills the export at
// successive steps, one takes its formats from the tool catalog, and one reads the page back with
// a real HTML parser. Expected item files come from json::to_pretty on the board as loaded again,
// so they follow the stored form of an item.
BoardItem export_item(std::string id, std::string kind, float x, float y, float w, float h, int z = 0) {
  BoardItem i;
  i.id = std::move(id);
  i.kind = std::move(kind);
  i.x = x;
  i.y = y;
  i.w = w;
  i.h = h;
  i.z = z;
  return i;
}

// The refusal quotes the path just as the caller wrote it, so "./" and "./planner.json" are
// expected back without being normalised.
std::string outside_text(std::string_view relative) {
  return "\"" + std::string(relative) + "\" must be a relative path inside the file's own directory.";
}

// Reads in binary mode so that line breaks are compared exactly. A file that does not exist gives
// an empty string, not an error, so absence is tested separately with fs::exists.
std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class ExportsTest : public test::CanvasToolsTest {
 protected:
  ExportsTest() {
    board::Board b;
    // The id "n1" is used twice with different geometry, which lets a test see which of the two
    // items is exported.
    b.items = {export_item("n1", "note", 10, 20, 100, 50, 3), export_item("ph", "photo", 0, 0, 40, 40, 1),
               export_item("n1", "note", 1, 1, 10, 10)};
    b.items[0].text = "One";
    b.items[1].src = "a.png";
    zorv::test::put_board("p1", b);
  }
  static fs::path project() { return workspace::project_dir_path("p1"); }
};

TEST_F(ExportsTest, ExportNodesChecksAndWrites) {
  const std::string empty = "export_nodes requires a non-empty nodeIds array.";
  EXPECT_EQ(refusal([] { return h_export_nodes({{"fileId", "p1"}}); }), (Refusal{400, empty}));
  EXPECT_EQ(refusal([] { return h_export_nodes({{"fileId", "p1"}, {"nodeIds", {1, 2}}}); }), (Refusal{400, empty}));
  // The format is compared by case: "JSON" is refused just like an unsupported format, although "
  // json " with spaces is accepted further down.
  for (const char* format : {"png", "JSON", "pdf"}) {
    EXPECT_EQ(refusal([&] { return h_export_nodes({{"fileId", "p1"}, {"nodeIds", {"n1"}}, {"format", format}}); }),
              (Refusal{400, "Only json export is supported in-process (got \"" + std::string(format) + "\")."}));
  }
  // The refused calls above left nothing behind, not even the default output folder.
  EXPECT_FALSE(fs::exists(project() / "exports"));

  // Of the five entries, the number 5 is skipped without being reported, "zz" goes to missing, and
  // the two "n1" and "ph" give three exported entries.
  const Json out = h_export_nodes({{"fileId", "p1"}, {"nodeIds", {"n1", 5, "zz", "n1", "ph"}}, {"format", " json "}});
  EXPECT_EQ(out["format"], "json");
  EXPECT_EQ(out["missing"], (Json{"zz"}));
  ASSERT_EQ(out["exported"].size(), 3u);
  const fs::path n1 = project() / "exports" / "nodes" / "n1.json";
  EXPECT_EQ(out["exported"][0], (Json{{"node", "n1"}, {"path", n1.string()}}));
  EXPECT_EQ(out["exported"][1], out["exported"][0]) << "a repeat is written and listed again";
  const board::Board b = board::load_board("p1");
  EXPECT_EQ(file_bytes(n1), json::to_pretty(b.items[0])) << "the first item with the id, no final line break";
  EXPECT_EQ(file_bytes(project() / "exports" / "nodes" / "ph.json"), json::to_pretty(b.items[1]));

  // The only id is unknown, yet the call succeeds and the folder is made. The slash at the end of
  // outputDir is accepted.
  const Json into = h_export_nodes({{"fileId", "p1"}, {"nodeIds", {"zz"}}, {"outputDir", "exports/empty/"}});
  EXPECT_EQ(into["exported"], Json::array());
  EXPECT_TRUE(fs::is_directory(project() / "exports" / "empty")) << "made even with nothing to write";
}

TEST_F(ExportsTest, ExportNodesRefusesFoldersThatAStoreOwns) {
  const std::string board_before = file_bytes(board::board_path(project()));
  // The list covers paths that leave the project or are absolute, the project folder itself, and
  // names that belong to stores. Those names are also refused in another case ("Directions/sub"),
  // with a backup suffix ("comments.json.bak.1") and behind a leading "./".
  for (const char* dir : {"../out", "/tmp/out", ".", "./", "board.json", "directions", "Directions/sub",
                          "images", "comments.json.bak.1", ".hidden", "exports/.x", "./planner.json"}) {
    EXPECT_EQ(refusal([&] { return h_export_nodes({{"fileId", "p1"}, {"nodeIds", {"n1"}}, {"outputDir", dir}}); }),
              (Refusal{400, outside_text(dir)}))
        << dir;
  }
  EXPECT_FALSE(fs::exists(project() / "exports"));
  EXPECT_FALSE(fs::exists(project() / "n1.json"));
  EXPECT_FALSE(fs::exists(project() / "directions" / "n1.json"));
  EXPECT_EQ(file_bytes(board::board_path(project())), board_before);

  // A link planted where the folder goes, pointing outside the project.
  const fs::path elsewhere = project().parent_path() / "elsewhere";
  // The default folder exports/nodes becomes a link to a folder beside the project. Its path text
  // looks like any inner path, so only a check of what is on disk can refuse it, and the empty
  // target proves that nothing was written through the link.
  fs::create_directories(elsewhere);
  fs::create_directories(project() / "exports");
  fs::create_directory_symlink(elsewhere, project() / "exports" / "nodes");
  EXPECT_EQ(refusal([] { return h_export_nodes({{"fileId", "p1"}, {"nodeIds", {"n1"}}}); }),
            (Refusal{400, outside_text("exports/nodes")}));
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// Ids that are no safe file name are made safe as the board export makes them, each into a file
// of its own; nothing is written outside the folder.
TEST_F(ExportsTest, UnsafeIdsAreMadeSafeEachIntoItsOwnFile) {
  board::Board b;
  b.items = {export_item("ok", "note", 0, 0, 10, 10), export_item("a/b", "note", 0, 0, 10, 10),
             export_item("a\\b", "note", 0, 0, 10, 10), export_item("..", "note", 0, 0, 10, 10),
             export_item(".hidden", "note", 0, 0, 10, 10)};
  zorv::test::put_board("p1", b);
  const Json out =
      h_export_nodes({{"fileId", "p1"}, {"nodeIds", {"ok", "a/b", "a\\b", "..", ".hidden"}}});
  const fs::path dir = project() / "exports" / "nodes";
  // Slashes, backslashes and leading dots become underscores. "a/b" and "a\b" both turn into
  // "a_b", so the second gets the suffix "-2". ".." becomes "__", and ".hidden" becomes "_hidden".
  const std::pair<const char*, const char*> expected[] = {{"ok", "ok.json"}, {"a/b", "a_b.json"},
                                                          {"a\\b", "a_b-2.json"}, {"..", "__.json"},
                                                          {".hidden", "_hidden.json"}};
  ASSERT_EQ(out["exported"].size(), 5u) << out;
  const board::Board stored = board::load_board("p1");
  for (std::size_t i = 0; i < 5; ++i) {
    // The reply keeps the id as it is on the board, and only the path shows the changed name, so a
    // caller can match each file to its item.
    EXPECT_EQ(out["exported"][i], (Json{{"node", expected[i].first}, {"path", (dir / expected[i].second).string()}}));
    EXPECT_EQ(file_bytes(dir / expected[i].second), json::to_pretty(stored.items[i])) << expected[i].second;
  }
  // Had "a/b" been used as a path, a folder named "a" would have been created here.
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_EQ(out["missing"], Json::array());
}

TEST_F(ExportsTest, AKillDuringExportNodesLeavesEachFileOldOrNew) {
  board::Board b;
  b.items = {export_item("a", "note", 0, 0, 10, 10), export_item("b", "note", 0, 0, 10, 10),
             export_item("c", "note", 0, 0, 10, 10)};
  zorv::test::put_board("p1", b);
  const fs::path folder = project() / "exports" / "nodes";
  const fs::path board_file = board::board_path(project());
  const std::string board_before = file_bytes(board_file);
  // The expected items are loaded once before the sweep, so every check compares with the same
  // stored form.
  const board::Board stored = board::load_board("p1");
  // Puts the folder back to three files holding "old", so the result of an earlier run cannot pass
  // for the result of this one.
  const auto setup = [&] {
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const char* id : {"a", "b", "c"}) std::ofstream(folder / (std::string(id) + ".json")) << "old";
  };
  zorv::test::CrashSweep sweep;
  sweep.setup = setup;
  sweep.operation = [] { (void)h_export_nodes({{"fileId", "p1"}, {"nodeIds", {"a", "b", "c"}}}); };
  // A kill may fall between two files, so a mix of old and new files is allowed. Within one file
  // the bytes must be entirely the old text or entirely the new one, never a part of either. Only
  // a run that completed must have replaced all three.
  sweep.check = [&](const zorv::test::CrashPoint& at) {
    SCOPED_TRACE("kill at " + std::to_string(at.step));
    for (std::size_t i = 0; i < 3; ++i) {
      const std::string bytes = file_bytes(folder / (stored.items[i].id + ".json"));
      const std::string fresh = json::to_pretty(stored.items[i]);
      EXPECT_TRUE(bytes == "old" || bytes == fresh) << bytes;
      if (at.completed) EXPECT_EQ(bytes, fresh);
    }
    EXPECT_EQ(file_bytes(board_file), board_before);
  };
  EXPECT_GT(zorv::test::run_crash_sweep(sweep), 6u);
}

// Every format the catalog offers the model for these tools is one their handler takes: a model
// that picks from the schema's list never meets a refusal of the format itself.
TEST_F(ExportsTest, EveryCatalogFormatIsOneTheHandlerTakes) {
  const Json snapshot = Json::parse(first_party_mcp::registry_snapshot_text());
  // Finds a tool's format schema by its title in the catalog. If there is none, the failure is
  // recorded and a null is returned, which then stops the test at the check for "enum".
  const auto format_schema = [&](std::string_view title) {
    for (const Json& artifact : snapshot["artifacts"]) {
      if (artifact.value("title", "") == title && artifact.contains("schema"))
        return artifact["schema"]["properties"]["format"];
    }
    ADD_FAILURE() << title << " is not in the catalog";
    return Json();
  };
  // Each argument set works without a format, so when a call fails in the loops below, the format
  // added there is what made the difference.
  const struct {
    std::string_view tool;
    std::function<Json(const Json&)> handler;
    Json args;
  } tools[] = {
      {"export_nodes", h_export_nodes, {{"fileId", "p1"}, {"nodeIds", {"n1"}}}},
      {"export_html", h_export_html, {{"fileId", "p1"}}},
      {"get_jsx", h_get_jsx, {{"fileId", "p1"}, {"nodeId", "document"}}},
  };
  for (const auto& t : tools) {
    const Json schema = format_schema(t.tool);
    ASSERT_TRUE(schema.contains("enum")) << t.tool;
    // A default must be one of the offered values, and a call that leaves the format out must
    // report that same value as the one it used.
    if (schema.contains("default")) {
      EXPECT_NE(std::ranges::find(schema["enum"], schema["default"]), schema["enum"].end()) << t.tool;
      Json bare = t.args;
      EXPECT_EQ(Json(t.handler(bare).value("format", "")), schema["default"]) << t.tool << ": the default is what runs";
    }
    for (const Json& format : schema["enum"]) {
      Json args = t.args;
      args["format"] = format;
      // The exception is caught for each format, so one refusal is reported with the tool and
      // format named and the loop still tries the rest.
      try {
        (void)t.handler(args);
      } catch (const AppError& e) {
        ADD_FAILURE() << t.tool << " format " << format << ": " << e.message();
      }
    }
  }
}

TEST_F(ExportsTest, ExportHtmlSelectionOrderAndEscaping) {
  board::Board b;
  // The frame covers 0 to 200 both ways. "in" spans 10 to 60 and "ph" ends at 50.5 by 60, so both
  // lie inside it. "edge" runs from 180 to 230 and crosses the right side, and "far" lies outside.
  // Selecting the frame therefore gives three nodes.
  b.items = {export_item("f", "frame", 0, 0, 200, 200, 5), export_item("in", "note", 10, 10, 50, 50, 2),
             export_item("edge", "note", 180, 10, 50, 50, 1), export_item("ph", "photo", 20, 20, 30.5f, 40, 2),
             export_item("far", "note", 1000, 1000, 20, 20, 0)};
  b.items[1].text = "a < b > c & \"d\" 'e'";
  b.items[3].src = "x\"y.png";
  zorv::test::put_board("p1", b);

  EXPECT_EQ(refusal([] { return h_export_html({{"fileId", "p1"}, {"format", "html-css"}}); }),
            (Refusal{400, "Only html / html-tailwind output is supported in-process (got \"html-css\")."}));
  const Json all = h_export_html({{"fileId", "p1"}});
  EXPECT_EQ(all["format"], "html-tailwind");
  EXPECT_EQ(all["nodeCount"], 5);
  const fs::path page_path = project() / "exports" / "board.html";
  EXPECT_EQ(all["path"], page_path.string());
  const std::string page = file_bytes(page_path);
  // The reported size is the number of bytes in the file, which is not the same as a count of
  // characters.
  EXPECT_EQ(all["bytes"], page.size());

  // The number 3 among the ids is skipped. Only the JSON value false removes the layer names; the
  // text "no" used further down keeps them.
  const Json framed = h_export_html({{"fileId", "p1"}, {"nodeIds", {"f", 3}}, {"format", " html "},
                                     {"includeLayerNames", false}, {"outputPath", "exports/frame.html"}});
  EXPECT_EQ(framed["format"], "html");
  EXPECT_EQ(framed["nodeCount"], 3);
  // No z-index is written, so the order of the elements does the stacking. "in" and "ph" share z 2
  // and keep their stored order, and the frame with z 5 comes last. In text and attributes <, >, &
  // and double quotes are escaped, while single quotes stay as they are.
  const std::string want =
      "<!doctype html>\n<html>\n<head><meta charset=\"utf-8\" /><title>Zorv board export</title></head>\n"
      "<body>\n<div style=\"position:relative;\">\n"
      "  <div data-node-id=\"in\" style=\"position:absolute;left:10px;top:10px;width:50px;height:50px;\">"
      "a &lt; b &gt; c &amp; &quot;d&quot; 'e'</div>\n"
      "  <img data-node-id=\"ph\" src=\"images/x&quot;y.png\" "
      "style=\"position:absolute;left:20px;top:20px;width:30.5px;height:40px;object-fit:cover;\" />\n"
      "  <div data-node-id=\"f\" style=\"position:absolute;left:0px;top:0px;width:200px;height:200px;\"></div>\n"
      "</div>\n</body>\n</html>\n";
  EXPECT_EQ(file_bytes(project() / "exports" / "frame.html"), want);

  // An unknown id is no error here: the page is written with no nodes.
  const Json none = h_export_html({{"fileId", "p1"}, {"nodeIds", {"zz"}}, {"includeLayerNames", "no"},
                                   {"outputPath", "exports/none.html"}});
  EXPECT_EQ(none["nodeCount"], 0);
  b.items = {export_item("p", "photo", 0, 0, 10, 10)};
  zorv::test::put_board("p1", b);
  (void)h_export_html({{"fileId", "p1"}, {"includeLayerNames", "no"}, {"outputPath", "exports/photo.html"}});
  // A photo without src gets the bare prefix "images/", the same as in item_to_jsx.
  EXPECT_NE(file_bytes(project() / "exports" / "photo.html")
                .find("<img data-node-id=\"p\" data-layer-name=\"photo\" src=\"images/\" style="),
            std::string::npos);

  // The page path follows the same rule as the node folder: nothing outside the project and
  // nothing under a store's name. The check after the loop confirms that no file was made.
  for (const char* path : {"directions/look.html", "board.json", "../x.html"}) {
    EXPECT_EQ(refusal([&] { return h_export_html({{"fileId", "p1"}, {"outputPath", path}}); }).status, 400) << path;
  }
  EXPECT_FALSE(fs::exists(project() / "directions" / "look.html"));
}

TEST_F(ExportsTest, ThePageReadsBackThroughPythonsHtmlParser) {
  board::Board b;
  // Ids, text and file names carry characters that have a meaning in HTML, and the geometry
  // includes negative, very small and fractional values. A mistake in escaping or number
  // formatting would change what the parser reads back.
  b.items = {export_item("n<1>", "Hero Banner", 0.1f, -12.25f, 120, 40, 2), export_item("p&2", "photo", 1e-3f, 3, 10, 10000, 1),
             export_item("q\"3", "note", -50000, 50000, 33.3f, 10, 2)};
  b.items[0].text = "Tom & \"Jerry\" <3";
  b.items[1].src = "a'b.png";
  zorv::test::put_board("p1", b);
  (void)h_export_html({{"fileId", "p1"}});
  // The parser turns character references back into plain characters, so its output can be
  // compared with the item's own strings. An img has neither text nor an end tag, so the script
  // drops it as the current element at once; otherwise the text that follows would be added to it.
  const std::string script = R"(
import sys, json
from html.parser import HTMLParser
class P(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.items = []
        self.current = None
    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if 'data-node-id' in a:
            self.current = {'tag': tag, 'id': a['data-node-id'], 'layer': a.get('data-layer-name'),
                            'src': a.get('src'), 'style': a['style'], 'text': ''}
            self.items.append(self.current)
            if tag == 'img':
                self.current = None
    def handle_endtag(self, tag):
        if tag == 'div':
            self.current = None
    def handle_data(self, data):
        if self.current is not None:
            self.current['text'] += data
p = P()
p.feed(sys.stdin.read())
print(json.dumps(p.items))
)";
  const Json parsed = Json::parse(zorv::test::python_oracle(script, file_bytes(project() / "exports" / "board.html")));
  ASSERT_EQ(parsed.size(), 3u);
  // The expected page order is by z: items[1] has z 1, then items[0] and items[2] share z 2 and
  // keep their stored order.
  const BoardItem* order[] = {&b.items[1], &b.items[0], &b.items[2]};
  for (std::size_t i = 0; i < 3; ++i) {
    const BoardItem& it = *order[i];
    const Json& p = parsed[i];
    EXPECT_EQ(p["id"], it.id);
    // The exported page keeps the kind unchanged as the layer name, here "Hero Banner".
    // item_to_jsx would write "hero-banner".
    EXPECT_EQ(p["layer"], it.kind);
    EXPECT_EQ(p["tag"], it.kind == "photo" ? "img" : "div");
    if (it.kind == "photo") {
      EXPECT_EQ(p["src"], "images/" + it.src.value_or(""));
    } else {
      EXPECT_EQ(p["text"], it.text.value_or(""));
    }
    // The style numbers read back as the item's floats.
    std::string style = p["style"];
    float got[4] = {};
    const char* keys[] = {"left:", "top:", "width:", "height:"};
    for (int k = 0; k < 4; ++k) {
      const auto at = style.find(keys[k]);
      ASSERT_NE(at, std::string::npos) << style;
      // stof stops at the first character that is not part of the number, so the px suffix does no
      // harm.
      got[k] = std::stof(style.substr(at + std::strlen(keys[k])));
    }
    // The comparison is exact, so the text must carry enough digits to give the same float again,
    // as "33.3" does for 33.3f.
    EXPECT_EQ(got[0], float(it.x)) << style;
    EXPECT_EQ(got[1], float(it.y)) << style;
    EXPECT_EQ(got[2], float(it.w)) << style;
    EXPECT_EQ(got[3], float(it.h)) << style;
  }
}

}  // namespace
}  // namespace zorv::canvas_tools
