// The template pack store: identifiers, reaching a file inside a pack (path forms, links at every
// component, size limits, a FIFO, a file swapped between the checks and the open) and the
// manifest checks of load_at in their order.
#include "carousel_templates/pack_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pack_helpers.hpp"
#include "support/temp_root.hpp"

namespace zorv::carousel_templates {
namespace {

namespace fs = std::filesystem;

using testing::outcome;
using testing::refused;
using testing::write_file;

// Each case is a byte string and whether it counts as an identifier. ASCII letters, digits, hyphen
// and underscore pass, up to and including 100 bytes. 101 bytes, the empty string, a dot, a slash,
// a blank and an accented letter are refused. The last case passes its length of 3 explicitly,
// because building the string from the bare literal would stop at the NUL and test just "a".
TEST(PackStore, Identifiers) {
  struct Case {
    std::string id;
    bool ok;
  };
  const Case cases[] = {
      {std::string(100, 'a'), true}, {std::string(101, 'a'), false}, {"", false},
      {"a.b", false},                {"caf\xC3\xA9", false},         {"a b", false},
      {"Az09-_", true},              {"a/b", false},                 {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    const auto r = identifier(c.id);
    EXPECT_EQ(r.has_value(), c.ok) << c.id;
    if (!r) EXPECT_EQ(outcome(r), refused("Invalid template identifier.")) << c.id;
  }
}

// Builds a small pack afresh for each test: a two-byte manifest, a page of 100 bytes and a
// one-byte page one folder deeper. The sizes matter, since the expected strings and the limits in
// the tests are written against them.
class PackFileTest : public test::TempRootTest {
 protected:
  void SetUp() override {
    pack_ = root() / "pack";
    write_file(pack_ / "manifest.json", "{}");
    write_file(pack_ / "pages" / "a.svg", std::string(100, 'x'));
    fs::create_directories(pack_ / "pages" / "deep");
    write_file(pack_ / "pages" / "deep" / "b.svg", "b");
  }
  // The hook lives outside the fixture, so one left installed would still run in later tests and
  // call a lambda whose captured locals are gone. Clearing it here covers a test that ends before
  // its own reset.
  void TearDown() override { pack_file_before_open_hook.replace(std::nullopt); }
  // Takes a path through both steps, finding the file and then reading it under the same limit,
  // and folds the result into one string. A failure of either step gives its message; success
  // gives the resolved path within the pack and the number of bytes read, so "pages//a.svg"
  // becomes "pages/a.svg 100".
  std::string reach(const std::string& relative, std::uint64_t limit = 1000) {
    auto f = pack_file(pack_, relative, limit);
    if (!f) return outcome(f);
    auto bytes = read_pack_file(*f, limit);
    if (!bytes) return outcome(bytes);
    // The returned path is canonical, so it is taken relative to the canonical pack folder. With a
    // temporary folder that is itself reached through a link, the plain pack_ would share no
    // prefix with it.
    return f->path.lexically_relative(fs::canonical(pack_)).string() + " " +
           std::to_string(bytes->size());
  }
  fs::path pack_;
};

// Doubled slashes and an inner "." are folded away, while any ".." is refused even where it would
// land inside the pack, as is a leading "./". The NUL case needs its explicit length of 16 (11 + 1
// + 4), or it would shrink to the accepted "pages/a.svg". The last three paths are well formed and
// fail only on what the file system holds: nothing there, a file used as a folder, and a folder
// where a file is wanted.
TEST_F(PackFileTest, PathForms) {
  const std::string inside = refused("Template path must remain inside its pack.");
  struct Case {
    std::string relative;
    std::string expected;
  };
  const Case cases[] = {
      {"pages/a.svg", "pages/a.svg 100"},
      {"pages//a.svg", "pages/a.svg 100"},
      {"pages/./a.svg", "pages/a.svg 100"},
      {"pages/deep//./b.svg", "pages/deep/b.svg 1"},
      {"../x", inside},
      {"pages/../manifest.json", inside},
      {"/etc/passwd", inside},
      {"./manifest.json", inside},
      {"a\\b", inside},
      {"", inside},
      {".", inside},
      {std::string("pages/a.svg\0.png", 16), inside},
      {"pages/missing.svg", "io: No such file or directory (os error 2)"},
      {"manifest.json/x", "io: Not a directory (os error 20)"},
      {"pages", refused("Template file is outside its pack or exceeds the size limit.")},
  };
  for (const Case& c : cases) EXPECT_EQ(reach(c.relative), c.expected) << c.relative;
}

// The limit is inclusive: 100 bytes pass a limit of 100 and fail one of 99.
TEST_F(PackFileTest, SizeLimit) {
  EXPECT_EQ(reach("pages/a.svg", 100), "pages/a.svg 100");
  EXPECT_EQ(reach("pages/a.svg", 99),
            refused("Template file is outside its pack or exceeds the size limit."));
  // A file that grows past the limit after the check is read only up to limit + 1 bytes and
  // refused the same way.
  auto f = pack_file(pack_, "pages/a.svg", 150);
  ASSERT_TRUE(f.has_value());
  // The temporary stream is destroyed at the end of this statement, which flushes it, so the file
  // holds 200 bytes before the read below starts. It had 100 when pack_file compared it with 150.
  std::ofstream(pack_ / "pages" / "a.svg", std::ios::app) << std::string(100, 'y');
  EXPECT_EQ(outcome(read_pack_file(*f, 150)),
            refused("Template file is outside its pack or exceeds the size limit."));
}

// The first two links resolve to places inside the pack, so they are refused for being links and
// not for where they lead.
TEST_F(PackFileTest, LinksAtEveryComponent) {
  const std::string linked = refused("Template packs cannot contain symbolic links.");
  // A folder link pointing back inside the pack, a file link to a file of the pack, a link out.
  fs::create_directory_symlink("pages", pack_ / "pages-link");
  // A relative link target is resolved from the folder of the link, so this one reaches the
  // manifest at the top of the pack.
  fs::create_symlink("../manifest.json", pack_ / "pages" / "m.svg");
  fs::create_symlink("/etc/passwd", pack_ / "pages" / "deep" / "out.svg");
  // Here the link is the middle component and the last one is an ordinary file, so a check of the
  // final component alone would miss it.
  EXPECT_EQ(reach("pages-link/a.svg"), linked);
  EXPECT_EQ(reach("pages/m.svg"), linked);
  EXPECT_EQ(reach("pages/deep/out.svg"), linked);
  // The base folder itself may be reached through a link.
  fs::create_directory_symlink(pack_, root() / "pack-alias");
  // Called directly because reach() starts from pack_. The path that comes back is canonical and
  // no longer shows the alias.
  auto f = pack_file(root() / "pack-alias", "pages/a.svg", 1000);
  ASSERT_TRUE(f.has_value()) << outcome(f);
  EXPECT_EQ(f->path, fs::canonical(pack_ / "pages" / "a.svg"));
}

// A blocking open of a FIFO for reading waits until a writer appears, and none ever does here. If
// the code under test opened it that way, the test would hang instead of failing.
TEST_F(PackFileTest, FifoRefusedWithoutBlocking) {
  ASSERT_EQ(::mkfifo((pack_ / "pages" / "f.svg").c_str(), 0600), 0);
  EXPECT_EQ(reach("pages/f.svg"),
            refused("Template file is outside its pack or exceeds the size limit."));
}

// The file passes the first checks as five bytes of ordinary content, and the hook then replaces
// it just before the open. Whatever refuses it must therefore look at what was really opened. The
// expected messages are the same as for a file that was wrong from the start.
TEST_F(PackFileTest, SwappedBetweenChecksAndOpen) {
  const fs::path target = pack_ / "pages" / "a.svg";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> swap;
    std::string expected;
  };
  const Case cases[] = {
      {"fifo",
       [](const fs::path& p) {
         // The name has to be free first: mkfifo fails on an existing path, and so does
         // create_symlink in the next case.
         fs::remove(p);
         // ASSERT returns from the lambda only, which works because the lambda returns void; the
         // case itself goes on.
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       },
       refused("Template file is outside its pack or exceeds the size limit.")},
      {"link out",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_symlink("/etc/passwd", p);
       },
       refused("Template packs cannot contain symbolic links.")},
      {"larger file",
       [](const fs::path& p) {
         fs::remove(p);
         // 5000 bytes against the default limit of 1000 in reach().
         write_file(p, std::string(5000, 'z'));
       },
       refused("Template file is outside its pack or exceeds the size limit.")},
  };
  for (const Case& c : cases) {
    // The case before may have left a FIFO or a link at this path. Writing without removing it
    // could block on the FIFO or follow the link out of the pack.
    fs::remove(target);
    write_file(target, "small");
    // Stays empty unless the hook runs, so the comparison after reach() also proves that the swap
    // took place.
    fs::path seen;
    pack_file_before_open_hook.replace([&](const fs::path& p) {
      seen = p;
      c.swap(p);
    });
    EXPECT_EQ(reach("pages/a.svg"), c.expected) << c.what;
    EXPECT_EQ(seen, target) << c.what;
    // The lambda refers to seen and c, which end with this iteration, so it is taken out before
    // they do.
    pack_file_before_open_hook.replace(std::nullopt);
  }
}

// A small pack that passes every check: one page with one slice.
nlohmann::json valid_manifest(std::size_t pages = 1) {
  // The view boxes and pixel sizes agree by a factor of 4/3: 810 becomes 1080 and 1012.5 becomes
  // 1350. Only page 1 has a visual comparison, however many pages are asked for, because one
  // passed comparison is enough.
  nlohmann::json m = {{"schema_version", 1},
                      {"pack_id", "fixture"},
                      {"name", "Fixture"},
                      {"source_page_count", pages},
                      {"fonts", nlohmann::json::array()},
                      {"pages", nlohmann::json::array()},
                      {"verification",
                       {{"status", "checked"},
                        {"checked_pages", {{{"page", 1}, {"passed", true}, {"svg_sha256", "ab"}}}},
                        {"compilation_errors", nlohmann::json::array()}}}};
  // Source pages count from 1 and must be in order, and ids must differ. All pages name the same
  // SVG, which is not written by these tests; the manifests still load, so load_at does not need
  // it to exist.
  for (std::size_t i = 0; i < pages; ++i) {
    m["pages"].push_back(
        {{"source_page", i + 1},
         {"id", "page-" + std::to_string(i + 1)},
         {"svg", "pages/p.svg"},
         {"view_box", {0, 0, 810, 1012.5}},
         {"text_slots", nlohmann::json::array()},
         {"slices",
          {{{"index", 0}, {"view_box", {0, 0, 810, 1012.5}}, {"pixels_96dpi", {1080, 1350}}}}}});
  }
  return m;
}

class LoadAtTest : public test::TempRootTest {
 protected:
  std::string load(const std::string& manifest_text) {
    const fs::path pack = root() / "pack";
    fs::create_directories(pack);
    write_file(pack / "manifest.json", manifest_text);
    return outcome(load_at(pack));
  }
  // Edits a valid manifest and loads its text, so each case differs from a passing pack only by
  // its own change. dump() keeps 1.0 as a fraction, which the "page 1.0" case relies on.
  std::string load(const std::function<void(nlohmann::json&)>& change, std::size_t pages = 1) {
    nlohmann::json m = valid_manifest(pages);
    change(m);
    return load(m.dump());
  }
};

TEST_F(LoadAtTest, ChecksInOrder) {
  const std::string unsupported = refused("Unsupported or oversized template pack.");
  const std::string unverified = refused(
      "Pack requires successful compilation and at least one passed visual source comparison.");
  const std::string unidentified =
      refused("Visual comparison must identify its source page and SVG hash.");
  const std::string bad_page = refused("Invalid template page or slices.");
  const std::string canvas = refused("Template canvas exceeds rendering bounds.");
  const std::string slice_out = refused("Template slice falls outside its page.");
  const std::string pixels = refused("Template slice pixel size disagrees with its geometry.");
  using J = nlohmann::json;
  struct Case {
    const char* what;
    std::function<void(J&)> change;
    std::string expected;
  };
  // Most cases break one thing; a case that breaks two shows which check comes first. The value
  // 1e39 is an ordinary number in JSON and fits a double, but it is beyond the largest float,
  // about 3.4e38.
  const Case cases[] = {
      {"valid", [](J&) {}, "ok"},
      {"pack id with a dot", [](J& m) { m["pack_id"] = "a.b"; },
       refused("Invalid template identifier.")},
      // The identifier is checked before the sizes.
      {"pack id and schema", [](J& m) { m["pack_id"] = ""; m["schema_version"] = 2; },
       refused("Invalid template identifier.")},
      {"schema 2", [](J& m) { m["schema_version"] = 2; }, unsupported},
      {"page count mismatch", [](J& m) { m["source_page_count"] = 2; }, unsupported},
      {"101 fonts",
       [](J& m) {
         // Each entry is a complete font record, so the refusal comes from their number and not
         // from parsing.
         for (int i = 0; i < 101; ++i) {
           m["fonts"].push_back({{"family", "F"}, {"path", "f.ttf"}, {"sha256", "x"},
                                 {"weight", 400}, {"italic", false}});
         }
       },
       unsupported},
      {"no pages", [](J& m) { m["pages"] = J::array(); m["source_page_count"] = 0; }, unsupported},
      {"compilation error", [](J& m) { m["verification"]["compilation_errors"] = {"x"}; },
       unverified},
      {"no comparison", [](J& m) { m["verification"]["checked_pages"] = J::array(); }, unverified},
      {"passed as a string", [](J& m) { m["verification"]["checked_pages"][0]["passed"] = "true"; },
       unverified},
      {"passed missing", [](J& m) { m["verification"]["checked_pages"][0].erase("passed"); },
       unverified},
      {"passed false", [](J& m) { m["verification"]["checked_pages"][0]["passed"] = false; },
       unverified},
      {"entry not an object", [](J& m) { m["verification"]["checked_pages"][0] = true; },
       unverified},
      {"page 1.0", [](J& m) { m["verification"]["checked_pages"][0]["page"] = 1.0; }, unidentified},
      {"page 0", [](J& m) { m["verification"]["checked_pages"][0]["page"] = 0; }, unidentified},
      {"page beyond", [](J& m) { m["verification"]["checked_pages"][0]["page"] = 2; },
       unidentified},
      {"page negative", [](J& m) { m["verification"]["checked_pages"][0]["page"] = -1; },
       unidentified},
      {"digest a number", [](J& m) { m["verification"]["checked_pages"][0]["svg_sha256"] = 1; },
       unidentified},
      {"source page 2 first", [](J& m) { m["pages"][0]["source_page"] = 2; },
       refused("Source pages must be complete and in order.")},
      {"page id", [](J& m) { m["pages"][0]["id"] = "a b"; }, refused("Invalid template identifier.")},
      {"1001 slots",
       [](J& m) {
         for (int i = 0; i < 1001; ++i) {
           m["pages"][0]["text_slots"].push_back(
               {{"id", "s"}, {"text", "t"}, {"replacement_supported", false}, {"passes", J::array()}});
         }
       },
       bad_page},
      {"no slice", [](J& m) { m["pages"][0]["slices"] = J::array(); }, bad_page},
      {"six slices",
       [](J& m) {
         J& s = m["pages"][0]["slices"];
         // Slice 0 is there already, so this makes six. The indexes carry on from it and the boxes
         // fit the page, which leaves the count as the fault.
         for (int i = 1; i < 6; ++i) {
           s.push_back({{"index", i}, {"view_box", {0, 0, 810, 1012.5}}, {"pixels_96dpi", {1080, 1350}}});
         }
       },
       bad_page},
      {"largest canvas",
       [](J& m) {
         m["pages"][0]["view_box"] = {0, 0, 4500, 1875};
         m["pages"][0]["slices"][0]["view_box"] = {0, 0, 4500, 1875};
         // The pixel size has to follow the larger box: 4500 and 1875 times 4/3 are 6000 and 2500.
         // Left at 1080 by 1350 it would fail the comparison with the geometry.
         m["pages"][0]["slices"][0]["pixels_96dpi"] = {6000, 2500};
       },
       "ok"},
      {"canvas too wide", [](J& m) { m["pages"][0]["view_box"] = {0, 0, 4501, 1875}; }, canvas},
      {"canvas too high", [](J& m) { m["pages"][0]["view_box"] = {0, 0, 810, 1876}; }, canvas},
      {"canvas at x 1", [](J& m) { m["pages"][0]["view_box"] = {1, 0, 810, 1012.5}; }, canvas},
      {"canvas height 0", [](J& m) { m["pages"][0]["view_box"] = {0, 0, 810, 0}; }, canvas},
      {"canvas infinite", [](J& m) { m["pages"][0]["view_box"] = {0, 0, 1e39, 10}; }, canvas},
      {"slice 0.01 beyond",
       [](J& m) {
         // Both edges stick out by 0.01, which is tolerated. The pixels stay as they were: 810.01
         // times 4/3 is about 1080.013, well within the tolerance of one pixel.
         m["pages"][0]["slices"][0]["view_box"] = {0, 0, 810.01, 1012.51};
         m["pages"][0]["slices"][0]["pixels_96dpi"] = {1080, 1350};
       },
       "ok"},
      {"slice 0.02 beyond",
       [](J& m) { m["pages"][0]["slices"][0]["view_box"] = {0, 0, 810.02, 1012.5}; }, slice_out},
      {"slice index 1", [](J& m) { m["pages"][0]["slices"][0]["index"] = 1; }, slice_out},
      {"slice at x -1", [](J& m) { m["pages"][0]["slices"][0]["view_box"] = {-1, 0, 10, 10}; },
       slice_out},
      {"slice width 0", [](J& m) { m["pages"][0]["slices"][0]["view_box"] = {0, 0, 0, 10}; },
       slice_out},
      {"pixels off by 1.0",
       [](J& m) { m["pages"][0]["slices"][0]["pixels_96dpi"] = {1081, 1349}; }, "ok"},
      {"pixels off by 1.01",
       [](J& m) { m["pages"][0]["slices"][0]["pixels_96dpi"] = {1081.01, 1350}; }, pixels},
      {"pixel height infinite",
       [](J& m) { m["pages"][0]["slices"][0]["pixels_96dpi"] = {1080, 1e39}; }, pixels},
  };
  for (const Case& c : cases) EXPECT_EQ(load(c.change), c.expected) << c.what;

  // 150 pages pass the size check, 151 do not.
  auto pages = [](std::size_t n) {
    // n is copied into the inner lambda because that lambda runs after the outer call has
    // returned.
    return [n](J& m) {
      m = valid_manifest(n);
      (void)m;
    };
  };
  EXPECT_EQ(load(pages(150), 150), "ok");
  EXPECT_EQ(load(pages(151), 151), unsupported);
  // Two pages with one id.
  EXPECT_EQ(load([](J& m) { m["pages"][1]["id"] = "page-1"; }, 2), bad_page);
}

// The messages are compared in full, positions included. In the second manifest the number takes
// up columns 19 to 21, and the error names its last character.
TEST_F(LoadAtTest, UnreadableManifests) {
  EXPECT_EQ(load("{"), "json: EOF while parsing an object at line 1 column 1");
  EXPECT_EQ(load(R"({"schema_version":1.0})"),
            "json: invalid type: floating point `1.0`, expected u32 at line 1 column 21");
  // load_at is called directly, since load() would create the folder first.
  EXPECT_EQ(outcome(load_at(root() / "missing")), "io: No such file or directory (os error 2)");
  // Over 16 MiB: refused before a byte is read.
  const fs::path big = root() / "big";
  fs::create_directories(big);
  { std::ofstream(big / "manifest.json", std::ios::binary) << std::string((16u << 20) + 1, ' '); }
  // The file is one byte over 16 MiB and holds only blanks. A parser given them would report a
  // JSON error, so the size message shows that the parser was not reached.
  EXPECT_EQ(outcome(load_at(big)),
            refused("Template file is outside its pack or exceeds the size limit."));
}

}  // namespace
}  // namespace zorv::carousel_templates
