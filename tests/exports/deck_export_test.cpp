// export_deck: caption wrapping, blit, escaping and captions as tables; the sources and their
// precedence, missing nodes, canvas order, skip reasons (the decoder's limits and an image that
// fails after its header passed among them), refusals that come before any decode and write
// nothing, file names and cover fields; pages measured on the written file (pdfinfo, pdfimages,
// qpdf, jpeg-js) and the streamed file against write_pdf over the same pages.

#include "exports/deck_export.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/mcp_tool_commands.hpp"
#include "app/org_fixture.hpp"
#include "board_render/pdf_writer.hpp"
#include "core/error.hpp"
#include "directions/directions_store.hpp"
#include "exports/install.hpp"
#include "platform/process.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "support/board_files.hpp"
#include "support/command_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/image_fixtures.hpp"
#include "support/mcp_peer.hpp"
#include "tools/dispatch.hpp"

namespace zorv::app::deck_export_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using board_render::Raster;
using board_render::Rgb;
namespace deck = first_party_mcp::deck;

// The default picture colour of png(). The layout and logo tests find a picture by how it differs
// from the page background, so a colour near deck::kBackground would leave them nothing to
// measure.
constexpr Rgb kImageColour = {230, 230, 230};

Raster flat(std::uint32_t w, std::uint32_t h, Rgb c, std::uint8_t alpha = 255) {
  Raster r;
  r.width = w;
  r.height = h;
  r.pixels.resize(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < r.pixels.size(); i += 4) {
    r.pixels[i] = c[0];
    r.pixels[i + 1] = c[1];
    r.pixels[i + 2] = c[2];
    r.pixels[i + 3] = alpha;
  }
  return r;
}

std::string png(std::uint32_t w, std::uint32_t h, Rgb c = kImageColour) { return flat(w, h, c).to_png(); }

