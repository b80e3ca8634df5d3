// export_carousel: the argument and deck refusals (nothing written), the skipped rows in their
// two groups, the frame numbering and folder names, the files read back by Pillow and pdfinfo,
// and the reading and writing that follows no link (a FIFO, a link under an asset name, an
// exports folder that is a link), through the handler and through the dispatcher.
#include "looks/carousel_export.hpp"

#include <sys/stat.h>

#include <fstream>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/org_fixture.hpp"
#include "carousel/store.hpp"
#include "core/error.hpp"
#include "looks/carousel_slides_render.hpp"
#include "looks/looks_planner_handlers.hpp"
#include "platform/process.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "support/file_bytes.hpp"
#include "support/image_fixtures.hpp"
#include "support/python_oracle.hpp"
#include "tools/dispatch.hpp"

namespace zorv::looks {
namespace carousel_export_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using zorv::testing::FixtureFormat;
using zorv::testing::make_image;

// Expected both for a text slide with no asset name and for one whose name is blank.
constexpr const char* kTextReason = "text slide has no rendered asset - run render_carousel_slides first.";
// Also expected for a slide of kind "video", so it is the answer for slides that are not text
// rather than for "image" alone.
constexpr const char* kImageReason = "image slide has no asset assigned.";
// Matches a random (version 4) UUID in lower case: the third group starts with 4 and the fourth
// with 8, 9, a or b. It ends each export folder's name, so tests match that name by pattern.
constexpr const char* kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// The outcome of a call as a comparable value. The status is the client error's own, 0 for another
// AppError and -1 when nothing was thrown.
struct Refusal {
  int status = 0;
  std::string message;
  bool operator==(const Refusal&) const = default;
};
// Lets a failed comparison print the status and message.
std::ostream& operator<<(std::ostream& os, const Refusal& r) { return os << r.status << " " << r.message; }

// Catches AppError only; an exception of another type passes through and fails the test. Returning
// -1 for a call that succeeds makes a missing refusal show up as a mismatch.
template <class F>
Refusal refusal_of(F&& f) {
  try {
    f();
  } catch (const AppError& e) {
    const auto* client = e.get<app_error::Client>();
    return client ? Refusal{client->status, client->text} : Refusal{0, e.message()};
  }
  return Refusal{-1, "(no error)"};
}

// Sets just the fields an export without copy needs. The asset is optional because a missing name
// and a blank one are separate inputs that the tests both use.
carousel::CarouselSlide slide(std::string id, std::uint32_t order, std::string kind, std::optional<std::string> asset) {
  carousel::CarouselSlide s;
  s.id = std::move(id);
  s.order = order;
  s.kind = std::move(kind);
  s.asset_filename = std::move(asset);
  return s;
}

// Width and height from a PNG file's header chunk.
std::pair<std::uint32_t, std::uint32_t> png_size(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // A PNG starts with an 8-byte signature, then the first chunk's 4-byte length and 4-byte type,
  // so the width sits at byte 16 and the height at byte 20, both big-endian. Zero-filling makes a
  // file too short to hold them read as size 0 instead of garbage.
  unsigned char header[24] = {};
  in.read(reinterpret_cast<char*>(header), sizeof header);
  const auto be32 = [&](int at) {
    return std::uint32_t{header[at]} << 24 | std::uint32_t{header[at + 1]} << 16 |
           std::uint32_t{header[at + 2]} << 8 | std::uint32_t{header[at + 3]};
  };
  return {be32(16), be32(20)};
}

// A skipped row has these two keys and no others, so comparing whole rows also catches an extra
// field.
Json row(const std::string& slide_id, const std::string& reason) { return {{"reason", reason}, {"slideId", slide_id}}; }

// The one reason expected for a missing file, a link, a FIFO, a folder and an oversized file
// alike.
std::string not_on_disk(const std::string& asset) { return "asset \"" + asset + "\" is not on disk under images/."; }

// Pillow's reading of every PNG of a folder, a line each sorted by name: name, size, format, mode,
// the alpha band's extremes, and the first pixel unless it is grey (the fixtures' noise is grey).
constexpr const char* kPillowFolder = R"(
import os, sys
from PIL import Image
d = sys.stdin.read().strip()
for n in sorted(os.listdir(d)):
    im = Image.open(os.path.join(d, n))
    im.load()
    p = im.getpixel((0, 0))
    print(n, im.width, im.height, im.format, im.mode, im.getextrema()[3], "grey" if p[0] == p[1] == p[2] else p)
)";

