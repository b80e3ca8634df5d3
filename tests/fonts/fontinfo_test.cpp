// Font family facts: fontconfig pinned (FONTCONFIG_FILE) to a configuration over Debian's DejaVu
// (fonts-dejavu-core) and Liberation (fonts-liberation2) faces, their styles compared with what
// fc-query reads from the same files; the carried Inter face's metrics compared with fontkit
// 2.0.4 (tests/peers); bundled, system, both and none; names holding ":" or "-" looked up
// literally; duplicates answered twice.

#include "fonts/fontinfo.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/mcp_peer.hpp"
#include "support/temp_root.hpp"

namespace zorv::fontinfo {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Styles = std::vector<StyleEntry>;

// The metrics test takes DejaVu by index 0 and Liberation by index 1, so the order matters.
const char* const kFontDirs[] = {"/usr/share/fonts/truetype/dejavu", "/usr/share/fonts/truetype/liberation2"};

// Collects the standard output of a shell command up to its end. The exit status is dropped, so
// callers judge by the text alone; a pipe that could not be opened gives an empty string, just as
// a silent command does.
std::string run_all(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  char buf[4096];
  while (pipe) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, pipe.get());
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

// An enumerator whose answers the test sets, counting the questions.
class FakeFonts final : public FontEnumerator {
 public:
  std::map<std::string, Styles> installed;
  // Counts the calls of styles_of, not those of families(). It is mutable because the interface
  // makes both methods const.
  mutable int asked = 0;
  std::vector<std::string> families() const override {
    std::vector<std::string> out;
    for (const auto& [name, styles] : installed) out.push_back(name);
    return out;
  }
  Styles styles_of(std::string_view family) const override {
    ++asked;
    // The lookup is exact, case included, so a test can tell under which spelling the code asked.
    const auto it = installed.find(std::string(family));
    return it == installed.end() ? Styles{} : it->second;
  }
};

class FontInfoTest : public test::TempRootTest {
 protected:
  FontInfoTest() {
    // The value is copied at once, since the setenv below may invalidate the pointer getenv
    // returned.
    if (const char* previous = std::getenv("FONTCONFIG_FILE")) previous_ = previous;
    const fs::path conf = root() / "fonts.conf";
    std::ofstream out(conf);
    out << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n";
    for (const char* dir : kFontDirs) out << "  <dir>" << dir << "</dir>\n";
    // The cache goes below the test's own root too, so fontconfig's scan of these folders writes
    // nothing into the user's cache.
    out << "  <cachedir>" << (root() / "fc-cache").string() << "</cachedir>\n</fontconfig>\n";
    // Closing flushes the file, so the configuration is complete before the variable points
    // fontconfig to it.
    out.close();
    ::setenv("FONTCONFIG_FILE", conf.c_str(), 1);
  }
  ~FontInfoTest() override {
    // A variable that was unset before is unset again rather than set to an empty text, because
    // getenv tells the two apart.
    if (previous_) {
      ::setenv("FONTCONFIG_FILE", previous_->c_str(), 1);
    } else {
      ::unsetenv("FONTCONFIG_FILE");
    }
  }

