// A look exported as a ComfyUI direction document and the listing of a project's exports: file
// names, targets, the direction read, validated and written back, errors that write nothing,
// backups, the document byte for byte (keys sorted at every level, checked by Python too) and
// what the listing leaves out.
#include "directions/direction_export.hpp"

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "store/fsutil.hpp"
#include "support/file_bytes.hpp"
#include "support/python_oracle.hpp"
#include "support/temp_root.hpp"

namespace zorv::direction_export {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Most sections and most texture fields are left out on purpose, because the export fills them in
// as null. The artists stand in descending order, so a writer that sorted array items as well as
// keys would be caught.
constexpr const char* kDirection = R"({"texture":{"grain":"fine"},"reference_artists":["B","A"]})";

// Exports with no custom path land under root()/p1/exports, which exports() spells out
// independently of the code under test. Helpers default to workspace "p1" so that a test names
// only what it varies.
class DirectionExportTest : public test::TempRootTest {
 protected:
  // Leaves the custom path at nullopt, so the file name is derived from the name. Tests of custom
  // paths or other workspaces build the request by hand instead.
  types::ExportRequest request(std::string name, std::string direction = kDirection) const {
    return types::ExportRequest{"p1", std::move(direction), "warm dusk, 35mm", std::move(name),
                                std::nullopt};
  }
  fs::path exports() const { return root() / "p1" / "exports"; }
  // Returns a set, so tests compare which files are listed and not their order. A failed listing
  // is reported and then treated as empty, which lets the test carry on. Each row's path is
  // checked against p1's folder, so the helper fits only workspaces whose rows live there.
  std::set<std::string> listed(std::string_view workspace = "p1") const {
    std::set<std::string> names;
    auto rows = list_exports(workspace);
    EXPECT_TRUE(rows) << rows.error().what();
    for (const types::ExportResult& r : rows.value_or(std::vector<types::ExportResult>{})) {
      EXPECT_EQ(r.path, (exports() / r.filename).string());
      names.insert(r.filename);
    }
    return names;
  }
  static Json document(const fs::path& file) { return Json::parse(test::slurp(file)); }
};

TEST_F(DirectionExportTest, TheDocumentByteForByte) {
  auto exported = export_direction(request("Summer look"));
  ASSERT_TRUE(exported) << exported.error().what();
  const fs::path file = exports() / "Summer look.json";
  EXPECT_EQ(exported->path, file.string());
  EXPECT_EQ(exported->filename, "Summer look.json");
  const std::string text = test::slurp(file);
  ASSERT_FALSE(text.empty());
  // The document ends at its closing brace. The check on empty text comes first because back() on
  // an empty string is undefined.
  EXPECT_NE(text.back(), '\n');

  Json doc = Json::parse(text);
  // The time is the one value that cannot be known beforehand. Its form is checked on its own (a
  // UTC offset written as +00:00, not Z, and parseable), then the string is spliced into the
  // expected text.
  const std::string at = doc.at("exported_at");
  EXPECT_TRUE(at.ends_with("+00:00")) << at;
  EXPECT_TRUE(timefmt::parse_rfc3339(at)) << at;
  // An absent section such as composition becomes a single null, while a section that is present
  // gets each of its missing fields as null: texture with only grain set is written with five
  // keys. Array order is kept, B before A.
  const std::string expect =
      "{\n"
      "  \"comfyui_usage\": {\n"
      "    \"base_prompt_input\": \"Use the 'compiled_prompt' field as your base_prompt, or write "
      "your own task and let the node compile\",\n"
      "    \"direction_json_input\": \"Paste the 'direction' object above into the direction_json "
      "input\",\n"
      "    \"node\": \"QuillmoraDirectionCompile\"\n"
      "  },\n"
      "  \"compiled_prompt\": \"warm dusk, 35mm\",\n"
      "  \"direction\": {\n"
      "    \"color_palette\": null,\n"
      "    \"composition\": null,\n"
      "    \"environment\": null,\n"
      "    \"lighting\": null,\n"
      "    \"reference_artists\": [\n"
      "      \"B\",\n"
      "      \"A\"\n"
      "    ],\n"
      "    \"subject_direction\": null,\n"
      "    \"texture\": {\n"
      "      \"capture_style\": null,\n"
      "      \"film_stock\": null,\n"
      "      \"grain\": \"fine\",\n"
      "      \"imperfections\": null,\n"
      "      \"motion_character\": null\n"
      "    }\n"
      "  },\n"
      "  \"exported_at\": \"" + at + "\",\n"
      "  \"format\": \"quillmora-direction\",\n"
      "  \"name\": \"Summer look\",\n"
      "  \"version\": \"1.0.0\"\n"
      "}";
  EXPECT_EQ(text, expect);

  // Python reads the keys in file order: ascending at every level.
  const std::string verdict = test::python_oracle(
      "import json,sys\n"
      "bad=[]\n"
      "def hook(pairs):\n"
      "    keys=[k for k,_ in pairs]\n"
      "    if keys!=sorted(keys): bad.append(keys)\n"
      "    return dict(pairs)\n"
      "json.loads(sys.stdin.read(), object_pairs_hook=hook)\n"
      "print('sorted' if not bad else bad)\n",
      text);
  // nlohmann::json stores object keys sorted, so parsing the text back in C++ could not show the
  // order in the file. The hook receives the pairs as they were read, at each nesting level. The
  // newline comes from Python's print.
  EXPECT_EQ(verdict, "sorted\n");
}

TEST_F(DirectionExportTest, NamesTargetsAndDirections) {
  // The nine characters become "_" in the file name; the document keeps the name.
  const std::string odd = "a/b\\c:d*e?f\"g<h>i|j";
  auto one = export_direction(request(odd));
  ASSERT_TRUE(one) << one.error().what();
  EXPECT_EQ(one->filename, "a_b_c_d_e_f_g_h_i_j.json");
  EXPECT_EQ(document(exports() / one->filename)["name"], odd);
  // Two different names can reduce to one file name. The second export then succeeds and takes
  // over the first one's path instead of picking a new name.
  auto same = export_direction(request("a_b_c_d_e_f_g_h_i_j"));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->path, one->path);