// p1 of the org fixture with one deck "d1" whose slides the tests store directly.
class CarouselExportTest : public test::OrgFixture {
 protected:
  // Creates images/ but not exports/, so a test can tell whether the export made that folder.
  CarouselExportTest() {
    arrange("o1");
    fs::create_directories(images());
  }
  static fs::path project() { return registry::project_dir_path("p1"); }
  static fs::path images() { return project() / "images"; }
  static fs::path exports() { return project() / "exports"; }
  // With alpha set, the fixture's left half is transparent, which the Pillow comparison relies on.
  static void image(const std::string& name, int width, int height, bool alpha = false) {
    test::spit(images() / name, *make_image(FixtureFormat::Png, {.width = width, .height = height, .alpha = alpha}));
  }
  // Saves a list holding just this deck, so each call replaces the one before. The id is the one
  // that run() asks for.
  static void store(std::string title, std::vector<carousel::CarouselSlide> slides, std::string aspect = "1:1") {
    carousel::Carousel deck;
    deck.id = "d1";
    deck.title = std::move(title);
    deck.aspect = std::move(aspect);
    deck.slides = std::move(slides);
    deck.created_at = deck.updated_at = "2026-03-01T09:30:12.345678+00:00";
    // The store's write lock is held across the save and released when store() returns, before a
    // test calls the handler.
    const std::lock_guard<std::mutex> held(carousel::write_lock());
    carousel::save("p1", {deck});
  }
  // Keys in extra replace the defaults, so a test can set a format or another deck id.
  static Json run(Json extra = Json::object()) {
    Json args = {{"fileId", "p1"}, {"carousel_id", "d1"}};
    for (const auto& [k, v] : extra.items()) args[k] = v;
    return h_export_carousel(args);
  }
  static std::vector<std::string> folders() {
    std::vector<std::string> out;
    // No exports folder counts as no exports; iterating a missing directory would throw.
    if (!fs::exists(exports())) return out;
    for (const auto& e : fs::directory_iterator(exports())) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before tests compare them.
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<std::string> files(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(CarouselExportTest, RefusalsComeInOrderAndWriteNothing) {
  const auto tree = [] { return test::file_tree(project()); };
  // An empty deck, which the "no slides" case needs. The cases before it are refused earlier or
  // name a deck that does not exist.
  store("Deck", {});
  const auto before = tree();
  struct Case {
    const char* name;
    Json args;
    Refusal want;
  };
  // The format is trimmed and lower-cased before it is checked and quoted, so " JPG " comes back
  // as "jpg". The first case has a bad format too and still answers about the blank deck id; the
  // third shows that the format is judged before the deck is looked up.
  const std::vector<Case> cases = {
      {"no deck id", {{"fileId", "p1"}, {"carousel_id", "  "}, {"format", "jpg"}}, {400, "export_carousel requires carousel_id."}},
      {"jpg", {{"fileId", "p1"}, {"carousel_id", "d1"}, {"format", " JPG "}},
       {400, "export_carousel format must be png or pdf (got \"jpg\")."}},
      {"a format before the deck is read", {{"fileId", "p1"}, {"carousel_id", "nope"}, {"format", "tiff"}},
       {400, "export_carousel format must be png or pdf (got \"tiff\")."}},
      {"an unknown deck", {{"fileId", "p1"}, {"carouselId", "nope"}}, {404, "Carousel \"nope\" not found."}},
      {"no slides", {{"fileId", "p1"}, {"carousel_id", "d1"}}, {400, "This carousel has no slides - add_carousel_slides first."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Refusal got = refusal_of([&] { h_export_carousel(c.args); });
    // For an unknown deck only the status is pinned, not the wording.
    if (c.want.status == 404) {
      EXPECT_EQ(got.status, 404) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
    EXPECT_EQ(tree(), before);
  }

  // Two ways of having no asset, a blank name and none at all. With no frame to try, the call is
  // refused before an export folder is made, unlike the case where assets are named but all fail.
  store("Deck", {slide("t", 0, "text", "  "), slide("i", 1, "image", std::nullopt)});
  const auto without_assets = tree();
  EXPECT_EQ(refusal_of([] { run(); }),
            (Refusal{400, "No slide in this carousel has an asset yet - render text slides with render_carousel_slides "
                          "or assign image assets first."}));
  EXPECT_EQ(tree(), without_assets) << "no folder before a frame exists";
}

// Mixes usable pictures with each kind of skip, so that a skipped slide in the middle would show
// up as a gap in the frame numbers if it used one up.
TEST_F(CarouselExportTest, PngFramesAreNumberedByWrittenFramesWithEverySkipNamed) {
  image("a.png", 40, 30);
  image("b.png", 20, 50, true);
  image("c.png", 33, 33);
  // Present on disk, so this slide gets as far as decoding and fails there.
  test::spit(images() / "broken.png", "not an image at all");
  // The nested picture really exists. Its slide must be refused for the shape of the name, not
  // because the file is missing.
  test::spit(images() / "sub" / "x.png", *make_image(FixtureFormat::Png, {}));
  // Stored order differs from swipe order; "b" and "c" share an order and keep their stored order.
  store("Summer drop!", {slide("s-broken", 6, "image", "broken.png"), slide("s-a", 0, "image", " a.png "),
                         slide("s-text", 1, "text", ""), slide("s-b", 2, "image", "b.png"),
                         slide("s-c", 2, "image", "c.png"), slide("s-sub", 3, "image", "sub/x.png"),
                         slide("s-up", 4, "image", "../a.png"), slide("s-back", 4, "image", "a\\b.png"),
                         slide("s-gone", 5, "image", "gone.png"), slide("s-video", 7, "video", std::nullopt)});

  const Json out = run({{"format", 7}});
  EXPECT_EQ(out["format"], "png") << "a format that is no text means png";
  EXPECT_EQ(out["renderer"], "offline-svg");
  EXPECT_EQ(out["carouselId"], "d1");
  EXPECT_EQ(out["fileId"], "p1");
  std::vector<std::string> keys;
  for (const auto& [k, v] : out.items()) keys.push_back(k);
  // nlohmann's default object keeps its keys sorted, so the list can be written alphabetically. It
  // pins the exact set: a PNG export has dir and exported but no path or pages.
  EXPECT_EQ(keys, (std::vector<std::string>{"carouselId", "dir", "exported", "fileId", "format", "renderer", "skipped"}));

  // Slides without an asset come first, then those whose asset could not be used, each group in
  // swipe order. That is why s-video, with order 7, stands ahead of s-sub with order 3.
  ASSERT_EQ(out["skipped"].size(), 7u) << out["skipped"];
  EXPECT_EQ(out["skipped"][0], row("s-text", kTextReason));
  EXPECT_EQ(out["skipped"][1], row("s-video", kImageReason));
  EXPECT_EQ(out["skipped"][2], row("s-sub", "asset name \"sub/x.png\" is path-shaped - not a file in the file's Assets."));
  EXPECT_EQ(out["skipped"][3], row("s-up", "asset name \"../a.png\" is path-shaped - not a file in the file's Assets."));
  EXPECT_EQ(out["skipped"][4], row("s-back", "asset name \"a\\b.png\" is path-shaped - not a file in the file's Assets."));
  EXPECT_EQ(out["skipped"][5], row("s-gone", not_on_disk("gone.png")));
  EXPECT_EQ(out["skipped"][6]["slideId"], "s-broken");
  // Only part of the reason is checked, since the rest is the decoder's own detail.
  EXPECT_NE(out["skipped"][6]["reason"].get<std::string>().find("image decode failed"), std::string::npos) << out["skipped"][6];
  for (const Json& r : out["skipped"]) EXPECT_FALSE(r.contains("order"));

  const fs::path dir = out["dir"].get<std::string>();
  EXPECT_EQ(dir.parent_path(), exports());
  // The space and the exclamation mark each turn into an underscore, so "Summer drop!" gives
  // "Summer_drop_", followed by a dash and the UUID.
  EXPECT_TRUE(std::regex_match(dir.filename().string(), std::regex(std::string("Summer_drop_-") + kUuid))) << dir;
  // Seven of the ten slides are skipped. The text slide between s-a and s-b uses no number, so s-b
  // is slide-02 although its order is 2 and a slide with order 1 precedes it.
  EXPECT_EQ(files(dir), (std::vector<std::string>{"slide-01.png", "slide-02.png", "slide-03.png"}));
  ASSERT_EQ(out["exported"].size(), 3u);
  // Every picture is drawn at the square deck's size.
  const std::vector<std::tuple<std::string, std::string, int, int>> want = {
      {"s-a", "a.png", 1080, 1080}, {"s-b", "b.png", 1080, 1080}, {"s-c", "c.png", 1080, 1080}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    const Json& e = out["exported"][i];
    EXPECT_EQ(e["slideId"], std::get<0>(want[i]));
    // The slide stores " a.png " with blanks around it; the answer names the trimmed file.
    EXPECT_EQ(e["asset"], std::get<1>(want[i]));
    EXPECT_EQ(e["width"], std::get<2>(want[i]));
    EXPECT_EQ(e["height"], std::get<3>(want[i]));
    EXPECT_EQ(e["path"], (dir / ("slide-0" + std::to_string(i + 1) + ".png")).string());
    EXPECT_EQ(e["bytes"], fs::file_size(e["path"].get<std::string>()));
  }
  // Pillow's view: the sizes, and b.png's transparent left half flattened onto the paper colour.
  EXPECT_EQ(test::python_oracle(kPillowFolder, dir.string()),
            "slide-01.png 1080 1080 PNG RGBA (255, 255) grey\n"
            "slide-02.png 1080 1080 PNG RGBA (255, 255) (245, 244, 244, 255)\n"
            "slide-03.png 1080 1080 PNG RGBA (255, 255) grey\n");

  // A second export writes a folder of its own.
  const Json again = run();
  // Same deck and same title, so only the UUID keeps the two folders apart.
  EXPECT_NE(again["dir"], out["dir"]);
  EXPECT_EQ(folders().size(), 2u);
}

// An image slide whose headline no render burned in yet leaves with its copy drawn, as the render
// would draw it: never the bare picture, which would ship the slide without its words.
TEST_F(CarouselExportTest, AnImageSlidesUnrenderedCopyIsDrawnAtExport) {
  image("pic.png", 1080, 1080);
  // Exports the stored deck and returns the bytes of its first frame. The check on skipped comes
  // first, so a slide left out is reported with its reason.
  const auto exported_bytes = [&] {
    const Json out = run();
    EXPECT_EQ(out["skipped"], Json::array()) << out;
    return test::slurp(out["exported"].at(0)["path"].get<std::string>());
  };
  carousel::CarouselSlide plain = slide("s1", 0, "image", "pic.png");
  store("Copy", {plain});
  // The frame without copy is the baseline: if the headline were dropped at export, the next
  // result would equal it.
  const std::string bare = exported_bytes();

  carousel::CarouselSlide with_copy = plain;
  with_copy.headline = "Spring drop";
  with_copy.body = "Out on Friday";
  store("Copy", {with_copy});
  EXPECT_TRUE(image_copy_unrendered(with_copy));
  const std::string before_render = exported_bytes();
  EXPECT_NE(before_render, bare) << "the headline is drawn";

  (void)h_render_carousel_slides({{"fileId", "p1"}, {"carousel_id", "d1"}});
  // Read back from the store, because the render records its result on the stored slide and the
  // local with_copy does not change.
  const carousel::Carousel rendered = carousel::get("p1", "d1");
  ASSERT_EQ(rendered.slides.size(), 1u);
  EXPECT_FALSE(image_copy_unrendered(rendered.slides[0])) << "the render burned the copy in";
  // Compared byte for byte, so both the drawing and the PNG encoding have to give the same output
  // for the same slide. It also catches copy drawn a second time over a picture that already has
  // it.
  EXPECT_EQ(exported_bytes(), before_render) << "the same frame as after a render";
}

// Eleven frames are enough to reach two digits. Thanks to the zero padding, name order is also
// frame order; without it "slide-10" would sort before "slide-2".
TEST_F(CarouselExportTest, FormatTitlesAndTenOrMoreFrames) {
  image("a.png", 12, 8);
  std::vector<carousel::CarouselSlide> slides;
  for (std::uint32_t k = 0; k < 11; ++k) slides.push_back(slide("s" + std::to_string(k), k, "image", "a.png"));
  store("", slides);
  const Json png = run({{"format", "   "}});
  EXPECT_EQ(png["format"], "png");
  const fs::path dir = png["dir"].get<std::string>();
  // An empty title falls back to "node" as the folder's prefix.
  EXPECT_TRUE(std::regex_match(dir.filename().string(), std::regex(std::string("node-") + kUuid))) << dir;
  std::vector<std::string> names;
  for (const Json& e : png["exported"]) names.push_back(fs::path(e["path"].get<std::string>()).filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"slide-01.png", "slide-02.png", "slide-03.png", "slide-04.png",
                                             "slide-05.png", "slide-06.png", "slide-07.png", "slide-08.png",
                                             "slide-09.png", "slide-10.png", "slide-11.png"}));
  EXPECT_EQ(files(dir), names);

  store("Été à Ōsaka", {slide("s", 0, "image", "a.png")});
  const Json pdf = run({{"format", "  PDF "}});
  EXPECT_EQ(pdf["format"], "pdf");
  const fs::path path = pdf["path"].get<std::string>();
  // One underscore stands for each replaced character, not for each byte: the five characters
  // between "t" and "saka" give five underscores, although the accented letters take two bytes
  // each in UTF-8.
  EXPECT_TRUE(std::regex_match(path.parent_path().filename().string(), std::regex(std::string("_t___") + "__saka-" + kUuid)))
      << path;
  // The PDF takes the same cleaned title as its folder, but without the UUID.
  EXPECT_EQ(path.filename(), "_t_____saka.pdf");
  std::vector<std::string> keys;
  for (const auto& [k, v] : pdf.items()) keys.push_back(k);
  // A PDF answer gives path, pages and bytes for the one file, where a PNG answer has dir and a
  // list of frames.
  EXPECT_EQ(keys, (std::vector<std::string>{"bytes", "carouselId", "fileId", "format", "pages", "path", "renderer", "skipped"}));
  EXPECT_EQ(pdf["pages"], 1);
  EXPECT_EQ(pdf["bytes"], fs::file_size(path));
  EXPECT_EQ(pdf["skipped"], Json::array());

  store("ÅÖ", {slide("s", 0, "image", "a.png")});
  const fs::path only = run()["dir"].get<std::string>();
  // A title made up entirely of replaced characters keeps its underscores; only an empty one
  // becomes "node".
  EXPECT_TRUE(std::regex_match(only.filename().string(), std::regex(std::string("__-") + kUuid))) << only;
}

TEST_F(CarouselExportTest, PdfPagesAreTheFramesInSwipeOrderAtTheDecksSize) {
  image("wide.png", 200, 50);
  image("tall.png", 108, 135, true);
  test::spit(images() / "junk.png", "junk");
  // Stored out of swipe order on purpose. By order the frames are a, b, c; x has no asset and j
  // does not decode, so three of the five slides become pages.
  store("Deck", {slide("b", 1, "image", "tall.png"), slide("x", 1, "text", std::nullopt), slide("a", 0, "image", "wide.png"),
                 slide("j", 2, "image", "junk.png"), slide("c", 3, "image", "wide.png")},
        "3:2");
  const Json out = run({{"format", "pdf"}});
  EXPECT_EQ(out["pages"], 3);
  ASSERT_EQ(out["skipped"].size(), 2u);
  EXPECT_EQ(out["skipped"][0], row("x", kTextReason));
  // The slide without an asset again precedes the one that failed to decode.
  EXPECT_EQ(out["skipped"][1]["slideId"], "j");
  const fs::path path = out["path"].get<std::string>();
  EXPECT_EQ(path.parent_path().parent_path(), exports());
  // The PDF is the folder's only file, so no single frames are left beside it.
  EXPECT_EQ(files(path.parent_path()), (std::vector<std::string>{"Deck.pdf"}));

  process::Options opts;
  // Given a page range, pdfinfo prints a size line for each page instead of one for the whole
  // document.
  opts.args = {"-f", "1", "-l", "3", path.string()};
  const auto info = process::run("pdfinfo", opts);
  // The first half checks that the program could be run, the second that it succeeded. The message
  // picks its source accordingly, since there is no err text without a result.
  ASSERT_TRUE(info && info->ok()) << (info ? info->err : info.error().message());
  EXPECT_NE(info->out.find("Pages:           3"), std::string::npos) << info->out;
  // At 3:2 a width of 1080 gives a height of 1080 * 2 / 3 = 720, and one pixel becomes one point.
  // The sources are 200x50 and 108x135, so the page size comes from the deck and not from the
  // picture.
  for (const char* page : {"Page    1 size:  1080 x 720 pts", "Page    2 size:  1080 x 720 pts",
                           "Page    3 size:  1080 x 720 pts"}) {
    EXPECT_NE(info->out.find(page), std::string::npos) << info->out;
  }
}

TEST_F(CarouselExportTest, EveryFrameFailingLeavesTheNewFolderEmpty) {
  test::spit(images() / "junk.png", "junk");
  // The three fail at different steps: bytes that do not decode, a file that is missing and a name
  // shaped like a path. All of them have an asset name, so the deck passes the earlier check and
  // the folder gets made.
  store("Deck", {slide("j", 0, "image", "junk.png"), slide("g", 1, "image", "gone.png"), slide("p", 2, "image", "a/b.png")});
  for (const char* format : {"png", "pdf"}) {
    SCOPED_TRACE(format);
    // Counted per round, because the folder left by the png round is still there when the pdf
    // round starts.
    const std::size_t before = folders().size();
    EXPECT_EQ(refusal_of([&] { run({{"format", format}}); }),
              (Refusal{400, "Every frame failed to decode - the assets on disk are unreadable."}));
    const std::vector<std::string> now = folders();
    ASSERT_EQ(now.size(), before + 1);
    // Checks every folder so far, so a partial file from either format would be found.
    for (const std::string& name : now) EXPECT_TRUE(fs::is_empty(exports() / name)) << name;
  }
}

// A 4:5 deck: a text slide and an image slide with copy rendered by render_carousel_slides, an
// image slide never rendered (its asset is the raw 64x48 picture), and a text slide whose render
// is of the deck's earlier square size.
TEST_F(CarouselExportTest, EveryFrameHasTheDecksSizeOrIsNamedInSkipped) {
  image("small.png", 64, 48);
  image("photo.png", 300, 200);
  image("square.png", 1080, 1080);
  carousel::CarouselSlide text = slide("t", 0, "text", std::nullopt);
  text.headline = "Launch day";
  carousel::CarouselSlide copy = slide("c", 1, "image", "photo.png");
  copy.headline = "New in";
  store("Deck", {text, copy, slide("u", 2, "image", "small.png"), slide("s", 3, "text", "square.png")}, "4:5");
  // Only t and c are rendered. Slide u keeps its raw picture and s its square one, which is what
  // the export below has to tell apart.
  const Json rendered = h_render_carousel_slides({{"fileId", "p1"}, {"carousel_id", "d1"}, {"slide_ids", {"t", "c"}}});
  ASSERT_EQ(rendered["rendered"].size(), 2u) << rendered;

  // At 4:5 the height is 1080 * 5 / 4 = 1350. A text slide's picture of another size is reported
  // as out of date and not stretched, whereas the raw 64x48 image of u is drawn onto a frame of
  // the deck's size.
  const Json stale = row("s", "text slide's rendered asset is 1080x1080, not the deck's 1080x1350 - run "
                              "render_carousel_slides again.");
  const Json png = run();
  EXPECT_EQ(png["skipped"], Json::array({stale}));
  std::vector<std::string> ids;
  for (const Json& e : png["exported"]) {
    ids.push_back(e["slideId"]);
    EXPECT_EQ(e["width"], 1080) << e;
    EXPECT_EQ(e["height"], 1350) << e;
    // Reads the size from the file itself, so the reported width and height cannot merely repeat
    // the deck's numbers.
    EXPECT_EQ(png_size(e["path"].get<std::string>()), (std::pair<std::uint32_t, std::uint32_t>{1080, 1350})) << e;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"t", "c", "u"}));

  const Json pdf = run({{"format", "pdf"}});
  EXPECT_EQ(pdf["pages"], 3);
  EXPECT_EQ(pdf["skipped"], Json::array({stale}));
  process::Options opts;
  // The -box option adds the MediaBox lines that the loop looks for.
  opts.args = {"-f", "1", "-l", "3", "-box", pdf["path"].get<std::string>()};
  const auto info = process::run("pdfinfo", opts);
  ASSERT_TRUE(info && info->ok()) << (info ? info->err : info.error().message());
  for (int page = 1; page <= 3; ++page) {
    const std::string n = std::to_string(page);
    EXPECT_NE(info->out.find("Page    " + n + " size:  1080 x 1350 pts"), std::string::npos) << info->out;
    EXPECT_NE(info->out.find("Page    " + n + " MediaBox:      0.00     0.00  1080.00  1350.00"), std::string::npos)
        << info->out;
  }

  // A deck too tall to draw: every frame is named, and the call says why nothing was written.
  store("Deck", {slide("u", 0, "image", "small.png")}, "1:10");
  // At 1:10 the height would be 1080 * 10 = 10800, beyond the 4096 limit. This message differs
  // from the one for unreadable assets because the deck's size is at fault and not the pictures.
  EXPECT_EQ(refusal_of([] { run(); }),
            (Refusal{400, "No frame could be drawn at the deck's size: the deck's frame size 1080x10800 exceeds the "
                          "4096-pixel limit of a raster."}));
}

TEST_F(CarouselExportTest, NoLinkIsFollowedAndNoFifoIsWaitedFor) {
  image("a.png", 10, 10);
  testing::TempDir outside;
  // A valid picture outside the project: if the link were followed, the slide would export without
  // trouble and the test would notice.
  test::spit(outside / "secret.png", *make_image(FixtureFormat::Png, {.width = 7, .height = 7}));
  fs::create_symlink(outside / "secret.png", images() / "linked.png");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // a plain open would hang the test.
  ASSERT_EQ(::mkfifo((images() / "pipe.png").c_str(), 0600), 0);
  test::spit(images() / "huge.png", std::string(1, '\x89'));
  // One byte over 64 MiB: 64 * 1048576 + 1 = 67108865. The file is extended rather than written
  // out, and its slide has to be skipped as though it were absent.
  fs::resize_file(images() / "huge.png", (std::uint64_t{64} << 20) + 1);
  fs::create_directory(images() / "folder.png");
  store("Deck", {slide("l", 0, "image", "linked.png"), slide("f", 1, "image", "pipe.png"), slide("h", 2, "image", "huge.png"),
                 slide("d", 3, "image", "folder.png"), slide("a", 4, "image", "a.png")});
  const Json out = run();
  // The four unusable assets share one reason, and the ordinary picture after them still exports.
  EXPECT_EQ(out["skipped"], (Json::array({row("l", not_on_disk("linked.png")), row("f", not_on_disk("pipe.png")),
                                          row("h", not_on_disk("huge.png")), row("d", not_on_disk("folder.png"))})));
  ASSERT_EQ(out["exported"].size(), 1u);
  EXPECT_EQ(out["exported"][0]["slideId"], "a");

  // An exports folder that is a link to a folder elsewhere: refused, nothing lands there.
  fs::remove_all(exports());
  fs::create_directory_symlink(outside.path(), exports());
  for (const char* format : {"png", "pdf"}) {
    SCOPED_TRACE(format);
    const Refusal got = refusal_of([&] { run({{"format", format}}); });
    // Any AppError will do; neither the status nor the wording is pinned.
    EXPECT_NE(got.status, -1) << "refused";
    // The link's target must still hold just the original picture, so not even an empty export
    // folder may appear there.
    EXPECT_EQ(files(outside.path()), (std::vector<std::string>{"secret.png"}));
  }
}

// Goes by server and tool name, and so covers the registration and the wrapping of the answer that
// calling the handler directly leaves out.
TEST_F(CarouselExportTest, AnswersThroughTheDispatcher) {
  install_looks_planner_carousels_handlers();
  image("a.png", 16, 9);
  store("Flow", {slide("a", 0, "image", "a.png")});
  auto r = first_party_mcp::call_tool_at_with_design_context(
      "zorv-design", "export_carousel", {{"fileId", "p1"}, {"carousel_id", "d1"}, {"format", "pdf"}},
      account_boundary::generation(), std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->value("isError", false)) << *r;
  // The dispatcher returns the handler's JSON as text inside the first content item, so it has to
  // be parsed again.
  const Json out = Json::parse((*r)["content"][0]["text"].get<std::string>());
  EXPECT_EQ(out["pages"], 1);
  EXPECT_TRUE(fs::exists(out["path"].get<std::string>()));
  // Pairs with the install at the start of the test, so that the handlers do not stay registered
  // for later ones.
  first_party_mcp::reset_handler_families();
}

}  // namespace
}  // namespace carousel_export_test
}  // namespace zorv::looks