  static std::vector<std::uint8_t> file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  std::optional<std::string> previous_;
};

// fontconfig's weight constants on the OpenType scale, as fc-query prints them.
std::uint16_t open_type_weight(int fc_weight) {
  // A weight outside the table makes at() throw, so a face with an unforeseen weight fails the
  // test instead of passing under a wrong number.
  static const std::map<int, std::uint16_t> table = {{0, 100},   {40, 200},  {50, 300},  {55, 350},
                                                     {75, 380},  {80, 400},  {100, 500}, {180, 600},
                                                     {200, 700}, {205, 800}, {210, 900}, {215, 950}};
  return table.at(fc_weight);
}

// Builds the expected table by running fc-query on the font files themselves, then compares it in
// both directions: the styles of each expected family, and the whole list of family names, so that
// an extra family fails as well.
TEST_F(FontInfoTest, InstalledStylesAgreeWithFcQuery) {
  ASSERT_FALSE(run_all("command -v fc-query").empty()) << "fc-query is not installed (fontconfig)";
  // Every family name of a face (fontconfig lists a face under each of them), its faces as
  // "style weight" texts.
  std::map<std::string, std::vector<std::string>> want;
  for (const char* dir : kFontDirs) {
    ASSERT_TRUE(fs::is_directory(dir)) << dir << " (scripts/setup installs fonts-dejavu-core and fonts-liberation2)";
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string line =
          run_all("fc-query -f '%{slant}|%{weight}|%{family}\\n' '" + entry.path().string() + "'");
      // For "0|200|DejaVu Sans" a is 1 and b is 5, so the weight is the 5 - 1 - 1 = 3 characters
      // from position 2. That is 200, and the face becomes "normal 700".
      const auto a = line.find('|');
      const auto b = line.find('|', a + 1);
      ASSERT_NE(b, std::string::npos) << line;
      const int slant = std::stoi(line.substr(0, a));
      const std::string face = std::string(slant == 0 ? "normal" : slant == 100 ? "italic" : "oblique") + " " +
                               std::to_string(open_type_weight(std::stoi(line.substr(a + 1, b - a - 1))));
      // Only the first line of the answer is used, which takes each file as holding one face.
      std::string families = line.substr(b + 1, line.find('\n') - b - 1);
      // The last name has no comma after it, so the search is capped at the length and the step
      // past it ends the loop. In "DejaVu Sans,DejaVu Sans Condensed" the comma is at 11 and the
      // second name starts at 12; the cap gives 33, and 34 stops the loop.
      for (std::size_t at = 0; at <= families.size();) {
        const auto comma = std::min(families.find(',', at), families.size());
        want[families.substr(at, comma - at)].push_back(face);
        at = comma + 1;
      }
    }
  }
  const SystemFonts system;
  std::vector<std::string> want_families;
  // The map walks its keys in order, so want_families comes out sorted and without repeats, and
  // families() has to answer the same way.
  for (auto& [family, faces] : want) {
    want_families.push_back(family);
    std::vector<std::string> got;
    for (const auto& s : system.styles_of(family)) got.push_back(s.style + " " + std::to_string(s.weight));
    // Sorting both sides leaves the order of the faces open but keeps duplicates, so two faces
    // with equal style and weight must be listed twice.
    std::sort(got.begin(), got.end());
    std::sort(faces.begin(), faces.end());
    EXPECT_EQ(got, faces) << family;
  }
  EXPECT_EQ(system.families(), want_families);

  // The name is the family's value, not pattern syntax: "DejaVu Sans:bold" would otherwise find
  // the bold faces and "Liberation Sans-12" the 12-point ones.
  for (const char* literal : {"DejaVu Sans:bold", "Liberation Sans-12", "DejaVu Sans:style=Book", ":"})
    EXPECT_TRUE(system.styles_of(literal).empty()) << literal;
  EXPECT_FALSE(system.styles_of("liberation sans").empty());  // fontconfig's own family comparison
}

TEST_F(FontInfoTest, TheCarriedInterFaceMeasuresAsFontkitReadsIt) {
  const std::string node = test::node_path();
  const std::string script = test::peer_file("font_metrics_peer.mjs");
  ASSERT_FALSE(node.empty() || script.empty() || test::peer_file("node_modules/fontkit/package.json").empty())
      << "node or the fontkit peer is missing (scripts/setup)";
  // The script lies in tests/peers, so three steps up from the file lead to the source root.
  const fs::path source = fs::path(script).parent_path().parent_path().parent_path();
  const fs::path inter = source / "src" / "engines" / "fonts" / "data" / "Inter18pt-Regular.ttf";
  const auto bundled = bundled_families();
  ASSERT_TRUE(bundled[0].data);
  const auto carried = file_bytes(inter);
  // The four-iterator form of equal also compares the lengths. Once the file on disk and the
  // bundled bytes agree, the metrics measured from the file below hold for the carried face as
  // well.
  ASSERT_TRUE(std::equal(carried.begin(), carried.end(), bundled[0].data->begin(), bundled[0].data->end()));

  // The exact numbers are given for the Inter face, so it is held to fixed values as well as to
  // fontkit; nullopt leaves the comparison with fontkit alone.
  const struct {
    fs::path file;
    std::optional<FaceMetrics> exact;
  } faces[] = {
      {inter, FaceMetrics{2048, 1984, -494, 1104, 1490}},
      {fs::path(kFontDirs[0]) / "DejaVuSans.ttf", std::nullopt},
      {fs::path(kFontDirs[1]) / "LiberationSans-Regular.ttf", std::nullopt},
  };
  for (const auto& f : faces) {
    // With exceptions switched off, output that is no JSON becomes a discarded value, which the
    // is_object assertion below turns into a failure naming the font.
    const Json fontkit = Json::parse(run_all("'" + node + "' '" + script + "' '" + f.file.string() + "'"), nullptr, false);
    ASSERT_TRUE(fontkit.is_object()) << f.file;
    const auto bytes = file_bytes(f.file);
    const auto m = face_metrics(bytes);
    ASSERT_TRUE(m) << f.file;
    EXPECT_EQ(m->units_per_em, fontkit["unitsPerEm"]) << f.file;
    EXPECT_EQ(m->ascender, fontkit["ascent"]) << f.file;
    EXPECT_EQ(m->descender, fontkit["descent"]) << f.file;
    // A face may carry no x-height or cap height. These two are compared only where face_metrics
    // found them, while the three values above are required.
    if (m->x_height) {
      EXPECT_EQ(*m->x_height, fontkit["xHeight"]) << f.file;
    }
    if (m->cap_height) {
      EXPECT_EQ(*m->cap_height, fontkit["capHeight"]) << f.file;
    }
    if (f.exact) {
      EXPECT_EQ(*m, *f.exact);
    }
  }
  EXPECT_EQ(Json::parse(run_all("'" + node + "' '" + script + "' '" + inter.string() + "'"))["familyName"], "Inter 18pt");
  const std::vector<std::uint8_t> garbage = {'n', 'o', 't', ' ', 'a', ' ', 'f', 'o', 'n', 't'};
  EXPECT_FALSE(face_metrics(garbage));
  EXPECT_FALSE(face_metrics({}));
}

