// The faces of a font file: family names, weight and slant against fc-query, glyphs and advances
// against fontTools, over the carried faces, Debian's Liberation faces and small fixtures (an
// italic set only in macStyle, an oblique face, a two-face collection, a typographic family).
#include "fonts/faces.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fonts/fontdb.hpp"
#include "platform/process.hpp"
#include "support/font_fixtures.hpp"
#include "support/image_fixtures.hpp"
#include "support/python_oracle.hpp"

namespace zorv::fontfaces {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// fontconfig's weight scale for the usual OpenType weights.
int fc_weight(int open_type) {
  switch (open_type) {
    case 100: return 0;
    case 200: return 40;
    case 300: return 50;
    case 400: return 80;
    case 500: return 100;
    case 600: return 180;
    case 700: return 200;
    case 800: return 205;
    case 900: return 210;
  }
  // Off the scale, so a face with any other weight fails the comparison instead of passing for a
  // usual one.
  return -1;
}

// One line per face: "families|weight|slant" as fc-query reports them (families sorted).
std::vector<std::string> fc_query(const fs::path& file) {
  // The doubled backslash hands fc-query a literal \n, which it turns into the line break itself.
  // A collection gives one line for each of its faces.
  auto run = process::run("fc-query", process::Options{
                                          .args = {"-f", "%{family}|%{weight}|%{slant}\\n",
                                                   file.string()}});
  std::vector<std::string> out;
  // A failed run gives an empty list, which the caller has to reject before it compares.
  if (!run || !run->ok()) return out;
  std::istringstream lines(run->out);
  for (std::string line; std::getline(lines, line);) {
    // The first bar ends the family list; the rest, bar included, is put back unchanged. So
    // "B,A|80|0" becomes "A,B|80|0".
    const auto bar = line.find('|');
    std::set<std::string> names;
    std::istringstream fam(line.substr(0, bar));
    for (std::string n; std::getline(fam, n, ',');) names.insert(n);
    std::string joined;
    for (const auto& n : names) joined += (joined.empty() ? "" : ",") + n;
    out.push_back(joined + line.substr(bar));
  }
  return out;
}

// Writes our faces in the same form as fc_query, so the two lists can be compared as text. The set
// sorts the names and drops repeats on both sides, so the order of the families isn't tested this
// way.
std::vector<std::string> ours(const std::vector<Face>& faces) {
  std::vector<std::string> out;
  for (const Face& f : faces) {
    std::set<std::string> names(f.families.begin(), f.families.end());
    std::string joined;
    for (const auto& n : names) joined += (joined.empty() ? "" : ",") + n;
    // These are fontconfig's slant values: 0 upright, 100 italic, 110 oblique. Oblique is asked
    // first, so a face with both flags counts as oblique.
    const int slant = f.oblique ? 110 : f.italic ? 100 : 0;
    out.push_back(joined + "|" + std::to_string(fc_weight(f.weight)) + "|" + std::to_string(slant));
  }
  return out;
}

class FacesTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test works on missing
  // fixtures.
  void SetUp() override { ASSERT_EQ(test::write_font_fixtures(dir_.path()), "ok\n"); }
  testing::TempDir dir_;
};

TEST_F(FacesTest, NamesWeightAndSlantAgainstFcQuery) {
  std::vector<fs::path> files;
  for (const char* name : {"regular.ttf", "bold.ttf", "mac-italic.ttf", "oblique.ttf", "typo.ttf",
                           "pair.ttc"}) {
    files.push_back(dir_.path() / name);
  }
  for (const auto& carried : fontdb::blank_pack_font_files()) {
    const fs::path p = dir_.path() / (std::string(carried.name) + ".ttf");
    // The carried faces exist only as bytes in memory, while fc-query needs a path. The stream is
    // a temporary that closes at the end of this statement, so the file is complete before it is
    // read.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(carried.bytes.data()),
               static_cast<std::streamsize>(carried.bytes.size()));
    files.push_back(p);
  }
  const fs::path liberation = "/usr/share/fonts/truetype/liberation2";
  // These faces are added only where they are installed; the fixtures and carried faces are
  // checked either way.
  if (fs::exists(liberation)) {
    for (const auto& e : fs::directory_iterator(liberation)) files.push_back(e.path());
  }
  for (const fs::path& file : files) {
    const auto want = fc_query(file);
    // Without this, a failed fc-query and a file we can't read would give two empty lists and
    // compare equal.
    ASSERT_FALSE(want.empty()) << file;
    EXPECT_EQ(ours(faces(read_bytes(file))), want) << file;
  }
  // Unreadable input gives no faces rather than an error, both for the fixture and for no bytes at
  // all.
  EXPECT_TRUE(faces(read_bytes(dir_.path() / "empty.ttf")).empty());
  EXPECT_TRUE(faces({}).empty());
}

