// The page SVG dialect, a whole page against its record and its pack's manifest, and the checks
// of user text edits.
#include "carousel_templates/page_validation.hpp"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "core/text.hpp"
#include "pack_helpers.hpp"
#include "support/file_bytes.hpp"
#include "support/font_fixtures.hpp"

namespace zorv::carousel_templates {
namespace {

namespace fs = std::filesystem;
using testing::outcome;
using testing::refused;

// Replaces the first occurrence only, so an edit of "</tspan>\n" touches the title span and leaves
// the body span alone. A text that is not found is recorded as a test failure and the string comes
// back unchanged; otherwise a case could quietly test the unedited page.
std::string replaced(std::string s, std::string_view from, std::string_view to) {
  const std::size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Each case is a whole document with the exact outcome expected. Cases with two faults fix the
// order of the checks: ids over the whole document come before elements, and an element comes
// before its attributes.
TEST(ValidateSvg, RefusesEverythingOutsideTheDialect) {
  // Opens a page that already holds the ids "g" and "a". The reference cases point at these two,
  // and the duplicate cases repeat them. The root is left open here and closed by page() below.
  const std::string head =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\">"
      "<linearGradient id=\"g\"/><rect id=\"a\"/>";
  const auto page = [&](const std::string& body) { return head + body + "</svg>"; };
  const std::string events = refused("SVG event handlers are not supported.");
  const std::string external = refused("External SVG references are not allowed; embed raster images.");
  const std::string unsupported = refused("Unsupported SVG element.");
  struct Case {
    const char* what;
    std::string svg;
    std::string want;
  };
  // Positions in the parse errors count from 1: column 15 is the bracket after "<!DOCTYPE svg "
  // and column 11 is the name in the mismatched "</svg>". Links and paint references treat blanks
  // differently. A link is trimmed at its ends, while a paint reference loses the blanks inside it
  // too. Without a closing parenthesis it runs to the end of the value, so "url(#g red" asks for
  // the id "gred" and fails, while "url(#g" still finds "g".
  const Case cases[] = {
      {"the smallest page", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "ok"},
      {"a root without a namespace", "<svg><g/></svg>", "ok"},
      {"a prefixed root", "<s:svg xmlns:s=\"http://www.w3.org/2000/svg\"><s:g/></s:svg>", "ok"},
      {"an entity declared in a document type",
       "<!DOCTYPE svg [<!ENTITY e \"url(http://x.invalid/)\">]><svg><g fill=\"&e;\"/></svg>",
       refused("Invalid template SVG: document type declarations are not allowed at line 1, column 15")},
      {"not well-formed", "<svg><g></svg>",
       refused("Invalid template SVG: mismatched tag at line 1, column 11")},
      {"a root that is not svg", "<g xmlns=\"http://www.w3.org/2000/svg\"/>",
       refused("Template document must be SVG.")},
      {"a root in capitals", "<SVG/>", refused("Template document must be SVG.")},
      {"an id twice", page("<g id=\"a\"/>"), refused("Duplicate SVG element ID.")},
      {"an id twice across namespaces", page("<g xmlns:x=\"urn:x\" x:id=\"g\"/>"),
       refused("Duplicate SVG element ID.")},
      // Ids are collected over the whole document before any element is judged.
      {"an id twice after a foreign element", page("<title/><g id=\"a\"/>"),
       refused("Duplicate SVG element ID.")},
      {"symbol", page("<symbol/>"), unsupported},
      {"marker", page("<marker/>"), unsupported},
      {"title", page("<title>t</title>"), unsupported},
      {"desc", page("<desc/>"), unsupported},
      {"a style element", page("<style>rect{}</style>"), unsupported},
      {"foreignObject", page("<foreignObject/>"), unsupported},
      {"script", page("<script/>"), unsupported},
      {"an allowed name in another case", page("<G/>"), unsupported},
      {"the filter primitives",
       page("<filter id=\"f\"><feGaussianBlur/><feOffset/><feFlood/><feComposite/><feMerge>"
            "<feMergeNode/></feMerge><feColorMatrix/><feBlend/></filter>"),
       "ok"},
      {"every other allowed element",
       page("<defs><mask id=\"m\"><circle/></mask><clipPath id=\"c\"><ellipse/></clipPath>"
            "<pattern id=\"p\"><line/></pattern><radialGradient id=\"r\"><stop/></radialGradient>"
            "</defs><g><path/><polyline/><polygon/><use href=\"#a\"/><text><tspan/></text>"
            "<image href=\"data:image/jpeg;base64,\"/></g>"),
       "ok"},
      // A stylesheet instruction styles the page as a style element would.
      {"a stylesheet instruction before the root",
       "<?xml version=\"1.0\"?>\n<?xml-stylesheet type=\"text/css\" href=\"data:text/css,rect%7Bfill:red%7D\"?>"
       "<svg/>",
       unsupported},
      {"a stylesheet instruction inside the root", page("<?xml-stylesheet href=\"data:text/css,a\"?>"), unsupported},
      {"a stylesheet instruction after the root", "<svg/><?XML-Stylesheet href=\"data:text/css,a\"?>", unsupported},
      {"another instruction and a comment", page("<?other data?><!-- note -->"), "ok"},
      {"the element is judged before its attributes", page("<title onclick=\"x\"/>"), unsupported},
      {"style with a capital S", page("<g Style=\"fill:red\"/>"), events},
      {"onclick", page("<g onclick=\"x\"/>"), events},
      {"onLoad in mixed case", page("<g ONlOAD=\"x\"/>"), events},
      {"a bare on", page("<g on=\"x\"/>"), events},
      {"a namespaced event handler", page("<g xmlns:x=\"urn:x\" x:onclick=\"x\"/>"), events},
      {"the single letter o", page("<g o=\"1\"/>"), "ok"},
      {"styles, but longer", page("<g styles=\"1\"/>"), "ok"},
      {"a link in capitals", page("<use HREF=\"#a\"/>"), refused("Noncanonical SVG link attribute.")},
      {"an XLink link in mixed case", page("<use xlink:Href=\"#a\"/>"),
       refused("Noncanonical SVG link attribute.")},
      {"an XLink hash link to an id", page("<use xlink:href=\"#a\"/>"), "ok"},
      {"a hash link trimmed of Unicode blanks", page("<use href=\" \xC2\xA0#a\n\"/>"), "ok"},
      {"a hash link to nothing", page("<use href=\"#b\"/>"), refused("Missing SVG reference: b")},
      {"a blank link", page("<use href=\"  \"/>"), external},
      {"a file link", page("<image href=\"photo.png\"/>"), external},
      {"a web link", page("<image href=\"https://example.invalid/a.png\"/>"), external},
      {"a GIF data URL", page("<image href=\"data:image/gif;base64,R0lGODlhAQABAAAAACw=\"/>"), external},
      {"a PNG data URL in capitals", page("<image href=\"data:image/PNG;base64,AAAA\"/>"), external},
      {"a data URL that is not Base64", page("<image href=\"data:image/png,AAAA\"/>"), external},
      // The bitmap itself is the page check's business: its bytes skip the value checks.
      {"a PNG data URL with slashes, pluses and more",
       page("<image href=\"data:image/png;base64,ab+/@\\url(x)\"/>"), "ok"},
      {"the paint function in capitals", page("<rect fill=\"URL(#g)\"/>"),
       refused("Noncanonical SVG paint syntax.")},
      {"the paint function half in capitals", page("<rect fill=\"url(#g) Url(#g)\"/>"),
       refused("Noncanonical SVG paint syntax.")},
      {"blanks inside the parentheses", page("<rect fill=\"url( #g )\"/>"), "ok"},
      {"Unicode blanks inside the parentheses", page("<rect fill=\"url(\xE3\x80\x80#g\xE2\x80\xAF)\"/>"), "ok"},
      // U+200B is no White_Space: it stays, and the reference no longer starts with a hash.
      {"a zero-width space before the hash", page("<rect fill=\"url(\xE2\x80\x8B#g)\"/>"),
       refused("External SVG paint references are not allowed.")},
      {"no closing parenthesis", page("<rect fill=\"url(#g\"/>"), "ok"},
      {"no closing parenthesis, and more after", page("<rect fill=\"url(#g red\"/>"),
       refused("Missing SVG paint reference: gred")},
      {"two references, the second to nothing", page("<rect fill=\"url(#g)\" stroke=\"url(#g) url(#h)\"/>"),
       refused("Missing SVG paint reference: h")},
      {"an empty reference", page("<rect fill=\"url()\"/>"),
       refused("External SVG paint references are not allowed.")},
      {"a reference at the very end", page("<rect fill=\"url(\"/>"),
       refused("External SVG paint references are not allowed.")},
      {"a web reference", page("<rect filter=\"url(https://x.invalid/#f)\"/>"),
       refused("External SVG paint references are not allowed.")},
      {"a paint reference to nothing", page("<rect fill=\"red\" mask=\"url(#m)\"/>"),
       refused("Missing SVG paint reference: m")},
      {"an at sign", page("<g class=\"a@b\"/>"), refused("Unsupported SVG attribute syntax.")},
      {"a backslash", page("<g font-family=\"A\\\\B\"/>"), refused("Unsupported SVG attribute syntax.")},
      // A hash link that names an id goes on to the value checks.
      {"a hash link to an id with an at sign", page("<use href=\"#x@y\"/><g id=\"x@y\"/>"),
       refused("Unsupported SVG attribute syntax.")},
  };
  for (const Case& c : cases) {
    auto r = validate_svg(c.svg);
    // The outcome is "ok" or the full refusal text, so a case refused for the wrong reason fails
    // as well.
    EXPECT_EQ(outcome(r), c.want) << c.what;
    // An accepted page hands back its parsed document. The root is compared by local name, which
    // is "svg" for the prefixed root "s:svg" too.
    if (r) EXPECT_EQ(r->node(r->root()).local, "svg") << c.what;
  }
}

// A pack of one page with two slots in two faces of one family, an embedded bitmap and a
// gradient. Each case changes the page, its record or the manifest and expects the outcome.
class PageFixture {
 public:
  // The local static is built once, on the first call, and shared by the tests that ask for it.
  // Sharing works because callers get a const reference and the fonts do not change. A failure
  // while building is reported in whichever test calls first.
  static const PageFixture& get() {
    static const PageFixture made;
    return made;
  }
  const RenderFonts& fonts() const { return fonts_; }

 private:
  // Writes the font files to a temporary folder, parses them into memory and deletes the folder
  // again. The process id in the folder name keeps test programs running at the same time from
  // deleting each other's files.
  PageFixture() {
    const fs::path dir =
        fs::temp_directory_path() / ("zorv-page-validation-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The ASSERT macros contain a bare return and are not meant for constructors, so EXPECT is
    // used here: a failure is recorded and the building goes on.
    EXPECT_EQ(test::write_font_fixtures(dir), "ok\n");
    for (const char* name : {"regular.ttf", "bold.ttf"}) {
      const std::string bytes = test::slurp(dir / name);
      // The parser takes unsigned bytes, hence the copy from the string. It receives only the
      // bytes and no path, which is why the folder can be deleted afterwards.
      auto faces = fontfaces::faces(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
      // One face per file is expected, so the fixture ends up with two faces: the regular and the
      // bold one.
      EXPECT_EQ(faces.size(), 1U) << name;
      std::move(faces.begin(), faces.end(), std::back_inserter(fonts_.faces));
    }
    std::error_code ec;
    // The overload with an error code does not throw, so a folder that cannot be removed does not
    // spoil the tests.
    fs::remove_all(dir, ec);
  }
  RenderFonts fonts_;
};

// The bitmap embedded in the base page, which passes the bitmap check as it stands. Two cases
// below also use it as the text to search for, so the page has to contain it unbroken.
constexpr const char* kPng1x1 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// The three inputs of validate_page that a case may change. The fonts are the fourth input and are
// shared by all cases.
struct PageCase {
  std::string svg;
  Page page;
  Manifest manifest;
};

// Makes a page on which the SVG, the page record and the manifest agree in every point that is
// checked, so a case that changes one of them fails for that change alone. Each call returns a
// fresh copy, and edits do not leak from one case into the next.
PageCase base_page() {
  PageCase c;
  // The family and the size stand on the group and are inherited by both spans; only the title
  // span has a weight of its own, and the body span falls back to 400. The quotes and blanks
  // around the family name are part of the test, since the record has the bare name. In the body
  // text the literal is split after the accented letter because the "A" would otherwise be read as
  // another digit of the hex escape.
  c.svg = std::string(
              "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
              "viewBox=\"0 0 810 1012\">\n"
              "  <defs><linearGradient id=\"grad\"><stop offset=\"0\" stop-color=\"#000\"/></linearGradient></defs>\n"
              "  <image id=\"photo\" width=\"2\" height=\"2\" xlink:href=\"data:image/png;base64,") +
          kPng1x1 +
          "\"/>\n"
          "  <g font-family=\" 'Fixture Sans' \" font-size=\"48\">\n"
          "    <text fill=\"url(#grad)\">\n"
          "      <tspan id=\"title-1\" font-weight=\"700\">AA\xC3\xA9</tspan>\n"
          "      <tspan id=\"body-1\">\xC3\xA9" "A</tspan>\n"
          "    </text>\n"
          "  </g>\n"
          "</svg>\n";
  // Both passes share family, size and style, so they differ only in id, font path and weight.
  // These values have to match what the spans inherit in the SVG above.
  const auto pass = [](std::string id, std::string path, std::uint16_t weight) {
    Pass p;
    p.id = std::move(id);
    p.font_path = std::move(path);
    p.font_family = "Fixture Sans";
    p.font_size = 48;
    p.font_style = "normal";
    p.font_weight = weight;
    return p;
  };
  // The number 3 is what the entries in the visual check test below refer to; it is not the
  // position of the page in a list.
  c.page.source_page = 3;
  c.page.id = "page-3";
  c.page.text_slots = {
      Slot{.id = "title", .text = "AA\xC3\xA9", .passes = {pass("title-1", "fonts/bold.ttf", 700)}},
      Slot{.id = "body", .text = "\xC3\xA9" "A", .passes = {pass("body-1", "fonts/regular.ttf", 400)}},
  };
  // A pass is matched to this list by its path and family together: changing either one in the
  // cases below makes the font undeclared.
  c.manifest.fonts = {
      Font{.family = "Fixture Sans", .path = "fonts/regular.ttf", .weight = 400},
      Font{.family = "Fixture Sans", .path = "fonts/bold.ttf", .weight = 700},
  };
  return c;
}

// Each case edits a fresh base page and expects one exact message. A change on the group affects
// both passes, but the message names "title-1", because the slots are judged in order and the
// first failure is reported.
TEST(ValidatePage, ChecksTextSlotsFontsAndStructureAgainstTheSvg) {
  using Edit = std::function<void(PageCase&)>;
  const auto svg_edit = [](std::string from, std::string to) -> Edit {
    // Captured by copy: from and to are parameters of svg_edit and are gone by the time the edit
    // runs.
    return [=](PageCase& c) { c.svg = replaced(c.svg, from, to); };
  };
  const auto metadata = [](const char* pass) {
    return refused(std::string("SVG font metadata differs for pass ") + pass + ".");
  };
  const std::string content = refused("Text slot content differs from its SVG source.");
  const std::string visible = refused("All visible text must be represented by a declared slot.");
  struct Case {
    const char* what;
    Edit edit;
    std::string want;
  };
  // Some of the values are chosen with care. 48.004 is close enough to 48 while 47.98 is not.
  // 66236 is 65536 + 700, so a weight cut down to 16 bits would wrap to 700 and wrongly match. A
  // weight of 700 on the text element agrees with the title but is also inherited by the body,
  // whose record has 400, so there the message names "body-1". Numbers may carry a plus, leading
  // zeros or an exponent, but no unit and no blank.
  const Case cases[] = {
      {"the page as made", [](PageCase&) {}, "ok"},
      // Font attributes: the nearest element from the span up supplies each.
      {"a family with a fallback list", svg_edit("\" 'Fixture Sans' \"", "\"'Fixture Sans', serif\""),
       metadata("title-1")},
      {"a family in double quotes", svg_edit("\" 'Fixture Sans' \"", "'\"Fixture Sans\"'"), "ok"},
      {"no family anywhere", svg_edit("font-family=\" 'Fixture Sans' \"", ""), metadata("title-1")},
      {"the span's own family wins over its parent's",
       svg_edit("id=\"body-1\"", "id=\"body-1\" font-family=\"Other\""), metadata("body-1")},
      {"the size on the text element wins over the group's",
       svg_edit("<text fill", "<text font-size=\"48.004\" fill"), "ok"},
      {"a size 0.02 off", svg_edit("font-size=\"48\"", "font-size=\"47.98\""), metadata("title-1")},
      {"a size in exponent notation", svg_edit("font-size=\"48\"", "font-size=\"4.8e1\""), "ok"},
      {"a size with a px unit", svg_edit("font-size=\"48\"", "font-size=\"48px\""), metadata("title-1")},
      {"a size with a blank", svg_edit("font-size=\"48\"", "font-size=\" 48\""), metadata("title-1")},
      {"no size anywhere", svg_edit("font-size=\"48\"", ""), metadata("title-1")},
      {"the keyword bold", svg_edit("font-weight=\"700\"", "font-weight=\"bold\""), metadata("title-1")},
      {"a weight with a plus", svg_edit("font-weight=\"700\"", "font-weight=\"+700\""), "ok"},
      {"a weight with leading zeros", svg_edit("font-weight=\"700\"", "font-weight=\"0700\""), "ok"},
      {"a lone plus", svg_edit("font-weight=\"700\"", "font-weight=\"+\""), metadata("title-1")},
      {"a negative weight", svg_edit("font-weight=\"700\"", "font-weight=\"-700\""), metadata("title-1")},
      {"a weight beyond 16 bits", svg_edit("font-weight=\"700\"", "font-weight=\"66236\""), metadata("title-1")},
      {"a weight inherited by the regular span", svg_edit("<text fill", "<text font-weight=\"700\" fill"),
       metadata("body-1")},
      {"italic on the group", svg_edit("<g font-family", "<g font-style=\"italic\" font-family"),
       metadata("title-1")},
      {"normal written out", svg_edit("<g font-family", "<g font-style=\"normal\" font-family"), "ok"},
      {"a style only in another case", svg_edit("<g font-family", "<g font-style=\"Normal\" font-family"),
       metadata("title-1")},
      // Slot text against the span's text as XML reads it.
      {"a character reference in the span", svg_edit(">AA\xC3\xA9<", ">AA&#xE9;<"), "ok"},
      {"a different text", svg_edit(">AA\xC3\xA9<", ">AAA<"), content},
      {"a text with a trailing blank", svg_edit(">AA\xC3\xA9<", ">AA\xC3\xA9 <"), content},
      {"a pass naming the image", [](PageCase& c) { c.page.text_slots[0].passes[0].id = "photo"; }, content},
      {"a pass naming nothing", [](PageCase& c) { c.page.text_slots[0].passes[0].id = "gone"; },
       refused("Missing declared SVG text pass.")},
      {"a slot id twice", [](PageCase& c) { c.page.text_slots[1].id = "title"; },
       refused("Duplicate or empty text slot.")},
      {"a slot without passes", [](PageCase& c) { c.page.text_slots[1].passes.clear(); },
       refused("Duplicate or empty text slot.")},
      {"a pass id in two slots", [](PageCase& c) { c.page.text_slots[1].passes[0].id = "title-1"; },
       refused("Duplicate text pass.")},
      {"a font the manifest does not list",
       [](PageCase& c) { c.page.text_slots[1].passes[0].font_path = "fonts/other.ttf"; },
       refused("Undeclared source font.")},
      {"a listed path under another family",
       [](PageCase& c) { c.manifest.fonts[0].family = "Fixture Serif"; }, refused("Undeclared source font.")},
      {"a manifest without fonts", [](PageCase& c) { c.manifest.fonts.clear(); },
       refused("Undeclared source font.")},
      {"a character the face lacks",
       [](PageCase& c) {
         // The SVG and the slot text change together. With only one of them changed, the case
         // would stop at the comparison of their contents and not reach the glyph check. The
         // "slot" in the message is the id of the pass.
         c.svg = replaced(c.svg, ">AA\xC3\xA9<", ">AB<");
         c.page.text_slots[0].text = "AB";
       },
       refused("Font Fixture Sans lacks a requested glyph in slot title-1.")},
      {"a weight the family lacks",
       [](PageCase& c) {
         // Again both sides change, so the metadata agrees at 500 and the lookup of the face is
         // what fails: the family has only 400 and 700.
         c.svg = replaced(c.svg, "font-weight=\"700\"", "font-weight=\"500\"");
         c.page.text_slots[0].passes[0].font_weight = 500;
       },
       refused("Missing exact font style/weight: Fixture Sans")},
      // Text structure.
      {"blanks between spans, Unicode ones too", svg_edit("</tspan>\n", "</tspan>\xC2\xA0\t\n"), "ok"},
      {"a letter between spans", svg_edit("</tspan>\n", "</tspan>x\n"), visible},
      {"a letter in a CDATA section", svg_edit("</tspan>\n", "</tspan><![CDATA[x]]>\n"), visible},
      {"a span without an id", svg_edit("    </text>", "<tspan>A</tspan></text>"),
       refused("SVG contains an undeclared text span.")},
      {"an empty span with an undeclared id", svg_edit("    </text>", "<tspan id=\"grad2\"/></text>"),
       refused("SVG contains an undeclared text span.")},
      // Slots are judged before the structure: the first failure found is the one reported.
      {"a stray letter and a missing pass",
       [](PageCase& c) {
         // Both faults would be refused on their own. The expected message is that of the missing
         // pass, which shows that the slots are judged before the text structure.
         c.svg = replaced(c.svg, "</tspan>\n", "</tspan>x\n");
         c.page.text_slots[0].passes[0].id = "gone";
       },
       refused("Missing declared SVG text pass.")},
      // The dialect and the bitmaps come before the slots.
      {"a foreign element and a missing pass",
       [](PageCase& c) {
         // The inserted title element is outside the dialect, and its message wins over that of
         // the missing pass.
         c.svg = replaced(c.svg, "<defs>", "<defs><title/>");
         c.page.text_slots[0].passes[0].id = "gone";
       },
       refused("Unsupported SVG element.")},
      {"an image linking outside", svg_edit("data:image/png;base64,", "photo.png#"),
       refused("External SVG references are not allowed; embed raster images.")},
      {"an image whose Base64 does not decode", svg_edit("data:image/png;base64,", "data:image/png;base64,*"),
       refused("Invalid embedded bitmap.")},
      {"a GIF under the PNG media type", svg_edit(kPng1x1, "R0lGODlhAQABAAAAACw="),
       refused("Bitmap must be PNG or JPEG.")},
      {"an image without a link", svg_edit(std::string("xlink:href=\"data:image/png;base64,") + kPng1x1 + "\"", ""),
       refused("Image slot has no embedded bitmap.")},
  };
  for (const Case& c : cases) {
    PageCase p = base_page();
    c.edit(p);
    EXPECT_EQ(outcome(validate_page(p.svg, p.page, p.manifest, PageFixture::get().fonts())), c.want) << c.what;
  }
}

// The manifest lists SHA-256 digests of the pages that were compared by eye. An entry for this
// page must match the SVG byte for byte, and each entry for it has to match, not just the first
// one. With no entry for the page there is nothing to hold it to, and it passes.
TEST(ValidatePage, HoldsTheSvgToItsVisualCheck) {
  const PageCase base = base_page();
  const std::string digest = hash::sha256_hex(base.svg);
  // Has the length of a real digest, so a mismatch is down to the value and not to the form.
  const std::string other_digest(64, '0');
  const std::string changed = refused("Source SVG changed since its visual comparison.");
  // A null digest leaves the key out altogether, which makes the entry "without a digest". The
  // page is passed as JSON so that 3, 3.0 and "3" keep their different types.
  const auto entry = [](nlohmann::json page, nlohmann::json svg_sha256) {
    nlohmann::json e = nlohmann::json::object();
    e["page"] = std::move(page);
    if (!svg_sha256.is_null()) e["svg_sha256"] = std::move(svg_sha256);
    return e;
  };
  using List = std::vector<nlohmann::json>;
  struct Case {
    const char* what;
    List checked;
    bool foreign_element;  // the page also fails the dialect
    std::string want;
  };
  // Comparison is exact, so even the right digest in capitals counts as changed. Entries that do
  // not name this page as an integer, or are no objects at all, are passed over rather than
  // refused: a wrong digest next to page 3.0 does no harm.
  const Case cases[] = {
      {"no entries", {}, false, "ok"},
      {"this page with its digest", {entry(3, digest)}, false, "ok"},
      {"this page with another digest", {entry(3, other_digest)}, false, changed},
      {"the digest in capitals", {entry(3, text::to_ascii_uppercase(digest))}, false, changed},
      {"this page without a digest", {entry(3, nullptr)}, false, changed},
      {"a digest that is not a string", {entry(3, 7)}, false, changed},
      {"a second entry for this page that differs", {entry(3, digest), entry(3, other_digest)}, false, changed},
      {"other pages only", {entry(4, other_digest), entry(0, other_digest)}, false, "ok"},
      // Only a non-negative JSON integer names a page.
      {"the page as text", {entry("3", other_digest)}, false, "ok"},
      {"the page as a fraction", {entry(3.0, other_digest)}, false, "ok"},
      {"a negative page", {entry(-3, other_digest)}, false, "ok"},
      {"entries that are no objects", {"page 3", 3, nullptr, nlohmann::json::array({3, other_digest})}, false, "ok"},
      // The identity comes first: a changed page is reported as changed, whatever else fails.
      {"a changed page that is also outside the dialect", {entry(3, other_digest)}, true, changed},
  };
  for (const Case& c : cases) {
    PageCase p = base_page();
    // Replaces the list that the base page leaves empty. Nothing else in the manifest changes, so
    // the fonts still match.
    p.manifest.verification.checked_pages = c.checked;
    // The digest was taken from the unedited page, so this edit alone would also break a match.
    // The case expects the message about the change and not the one about the element.
    if (c.foreign_element) p.svg = replaced(p.svg, "<defs>", "<defs><title/>");
    EXPECT_EQ(outcome(validate_page(p.svg, p.page, p.manifest, PageFixture::get().fonts())), c.want) << c.what;
  }
}

// Covers three checks of user edits that need no page: styled ranges, the numbers for the text,
// and its colour, curve and style. Each has a table of its own, with values on both sides of every
// bound that matters and cases with several faults to fix the order of the messages.
TEST(TextEditChecks, RunsMetricsAndTreatment) {
  const std::string ranges = refused("Text ranges must be sorted, nonoverlapping Unicode character intervals.");
  const std::string metrics = refused("Invalid text size, spacing, line height or alignment.");
  const std::string color = refused("Text color must be #RRGGBB.");
  const std::string style = refused("Choose a normal or italic font face.");
  const float inf = std::numeric_limits<float>::infinity();
  // Comparisons with a NaN are false, so a check that only asks whether a value is too small or
  // too large would let it through. That is why it has cases of its own beside infinity.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A run covers the characters from start up to but not including end, so (0, 3) and (3, 5) touch
  // without overlapping and (5, 5) is empty.
  const auto run = [](std::uint64_t start, std::uint64_t end) { return TextRun{.start = start, .end = end}; };
  struct RunCase {
    const char* what;
    std::string text;
    std::vector<TextRun> runs;
    std::string want;
  };
  const std::string five = "abcde";
  std::vector<TextRun> five_hundred;
  // Gives 500 touching runs of one character each, which exactly cover the 500-character text of
  // their case and reach the highest number of runs allowed.
  for (std::uint64_t i = 0; i < 500; ++i) five_hundred.push_back(run(i, i + 1));
  // Positions count Unicode characters: the accented word has five of them in six bytes, so a run
  // ending at 6 is refused although it would fit the bytes. Runs are judged one after the other,
  // and each run is finished, range first and then colour, style and size, before the next. So a
  // bad colour in the first run is reported ahead of a bad range in the second, and the reverse.
  const RunCase run_cases[] = {
      {"no runs", five, {}, "ok"},
      {"touching runs", five, {run(0, 3), run(3, 5)}, "ok"},
      {"overlapping runs", five, {run(0, 3), run(2, 5)}, ranges},
      {"runs out of order", five, {run(2, 4), run(0, 2)}, ranges},
      {"an empty run", five, {run(5, 5)}, ranges},
      {"a run past the text", five, {run(0, 6)}, ranges},
      // Characters, not bytes: one accented letter is two bytes.
      {"characters, not bytes", "caf\xC3\xA9s", {run(0, 5)}, "ok"},
      {"a run over the byte count", "caf\xC3\xA9s", {run(0, 6)}, ranges},
      {"a line feed is a character", "a\nb", {run(1, 2)}, "ok"},
      {"a run over an empty text", "", {run(0, 1)}, ranges},
      {"500 runs", std::string(500, 'x'), five_hundred, "ok"},
      {"a colour on a run", five, {TextRun{.start = 0, .end = 1, .color = "#aBc123"}}, "ok"},
      {"a short colour on a run", five, {TextRun{.start = 0, .end = 1, .color = "#abc"}}, color},
      {"a bad style on a run", five, {TextRun{.start = 0, .end = 1, .font_style = "oblique"}}, style},
      {"a style in capitals on a run", five, {TextRun{.start = 0, .end = 1, .font_style = "Italic"}}, style},
      // The colour comes before the style, the style before the size.
      {"colour, style and size all wrong", five,
       {TextRun{.start = 0, .end = 1, .color = "red", .font_style = "bold", .font_size = 0.0F}}, color},
      {"style and size wrong", five, {TextRun{.start = 0, .end = 1, .font_style = "bold", .font_size = 0.0F}}, style},
      {"a run size of 1000", five, {TextRun{.start = 0, .end = 1, .font_size = 1000.0F}}, "ok"},
      {"a run size above 1000", five, {TextRun{.start = 0, .end = 1, .font_size = 1000.001F}}, metrics},
      {"a run size of 0", five, {TextRun{.start = 0, .end = 1, .font_size = 0.0F}}, metrics},
      {"an infinite run size", five, {TextRun{.start = 0, .end = 1, .font_size = inf}}, metrics},
      {"a run spacing of -200", five, {TextRun{.start = 0, .end = 1, .letter_spacing = -200.0F}}, "ok"},
      {"a run spacing past 200", five, {TextRun{.start = 0, .end = 1, .letter_spacing = 200.5F}}, metrics},
      {"a run spacing not a number", five, {TextRun{.start = 0, .end = 1, .letter_spacing = nan}}, metrics},
      // A bad range is found before a bad colour of a later run, and the other way round.
      {"a bad range after a bad colour", five,
       {TextRun{.start = 0, .end = 1, .color = "#12345"}, run(0, 1)}, color},
      {"a bad colour after a bad range", five,
       {run(0, 1), TextRun{.start = 0, .end = 1, .color = "#12345"}}, ranges},
  };
  for (const RunCase& c : run_cases) {
    EXPECT_EQ(outcome(validate_runs(c.text, c.runs)), c.want) << c.what;
  }
  // 501 runs fail on their number before any range is looked at.
  const std::vector<TextRun> too_many(501, run(9, 1));
  // Each of these runs is backwards and starts past the end of the text. Getting the message about
  // the number shows that the count is checked first.
  EXPECT_EQ(outcome(validate_runs(five, too_many)), refused("At most 500 styled text ranges."));

  // An empty optional means that the user did not set the value, and it is not checked. This
  // differs from a value that is present but empty, such as the alignment "", which is refused.
  struct MetricCase {
    const char* what;
    std::optional<float> size, spacing, line_height;
    std::optional<std::string_view> alignment;
    std::string want;
  };
  // The size must be above 0 and at most 1000, so 0.001 stands in for its lower bound. The other
  // bounds are inclusive: a spacing from -200 to 200 and a line height from 0.2 to 10. The
  // alignment is one of "left", "center" and "right", in exactly that case.
  const MetricCase metric_cases[] = {
      {"nothing given", {}, {}, {}, {}, "ok"},
      {"the bounds", 1000.0F, 200.0F, 10.0F, "center", "ok"},
      {"the lower bounds", 0.001F, -200.0F, 0.2F, "left", "ok"},
      {"a size of 0", 0.0F, {}, {}, {}, metrics},
      {"a negative size", -1.0F, {}, {}, {}, metrics},
      {"a size above 1000", 1000.5F, {}, {}, {}, metrics},
      {"a size not a number", nan, {}, {}, {}, metrics},
      {"a spacing below -200", {}, -200.5F, {}, {}, metrics},
      {"an infinite spacing", {}, -inf, {}, {}, metrics},
      {"a line height of 10.01", {}, {}, 10.01F, {}, metrics},
      {"a line height just below 0.2", {}, {}, 0.19999F, {}, metrics},
      {"an infinite line height", {}, {}, inf, {}, metrics},
      {"right", {}, {}, {}, "right", "ok"},
      {"justify", {}, {}, {}, "justify", metrics},
      {"Left in capitals", {}, {}, {}, "Left", metrics},
      {"an empty alignment", {}, {}, {}, "", metrics},
  };
  for (const MetricCase& c : metric_cases) {
    EXPECT_EQ(outcome(validate_text_metrics(c.size, c.spacing, c.line_height, c.alignment)), c.want) << c.what;
  }

  const std::string curve = refused("Text curve must be between -180 and 180 degrees.");
  // The same optional fields as above, for the checks that deal with looks. Colour is judged
  // first, then the curve, then the style, and the last two cases of the table rest on that order.
  struct TreatmentCase {
    const char* what;
    std::optional<std::string_view> color;
    std::optional<float> curve;
    std::optional<std::string_view> style;
    std::string want;
  };
  // The bad colours each break one part of the form. "1234567" has the right length but no hash,
  // "#12345g" has the right length and the hash but a letter that is no hex digit, and the others
  // have the wrong length. The curve may be exactly 180 or -180.
  const TreatmentCase treatment_cases[] = {
      {"nothing given", {}, {}, {}, "ok"},
      {"mixed-case digits", "#A1b2C3", 180.0F, "italic", "ok"},
      {"lower bounds", "#000000", -180.0F, "normal", "ok"},
      {"three digits", "#abc", {}, {}, color},
      {"seven characters without the hash", "1234567", {}, {}, color},
      {"a letter beyond f", "#12345g", {}, {}, color},
      {"eight characters", "#1234567", {}, {}, color},
      {"a colour name", "red", {}, {}, color},
      {"a curve of 180.5", {}, 180.5F, {}, curve},
      {"a curve below -180", {}, -180.01F, {}, curve},
      {"a curve not a number", {}, nan, {}, curve},
      {"oblique", {}, {}, "oblique", style},
      {"Italic in capitals", {}, {}, "Italic", style},
      {"bad colour before bad curve", "#12", 999.0F, "bold", color},
      {"bad curve before bad style", {}, 999.0F, "bold", curve},
  };
  for (const TreatmentCase& c : treatment_cases) {
    EXPECT_EQ(outcome(validate_text_treatment(c.color, c.curve, c.style)), c.want) << c.what;
  }
}

// An edit changes some font fields of a pass, and the pass has to end up with the path of a pack
// font that fits the combined result. Fields the edit leaves unset come from the pass, so asking
// for italic alone looks for Sans, 400, italic.
TEST(OverridePass, PointsTheEditedPassAtTheExactFace) {
  Pass pass;
  pass.id = "p";
  pass.font_path = "fonts/regular.ttf";
  pass.font_family = "Sans";
  pass.font_size = 24;
  pass.font_style = "normal";
  pass.font_weight = 400;
  // No edit here touches the width, so finding it again in the result shows that the other fields
  // of the pass are carried over.
  pass.max_width = 300.0F;
  // The order matters: two fonts are equal in family, weight and slant, and the first one listed
  // is taken. Serif exists only upright at 400, and there is no bold italic, which gives the
  // refusals below something to miss.
  const std::vector<Font> fonts = {
      Font{.family = "Sans", .path = "fonts/regular.ttf", .weight = 400},
      Font{.family = "Sans", .path = "fonts/italic.ttf", .weight = 400, .italic = true},
      Font{.family = "Sans", .path = "fonts/bold.ttf", .weight = 700},
      Font{.family = "Sans", .path = "fonts/bold-again.ttf", .weight = 700},
      Font{.family = "Serif", .path = "fonts/serif.ttf", .weight = 400},
  };
  const std::string none = refused("Choose an exact font face from this template pack.");
  struct Case {
    const char* what;
    BlockEdit edit;
    std::string want;  // the resulting font path, or the refusal
  };
  // An exact face is needed and no near one is put in its place: Serif at 700 is refused although
  // Serif at 400 is there. Family names are compared with their case.
  const Case cases[] = {
      {"no font fields", BlockEdit{.text = "x"}, "fonts/regular.ttf"},
      {"italic", BlockEdit{.font_style = "italic"}, "fonts/italic.ttf"},
      {"the first of two bold faces", BlockEdit{.font_weight = 700}, "fonts/bold.ttf"},
      {"another family", BlockEdit{.font_family = "Serif"}, "fonts/serif.ttf"},
      {"another family at a weight it lacks", BlockEdit{.font_family = "Serif", .font_weight = 700}, none},
      {"a family in another case", BlockEdit{.font_family = "sans"}, none},
      {"bold italic, which the pack lacks", BlockEdit{.font_weight = 700, .font_style = "italic"}, none},
      // Only "italic" asks for an italic face: any other style asks for an upright one.
      {"Italic in capitals", BlockEdit{.font_style = "Italic"}, "fonts/regular.ttf"},
      {"oblique", BlockEdit{.font_style = "oblique"}, "fonts/regular.ttf"},
      {"a size only", BlockEdit{.font_size = 30.0F}, "fonts/regular.ttf"},
  };
  for (const Case& c : cases) {
    auto r = override_pass(pass, c.edit, fonts);
    // One expected string serves both outcomes, since a font path cannot be mistaken for a refusal
    // text.
    EXPECT_EQ(r ? r->font_path : outcome(r), c.want) << c.what;
    if (!r) continue;
    // The expected values repeat the fallback: the field of the edit if it is set, otherwise that
    // of the pass. The style is kept as it was written, so "Italic" stays in the result even
    // though the face chosen for it is the upright one.
    EXPECT_EQ(r->font_family, c.edit.font_family.value_or("Sans")) << c.what;
    EXPECT_EQ(r->font_weight, c.edit.font_weight.value_or(400)) << c.what;
    EXPECT_EQ(r->font_style, c.edit.font_style.value_or("normal")) << c.what;
    EXPECT_EQ(r->font_size, c.edit.font_size.value_or(24.0F)) << c.what;
    EXPECT_EQ(r->id, "p") << c.what;
    EXPECT_EQ(r->max_width, 300.0F) << c.what;
  }
  // Even an edit that changes nothing looks for its face, so without any fonts the pass is refused
  // rather than returned as it was.
  const std::vector<Font> no_fonts;
  EXPECT_EQ(outcome(override_pass(pass, BlockEdit{}, no_fonts)), none);
}

}  // namespace
}  // namespace zorv::carousel_templates