TEST_F(FontInfoTest, BundledSystemBothAndNone) {
  FakeFonts fake;
  // Holds a repeated entry, a weight the bundled family also has and two entries it lacks, so one
  // lookup exercises the merging of both sources.
  fake.installed["Inter"] = {{"normal", 700}, {"normal", 300}, {"oblique", 450}, {"normal", 700}};
  const Json inter_metrics = {{"unitsPerEm", 2048}, {"ascender", 1984}, {"descender", -494}, {"xHeight", 1104},
                              {"capHeight", 1490}};
  // JSON arrays compare element by element, so the expected lists below fix the order of the
  // styles along with their content.
  const auto styles = [](std::initializer_list<std::pair<const char*, int>> list) {
    Json out = Json::array();
    for (const auto& [s, w] : list) out.push_back(Json{{"style", s}, {"weight", w}});
    return out;
  };

  // The name is trimmed, matched without regard to case and answered in the bundled spelling. The
  // fake knows only the exact key "Inter", so "system" in the source shows it was asked under that
  // spelling. The five bundled styles plus normal 300 and oblique 450 make seven, sorted by style
  // and then weight, with 700 listed once.
  const FamilyInfo both = family_info_one("  iNTER \t", fake);
  EXPECT_EQ(both.to_json(), (Json{{"family", "Inter"},
                                  {"available", true},
                                  {"source", "bundled+system"},
                                  {"styles", styles({{"italic", 400}, {"normal", 300}, {"normal", 400}, {"normal", 500},
                                                     {"normal", 600}, {"normal", 700}, {"oblique", 450}})},
                                  {"metrics", inter_metrics}}));

  const FakeFonts empty;
  EXPECT_EQ(family_info_one("inter", empty).to_json()["styles"],
            styles({{"italic", 400}, {"normal", 400}, {"normal", 500}, {"normal", 600}, {"normal", 700}}));
  EXPECT_EQ(family_info_one("inter", empty).source, "bundled");
  // A woff2 family has no metrics key at all; the note takes its place.
  EXPECT_EQ(family_info_one("Playfair display", empty).to_json(),
            (Json{{"family", "Playfair Display"},
                  {"available", true},
                  {"source", "bundled"},
                  {"styles", styles({{"italic", 400}, {"normal", 400}})},
                  {"note", "bundled as woff2 \u2014 metrics are not parsed for woff2 faces in-process."}}));
  // A family nobody has keeps the caller's spelling, only trimmed, and is still a full answer with
  // an empty style list rather than an error.
  EXPECT_EQ(family_info_one("  Invented Grotesk ", empty).to_json(),
            (Json{{"family", "Invented Grotesk"},
                  {"available", false},
                  {"source", "none"},
                  {"styles", Json::array()},
                  {"note", "not installed on this machine and not bundled \u2014 no network lookup is performed."}}));
  // Non-ASCII letters and inner spacing do not match a bundled family.
  for (const char* near : {"\xC3\x8Dnter", "In ter", "Playfair  Display"})
    EXPECT_EQ(family_info_one(near, empty).source, "none") << near;

  // The lookups above have already raised the counter. Starting from zero shows that a blank name
  // is answered without asking the enumerator.
  fake.asked = 0;
  for (const char* blank : {"", "   "}) {
    const FamilyInfo none = family_info_one(blank, fake);
    EXPECT_EQ(none.family, "");
    EXPECT_FALSE(none.available);
  }
  EXPECT_EQ(fake.asked, 0);

  // From here on the real fontconfig answers, limited by the fixture's configuration to the two
  // font folders.
  const SystemFonts system;
  const Json dejavu = family_info_one("DejaVu Serif", system).to_json();
  EXPECT_EQ(dejavu["source"], "system");
  EXPECT_EQ(dejavu["note"], "not bundled with the app \u2014 availability is this machine's OS only.");
  EXPECT_FALSE(dejavu.contains("metrics"));
  EXPECT_EQ(dejavu["styles"], styles({{"italic", 400}, {"italic", 700}, {"normal", 400}, {"normal", 700}}));

  // The answers follow the order of the request, one for each name, so a caller can pair them by
  // index even when a name is repeated.
  const auto twice = family_info({"Inter", "DejaVu Sans Mono", "Inter"}, system);
  ASSERT_EQ(twice.size(), 3u);
  EXPECT_EQ(twice[0].to_json(), twice[2].to_json());

  const auto listed = bundled_family_info();
  ASSERT_EQ(listed.size(), 2u);
  // This list keeps the normal weights ahead of the italic, unlike family_info_one, which sorts
  // italic first.
  EXPECT_EQ(listed[0].to_json()["styles"],
            styles({{"normal", 400}, {"normal", 500}, {"normal", 600}, {"normal", 700}, {"italic", 400}}));
  EXPECT_EQ(listed[0].to_json()["metrics"], inter_metrics);
  EXPECT_EQ(listed[1].note, "bundled as woff2 \u2014 metrics are not parsed for woff2 faces in-process.");
}