TEST_F(FacesTest, FamilyOrderStylesAndCollections) {
  const auto typo = faces(read_bytes(dir_.path() / "typo.ttf"));
  ASSERT_EQ(typo.size(), 1u);
  // Here the order counts: the typographic family comes first, then the name that includes the
  // style.
  EXPECT_EQ(typo[0].families, (std::vector<std::string>{"Fixture Typo", "Fixture Typo Light"}));
  EXPECT_EQ(typo[0].weight, 300);
  const auto mac = faces(read_bytes(dir_.path() / "mac-italic.ttf"));
  ASSERT_EQ(mac.size(), 1u);
  EXPECT_TRUE(mac[0].italic);
  EXPECT_FALSE(mac[0].oblique);
  const auto oblique = faces(read_bytes(dir_.path() / "oblique.ttf"));
  ASSERT_EQ(oblique.size(), 1u);
  EXPECT_TRUE(oblique[0].oblique);
  const auto pair = faces(read_bytes(dir_.path() / "pair.ttc"));
  // The faces come in the collection's own order, regular before bold.
  ASSERT_EQ(pair.size(), 2u);
  EXPECT_EQ(pair[0].weight, 400);
  EXPECT_EQ(pair[1].weight, 700);
  EXPECT_EQ(pair[1].units_per_em, 1000);
}

TEST_F(FacesTest, GlyphsAndAdvancesAgainstFontTools) {
  // fontTools answers, per file and code point, "glyph advance" or "- -".
  const std::string script = R"(
import sys
from fontTools.ttLib import TTFont
path, cps = sys.stdin.read().split("\n", 1)
font = TTFont(path, fontNumber=0)
cmap = font.getBestCmap()
for cp in cps.split():
    name = cmap.get(int(cp))
    if name is None or font.getGlyphID(name) == 0:
        print("- -")
    else:
        print(font.getGlyphID(name), font["hmtx"][name][0])
)";
  const std::vector<char32_t> cps = {0x41, 0x61, 0xE9, 0x20AC, 0x1F600, 0x10FFFF, 0x20, 0x3A9};
  std::string cp_text;
  // The script parses the code points with int(), so they are sent in decimal: 0x41 goes out as
  // "65 ".
  for (char32_t c : cps) cp_text += std::to_string(static_cast<std::uint32_t>(c)) + " ";
  std::vector<fs::path> files = {dir_.path() / "regular.ttf", dir_.path() / "pair.ttc"};
  for (const auto& carried : fontdb::blank_pack_font_files()) {
    const fs::path p = dir_.path() / (std::string(carried.name) + ".ttf");
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(carried.bytes.data()),
               static_cast<std::streamsize>(carried.bytes.size()));
    files.push_back(p);
  }
  for (const fs::path& file : files) {
    // The script splits its input at the first newline, into the path and the code points, and
    // prints one pair for each code point in the order given.
    std::istringstream want(test::python_oracle(script, file.string() + "\n" + cp_text));
    const auto fs = faces(read_bytes(file));
    ASSERT_FALSE(fs.empty()) << file;
    for (char32_t c : cps) {
      std::string glyph, advance;
      // The pair has to be read before the branch below: a code point without a glyph has its "-
      // -" too, and skipping it would shift every later answer by one.
      want >> glyph >> advance;
      // Only the first face is asked, since the script opens font number 0, which matters for
      // pair.ttc.
      const auto g = fs[0].glyph(c);
      if (glyph == "-") {
        // The script reports glyph 0, the font's placeholder for missing characters, as "- -". So
        // glyph() must give no value here rather than 0.
        EXPECT_FALSE(g.has_value()) << file << " U+" << std::hex << static_cast<std::uint32_t>(c);
        continue;
      }
      ASSERT_TRUE(g.has_value()) << file << " U+" << std::hex << static_cast<std::uint32_t>(c);
      EXPECT_EQ(std::to_string(*g), glyph) << file;
      // The advance is compared in font units, as it stands in the hmtx table; one that is missing
      // on our side reads as 0.
      EXPECT_EQ(std::to_string(fs[0].advance(*g).value_or(0)), advance) << file;
    }
  }
}

TEST_F(FacesTest, ExactDatabaseHoldsOnlyItsFiles) {
  std::vector<std::vector<std::uint8_t>> files = {read_bytes(dir_.path() / "regular.ttf"),
                                                  read_bytes(dir_.path() / "typo.ttf"),
                                                  read_bytes(dir_.path() / "empty.ttf")};
  const auto db = fontdb::fontdb_exact(files);
  ASSERT_TRUE(db.db);
  ASSERT_TRUE(fontdb::load_error(*db.db).empty()) << fontdb::load_error(*db.db);
  // One name for each readable file, the first of its families: typo.ttf appears as "Fixture Typo"
  // only, while the font set below has both of its names. empty.ttf adds nothing and causes no
  // load error.
  EXPECT_EQ(db.families, (std::vector<std::string>{"Fixture Sans", "Fixture Typo"}));
  // The configuration's font set holds exactly the faces of the readable files.
  EXPECT_EQ(fontdb::configured_families(*db.db),
            (std::vector<std::string>{"Fixture Sans", "Fixture Typo,Fixture Typo Light"}));
}

}  // namespace
}  // namespace zorv::fontfaces
