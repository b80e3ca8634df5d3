// Page-sized clips dropped from a unit: the exact converter form of the clip rectangle, its path
// transform read only as a matrix, every other clip kept, and the definitions left alone.
#include "carousel_templates/viewport_clip.hpp"

#include <string>

#include <gtest/gtest.h>

#include "pack_helpers.hpp"

namespace zorv::carousel_templates {
namespace {
namespace viewport_clip_test {

using testing::refused;

// Folds both outcomes into one string, so a table row can hold either the expected markup or the
// expected refusal in the same field.
std::string markup_or_error(const std::expected<std::string, AppError>& r) { return r ? *r : r.error().message(); }

// Refers to the clip "c" exactly once. Expecting this same text back means the clip was kept.
constexpr const char* kUnit =
    R"~(<g clip-path="url(#c)" fill="#000"><text x="5" y="9">Hi</text></g>)~";
// The attribute goes, the blank before it stays.
constexpr const char* kUnclipped = R"~(<g  fill="#000"><text x="5" y="9">Hi</text></g>)~";

// Each row pairs one definition of "c" with the fixed unit and a page of 1080 by 1350. The
// reference goes only if the clip path holds a single path whose data has the exact "M0 0H…V…H0Z"
// form and whose size, after its matrix, is the page's. Any doubt about the shape keeps the clip,
// since dropping a real one would show content that should be hidden.
TEST(ViewportClip, OnlyThePageRectangleIsDropped) {
  struct Case {
    const char* name;
    std::string defs;
    std::string want;  // the unit's markup afterwards, or the refusal
  };
  // attrs is pasted straight after the closing quote of the id, so it has to begin with a blank.
  const auto clip = [](const std::string& attrs, const std::string& inner) {
    return R"~(<defs><clipPath id="c")~" + attrs + ">" + inner + "</clipPath></defs>";
  };
  // Same rule as for clip: attrs follows the closing quote of d and brings its own leading blank.
  const auto path = [](const std::string& d, const std::string& attrs = "") {
    return R"~(<path d=")~" + d + "\"" + attrs + "/>";
  };
  // Under matrix(2 0 0 2 0 0) the path "M0 0H540V675H0Z" becomes 540 * 2 = 1080 by 675 * 2 = 1350
  // and is dropped; an offset of 5 or a skewing 0.1 keeps it. A matrix with a bad value is refused
  // even when it has only four values, while four good numbers merely keep the clip, so the values
  // are read before their count matters. On a path of another form the matrix is not read at all,
  // and the same bad text passes.
  const Case cases[] = {
      {"the page's own size", clip("", path("M0 0H1080V1350H0Z")), kUnclipped},
      {"another height", clip("", path("M0 0H1080V1000H0Z")), kUnit},
      {"userSpaceOnUse units", clip(R"~( clipPathUnits="userSpaceOnUse")~", path("M0 0H1080V1350H0Z")), kUnclipped},
      {"half size under a doubling matrix", clip("", path("M0 0H540V675H0Z", R"~( transform="matrix(2 0 0 2 0 0)")~")),
       kUnclipped},
      {"the matrix with commas and blanks", clip("", path("M0 0H540V675H0Z", R"~( transform="matrix(2, 0,0 ,2 0 0)")~")),
       kUnclipped},
      {"half size under a doubling matrix with an offset",
       clip("", path("M0 0H540V675H0Z", R"~( transform="matrix(2 0 0 2 5 0)")~")), kUnit},
      {"half size under a rotating matrix", clip("", path("M0 0H540V675H0Z", R"~( transform="matrix(2 0.1 0 2 0 0)")~")),
       kUnit},
      // Only a matrix is read: under a scale the half-size rectangle counts as untransformed.
      {"half size under a scale", clip("", path("M0 0H540V675H0Z", R"~( transform="scale(2)")~")), kUnit},
      {"full size under a scale", clip("", path("M0 0H1080V1350H0Z", R"~( transform="scale(2)")~")), kUnclipped},
      {"objectBoundingBox units", clip(R"~( clipPathUnits="objectBoundingBox")~", path("M0 0H1080V1350H0Z")), kUnit},
      {"a transform of its own", clip(R"~( transform="translate(0 0)")~", path("M0 0H1080V1350H0Z")), kUnit},
      {"two children", clip("", path("M0 0H1080V1350H0Z") + path("M0 0H1080V1350H0Z")), kUnit},
      {"a rect child", clip("", R"~(<rect width="1080" height="1350"/>)~"), kUnit},
      {"a value that is not a number", clip("", path("M0 0H1080V1350H0Z", R"~( transform="matrix(1 0 0 1 0 x)")~")),
       refused("Invalid viewport clip transform.")},
      // The matrix is read once the path has the rectangle's form, whatever its size.
      {"a bad matrix on a smaller rectangle", clip("", path("M0 0H10V1350H0Z", R"~( transform="matrix(1 0 0 x)")~")),
       refused("Invalid viewport clip transform.")},
      {"a bad matrix on another shape", clip("", path("M0 0L1080 1350Z", R"~( transform="matrix(1 0 0 x)")~")), kUnit},
      {"four values", clip("", path("M0 0H1080V1350H0Z", R"~( transform="matrix(1 0 0 1)")~")), kUnit},
      {"spaced path data", clip("", path("M0 0H1080 V1350H0Z")), kUnit},
      {"separate commands", clip("", path("M0 0H1080V1350H0V0Z")), kUnit},
      {"lower-case commands", clip("", path("M0 0h1080v1350h0z")), kUnit},
      {"another id", R"~(<defs><clipPath id="d">)~" + path("M0 0H1080V1350H0Z") + "</clipPath></defs>", kUnit},
      {"a broken definition", "<defs><clipPath>", "parse"},
  };
  for (const Case& c : cases) {
    const std::string got = markup_or_error(without_viewport_clip(c.defs, kUnit, 1080, 1350));
    if (c.want == "parse") {
      EXPECT_TRUE(got.starts_with(refused("")) && got.find("at line 1, column") != std::string::npos) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

// One unit mixes references to the page clip, to a smaller clip and to none, so the call must
// decide for each attribute separately, at whatever depth the element stands.
TEST(ViewportClip, EveryReferenceOfTheUnitAndNothingElse) {
  // "page" matches the 810 by 1012.5 page passed below, "small" does not. 1012.5 has an exact
  // float value, so the size in the path and the argument can agree without rounding.
  const std::string defs = R"~(<defs><clipPath id="page"><path d="M0 0H810V1012.5H0Z"/></clipPath>)~"
                           R"~(<clipPath id="small"><path d="M0 0H100V100H0Z"/></clipPath></defs>)~";
  // Two of these attributes are to go: the one on the outer g and the one on the text. The value
  // without its closing bracket is no reference, and a clip named inside a style attribute is not
  // looked at.
  const std::string unit = R"~(<g clip-path="url(#page)"><g clip-path="url(#small)"><text clip-path="url(#page)">A</text>)~"
                           R"~(</g><rect clip-path="none"/><rect clip-path="url(#page" style="clip-path:url(#page)"/></g>)~";
  // Only the attribute itself is cut, which is why "<g >" and "<text >" keep the blank that stood
  // before it.
  EXPECT_EQ(markup_or_error(without_viewport_clip(defs, unit, 810, 1012.5F)),
            R"~(<g ><g clip-path="url(#small)"><text >A</text>)~"
            R"~(</g><rect clip-path="none"/><rect clip-path="url(#page" style="clip-path:url(#page)"/></g>)~");
  // Attributes are matched by local name and cut at their own place, namespace declarations
  // and values holding quotes and ">" around them.
  EXPECT_EQ(markup_or_error(without_viewport_clip(
                defs, R"~(<g xmlns:q="urn:q" title='a "b" > c' q:clip-path="url(#page)" id="x"/>)~", 810, 1012.5F)),
            R"~(<g xmlns:q="urn:q" title='a "b" > c'  id="x"/>)~");
  // The unit is parsed as well, so an element left open comes back as an error with its position
  // instead of as unchanged markup.
  EXPECT_NE(markup_or_error(without_viewport_clip(defs, "<g>", 810, 1012.5F)).find("line 1"), std::string::npos);
}

// Everything but the dropped attributes comes back byte for byte, whatever the parser decoded on
// the way: references, character data, markup inside comments and CDATA, odd spacing in tags.
TEST(ViewportClip, TheRestOfTheUnitIsKeptByteForByte) {
  // Three ids for three outcomes: "p" is page-sized and dropped, "s" is a small clip and kept, and
  // "q" has the page's path data but sits on a plain path, so a reference to it is no clip
  // reference and stays.
  const std::string defs = R"~(<defs><clipPath id="p"><path d="M0 0H1080V1350H0Z"/></clipPath>)~"
                           R"~(<clipPath id="s"><path d="M0 0H10V10H0Z"/></clipPath><path id="q" d="M0 0H1080V1350H0Z"/></defs>)~";
  struct Case {
    const char* name;
    std::string unit;
    std::string want;  // the markup afterwards, or the refusal
  };
  // Values are compared after decoding but cut from the source text: "url(#&#112;)" reads as
  // "url(#p)" and goes, while "url(#p)&#32;" ends in a decoded blank, no longer matches and stays
  // as written. Cutting leaves the blanks on both sides, hence the double blank in front of x="1".
  // Text that merely looks like the attribute, in comments, CDATA, character data or processing
  // instructions, must survive, so a plain search and replace would fail here.
  const Case cases[] = {
      {"entities in a value before it", R"~(<g title="a &amp; b &gt; c &#x3E;" clip-path="url(#p)" x="1"/>)~",
       R"~(<g title="a &amp; b &gt; c &#x3E;"  x="1"/>)~"},
      {"the id written as character references", R"~(<g clip-path="url(#&#112;)"/><g clip-path="url(&#35;&#x70;)"/>)~",
       R"~(<g /><g />)~"},
      {"a reference that decodes to a blank after the id", R"~(<g clip-path="url(#p)&#32;"/><g clip-path="url(#p&#10;)"/>)~",
       R"~(<g clip-path="url(#p)&#32;"/><g clip-path="url(#p&#10;)"/>)~"},
      {"references in text, CDATA and a comment",
       R"~(<g clip-path="url(#p)"><text>&lt;g clip-path="url(#p)"&gt;<![CDATA[<g clip-path="url(#p)">]]></text>)~"
       R"~(<!-- <g clip-path="url(#p)"> --><?pi clip-path="url(#p)"?></g>)~",
       R"~(<g ><text>&lt;g clip-path="url(#p)"&gt;<![CDATA[<g clip-path="url(#p)">]]></text>)~"
       R"~(<!-- <g clip-path="url(#p)"> --><?pi clip-path="url(#p)"?></g>)~"},
      {"single quotes, blanks around the equals sign and line breaks", "<g\n\tclip-path = 'url(#p)'\n\tfill='#0>0'\n>x</g>",
       "<g\n\t\n\tfill='#0>0'\n>x</g>"},
      {"self-closing elements, the attribute last", R"~(<rect x="0" clip-path="url(#p)"/><rect clip-path="url(#p)" />)~",
       R"~(<rect x="0" /><rect  />)~"},
      {"two references on one element", R"~(<g xmlns:q="urn:q" q:clip-path="url(#p)" clip-path="url(#p)" id="x"/>)~",
       R"~(<g xmlns:q="urn:q"   id="x"/>)~"},
      {"nested clips of both kinds",
       R"~(<g clip-path="url(#s)"><g clip-path="url(#p)"><g clip-path="url(#s)"><path clip-path="url(#p)"/></g></g></g>)~",
       R"~(<g clip-path="url(#s)"><g ><g clip-path="url(#s)"><path /></g></g></g>)~"},
      {"an id that names a path, not a clip path", R"~(<g clip-path="url(#q)"/>)~", R"~(<g clip-path="url(#q)"/>)~"},
      {"names that only end or begin like the attribute",
       R"~(<g xclip-path="url(#p)" clip-pathx="url(#p)" data-clip-path="url(#p)"/>)~",
       R"~(<g xclip-path="url(#p)" clip-pathx="url(#p)" data-clip-path="url(#p)"/>)~"},
      {"text beyond ASCII", "<text clip-path=\"url(#p)\" title=\"\xC3\xA9\">Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93</text>",
       "<text  title=\"\xC3\xA9\">Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93</text>"},
      {"several top-level elements", R"~(<g clip-path="url(#p)"/>text<g clip-path="url(#p)"/>)~", R"~(<g />text<g />)~"},
      {"a document type declaration", R"~(<!DOCTYPE g><g clip-path="url(#p)"/>)~", "parse"},
      {"an undeclared entity", R"~(<g clip-path="url(#p)">&nothing;</g>)~", "parse"},
      {"an unbound prefix", R"~(<q:g clip-path="url(#p)"/>)~", "parse"},
      {"a second closing tag", R"~(<g clip-path="url(#p)"></g></g>)~", "parse"},
  };
  for (const Case& c : cases) {
    const std::string got = markup_or_error(without_viewport_clip(defs, c.unit, 1080, 1350));
    // These units are refused as a whole, although each also holds a reference that could have
    // been dropped; no partly edited markup is returned.
    if (c.want == "parse") {
      EXPECT_TRUE(got.starts_with(refused("")) && got.find("at line ") != std::string::npos) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

// The definitions are read as the parser reads them: decoded values, the first clip path of an
// id, only elements (not comments or CDATA), children counted at their own depth.
TEST(ViewportClip, DefinitionsAreReadAsParsed) {
  // The two bodies differ only in size, so where a row uses both, the result tells which clip path
  // was taken for the id.
  constexpr const char* kPage = R"~(<path d="M0 0H1080V1350H0Z"/>)~";
  constexpr const char* kSmall = R"~(<path d="M0 0H10V10H0Z"/>)~";
  // Covers clip paths that have nothing but an id; rows that need further attributes or a prefix
  // spell their markup out.
  const auto clip = [](const std::string& id, const std::string& inner) {
    return R"~(<clipPath id=")~" + id + "\">" + inner + "</clipPath>";
  };
  struct Case {
    const char* name;
    std::string defs;
    bool dropped;  // whether the reference to "c" goes
  };
  // References are decoded before the form is checked: "&#86;" is V, "&#x5A;" is Z and "&#9;" is a
  // tab, which gives a 540 by 675 path under a doubling matrix, the page's size again. With a
  // repeated id the first clip path decides, even if a later one would fit. Names match by their
  // whole local part, so "q:clipPath" counts and "myclipPath" does not, and an earlier "xml:id"
  // takes the place of "id". A nested clip path is found under its own id, but it does not lend
  // its path to the one around it.
  const Case cases[] = {
      {"the id written as a character reference", "<defs>" + clip("&#99;", kPage) + "</defs>", true},
      {"path data and matrix written with references",
       R"~(<defs><clipPath id="c"><path d="M0 0H540&#86;675H0&#x5A;" transform="matrix(2&#9;0 0 2 0 0)"/></clipPath></defs>)~",
       true},
      {"the first of a repeated id is small", "<defs>" + clip("c", kSmall) + clip("c", kPage) + "</defs>", false},
      {"the first of a repeated id is the page", "<defs>" + clip("c", kPage) + clip("c", kSmall) + "</defs>", true},
      {"the first id attribute by local name decides",
       R"~(<defs><clipPath xml:id="x" id="c">)~" + std::string(kPage) + "</clipPath></defs>", false},
      {"a clip path in another namespace", R"~(<defs><q:clipPath xmlns:q="urn:q" q:id="c">)~" + std::string(kPage) +
                                               "</q:clipPath></defs>",
       true},
      {"a clip path inside a comment", "<defs><!--" + clip("c", kPage) + "--></defs>", false},
      {"a clip path inside CDATA", "<defs><style><![CDATA[" + clip("c", kPage) + "]]></style></defs>", false},
      {"comments, text and a processing instruction around the path",
       "<defs>" + clip("c", "\n  <!-- a -->" + std::string(kPage) + "<?pi x?>\n  text ") + "</defs>", true},
      {"a path with a child of its own",
       R"~(<defs><clipPath id="c"><path d="M0 0H1080V1350H0Z"><title>t</title></path></clipPath></defs>)~", true},
      {"a self-closing clip path", R"~(<defs><clipPath id="c"/></defs>)~", false},
      {"an element whose name only ends like clipPath", R"~(<defs><myclipPath id="c">)~" + std::string(kPage) +
                                                            "</myclipPath></defs>",
       false},
      {"a child whose name only ends like path", R"~(<defs><clipPath id="c"><subpath d="M0 0H1080V1350H0Z"/></clipPath></defs>)~",
       false},
      {"attributes whose names only end like the ones read",
       R"~(<defs><clipPath xid="x" id="c" xtransform="t" myclipPathUnits="objectBoundingBox">)~"
       R"~(<path xd="M0 0H10V10H0Z" d="M0 0H1080V1350H0Z"/></clipPath></defs>)~",
       true},
      {"the page clip nested in another clip path", "<defs>" + clip("o", clip("c", kPage)) + "</defs>", true},
      {"a clip path holding a nested clip path", "<defs>" + clip("c", clip("o", kPage)) + "</defs>", false},
      {"a clip path after one that holds a clip path",
       "<defs>" + clip("o", clip("i", kSmall) + kSmall) + clip("c", kPage) + "</defs>", true},
      {"clip paths spread over two definitions", "<defs>" + clip("o", kSmall) + "</defs><defs>" + clip("c", kPage) + "</defs>",
       true},
      {"a clip path outside any defs element", clip("c", kPage), true},
  };
  // A single reference to "c", so each row ends in one of two texts: the bare element with its
  // blank, or this unit unchanged.
  constexpr const char* kUnitRef = R"~(<g clip-path="url(#c)"/>)~";
  for (const Case& c : cases) {
    EXPECT_EQ(markup_or_error(without_viewport_clip(c.defs, kUnitRef, 1080, 1350)), c.dropped ? "<g />" : kUnitRef)
        << c.name;
  }
  // A definitions text the parser refuses refuses the operation, even when the unit holds no
  // reference at all.
  for (const char* defs : {"<defs><!DOCTYPE x></defs>", "<defs>&nothing;</defs>", "<defs><q:x/></defs>", "<defs></g>"}) {
    // With no reference in "<g/>" the definitions could not change the result, yet they are still
    // parsed and their error is returned. Skipping them as a shortcut for units without clips
    // would break this.
    const std::string got = markup_or_error(without_viewport_clip(defs, "<g/>", 1080, 1350));
    EXPECT_TRUE(got.starts_with(refused("")) && got.find("at line ") != std::string::npos) << defs << ": " << got;
  }
}

}  // namespace viewport_clip_test
}  // namespace
}  // namespace zorv::carousel_templates