// The tools ask the shared font database, which also holds the faces the program carries: only
// the installed ones may answer, as a configuration loaded for the question would.
TEST(ProcessFonts, AnswerAsAConfigurationLoadedBeside) {
  // This test does not use the fixture, so both sides read whatever configuration the environment
  // names, and the comparison holds for the fonts of the machine it runs on.
  const SystemFonts loaded;
  const std::vector<std::string> families = loaded.families();
  EXPECT_EQ(process_fonts().families(), families);
  for (const std::string& family : families) {
    const auto want = loaded.styles_of(family);
    const auto got = process_fonts().styles_of(family);
    // Equal sizes are asserted first because the loop indexes both lists with one counter. The
    // order of the styles has to agree too.
    ASSERT_EQ(got.size(), want.size()) << family;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].style, want[i].style) << family;
      EXPECT_EQ(got[i].weight, want[i].weight) << family;
    }
  }
  // Inter and Playfair Display are the carried families. If the shared database let its own copies
  // answer, they would count as installed and the source would differ from the one found with the
  // separate configuration.
  EXPECT_EQ(family_info_one("Inter", process_fonts()).to_json(), family_info_one("Inter", loaded).to_json());
  EXPECT_EQ(family_info_one("Playfair Display", process_fonts()).to_json(),
            family_info_one("Playfair Display", loaded).to_json());
}

// A weight is rounded first and then held within 1 to 1000. 400.5 becomes 401, where rounding to
// even would give 400; 999.5 reaches 1000 by rounding, 1200 by the upper bound, and 0 and -5 are
// raised to 1.
TEST(FontWeights, WeightsRoundHalfAwayAndClampAndSlantsNameTheStyle) {
  const struct {
    double in;
    std::uint16_t out;
  } weights[] = {{0, 1}, {-5, 1}, {0.5, 1}, {400.5, 401}, {400.49, 400}, {999.5, 1000}, {1200, 1000}, {700, 700}};
  for (const auto& w : weights) EXPECT_EQ(clamp_weight(w.in), w.out) << w.in;
  EXPECT_EQ(style_of_slant(0), "normal");
  EXPECT_EQ(style_of_slant(100), "italic");
  EXPECT_EQ(style_of_slant(110), "oblique");
}

}  // namespace
}  // namespace zorv::fontinfo
