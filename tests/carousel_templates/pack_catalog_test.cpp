// The pack store above the manifest check: a pack's fonts verified face by face, `get`, the
// catalog of installed packs, and the built-in blank pack written on first use (once, whole,
// also with eight callers at once).
#include "carousel_templates/blank_pack.hpp"
#include "carousel_templates/pack_store.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "json/json.hpp"
#include "support/crash_harness.hpp"
#include "support/font_fixtures.hpp"
#include "support/python_oracle.hpp"
#include "pack_helpers.hpp"
#include "support/temp_root.hpp"

namespace zorv::carousel_templates {
namespace {

namespace fs = std::filesystem;

using testing::outcome;
using testing::read_text;
using testing::refused;
using testing::write_file;

// Fixture with a pack folder that has a fonts directory but no manifest: the tests pass Font
// records straight to fonts(), so a refusal can only come from the font check itself.
class PackFontsTest : public test::TempRootTest {
 protected:
  void SetUp() override {
    pack_ = root() / "pack";
    fs::create_directories(pack_ / "fonts");
    // The fixture writer reports through its text. A failed ASSERT in SetUp makes googletest skip
    // the test body, so no case runs against missing font files.
    ASSERT_EQ(test::write_font_fixtures(pack_ / "fonts"), "ok\n");
  }
  // Builds a record whose digest is taken from the file on disk, so the checksum matches unless a
  // test alters it. A refusal then points at the family, weight, slant or path under test.
  Font font(const std::string& file, const std::string& family, int weight, bool italic) {
    return {family, "fonts/" + file, hash::sha256_hex(read_text(pack_ / "fonts" / file)),
            static_cast<std::uint16_t>(weight), italic};
  }
  fs::path pack_;
};

TEST_F(PackFontsTest, FaceByFace) {
  Font upper = font("regular.ttf", "Fixture Sans", 400, false);
  // The digest stays correct as a number but is written in capitals; the case below expects a
  // mismatch, so digests compare as exact text. The cast to unsigned char is needed because
  // toupper is undefined for negative char values.
  for (char& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    Font font;
    std::string expected;
  };
  // The requested family, weight and slant must all fit one face of the file. For example bold.ttf
  // passes with weight 700 and is refused with 400, though its family name matches. The refusal
  // names the requested family, not the one found in the file. An oblique face satisfies neither
  // the italic nor the upright request.
  const Case cases[] = {
      {"regular", font("regular.ttf", "Fixture Sans", 400, false), "ok"},
      {"bold only for 400", font("bold.ttf", "Fixture Sans", 400, false),
       refused("Font family is not present in imported font: Fixture Sans")},
      {"bold", font("bold.ttf", "Fixture Sans", 700, false), "ok"},
      {"upper-case digest", upper, refused("Font checksum mismatch: Fixture Sans")},
      {"no face", font("empty.ttf", "Fixture Sans", 400, false),
       refused("Unreadable font: Fixture Sans")},
      {"typographic family", font("typo.ttf", "Fixture Typo", 300, false), "ok"},
      {"legacy family", font("typo.ttf", "Fixture Typo Light", 300, false), "ok"},
      {"italic in macStyle", font("mac-italic.ttf", "Fixture Mac", 400, true), "ok"},
      {"macStyle italic is not upright", font("mac-italic.ttf", "Fixture Mac", 400, false),
       refused("Font family is not present in imported font: Fixture Mac")},
      {"oblique for italic", font("oblique.ttf", "Fixture Oblique", 500, true),
       refused("Font family is not present in imported font: Fixture Oblique")},
      {"oblique for upright", font("oblique.ttf", "Fixture Oblique", 500, false),
       refused("Font family is not present in imported font: Fixture Oblique")},
      {"second face of a collection", font("pair.ttc", "Fixture Pair", 700, false), "ok"},
      {"control character", font("regular.ttf", "Fixture\tSans", 400, false),
       refused("Font family contains control characters.")},
      {"C1 control character", font("regular.ttf", "Fixture\xC2\x85Sans", 400, false),
       refused("Font family contains control characters.")},
      {"outside the pack", Font{"Fixture Sans", "../x.ttf", "", 400, false},
       refused("Template path must remain inside its pack.")},
  };
  for (const Case& c : cases) {
    // Each font goes in alone as a one-element list, so one refused case cannot hide the result of
    // the next.
    EXPECT_EQ(outcome(fonts(pack_, {c.font})), c.expected) << c.what;
  }
  // The first failing font ends the call; the database holds the files that passed.
  auto ok = fonts(pack_, {font("regular.ttf", "Fixture Sans", 400, false),
                          font("pair.ttc", "Fixture Pair", 400, false)});
  ASSERT_TRUE(ok.has_value()) << outcome(ok);
  // files has one entry per requested font, while faces keeps what each file contains: pair.ttc
  // was asked for one weight, yet its entry lists both faces of the collection.
  EXPECT_EQ(ok->files.size(), 2u);
  EXPECT_EQ(ok->faces[1].size(), 2u);
  ASSERT_TRUE(ok->db);
  // The database holds one family entry per face, in request order and without merging repeats:
  // one from regular.ttf plus two from pair.ttc make three.
  EXPECT_EQ(fontdb::configured_families(*ok->db),
            (std::vector<std::string>{"Fixture Sans", "Fixture Pair", "Fixture Pair"}));
  // A pack without fonts is valid: the call succeeds and still hands out a database, only with no
  // families in it.
  auto empty = fonts(pack_, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(fontdb::configured_families(*empty->db).empty());
}

// Smallest manifest the listing accepts, with ID and NAME as placeholders. The pixel size is the
// view box times 96/72: 810 * 4 / 3 = 1080. The page file a.svg is not written by install_pack, so
// listing a pack must not depend on its artwork.
constexpr const char* kPackManifest =
    R"({"schema_version":1,"pack_id":"ID","name":"NAME","source_page_count":1,"fonts":[],)"
    R"("pages":[{"source_page":1,"id":"a","svg":"a.svg","view_box":[0,0,810,810],)"
    R"("text_slots":[],"slices":[{"index":0,"view_box":[0,0,810,810],"pixels_96dpi":[1080,1080]}]}],)"
    R"("verification":{"status":"s","checked_pages":[{"page":1,"passed":true,"svg_sha256":"x"}],)"
    R"("compilation_errors":[]}})";

// Takes the folder and the manifest's id separately so that a test can make them disagree. As a
// free function it does not reach the fixture's root() member; the tests look for its packs under
// carousel-templates.
void install_pack(const std::string& folder, const std::string& id, const std::string& name) {
  std::string text = kPackManifest;
  // The search is case-sensitive, so the key pack_id is passed over and the first match is the
  // placeholder. NAME is looked up after the id is in place, so an id containing that word would
  // be changed instead.
  text.replace(text.find("ID"), 2, id);
  text.replace(text.find("NAME"), 4, name);
  write_file(root() / folder / "manifest.json", text);
}

// Names in the order the folder listing yields them.
std::vector<std::string> listing_order(const fs::path& dir) {
  // readdir gives the raw, unsorted order and includes "." and "..", which the filesystem
  // iterators leave out. Callers have to skip or allow these two names.
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  while (const dirent* e = ::readdir(d)) out.emplace_back(e->d_name);
  ::closedir(d);
  return out;
}

// The whole catalog of a data root without other packs. The text can be compared directly because
// nlohmann::json keeps object keys sorted and dump() without arguments adds no spaces.
const char* kBlankOnly =
    R"({"errors":[],"packs":[{"name":"Blank canvas","pack_id":"zorv-blank","pages":3}]})";

using CatalogTest = test::TempRootTest;

TEST_F(CatalogTest, BlankPackWrittenOnceAndWhole) {
  const fs::path blank = root() / "carousel-templates" / "zorv-blank";
  // Nothing exists before the first call, so the pack found afterwards was written by catalog()
  // itself.
  EXPECT_FALSE(fs::exists(blank));
  auto first = catalog();
  ASSERT_TRUE(first.has_value()) << outcome(first);
  EXPECT_EQ(first->dump(), kBlankOnly);
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(blank)) {
    if (e.is_regular_file()) files.push_back(e.path().lexically_relative(blank).string());
  }
  // The iterator's order is unspecified, so the names are sorted before the exact comparison. An
  // extra file fails the test just as a missing one does.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{
                       "fonts/bold.ttf", "fonts/playfair-italic.ttf", "fonts/playfair-regular.ttf",
                       "fonts/regular.ttf", "fonts/semibold.ttf", "manifest.json",
                       "pages/portrait.svg", "pages/square.svg", "pages/story.svg"}));
  // The pack is prepared in a folder whose name begins with ".blank-"; after a successful call
  // none may remain.
  for (const auto& name : listing_order(root() / "carousel-templates")) {
    EXPECT_FALSE(name.starts_with(".blank-")) << name;
  }
  // A second listing touches nothing.
  struct stat before {}, after {};
  ASSERT_EQ(::stat((blank / "manifest.json").c_str(), &before), 0);
  auto second = catalog();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  ASSERT_EQ(::stat((blank / "manifest.json").c_str(), &after), 0);
  // Replacing the manifest by a rename would give it another inode, and writing it in place would
  // move its modification time, so the two checks cover both ways of rewriting.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(outcome(get("zorv-blank")), "ok");
}