  // Blank, array and text directions.
  struct Case {
    std::string direction;
    Json expect;
  };
  // Blank text counts as an empty object. Only objects have their sections checked: a texture that
  // is plain text passes inside an array here, but is refused in an object in
  // RefusalsWriteNothing. Scalars are written through unchanged.
  const std::vector<Case> cases = {
      {"  \n ", Json::object()},
      {"{}", Json::object()},
      {R"([{"texture":"not checked"}])", Json::parse(R"([{"texture":"not checked"}])")},
      {R"("just text")", "just text"},
      {"42", 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.direction);
    // All the cases share one name and so one file. Each round must therefore read the document
    // before the next export replaces it.
    auto r = export_direction(request("kinds", c.direction));
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_EQ(document(r->path)["direction"], c.expect);
  }

  // An empty name writes ".json", which the listing leaves out.
  auto empty = export_direction(request(""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->filename, ".json");

  // Custom paths, untrimmed: an existing folder, a path where nothing is (made as a folder), an
  // existing file of another extension (replaced, its name reported).
  const fs::path chosen = root() / "chosen";
  fs::create_directories(chosen);
  // With a folder as the custom path, the file name is still made from the name, giving Look.json
  // inside it. The order of the fields is workspace, direction, prompt, name, custom path.
  auto in_folder = export_direction({"p1", kDirection, "p", "Look", (chosen).string()});
  ASSERT_TRUE(in_folder);
  EXPECT_EQ(in_folder->path, (chosen / "Look.json").string());
  auto made = export_direction({"p1", kDirection, "p", "Look", (root() / "new dir ").string()});
  ASSERT_TRUE(made);
  EXPECT_EQ(made->path, (root() / "new dir " / "Look.json").string());
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before the export looks at it.
  std::ofstream(chosen / "notes.txt") << "old";
  // The custom path decides the destination alone here. A workspace containing a slash is refused
  // when the exports folder is needed, but does not stop this export.
  auto replaced = export_direction({"../ignored", kDirection, "p", "Look", (chosen / "notes.txt").string()});
  ASSERT_TRUE(replaced) << replaced.error().what();
  EXPECT_EQ(replaced->filename, "notes.txt");
  EXPECT_EQ(document(chosen / "notes.txt")["name"], "Look");
}

TEST_F(DirectionExportTest, RefusalsWriteNothing) {
  struct Case {
    std::string workspace;
    std::string direction;
    std::string kind;
    std::vector<std::string> problems;
  };
  // The kind is checked in each row. For invalid_direction, an empty problem list means exactly
  // one problem of unpinned wording; for the other kinds the list is not looked at.
  const std::vector<Case> cases = {
      {"p1", "{not json", "json", {}},
      {"p1", R"({"texture":"grainy"})", "invalid_direction", {}},  // one reader problem
      {"p1", R"({"composition":{"aspect_ratio":"wide"}})", "invalid_direction",
       {"composition.aspect_ratio 'wide' does not look like 'W:H' (e.g. '16:9')"}},
      {"..", kDirection, "io", {}},
      {"", kDirection, "io", {}},
      {"a/b", kDirection, "io", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.workspace + " " + c.direction);
    auto r = export_direction({c.workspace, c.direction, "p", "Refused", std::nullopt});
    ASSERT_FALSE(r);
    EXPECT_STREQ(r.error().kind(), c.kind.c_str()) << r.error().what();
    if (c.kind == "invalid_direction") {
      // get returns a pointer that is null when the error holds another alternative, so it is
      // asserted before the problems are read.
      const auto* invalid = r.error().get<app_error::InvalidDirection>();
      ASSERT_NE(invalid, nullptr);
      if (c.problems.empty())
        EXPECT_EQ(invalid->problems.size(), 1u);
      else
        EXPECT_EQ(invalid->problems, c.problems);
    }
    EXPECT_FALSE(fs::exists(exports() / "Refused.json"));
  }
  // The listing refuses the same workspace ids as the export does, instead of answering with an
  // empty list.
  for (const char* bad : {"..", "", "a/b"}) {
    auto listed = list_exports(bad);
    EXPECT_FALSE(listed) << bad;
  }
}

TEST_F(DirectionExportTest, ListingShowsCurrentExportsOnly) {
  // An unused workspace is no error. The listing makes the exports folder itself, as the next
  // check shows, unlike the listing of saved looks, which creates nothing.
  EXPECT_TRUE(listed().empty());  // a workspace that never exported
  EXPECT_TRUE(fs::is_directory(exports()));

  ASSERT_TRUE(export_direction(request("Summer look")));
  // Exporting under a name already in use replaces the file with the new direction and keeps the
  // earlier one as a backup beside it, hence two files in the folder.
  ASSERT_TRUE(export_direction(request("Summer look", R"({"texture":{"grain":"coarse"}})")));
  EXPECT_EQ(document(exports() / "Summer look.json")["direction"]["texture"]["grain"], "coarse");
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(exports())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 2u) << "the export and one backup";
  ASSERT_TRUE(export_direction(request("")));
  std::ofstream(exports() / "SHOUT.JSON") << "{}";
  std::ofstream(exports() / "notes.txt") << "x";
  fs::create_directories(exports() / "folder.json");
  // The choice goes by name: the extension must be lowercase .json with something before it. This
  // drops the backup, .json, SHOUT.JSON and notes.txt, but keeps folder.json although it is a
  // directory.
  EXPECT_EQ(listed(), (std::set<std::string>{"Summer look.json", "folder.json"}));
}

}  // namespace
}  // namespace zorv::direction_export
