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

std::string markup_or_error(const std::expected<std::string, AppError>& r) { return r ? *r : r.error().message(); }

constexpr const char* kUnit =
    R"~(<g clip-path="url(#c)" fill="#000"><text x="5" y="9">Hi</text></g>)~";
// The attribute goes, the blank before it stays.
constexpr const char* kUnclipped = R"~(<g  fill="#000"><text x="5" y="9">Hi</text></g>)~";

TEST(ViewportClip, OnlyThePageRectangleIsDropped) {
  struct Case {
    const char* name;
    std::string defs;
    std::string want;  // the unit's markup afterwards, or the refusal
  };
  const auto clip = [](const std::string& attrs, const std::string& inner) {
    return R"~(<defs><clipPath id="c")~" + attrs + ">" + inner + "</clipPath></defs>";
  };
  const auto path = [](const std::string& d, const std::string& attrs = "") {
    return R"~(<path d=")~" + d + "\"" + attrs + "/>";
  };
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

TEST(ViewportClip, EveryReferenceOfTheUnitAndNothingElse) {
  const std::string defs = R"~(<defs><clipPath id="page"><path d="M0 0H810V1012.5H0Z"/></clipPath>)~"
                           R"~(<clipPath id="small"><path d="M0 0H100V100H0Z"/></clipPath></defs>)~";
  const std::string unit = R"~(<g clip-path="url(#page)"><g clip-path="url(#small)"><text clip-path="url(#page)">A</text>)~"
                           R"~(</g><rect clip-path="none"/><rect clip-path="url(#page" style="clip-path:url(#page)"/></g>)~";
  EXPECT_EQ(markup_or_error(without_viewport_clip(defs, unit, 810, 1012.5F)),
            R"~(<g ><g clip-path="url(#small)"><text >A</text>)~"
            R"~(</g><rect clip-path="none"/><rect clip-path="url(#page" style="clip-path:url(#page)"/></g>)~");
  // Attributes are matched by local name and cut at their own place, namespace declarations
  // and values holding quotes and ">" around them.
  EXPECT_EQ(markup_or_error(without_viewport_clip(
                defs, R"~(<g xmlns:q="urn:q" title='a "b" > c' q:clip-path="url(#page)" id="x"/>)~", 810, 1012.5F)),
            R"~(<g xmlns:q="urn:q" title='a "b" > c'  id="x"/>)~");
  EXPECT_NE(markup_or_error(without_viewport_clip(defs, "<g>", 810, 1012.5F)).find("line 1"), std::string::npos);
}

}  // namespace viewport_clip_test
}  // namespace
}  // namespace zorv::carousel_templates