TEST_F(CatalogTest, BlankPackContent) {
  ASSERT_TRUE(ensure_blank_pack().has_value());
  const fs::path blank = root() / "carousel-templates" / "zorv-blank";
  // The height 1012.5 is 1350 pixels at 96 dpi: 1012.5 * 4 / 3 = 1350. It keeps its fraction in
  // the text, whereas the whole height 1440 further down is written without a decimal point.
  EXPECT_EQ(read_text(blank / "pages" / "portrait.svg"),
            R"(<svg xmlns="http://www.w3.org/2000/svg" width="810" height="1012.5" )"
            R"(viewBox="0 0 810 1012.5"><rect id="background" width="810" height="1012.5" )"
            R"(fill="#ffffff"/></svg>)");
  EXPECT_EQ(read_text(blank / "pages" / "square.svg"), blank_page_svg(810));
  EXPECT_EQ(blank_page_svg(1440),
            R"(<svg xmlns="http://www.w3.org/2000/svg" width="810" height="1440" )"
            R"(viewBox="0 0 810 1440"><rect id="background" width="810" height="1440" )"
            R"(fill="#ffffff"/></svg>)");
  const std::string manifest_text = read_text(blank / "manifest.json");
  auto m = load_at(blank);
  ASSERT_TRUE(m.has_value()) << outcome(m);
  ASSERT_EQ(m->fonts.size(), 5u);
  // The digests must describe the bytes that were written to disk, so they are computed again from
  // the installed files.
  for (const Font& f : m->fonts) {
    EXPECT_EQ(f.sha256, hash::sha256_hex(read_text(blank / f.path))) << f.path;
  }
  ASSERT_EQ(m->verification.checked_pages.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Checked pages and pages run in the same order, so one index serves both lists. The page
    // number stored in a checked page counts from 1: index 1 is page 2, the portrait.
    EXPECT_EQ(m->verification.checked_pages[i]["svg_sha256"],
              hash::sha256_hex(read_text(blank / m->pages[i].svg)));
  }
  // The bundled fonts must pass the same face check as the fonts of any other pack.
  auto checked_fonts = fonts(blank, m->fonts);
  EXPECT_TRUE(checked_fonts.has_value()) << outcome(checked_fonts);
  // Which numbers are integers and which floats, as python's json reads the file.
  const std::string script = R"(
import json, sys
m = json.loads(sys.stdin.read())
print(list(m.keys()) == sorted(m.keys()))
for p in m["pages"]:
    s = p["slices"][0]
    print(p["id"], [type(v).__name__ for v in p["view_box"]], [type(v).__name__ for v in s["pixels_96dpi"]], s["pixels_96dpi"][1])
print(m["verification"]["checked_pages"][1])
print([(f["family"], f["weight"], f["italic"], f["path"]) for f in m["fonts"]])
)";
  // The last number on each page line is the pixel height, 4/3 of the view box height: 810 gives
  // 1080.0, 1012.5 gives 1350.0 and 1440 gives 1920.0.
  EXPECT_EQ(test::python_oracle(script, manifest_text),
            "True\n"
            "square ['int', 'int', 'int', 'float'] ['int', 'float'] 1080.0\n"
            "portrait ['int', 'int', 'int', 'float'] ['int', 'float'] 1350.0\n"
            "story ['int', 'int', 'int', 'float'] ['int', 'float'] 1920.0\n"
            "{'basis': 'bundled blank geometry', 'page': 2, 'passed': True, 'svg_sha256': '" +
                hash::sha256_hex(read_text(blank / "pages" / "portrait.svg")) +
                "'}\n"
                "[('Inter 18pt', 400, False, 'fonts/regular.ttf'), ('Inter 18pt', 600, False, "
                "'fonts/semibold.ttf'), ('Inter 18pt', 700, False, 'fonts/bold.ttf'), ('Playfair "
                "Display', 400, False, 'fonts/playfair-regular.ttf'), ('Playfair Display', 400, "
                "True, 'fonts/playfair-italic.ttf')]\n");
  // Compact with sorted keys: the file is its own parsed value written again.
  auto parsed = json::parse_value(manifest_text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(json::dump_compact(*parsed), manifest_text);
}

// A blank pack folder without its manifest is reported, not repaired. The refusal fails the whole
// catalog rather than becoming one entry in its errors, and it repeats on later calls until the
// folder is removed; the next listing then writes the pack anew.
TEST_F(CatalogTest, IncompleteBlankPackUntilRemoved) {
  ASSERT_TRUE(ensure_blank_pack().has_value());
  const fs::path blank = root() / "carousel-templates" / "zorv-blank";
  fs::remove(blank / "manifest.json");
  const std::string incomplete = refused("Incomplete blank template directory.");
  EXPECT_EQ(outcome(catalog()), incomplete);
  EXPECT_EQ(outcome(get("zorv-blank")), incomplete);
  EXPECT_EQ(outcome(catalog()), incomplete);
  fs::remove_all(blank);
  auto again = catalog();
  ASSERT_TRUE(again.has_value()) << outcome(again);
  EXPECT_EQ(again->dump(), kBlankOnly);
}

// One bad entry must not spoil the listing: it becomes an error record while the good packs are
// still returned. Names beginning with a dot appear in neither list, even where the folder holds a
// manifest.
TEST_F(CatalogTest, ErrorsAndOrder) {
  const fs::path templates = root() / "carousel-templates";
  install_pack("alpha", "alpha", "Same");
  install_pack("beta", "beta", "Same");
  install_pack("gamma", "gamma", "Another");
  install_pack("other", "someone-else", "Mismatch");
  install_pack("a.b", "a.b", "Dotted");
  // A plain file where a pack folder belongs: the expected error is the system's own "Not a
  // directory", not a refusal.
  write_file(templates / "stray", "not a folder");
  install_pack(".thumbnails", "x", "Hidden");
  fs::create_directories(templates / ".blank-abc123");
  fs::create_directories(templates / ".import-1234");
  // The link leads to a valid pack and is still refused, so a pack cannot be listed a second time
  // under another name.
  fs::create_directory_symlink(templates / "alpha", templates / "linked");
  auto c = catalog();
  ASSERT_TRUE(c.has_value()) << outcome(c);

  // Errors are expected in directory order, which depends on the file system, so the expected list
  // is built from the same raw listing instead of being fixed here.
  nlohmann::json want_errors = nlohmann::json::array();
  std::vector<std::string> same_order;
  for (const std::string& name : listing_order(templates)) {
    if (name.starts_with(".")) continue;
    // alpha and beta share the name "Same", so sorting by name leaves them tied. They must keep
    // their directory order, which is recorded here.
    if (name == "alpha" || name == "beta") same_order.push_back(name);
    std::string error;
    if (name == "other") error = refused("Template pack identity mismatch.");
    if (name == "a.b") error = refused("Invalid template identifier.");
    if (name == "stray") error = "io: Not a directory (os error 20)";
    if (name == "linked") error = refused("Linked packs are not allowed.");
    if (!error.empty()) want_errors.push_back({{"error", error}, {"pack_id", name}});
  }
  EXPECT_EQ((*c)["errors"], want_errors);
  // Packs come sorted by name, not by id: "Another", "Blank canvas", then the two named "Same".
  nlohmann::json want_packs = {{{"name", "Another"}, {"pack_id", "gamma"}, {"pages", 1}}};
  want_packs.push_back({{"name", "Blank canvas"}, {"pack_id", "zorv-blank"}, {"pages", 3}});
  for (const auto& id : same_order) want_packs.push_back({{"name", "Same"}, {"pack_id", id}, {"pages", 1}});
  EXPECT_EQ((*c)["packs"], want_packs);
  EXPECT_EQ(json::dump_compact(*c).substr(0, 10), R"({"errors":)");
}

// What the catalog records per entry, get returns as its own error. The id is checked before it is
// used as a path, so "../x" is an invalid identifier and not a missing file.
TEST_F(CatalogTest, GetRefusals) {
  install_pack("other", "someone-else", "Mismatch");
  EXPECT_EQ(outcome(get("other")), refused("Template pack identity mismatch."));
  EXPECT_EQ(outcome(get("../x")), refused("Invalid template identifier."));
  EXPECT_EQ(outcome(get("missing")), "io: No such file or directory (os error 2)");
}

TEST_F(CatalogTest, ConcurrentFirstListings) {
  // The vector has its full size before the threads start, and each thread writes only its own
  // element, so no lock is needed.
  std::vector<std::string> answers(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // The index is captured by value because the loop changes it while threads may still be
    // starting.
    threads.emplace_back([&answers, i] {
      auto c = catalog();
      answers[i] = c ? c->dump() : c.error().message();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& a : answers) EXPECT_EQ(a, kBlankOnly);
  for (const auto& name : listing_order(root() / "carousel-templates")) {
    // Callers that lost the race must also have cleared their staging folders; only the finished
    // pack may remain beside the two dot entries.
    EXPECT_TRUE(name == "." || name == ".." || name == "zorv-blank") << name;
  }
}

TEST_F(CatalogTest, CrashWhileWritingLeavesNoPartialPack) {
  const fs::path templates = root() / "carousel-templates";
  const fs::path blank = templates / "zorv-blank";
  const std::vector<std::string> pack_files = {
      "fonts/bold.ttf", "fonts/playfair-italic.ttf", "fonts/playfair-regular.ttf",
      "fonts/regular.ttf", "fonts/semibold.ttf", "manifest.json",
      "pages/portrait.svg", "pages/square.svg", "pages/story.svg"};
  test::CrashSweep sweep;
  sweep.setup = [&] {
    std::error_code ec;
    fs::remove_all(templates, ec);
  };
  sweep.operation = [] {
    // The operation returns nothing, so a failure has to be thrown or it would go unnoticed.
    if (auto ok = ensure_blank_pack(); !ok) throw ok.error();
  };
  sweep.check = [&](const test::CrashPoint& at) {
    // No pack folder, or a complete one; staging folders may stay behind, never listed.
    if (fs::exists(blank)) {
      for (const auto& f : pack_files) EXPECT_TRUE(fs::exists(blank / f)) << f << " step " << at.step;
      EXPECT_EQ(outcome(load_at(blank)), "ok") << "step " << at.step;
    } else {
      // A missing pack is acceptable only when the operation was cut short.
      EXPECT_FALSE(at.completed);
    }
    // Whatever the crash left behind, the next listing must finish the job and answer as on an
    // untouched root.
    auto next = catalog();
    ASSERT_TRUE(next.has_value()) << outcome(next) << " step " << at.step;
    EXPECT_EQ(next->dump(), kBlankOnly) << "step " << at.step;
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 9u);
}

}  // namespace
}  // namespace zorv::carousel_templates