// Characters 'a'..'z' in turn, so that every position of a long word is recognisable.
std::string letters(std::size_t n, std::size_t from = 0) {
  std::string s;
  // from continues the sequence of an earlier call: letters(99) + letters(1, 99) equals
  // letters(100), since the letter at index 99 is 'a' + 21 in both. Expected lines can thus be
  // written as the pieces of one cut word.
  for (std::size_t i = from; i < from + n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

std::string run(std::string_view program, std::vector<std::string> args) {
  process::Options opts;
  opts.args = std::move(args);
  auto r = process::run(program, opts);
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value. A
  // program that ran but failed still gives its stdout; one that could not be run gives an empty
  // string, and the caller goes on with it.
  EXPECT_TRUE(r && r->ok()) << program << ": " << (r ? r->err + r->out : r.error().message());
  return r ? r->out : std::string();
}

// The handler's error as (status, text); status -1 for an error that is not a Client one;
// nullopt when the call succeeded.
std::optional<std::pair<int, std::string>> refusal(const Json& args) {
  try {
    (void)first_party_mcp::h_export_deck(args);
  } catch (const AppError& e) {
    const auto* c = e.get<app_error::Client>();
    if (!c) return std::pair<int, std::string>{-1, e.message()};
    return std::pair<int, std::string>{c->status, c->text};
  }
  return std::nullopt;
}

TEST(DeckHelpersTest, WrapCaption) {
  const std::string e150 = repeat("\xC3\xA9", 150), e250 = repeat("\xC3\xA9", 250);
  const std::string word9 = "aaaaaaaaa ";
  struct Case {
    std::string name, caption;
    std::vector<std::string> lines;
  };
  // The table pins these rules: runs of white space collapse to one blank, a line holds at most 99
  // characters, there are at most two lines, and a shortened caption ends in an ellipsis that
  // counts as one of the 99. So 250 letters give 99, then 98 and the ellipsis. A blank at index 99
  // still allows a break after 99 whole letters; one at index 100 is too late, so the word is cut
  // at 99 and its last letter opens the second line.
  const std::vector<Case> cases = {
      {"blank", " \t\n ", {}},
      {"empty", "", {}},
      {"runs of white space", "  one \t\n two\xE2\x80\x83\xC2\xA0three  ", {"one two three"}},
      {"99 characters", letters(99), {letters(99)}},
      {"100 without a blank", letters(100), {letters(99), letters(1, 99)}},
      {"100 with its blank at 50", letters(50) + " " + letters(49, 51), {letters(50), letters(49, 51)}},
      {"250 without a blank", letters(250), {letters(99), letters(98, 99) + "\xE2\x80\xA6"}},
      {"a blank at window position 99", letters(99) + " " + letters(10), {letters(99), letters(10)}},
      {"the first blank just past the window", letters(100) + " b", {letters(99), letters(1, 99) + " b"}},
      {"words over three lines", repeat(word9, 30),
       {repeat(word9, 9) + "aaaaaaaaa", repeat(word9, 9) + "aaaaaaaa\xE2\x80\xA6"}},
      {"non-ASCII counted as characters", e150, {repeat("\xC3\xA9", 99), repeat("\xC3\xA9", 51)}},
      {"non-ASCII shortened", e250, {repeat("\xC3\xA9", 99), repeat("\xC3\xA9", 98) + "\xE2\x80\xA6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(deck::wrap_caption(c.caption), c.lines);
  }
}

TEST(DeckHelpersTest, BlitDropsWhatFallsOutsideAndReplacesAllFourChannels) {
  // The alpha of 6 shows whether blit copies or blends: copied pixels must read exactly {9, 8, 7,
  // 6}, not a mix with the opaque destination.
  const Raster source = flat(2, 2, {9, 8, 7}, 6);
  struct Case {
    std::int64_t x, y;
    std::vector<std::pair<int, int>> changed;  // (column, row) of the destination
  };
  // The destination is 4 wide and 3 high. At (-1, -1) only the source's bottom-right pixel lands,
  // on (0, 0); at (3, 2) only its top-left one does. The last case lies outside the 32-bit range,
  // so an offset narrowed before clipping could wrap back onto the raster.
  const std::vector<Case> cases = {
      {1, 1, {{1, 1}, {2, 1}, {1, 2}, {2, 2}}},
      {-1, -1, {{0, 0}}},
      {3, 2, {{3, 2}}},
      {-1, 2, {{0, 2}}},
      {-2, 0, {}},
      {4, 0, {}},
      {0, 3, {}},
      {0, -2, {}},
      {-9'000'000'000LL, 9'000'000'000LL, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    Raster destination = flat(4, 3, {1, 1, 1});
    deck::blit(destination, source, c.x, c.y);
    for (int row = 0; row < 3; ++row) {
      for (int column = 0; column < 4; ++column) {
        const bool changed = std::ranges::find(c.changed, std::pair{column, row}) != c.changed.end();
        const std::uint8_t* p = destination.pixels.data() + (row * 4 + column) * 4;
        const std::vector<int> got(p, p + 4);
        const std::vector<int> want = changed ? std::vector<int>{9, 8, 7, 6} : std::vector<int>{1, 1, 1, 255};
        EXPECT_EQ(got, want) << column << "," << row;
      }
    }
  }
}

TEST(DeckHelpersTest, EscXmlAndSubtitleAndCaptions) {
  EXPECT_EQ(deck::esc_xml("a & b < c > \"d\" 'e'"), "a &amp; b &lt; c &gt; \"d\" 'e'");
  // An ampersand is escaped even where it already starts an entity, so text that looks escaped is
  // shown as it was typed.
  EXPECT_EQ(deck::esc_xml("&lt;"), "&amp;lt;");

  EXPECT_EQ(deck::subtitle("Acme", "September 2026"), "Acme \xC2\xB7 September 2026");
  EXPECT_EQ(deck::subtitle("", "September 2026"), "September 2026");
  EXPECT_EQ(deck::subtitle("Acme", ""), "Acme");
  EXPECT_EQ(deck::subtitle("", ""), "");

  auto with = [](std::vector<std::string> notes, std::optional<std::string> text) {
    board::BoardItem item{.id = "i", .kind = "photo", .text = std::move(text)};
    for (std::string& n : notes) item.notes.push_back({.id = "n", .text = std::move(n), .created_at = "t"});
    return item;
  };
  struct Case {
    board::BoardItem item;
    std::string caption;
  };
  // Only the first note counts. When it is blank the item's text is used, even if a later note has
  // words, and the result is trimmed in both cases.
  const std::vector<Case> cases = {
      {with({" ", "later note"}, " the text "), "the text"},
      {with({"  first note "}, "the text"), "first note"},
      {with({}, " only text "), "only text"},
      {with({""}, std::nullopt), ""},
      {with({}, std::nullopt), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(deck::item_caption(c.item), c.caption);
}

class DeckExportTest : public test::OrgFixture {
 protected:
  DeckExportTest() {
    arrange_with_clients("o1");
    register_mcp_tool_commands(harness_.dispatcher());
    first_party_mcp::install_export_handlers();
    project_ = registry::project_dir_path("p1");
    fs::create_directories(project_ / "images");
  }
  // install_export_handlers fills state that lives outside the fixture, so it is reset here;
  // otherwise it would carry over into the next test in the same process.
  ~DeckExportTest() override { first_party_mcp::reset_handler_families(); }

  void image(const std::string& name, const std::string& bytes) { test::spit(project_ / "images" / name, bytes); }

  static board::BoardItem photo(std::string id, std::optional<std::string> src, float x = 0, float y = 0,
                                std::optional<std::string> group = std::nullopt) {
    board::BoardItem item{.id = std::move(id), .kind = "photo", .src = std::move(src), .x = x, .y = y, .w = 100, .h = 80};
    if (group) item.group_id = *group;
    return item;
  }

  void put(std::vector<board::BoardItem> items) {
    board::Board b;
    b.items = std::move(items);
    test::put_board("p1", b);
  }

  // Both fields are overwritten at each call: nullopt removes the client and an omitted title puts
  // back "Title p1", so one table case does not leak into the next.
  static void set_project(std::optional<std::string> client_id, std::string title = "Title p1") {
    types::Registry r = registry::load_registry_current();
    for (types::Project& p : r.projects) {
      if (p.id != "p1") continue;
      p.client_id = std::move(client_id);
      p.title = std::move(title);
    }
    registry::save_registry_unchecked(r);
  }

  // Calls the handler directly, without the dispatcher. A refusal is thrown, so a test that
  // expects one uses refusal() instead, which needs projectId in its arguments.
  static Json deck_of(Json args) {
    args["projectId"] = "p1";
    return first_party_mcp::h_export_deck(args);
  }

  static std::vector<std::string> assets(const Json& result) {
    std::vector<std::string> out;
    for (const Json& s : result["slides"]) out.push_back(s["asset"]);
    return out;
  }

  // The names are stored in the order given, whether or not a file of that name exists, which lets
  // a test plant unusable ones. An empty list leaves a look with no outputs.
  std::string look_with(const std::string& name, const std::vector<std::string>& renders) {
    const auto look = directions_store::save_direction_full(
        "p1", name, "brief", Json::parse(R"({"lighting":{"quality":"soft"}})"), std::nullopt);
    for (const std::string& r : renders) directions_store::add_render_with_meta("p1", look.id, r, "comfy", {});
    return look.id;
  }

  // Each page image of the file as a JPEG in `dir`, in page order.
  static std::vector<std::string> extract_pages(const std::string& pdf, const fs::path& dir) {
    // -j writes the JPEG streams as they are stored. pdfimages numbers its files with leading
    // zeros and a directory listing has no fixed order, so the sort is what restores page order.
    // dir must hold nothing else, or stray files would be counted as pages.
    run("pdfimages", {"-j", pdf, (dir / "page").string()});
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path().string());
    std::ranges::sort(files);
    return files;
  }

  // jpeg-js's view of each page within rows [from, to).
  static std::vector<Json> boxes(const std::vector<std::string>& files, int from, int to) {
    const std::string node = test::node_path();
    const std::string script = test::peer_file("deck_pages_peer.mjs");
    EXPECT_FALSE(node.empty() || script.empty()) << "node or the npm peers are not installed (scripts/setup)";
    std::vector<std::string> args = {script, "10", "10", "10", std::to_string(from), std::to_string(to)};
    args.insert(args.end(), files.begin(), files.end());
    std::istringstream lines(run(node, args));
    std::vector<Json> out;
    for (std::string line; std::getline(lines, line);) out.push_back(Json::parse(line));
    return out;
  }

  test::CommandHarness harness_;
  fs::path project_;
};

TEST_F(DeckExportTest, TheFirstSourceThatAppliesIsUsed) {
  image("l.png", png(8, 8));
  image("g.png", png(8, 8));
  image("n.png", png(8, 8));
  // G belongs to a group and N does not, and each source leads to a different file, so the asset
  // alone tells which one was used.
  put({photo("G", "g.png", 0, 0, "grp"), photo("N", "n.png")});
  const std::string look = look_with("Dusk", {"l.png"});
  const std::string needs =
      "export_deck needs something to put in the deck: pass lookId (a Look's rendered outputs), groupId (a board "
      "group, in canvas order), or nodeIds (an explicit ordered list).";
  struct Case {
    Json args;
    std::string source;  // "" for the refusal
    std::string asset;
  };
  // A look wins over a group and a group over node ids. Blank strings and the number 7 count as
  // not given, and the next spelling or source is tried: a blank lookId falls through to look_id.
  // Once a source applies the later ones are not consulted, so the unknown group "nope" causes no
  // refusal. A nodeIds that is empty, holds no strings or is not an array counts as absent too.
  const std::vector<Case> cases = {
      {{{"lookId", look}, {"groupId", "grp"}, {"nodeIds", {"N"}}}, "look", "l.png"},
      {{{"look_id", look}, {"groupId", "nope"}}, "look", "l.png"},
      {{{"lookId", "  "}, {"look_id", look}}, "look", "l.png"},
      {{{"lookId", " \t"}, {"groupId", "grp"}}, "group", "g.png"},
      {{{"lookId", 7}, {"group_id", " grp "}, {"nodeIds", {"N"}}}, "group", "g.png"},
      {{{"groupId", ""}, {"nodeIds", {"N"}}}, "nodes", "n.png"},
      {{{"nodeIds", Json::array()}}, "", ""},
      {{{"nodeIds", {1, 2}}}, "", ""},
      {{{"nodeIds", "N"}}, "", ""},
      {Json::object(), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    if (c.source.empty()) {
      Json args = c.args;
      args["projectId"] = "p1";
      EXPECT_EQ(refusal(args), std::pair(400, needs));
      continue;
    }
    const Json result = deck_of(c.args);
    EXPECT_EQ(result["source"], c.source);
    EXPECT_EQ(assets(result), std::vector<std::string>{c.asset});
    EXPECT_EQ(result["missing"], Json::array());
  }
}

TEST_F(DeckExportTest, NodesKeepTheRequestOrderAndNameWhatGaveNoImage) {
  image("a.png", png(8, 8));
  image("b.png", png(8, 8));
  // The blanks around a.png must be trimmed for its file to be found. A stands before B on the
  // board while the request names B first, so slides in the board's own order would be noticed.
  put({photo("bare", std::nullopt), photo("blank", " "), photo("A", " a.png ", 0, 500), photo("B", "b.png", 0, 0)});
  // Walking the request: nope has no item, bare and blank have no usable src, 3 is dropped without
  // a mention because it is no string, and " A" is missing since ids are not trimmed. A is named
  // twice and gives two slides, so B, A, A and the cover make four pages.
  const Json result = deck_of({{"nodeIds", {"nope", "bare", "B", 3, "blank", "A", " A", "A"}}});
  EXPECT_EQ(result["source"], "nodes");
  EXPECT_EQ(assets(result), (std::vector<std::string>{"b.png", "a.png", "a.png"}));
  EXPECT_EQ(result["missing"], Json({"nope", "bare (carries no image)", "blank (carries no image)", " A"}));
  EXPECT_EQ(result["pages"], 4);

  EXPECT_EQ(refusal({{"projectId", "p1"}, {"nodeIds", {"nope", "bare"}}}),
            std::pair(404, std::string("None of those nodeIds carry an image - call get_children for the ids.")));
}

TEST_F(DeckExportTest, AGroupComesInCanvasOrderWithTheCaptionsItsItemsCarry) {
  for (const char* name : {"1.png", "2.png", "3.png", "4.png"}) image(name, png(8, 8));
  auto captioned = [](board::BoardItem item, std::vector<std::string> notes, std::optional<std::string> text) {
    for (std::string& n : notes) item.notes.push_back({.id = "n", .text = std::move(n), .created_at = "t"});
    item.text = std::move(text);
    return item;
  };
  // Canvas order is top to bottom, then left to right: second at (0, 0), first at (500, 0), third
  // at (0, 300), against the listed order. other is higher up but in another group, and noimage is
  // left out without taking a number in the labels.
  put({captioned(photo("first", "1.png", 500, 0, "grp"), {" ", "later"}, " its text "),
       captioned(photo("second", "2.png", 0, 0, "grp"), {" the note "}, "ignored"),
       photo("third", "3.png", 0, 300, "grp"),
       photo("other", "4.png", 0, -100, "grp2"),
       photo("noimage", std::nullopt, 0, -50, "grp")});
  const Json result = deck_of({{"groupId", "grp"}});
  EXPECT_EQ(assets(result), (std::vector<std::string>{"2.png", "1.png", "3.png"}));
  const Json& slides = result["slides"];
  ASSERT_EQ(slides.size(), 3u);
  EXPECT_EQ(slides[0], Json({{"page", 2}, {"asset", "2.png"}, {"caption", "the note"}, {"label", "1 / 3"}}));
  EXPECT_EQ(slides[1], Json({{"page", 3}, {"asset", "1.png"}, {"caption", "its text"}, {"label", "2 / 3"}}));
  EXPECT_EQ(slides[2], Json({{"page", 4}, {"asset", "3.png"}, {"caption", ""}, {"label", "3 / 3"}}));

  // Group ids are compared with their case, so GRP does not find grp.
  EXPECT_EQ(refusal({{"projectId", "p1"}, {"groupId", "GRP"}}),
            std::pair(404, std::string("No images are grouped under \"GRP\" - call get_children for the group ids, "
                                       "or organize_board to file the references into one.")));
}

TEST_F(DeckExportTest, ALookGivesItsRendersInOrderAndSkipsWhatItCannotUse) {
  image("r2.png", png(8, 8));
  image("r1.png", png(8, 8));
  // 20000 x 10 is only 200,000 pixels, far under 40 megapixels, so it is the 16000 limit on a side
  // that refuses it.
  image("huge.png", testing::png_header(20000, 10));
  image("torn.png", testing::png_header(64, 48));
  image("notes.txt", "not an image");
  // Two of the nine names can be used. The rest cover the stages at which a name can fail: its
  // shape, its presence on disk, the header, the decoding. skipped keeps the order of this list,
  // and r1.png, which comes after three failures, shows that a failure does not stop the run.
  const std::string look = look_with("Harbour", {"r2.png", "sub/r.png", "gone.png", "huge.png", "r1.png", "torn.png",
                                                 "notes.txt", "a..b.png", "back\\slash.png"});
  const Json result = deck_of({{"lookId", look}});
  EXPECT_EQ(result["source"], "look");
  EXPECT_EQ(assets(result), (std::vector<std::string>{"r2.png", "r1.png"}));
  // The torn file passes every check made before decoding; the labels still count only what loaded.
  EXPECT_EQ(result["slides"][1]["label"], "2 / 2");
  EXPECT_EQ(result["slides"][1]["page"], 3);
  EXPECT_EQ(result["pages"], 3);
  const Json& skipped = result["skipped"];
  ASSERT_EQ(skipped.size(), 7u) << skipped;
  const std::string shaped = "path-shaped name - not a file in this file's Assets.";
  EXPECT_EQ(skipped[0], Json({{"asset", "sub/r.png"}, {"reason", shaped}}));
  EXPECT_EQ(skipped[1], Json({{"asset", "gone.png"}, {"reason", "not on disk under images/."}}));
  EXPECT_EQ(skipped[2], Json({{"asset", "huge.png"},
                              {"reason", "image decode failed: the image is 20000x10 pixels, beyond the 16000 pixels "
                                         "a side and 40 megapixels allowed"}}));
  EXPECT_EQ(skipped[3]["asset"], "torn.png");
  EXPECT_TRUE(skipped[3]["reason"].get<std::string>().starts_with("image decode failed: ")) << skipped[3];
  EXPECT_EQ(skipped[4], Json({{"asset", "notes.txt"}, {"reason", "image decode failed: unrecognised or damaged image header"}}));
  EXPECT_EQ(skipped[5], Json({{"asset", "a..b.png"}, {"reason", shaped}}));
  EXPECT_EQ(skipped[6], Json({{"asset", "back\\slash.png"}, {"reason", shaped}}));
  EXPECT_EQ(result["missing"], Json::array());
  // Five pages' worth of file: the page count in the file is the result's.
  const std::string info = run("pdfinfo", {result["path"].get<std::string>()});
  EXPECT_NE(info.find("Pages:           3"), std::string::npos) << info;
}

TEST_F(DeckExportTest, RefusalsComeBeforeAnyDecodeAndWriteNothing) {
  image("ok.png", png(8, 8));
  image("junk.png", "not an image");
  image("torn.png", testing::png_header(64, 48));
  put({photo("ok", "ok.png"), photo("gone", "gone.png"), photo("torn", "torn.png")});
  const std::string empty_look = look_with("Empty look", {});
  // One name of each kind: path-shaped, not on disk, failing in the decoder. Together they leave
  // no slide at all, so the whole call is refused instead of listing them as skipped.
  const std::string failing_look = look_with("Failing", {"sub/x.png", "gone.png", "torn.png"});
  const std::string all_failed =
      "Every image in this selection failed to load - nothing was written rather than emitting a deck of blank "
      "slides.";
  struct Case {
    Json args;
    int status;
    std::string text;  // for status -1: how the message starts
  };
  // An unknown look is refused even though a groupId is also given: a source once chosen does not
  // fall back to the next one. A logo that is path-shaped or absent gets a Client status, while
  // one that fails to decode surfaces as another kind of error, hence the -1 rows, where only the
  // start of the message is compared.
  const std::vector<Case> cases = {
      {{{"lookId", "nope"}, {"groupId", "grp"}}, 404,
       "Look \"nope\" not found in this file - call list_looks for the ids."},
      {{{"lookId", empty_look}}, 400,
       "Look \"Empty look\" has no rendered outputs yet - run render_look first. An empty deck is not the "
       "deliverable."},
      {{{"lookId", failing_look}}, 400, all_failed},
      {{{"nodeIds", {"gone", "torn"}}}, 400, all_failed},
      {{{"nodeIds", {"ok"}}, {"logo", "../mark.png"}}, 400,
       "logo \"../mark.png\" is path-shaped - pass the name of an image already in this file's Assets."},
      {{{"nodeIds", {"ok"}}, {"logoAsset", "a\\mark.png"}}, 400,
       "logo \"a\\mark.png\" is path-shaped - pass the name of an image already in this file's Assets."},
      {{{"nodeIds", {"ok"}}, {"logo", " mark.png "}}, 404,
       "logo \"mark.png\" is not in this file's Assets - nothing was written."},
      // The logo is decoded only once an image loaded.
      {{{"nodeIds", {"gone"}}, {"logo", "junk.png"}}, 400, all_failed},
      {{{"nodeIds", {"ok"}}, {"logo", "junk.png"}}, -1, "image decode failed: unrecognised or damaged image header"},
      {{{"nodeIds", {"ok"}}, {"logo", "torn.png"}}, -1, "image decode failed: "},
      // The output path is refused before any image is looked at.
      {{{"nodeIds", {"gone"}}, {"outputPath", "/tmp/deck.pdf"}}, 400,
       "\"/tmp/deck.pdf\" must be a relative path inside the file's own directory."},
      {{{"nodeIds", {"ok"}}, {"outputPath", "exports/../../deck.pdf"}}, 400,
       "\"exports/../../deck.pdf\" must be a relative path inside the file's own directory."},
      {{{"nodeIds", {"ok"}}, {"outputPath", "board.json"}}, 400,
       "\"board.json\" would overwrite the project's own data: write under exports/ or choose another name."},
  };
  // Taken once the images, the board and the looks are in place, so the comparison at the end
  // shows only what the refused calls changed.
  const auto before = test::file_tree(project_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    Json args = c.args;
    args["projectId"] = "p1";
    const auto got = refusal(args);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, c.status) << got->second;
    if (c.status == -1) {
      EXPECT_TRUE(got->second.starts_with(c.text)) << got->second;
    } else {
      EXPECT_EQ(got->second, c.text);
    }
  }
  // A blank title argument falls back to the project's title, so that has to be blank as well
  // before this refusal can occur.
  set_project(std::nullopt, "   ");
  EXPECT_EQ(refusal({{"projectId", "p1"}, {"nodeIds", {"ok"}}, {"title", " "}}),
            std::pair(400, std::string("A deck cover needs a title - pass title.")));
  EXPECT_EQ(test::file_tree(project_), before);
  EXPECT_FALSE(fs::exists(project_ / "exports"));
}

TEST_F(DeckExportTest, DefaultFileNamesAndCoverFields) {
  image("ok.png", png(8, 8));
  put({photo("ok", "ok.png")});
  struct Case {
    Json args;
    std::optional<std::string> client_id;
    std::string file;
    Json cover;
  };
  // In a default name the blank, colon and slash each become one underscore: "Q3: look/book v2"
  // gives Q3__look_book_v2.pdf. The replacement goes by character, not byte, as the two-byte title
  // gives a single underscore. The client is the trimmed argument, else the name of the project's
  // client; the id "nobody" gives an empty client rather than an error.
  const std::vector<Case> cases = {
      {{{"title", " Autumn references "}, {"date", "September 2026"}}, std::nullopt, "Autumn_references.pdf",
       {{"title", "Autumn references"}, {"client", ""}, {"date", "September 2026"}, {"logo", nullptr}}},
      {{{"title", "Q3: look/book v2"}}, std::nullopt, "Q3__look_book_v2.pdf",
       {{"title", "Q3: look/book v2"}, {"client", ""}, {"date", ""}, {"logo", nullptr}}},
      {{{"title", "\xC3\xA9"}}, "c1", "_.pdf",
       {{"title", "\xC3\xA9"}, {"client", "Client c1"}, {"date", ""}, {"logo", nullptr}}},
      {{{"client", " Acme "}, {"logo", "ok.png"}}, "c1", "Title_p1.pdf",
       {{"title", "Title p1"}, {"client", "Acme"}, {"date", ""}, {"logo", "ok.png"}}},
      {{{"title", " "}, {"client", " "}}, "nobody", "Title_p1.pdf",
       {{"title", "Title p1"}, {"client", ""}, {"date", ""}, {"logo", nullptr}}},
      {{{"outputPath", " decks/mine.pdf "}}, std::nullopt, "../decks/mine.pdf",
       {{"title", "Title p1"}, {"client", ""}, {"date", ""}, {"logo", nullptr}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    set_project(c.client_id);
    Json args = c.args;
    args["nodeIds"] = {"ok"};
    const Json result = deck_of(args);
    // A path given by the caller is relative to the project directory, not to exports/, so that
    // case spells its file as ../decks/mine.pdf and lexically_normal folds the exports/.. away.
    EXPECT_EQ(fs::path(result["path"].get<std::string>()), (project_ / "exports" / c.file).lexically_normal());
    EXPECT_TRUE(fs::exists(result["path"].get<std::string>()));
    EXPECT_EQ(result["cover"], c.cover);
    EXPECT_EQ(result["fileId"], "p1");
    EXPECT_EQ(result["pageSize"], Json({{"width", 960}, {"height", 540}, {"unit", "pt"}, {"aspect", "16:9"}}));
    EXPECT_EQ(result["renderer"], "offline-svg");
    EXPECT_EQ(result["note"],
              "A 16:9 deck: cover, then one image per slide in the order given. Captions are the ones the assets "
              "already carried.");
    EXPECT_EQ(result["bytes"], test::slurp(result["path"].get<std::string>()).size());
  }
}

TEST_F(DeckExportTest, PagesAndImagesLandWhereTheLayoutPutsThem) {
  image("square.png", png(1000, 1000));
  image("wide.png", png(3840, 1080));
  image("tiny.png", png(10, 20));
  put({photo("square", "square.png"), photo("wide", "wide.png"), photo("tiny", "tiny.png")});
  // Unlike deck_of(), this goes through the dispatcher as a tool call with the current account
  // generation, and comes back as a success flag and the result.
  const auto [ok, result] = harness_.call_tool(
      "zorv-design", "export_deck",
      {{"projectId", "p1"}, {"nodeIds", {"square", "wide", "tiny"}}, {"title", "Layout"}},
      account_boundary::generation());
  ASSERT_TRUE(ok) << result;
  const std::string path = result["path"].get<std::string>();
  EXPECT_EQ(result["pages"], 4);

  const std::string info = run("pdfinfo", {"-f", "1", "-l", "4", path});
  for (int page = 1; page <= 4; ++page) {
    EXPECT_NE(info.find("Page    " + std::to_string(page) + " size:  960 x 540 pts"), std::string::npos) << info;
  }
  std::istringstream list(run("pdfimages", {"-list", path}));
  int images = 0;
  for (std::string line; std::getline(list, line);) {
    std::istringstream fields(line);
    std::string page, num, type, enc;
    int w = 0, h = 0;
    std::string color, comp, bpc;
    // Extraction stops at the first field that does not fit, so the heading and the dashed rule of
    // the listing are skipped: neither has a number where w is read.
    if (!(fields >> page >> num >> type >> w >> h >> color >> comp >> bpc >> enc) || type != "image") continue;
    ++images;
    EXPECT_EQ(page, std::to_string(images));
    EXPECT_EQ(std::pair(w, h), std::pair(1920, 1080)) << line;
    EXPECT_EQ(enc, "jpeg") << line;
  }
  EXPECT_EQ(images, 4);
  run("qpdf", {"--check", path});

  testing::TempDir dir;
  const auto pages = extract_pages(path, dir.path());
  ASSERT_EQ(pages.size(), 4u);
  // Above the caption band only the picture differs from the page background.
  const auto seen = boxes({pages[1], pages[2], pages[3]}, 0, 900);
  ASSERT_EQ(seen.size(), 3u);
  // tiny: 10 x 20 enlarged to 388 x 776 at (766, 96).
  const std::vector<std::array<int, 4>> expected = {{572, 96, 1348, 872}, {96, 241, 1824, 727}, {766, 96, 1154, 872}};
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(seen[k].dump());
    ASSERT_EQ(seen[k]["width"], 1920);
    for (const char* key : {"strong", "faint"}) {
      ASSERT_TRUE(seen[k][key].is_array()) << key;
      for (int side = 0; side < 4; ++side) {
        EXPECT_NEAR(seen[k][key][side].get<int>(), expected[k][side], 2) << key << " side " << side;
      }
    }
  }
}

TEST_F(DeckExportTest, TheLogoIsFittedOntoTheCoverBand) {
  image("ok.png", png(8, 8));
  image("wide-logo.png", png(800, 100));
  image("small-logo.png", png(40, 40));
  put({photo("ok", "ok.png")});
  struct Case {
    std::string logo;
    std::array<int, 4> box;
  };
  // The logo is fitted into 400 x 96, centred on row 859, with its left edge at 173. The wide one
  // is held by its width: 800 x 100 halves to 400 x 50, rows 834 to 884. The small one is enlarged
  // by 2.4 to 96 x 96, rows 811 to 907.
  const std::vector<Case> cases = {{"wide-logo.png", {173, 834, 573, 884}}, {"small-logo.png", {173, 811, 269, 907}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logo);
    const Json result = deck_of({{"nodeIds", {"ok"}}, {"title", "Deck"}, {"logo", c.logo}});
    testing::TempDir dir;
    const auto pages = extract_pages(result["path"].get<std::string>(), dir.path());
    ASSERT_EQ(pages.size(), 2u);
    // The title sits in the middle of the cover; below row 780 there is only the logo.
    const auto seen = boxes({pages[0]}, 780, 1080);
    ASSERT_EQ(seen.size(), 1u);
    for (const char* key : {"strong", "faint"}) {
      ASSERT_TRUE(seen[0][key].is_array()) << seen[0];
      for (int side = 0; side < 4; ++side) EXPECT_NEAR(seen[0][key][side].get<int>(), c.box[side], 2) << key << side;
    }
  }
}

TEST_F(DeckExportTest, TheStreamedFileIsWritePdfOverTheSamePages) {
  // The shapes cover upright and wide sources, strong enlargement (5 x 3) and 1728 x 776, the
  // exact size of the picture area, where the scale is 1.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes = {{1000, 1000}, {3840, 1080}, {31, 977}, {5, 3}, {1728, 776}};
  std::vector<board::BoardItem> items;
  std::vector<std::string> files;
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    const std::string name = "img" + std::to_string(k) + ".png";
    // The colour changes with k so that swapped pages would show up in the bytes. At k = 4 the
    // varying channels are 160 and 95, still within a byte.
    files.push_back(png(sizes[k].first, sizes[k].second,
                        {static_cast<std::uint8_t>(40 * k), 200, static_cast<std::uint8_t>(255 - 40 * k)}));
    image(name, files.back());
    board::BoardItem item = photo("n" + std::to_string(k), name);
    // The captions grow by 30 letters an image. The last has 130 characters, more than the 99 a
    // line holds, so wrapped captions are compared too.
    item.text = "caption " + std::to_string(k) + " " + letters(30 * k);
    items.push_back(std::move(item));
  }
  put(items);
  Json ids = Json::array();
  for (const auto& item : items) ids.push_back(item.id);
  const Json result = deck_of({{"nodeIds", ids}, {"title", "Streamed"}, {"date", "May"}});

  std::vector<Raster> rasters;
  // From here the same deck is built by hand: the cover, the image pages with labels from "1 / 5"
  // to "5 / 5", then write_pdf over all of them at once.
  rasters.push_back(deck::cover_page("Streamed", "May", std::nullopt));
  for (std::size_t k = 0; k < files.size(); ++k) {
    const std::string& bytes = files[k];
    Raster decoded = board_render::raster_from_image_bytes(
        {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, deck::kBackground);
    rasters.push_back(deck::image_page(std::move(decoded), *items[k].text, std::to_string(k + 1) + " / 5"));
  }
  std::vector<board_render::PdfPage> pages;
  // PdfPage keeps a pointer to its raster, so rasters must be complete before this loop: a later
  // push_back could move the elements and leave the pointers dangling.
  for (const Raster& r : rasters) pages.push_back({&r, 960.0f, 540.0f});
  const std::string expected = board_render::write_pdf(pages, 90);
  // With == inside EXPECT_TRUE a mismatch does not print two whole binary files. Equality byte for
  // byte needs the same page size and the same last argument to write_pdf on both sides, so a
  // change to either in the exporter has to be made here as well.
  EXPECT_TRUE(test::slurp(result["path"].get<std::string>()) == expected);
  EXPECT_EQ(result["bytes"], expected.size());
}

}  // namespace
}  // namespace zorv::app::deck_export_test
