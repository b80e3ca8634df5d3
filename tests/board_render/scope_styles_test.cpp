// Which items a render covers and the canvas they span; the resolved item styles and tables;
// checklist lines; and image references, with the images folder treated as outside input: links,
// FIFOs, folders, decompression bombs, oversized files and the per-document budget.

#include "board_render/scope.hpp"
#include "board_render/board_svg.hpp"
#include "board_render/styles.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/hash.hpp"
#include "support/image_fixtures.hpp"
#include "support/mixed_board.hpp"
#include "support/temp_root.hpp"

namespace zorv::board_render {
namespace {

namespace fs = std::filesystem;
using types::BoardItem;
using types::BoardPresentation;

// The tests build boards and items in memory and follow them through rendering: a scope picks
// items, the items or the viewport set the canvas, and board_to_svg draws the result. Where a
// BoardIndex can be passed, the same call is made with and without it and the answers have to
// agree. Styles, titles and checklist lines are checked through tables of inputs and expected
// values. Image references run against a real folder that the fixture fills again for each test,
// since the outcome depends on what kind of file a name leads to.
BoardItem scoped_item(std::string id, std::string kind, float x, float y, float w, float h) {
  return BoardItem{.id = std::move(id), .kind = std::move(kind), .x = x, .y = y, .w = w, .h = h};
}

// The ids are joined in the order given, so a comparison checks the order of a selection as well
// as its members. An empty selection gives an empty string.
std::string ids_of(const std::vector<const BoardItem*>& items) {
  std::string out;
  for (const auto* i : items) out += (out.empty() ? "" : ",") + i->id;
  return out;
}

TEST(ScopeTest, SelectionByIdsFramesAndViewport) {
  types::Board b;
  // "in" has exactly the frame's edges, while "out" runs from x = 50 to 100.5, half a unit past
  // the frame's right edge. "cf" spans 400 to 600 and holds "inc", which shows whether a connector
  // frame pulls in its contents.
  b.items = {scoped_item("fr", "frame", 0, 0, 100, 100), scoped_item("in", "photo", 0, 0, 100, 100),
             scoped_item("out", "photo", 50, 50, 50.5f, 10), scoped_item("far", "note", 500, 500, 10, 10),
             scoped_item("cf", "frame", 400, 400, 200, 200), scoped_item("inc", "note", 450, 450, 10, 10)};
  b.items[4].presentation = BoardPresentation{.role = types::BoardPresentationRole::Connector};
  struct Case {
    const char* name;
    RenderScope scope;
    std::string want;
  };
  // Results come in board order, whatever the order of the ids. No id list at all means the whole
  // board, while an empty list means nothing. The viewport from 100 to 500 leaves out "fr", which
  // ends at 100, and "far", which starts at 500, since both only touch it. In the last case "cf"
  // and "inc" overlap the viewport too, but they stay out because the ids don't name them.
  const std::vector<Case> cases = {
      {"whole board", {}, "fr,in,out,far,cf,inc"},
      {"a frame pulls in what lies inside, edges touching", RenderScope::node("fr"), "fr,in"},
      {"a listed item sticking out stays", RenderScope::nodes({"fr", "out"}), "fr,in,out"},
      {"a connector frame pulls nothing in", RenderScope::node("cf"), "cf"},
      {"an empty list selects nothing", RenderScope::nodes({}), ""},
      {"an unknown id selects nothing", RenderScope::node("zz"), ""},
      {"strict viewport overlap, touching is out", {std::nullopt, Viewport{100, 100, 400, 400}}, "cf,inc"},
      {"viewport after the ids", {std::vector<std::string>{"fr", "far"}, Viewport{450, 450, 100, 100}}, "far"},
  };
  // Built once the items and the connector role are in place, then shared by all the cases.
  const BoardIndex index(b);
  for (const auto& c : cases) {
    EXPECT_EQ(ids_of(selected_items(b, c.scope)), c.want) << c.name;
    EXPECT_EQ(ids_of(selected_items(b, c.scope, &index)), c.want) << c.name << " (indexed)";
  }
}

// The index changes what a scope costs, never what it draws: every page of a large mixed board
// (frames with their contents, negative widths, connectors, edges, groups, a repeated id) and a
// few wider scopes are the same document with it and without.
TEST(ScopeTest, AnIndexedScopeDrawsTheSameDocument) {
  const types::Board b = test::mixed_board(2000);
  const BoardIndex index(b);
  std::vector<RenderScope> scopes;
  // One scope for each item, so a repeated id is also asked for once per item that carries it.
  for (const auto& item : b.items) scopes.push_back(RenderScope::node(item.id));
  // These lists hold a repeated id, an id missing from the board, ids combined with a viewport,
  // and no ids at all.
  scopes.push_back(RenderScope::nodes({"n105", "n12", "n13", "dup", "n205", "n105"}));
  scopes.push_back(RenderScope::nodes({"n5", "n517", "missing"}));
  scopes.push_back({std::vector<std::string>{"n305", "n306", "n1000"}, Viewport{0, 800, 900, 200}});
  scopes.push_back(RenderScope::nodes({}));
  std::size_t drawn = 0;
  for (const RenderScope& scope : scopes) {
    const auto plain = board_to_svg(b, nullptr, scope, false, true);
    const auto indexed = board_to_svg(b, nullptr, scope, false, true, &index);
    // Both calls have to agree on whether there is anything to draw, before either result is
    // opened.
    ASSERT_EQ(plain.has_value(), indexed.has_value());
    if (!plain) continue;
    ++drawn;
    // The first id is added to the message only if there is one, because the scope may have no
    // list or an empty one.
    ASSERT_EQ(plain->svg, indexed->svg) << (scope.node_ids && !scope.node_ids->empty() ? scope.node_ids->front() : "");
    EXPECT_EQ(plain->selected, indexed->selected);
  }
  // Every single-item scope has to draw, and so do three of the four wider ones; the empty list
  // gives nothing. Without this count, the loop would also pass if every call came back empty.
  EXPECT_EQ(drawn, b.items.size() + 3);
  // An index of another board is not used.
  const types::Board other = test::mixed_board(10);
  const BoardIndex other_index(other);
  EXPECT_EQ(board_to_svg(b, nullptr, RenderScope::node("n105"), false, true, &other_index)->svg,
            board_to_svg(b, nullptr, RenderScope::node("n105"), false, true)->svg);
}

TEST(ScopeTest, CanvasIsTheViewportOrTheBoundsWithAMarginOf48) {
  types::Board b;
  b.items = {scoped_item("a", "note", 0, 0, 40, 50), scoped_item("b", "note", 60, 10, 40, 20)};
  const auto all = selected_items(b, {});
  const auto c = canvas_of(all, {});
  ASSERT_TRUE(c);
  // The items span 0 to 100 across and 0 to 50 down. A margin of 48 on each side moves the origin
  // to -48 and gives 100 + 96 = 196 by 50 + 96 = 146.
  EXPECT_EQ((std::array{c->ox, c->oy, c->w, c->h}), (std::array{-48.0f, -48.0f, 196.0f, 146.0f}));

  const RenderScope zero_width{std::nullopt, Viewport{0, 0, 0, 100}};
  EXPECT_FALSE(canvas_of(selected_items(b, zero_width), zero_width)) << "no fallback to the items";
  // No item lies in this viewport, yet it still gives a canvas. The size is the viewport's own,
  // with no margin added.
  const RenderScope empty_view{std::nullopt, Viewport{1000, 1000, 30, 20}};
  const auto e = canvas_of(selected_items(b, empty_view), empty_view);
  ASSERT_TRUE(e);
  EXPECT_EQ((std::array{e->ox, e->oy, e->w, e->h}), (std::array{1000.0f, 1000.0f, 30.0f, 20.0f}));
  EXPECT_FALSE(canvas_of({}, {}));
}

TEST(StylesTest, PresentationResolvesRoleDefaultsAndLimits) {
  using R = types::BoardPresentationRole;
  struct Case {
    const char* name;
    BoardItem item;
    BoardPresentation stated;
    std::string background, color;
    float padding, font_size;
    R role;
  };
  auto at = [](std::string kind, float w, float h, std::optional<std::string> color = std::nullopt) {
    BoardItem i = scoped_item("i", std::move(kind), 0, 0, w, h);
    i.color = std::move(color);
    return i;
  };
  // When no role is stated, the item's kind decides: photo gives Image, note gives Note and frame
  // gives Frame. A note's own colour fills the background only in the Note role, not in Body.
  // Padding is cut to fit the width: 40 on a width of 50 becomes (50 - 1) / 2 = 24.5, and on a
  // width of 0.5 the same sum is negative, so it becomes 0.
  const std::vector<Case> cases = {
      {"template id only: the kind's role", at("photo", 200, 200), {.templateId = "t"}, "transparent", "#0a0a0a", 0, 14, R::Image},
      {"note kind gives the note role", at("note", 200, 200), {.templateId = "t"}, "#ffffff", "#0a0a0a", 12, 14, R::Note},
      {"note role on a pink note", at("note", 200, 200, "pink"), {.role = R::Note}, "#fae2e8", "#0a0a0a", 12, 14, R::Note},
      {"body role on a note stays transparent", at("note", 200, 200, "pink"), {.role = R::Body}, "transparent", "#0a0a0a", 0, 16, R::Body},
      {"swatch on yellow gets black text", at("photo", 200, 200), {.role = R::Swatch, .background = "#ffff00"}, "#ffff00", "#000000", 16, 14, R::Swatch},
      {"swatch on dark blue gets white text", at("photo", 200, 200), {.role = R::Swatch, .background = "#1e3a8a"}, "#1e3a8a", "#ffffff", 16, 14, R::Swatch},
      {"stated colour wins", at("photo", 200, 200), {.role = R::Swatch, .color = "#123456"}, "#ffffff", "#123456", 16, 14, R::Swatch},
      {"padding 40 on width 50", at("note", 50, 200), {.padding = 40.0f}, "#ffffff", "#0a0a0a", 24.5f, 14, R::Note},
      {"padding never negative", at("note", 0.5f, 200), {.padding = 40.0f}, "#ffffff", "#0a0a0a", 0, 14, R::Note},
      {"frame kind, stated size", at("frame", 200, 200), {.fontSize = 30.0f}, "#ffffff", "#0a0a0a", 0, 30, R::Frame},
  };
  for (const auto& c : cases) {
    // The cases are const, so the stated presentation is set on a copy.
    BoardItem i = c.item;
    i.presentation = c.stated;
    const auto p = presentation(i);
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(p->background, c.background) << c.name;
    EXPECT_EQ(p->color, c.color) << c.name;
    EXPECT_EQ(p->padding, c.padding) << c.name;
    EXPECT_EQ(p->font_size, c.font_size) << c.name;
    EXPECT_EQ(p->role, c.role) << c.name;
  }
  BoardItem none = at("note", 100, 100);
  EXPECT_FALSE(presentation(none));
  none.presentation = BoardPresentation{};
  EXPECT_FALSE(presentation(none)) << "an empty presentation";
  // A font size of 500 is not cut down to a limit the way padding is: the whole presentation is
  // dropped.
  none.presentation = BoardPresentation{.fontSize = 500.0f};
  EXPECT_FALSE(presentation(none)) << "an invalid presentation";
}

TEST(StylesTest, TablesAndTitles) {
  EXPECT_EQ(note_fill(std::string("pink")), "#fae2e8");
  // Names are matched by exact case, so "Pink" gets white instead of the pink fill. Status names
  // behave the same way, and "Pick" has no chip.
  EXPECT_EQ(note_fill(std::string("Pink")), "#ffffff");
  EXPECT_EQ(group_tint("purple"), (std::array<std::uint8_t, 3>{124, 58, 237}));
  EXPECT_EQ(group_tint("teal"), (std::array<std::uint8_t, 3>{100, 108, 122}));
  EXPECT_EQ(status_chip("pick")->glyph, "\u2605");
  EXPECT_EQ(status_chip("approved")->label, "Approved");
  EXPECT_FALSE(status_chip("Pick"));

  struct Case {
    std::optional<types::BoardNodeData> node;
    std::string want;
  };
  // A label wins once its outer spaces are trimmed, and one made only of spaces counts as no
  // label. An input is then titled by its input type, or "Image input" when none is set. The kind
  // "custom" is shown as it stands, and an item with no node data has an empty title.
  const std::vector<Case> cases = {
      {std::nullopt, ""},
      {types::BoardNodeData{.nodeKind = "generation", .label = "  Hero  "}, "Hero"},
      {types::BoardNodeData{.nodeKind = "input", .label = " ", .inputType = "text"}, "Text input"},
      {types::BoardNodeData{.nodeKind = "input"}, "Image input"},
      {types::BoardNodeData{.nodeKind = "transform"}, "Transform"},
      {types::BoardNodeData{.nodeKind = "custom"}, "custom"},
  };
  for (const auto& c : cases) {
    BoardItem i = scoped_item("n", "node", 0, 0, 1, 1);
    i.node = c.node;
    EXPECT_EQ(node_title(i), c.want);
  }
}

TEST(StylesTest, ChecklistLines) {
  struct Case {
    std::string line;
    std::optional<std::pair<bool, std::string>> want;
  };
  // The box has to be followed by a space, so "[x]buy" and a bare "[ ]" are ordinary text, while
  // "[ ] " is an unticked line with nothing in it. The ideographic space U+3000 also counts as
  // that space. Leading spaces are allowed, and x may be in either case.
  const std::vector<Case> cases = {
      {"  [x] buy milk", std::pair{true, std::string("buy milk")}},
      {"[X]\u3000wide space", std::pair{true, std::string("wide space")}},
      {"[ ] ", std::pair{false, std::string("")}},
      {"[x]buy", std::nullopt},
      {"[ ]", std::nullopt},
      {"[y] no", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = checklist_line(c.line);
    // Checked first because the expected value is opened below whenever a result came back.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
    if (got) {
      EXPECT_EQ((std::pair{got->first, std::string(got->second)}), *c.want) << c.line;
    }
  }
}

// The images folder of a project, with files of every troublesome kind.
class ImageHrefTest : public test::TempRootTest {
 protected:
  // A new fixture is made for each test, so no test sees files changed by another. The member
  // initialiser of png_ runs before this body, so its bytes are ready for the first put.
  ImageHrefTest() {
    images_ = root() / "images";
    fs::create_directories(images_);
    put("ok.png", png_);
    // PNG bytes under a JPEG name, which shows whether the type comes from the name or from the
    // contents.
    put("photo.JPG", png_);
    fs::create_directories(root() / "elsewhere");
    // The link's target is a real image outside the images folder, so a refusal can't be blamed on
    // a broken link or bad bytes.
    std::ofstream(root() / "elsewhere" / "secret.png", std::ios::binary) << png_;
    fs::create_symlink(root() / "elsewhere" / "secret.png", images_ / "link.png");
    ::mkfifo((images_ / "fifo.png").c_str(), 0600);
    fs::create_directories(images_ / "dir.png");
    // Only a header that claims 50000 x 50000 pixels. The file itself stays tiny, so its size on
    // disk gives no hint of the decoded size.
    put("bomb.png", testing::png_header(50000, 50000));
    put("tall.png", testing::png_header(10, 16001));
    put("notes.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    // A valid PNG padded with zeros to 30 MiB. Its header still describes a tiny image, so only
    // the file size stands out.
    std::string big = png_;
    big.resize(30u << 20, '\0');
    put("big.png", big);
  }
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // when put returns.
  void put(const std::string& name, const std::string& bytes) {
    std::ofstream(images_ / name, std::ios::binary) << bytes;
  }
  std::optional<std::string> href(std::string_view src, bool inline_images = true) {
    return image_href(src, &images_, inline_images);
  }

  const std::string png_ = [] {
    auto bytes = hash::base64_decode(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==");
    // Built from iterators, so zero bytes inside the PNG are kept.
    return std::string(bytes->begin(), bytes->end());
  }();
  fs::path images_;
};

TEST_F(ImageHrefTest, ReferencesByNameAndFile) {
  const std::string data = "data:image/png;base64," + hash::base64_encode(std::string_view(png_));
  struct Case {
    const char* src;
    bool inline_images;
    std::optional<std::string> want;
  };
  // There are three outcomes: a data URI, a plain images/ path, or nothing. Names that are empty
  // or hold a slash or backslash give nothing. When inlining, so do a missing file, a link, a FIFO
  // and a folder. Regular files that can't be inlined, because of their dimensions, size or type,
  // keep the plain path. With inlining off, a&b".png does not have to exist, and its name is
  // escaped for use in an attribute. photo.JPG is labelled image/jpeg, from its name.
  const std::vector<Case> cases = {
      {"ok.png", true, data},
      {"photo.JPG", true, "data:image/jpeg;base64," + hash::base64_encode(std::string_view(png_))},
      {"a&b\".png", false, "images/a&amp;b&quot;.png"},
      {"../x.png", false, std::nullopt},
      {"sub/x.png", true, std::nullopt},
      {"sub\\x.png", false, std::nullopt},
      {"", false, std::nullopt},
      {"missing.png", true, std::nullopt},
      {"link.png", true, std::nullopt},
      {"fifo.png", true, std::nullopt},
      {"dir.png", true, std::nullopt},
      {"bomb.png", true, "images/bomb.png"},
      {"tall.png", true, "images/tall.png"},
      {"notes.svg", true, "images/notes.svg"},
      {"big.png", true, "images/big.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(href(c.src, c.inline_images), c.want) << c.src;
  EXPECT_EQ(image_href("ok.png", nullptr, true), std::nullopt) << "inlining needs the folder";
  // The extension is matched in any case, and a bare "gif" is read as an extension. An unlisted
  // one such as tiff falls back to image/png.
  EXPECT_EQ(mime_of("x.WEBP"), "image/webp");
  EXPECT_EQ(mime_of("gif"), "image/gif");
  EXPECT_EQ(mime_of("x.tiff"), "image/png");
}

TEST_F(ImageHrefTest, TheBudgetOfADocumentRunsOutMidway) {
  // Enough for two copies of the file plus one byte, so the third copy no longer fits.
  ImageBudget budget{.left = png_.size() * 2 + 1};
  std::vector<std::string> got;
  // All four calls draw on the same budget. A reference that gave nothing would show up as "-".
  for (int i = 0; i < 4; ++i) got.push_back(image_href("ok.png", &images_, true, budget).value_or("-"));
  EXPECT_TRUE(got[0].starts_with("data:image/png;base64,"));
  EXPECT_TRUE(got[1].starts_with("data:image/png;base64,"));
  // Once the budget is too small, the image falls back to its plain path and is not dropped.
  EXPECT_EQ(got[2], "images/ok.png");
  EXPECT_EQ(got[3], "images/ok.png");
  // Two copies were charged at their raw size, not their longer base64 size, and the two that did
  // not fit cost nothing.
  EXPECT_EQ(budget.left, 1u);
}

}  // namespace
}  // namespace zorv::board_render
