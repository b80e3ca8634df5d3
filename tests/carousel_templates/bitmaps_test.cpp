// The gate of template bitmaps: the byte cap, the format from the signature and the pixel cap
// from the header, in that order and before anything is decoded; the embedded data URL; and
// transparency and the 8-bit RGBA view of every colour type the decoder delivers.
#include "carousel_templates/bitmaps.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bitmap_fixtures.hpp"
#include "pack_helpers.hpp"
#include "support/temp_root.hpp"

namespace zorv::carousel_templates {
namespace {

namespace fs = std::filesystem;

using testing::bytes_of;
using testing::outcome;
using testing::refused;

// Shares one folder of fixtures among the tests. It is filled once per suite because writing it
// starts Python and includes two files of 40 MiB; the tests only read from it, so their order does
// not matter.
class BitmapsTest : public ::testing::Test {
 protected:
  // The folder has to exist before the first call of file().
  static void SetUpTestSuite() {
    dir_ = new test::TempRoot();
    // The script prints "ok" as its last step, so comparing the output also catches a run that
    // stopped after writing only some of the files. Caps are left at their default, which the 40
    // MiB cases below need.
    ASSERT_EQ(testing::write_bitmap_fixtures(dir_->path() / "bitmaps"), "ok\n");
  }
  static void TearDownTestSuite() {
    delete dir_;
    // The pointer is cleared so that nothing can reach the deleted root through it.
    dir_ = nullptr;
  }
  // A fixture name that was never written makes file_size throw, so a typing error fails the test
  // instead of passing on as an empty bitmap.
  static std::string file(const std::string& name) {
    return testing::read_whole(dir_->path() / "bitmaps" / name);
  }
  // A pointer, so that the root is created in SetUpTestSuite and not during static initialisation.
  static test::TempRoot* dir_;
};
test::TempRoot* BitmapsTest::dir_ = nullptr;

// Folds a result into one string, the error text or the format, so that accepted and refused
// inputs fit in one table. Whatever is not Png reads as "jpeg".
std::string info_outcome(const std::string& bytes) {
  auto r = bitmap_info(bytes_of(bytes));
  if (!r) return r.error().message();
  return *r == BitmapFormat::Png ? "png" : "jpeg";
}

// SOI, then a baseline frame header declaring the size, as far as the reader needs.
std::string jpeg_header(std::uint16_t width, std::uint16_t height) {
  // The length 13 is given because the literal holds zero bytes; without it the string would end
  // after the first four. The bytes are SOI, an APP0 segment of length 4 that has to be skipped,
  // and SOF0 with length 17 and 8-bit precision.
  std::string b("\xFF\xD8\xFF\xE0\x00\x04\x00\x00\xFF\xC0\x00\x11\x08", 13);
  // A JPEG frame header holds the height before the width, each with its high byte first: 8000 is
  // 0x1F40 and goes out as 1F 40.
  for (std::uint16_t v : {height, width}) {
    b.push_back(static_cast<char>(v >> 8));
    b.push_back(static_cast<char>(v & 0xFF));
  }
  // Three components, of which only the first is described. The segment declares 17 bytes but ends
  // early here, which is enough for reading the size.
  b += std::string("\x03\x01\x22\x00", 4);
  return b;
}

// Each row breaks one rule, or two where the order of the checks matters, and the exact message
// shows which check answered.
TEST_F(BitmapsTest, InfoChecksSizeThenFormatThenHeaderThenPixels) {
  const std::string png = file("rgb.png");
  std::string not_ihdr = png;
  // The type of the first chunk stands at bytes 12 to 15, after the 8-byte signature and the
  // 4-byte length. The length and the checksum stay as they were.
  not_ihdr.replace(12, 4, "tEXt");
  std::string gif_over_cap = file("rgb.gif");
  // 40 MiB is 41,943,040 bytes, so this is one byte more. The file now breaks both the size and
  // the format rule, and the size has to answer.
  gif_over_cap.resize(41'943'041, '\0');
  struct Case {
    const char* what;
    std::string bytes;
    std::string expected;
  };
  // Boundaries lie side by side. 8000 x 5000 is exactly 40,000,000 pixels and passes, 8001 x 5000
  // is 40,005,000 and does not, and a zero side gets the same message as too many pixels. Seven
  // bytes fail as a signature, while eight pass it and fail as a header. IHDR data ends at byte 29
  // (8 + 4 + 4 + 13), so 28 bytes lack its last one.
  const Case cases[] = {
      {"PNG", png, "png"},
      {"JPEG", file("rgb.jpg"), "jpeg"},
      {"progressive JPEG (SOF2)", file("progressive.jpg"), "jpeg"},
      {"exactly 40 MiB", file("exact-cap.png"), "png"},
      {"one byte over 40 MiB", file("over-cap.png"), refused("Bitmap exceeds 40 MiB.")},
      {"the byte cap comes before the format", gif_over_cap, refused("Bitmap exceeds 40 MiB.")},
      {"GIF", file("rgb.gif"), refused("Bitmap must be PNG or JPEG.")},
      {"WebP", file("rgb.webp"), refused("Bitmap must be PNG or JPEG.")},
      {"empty", "", refused("Bitmap must be PNG or JPEG.")},
      {"PNG signature with one byte missing", png.substr(0, 7), refused("Bitmap must be PNG or JPEG.")},
      {"PNG signature only", png.substr(0, 8), refused("PNG header is cut short")},
      {"PNG cut inside IHDR", png.substr(0, 28), refused("PNG header is cut short")},
      {"PNG whose first chunk is not IHDR", not_ihdr, refused("PNG does not begin with its IHDR chunk")},
      {"PNG header of 8000 x 5000", file("8000x5000.png"), "png"},
      {"PNG header of 8001 x 5000", file("8001x5000.png"), refused("Bitmap exceeds 40 million pixels.")},
      {"PNG width 0", file("0x5000.png"), refused("Bitmap exceeds 40 million pixels.")},
      {"PNG height 0", file("5000x0.png"), refused("Bitmap exceeds 40 million pixels.")},
      {"JPEG header of 8000 x 5000", jpeg_header(8000, 5000), "jpeg"},
      {"JPEG header of 8001 x 5000", jpeg_header(8001, 5000), refused("Bitmap exceeds 40 million pixels.")},
      {"JPEG height 0", jpeg_header(100, 0), refused("Bitmap exceeds 40 million pixels.")},
      {"JPEG cut before its frame header", file("rgb.jpg").substr(0, 30), refused("JPEG header is cut short")},
      {"JPEG scan before any frame header", std::string("\xFF\xD8\xFF\xDA\x00\x02", 6),
       refused("JPEG has no frame header before its image data")},
      {"JPEG segment length below 2", std::string("\xFF\xD8\xFF\xE1\x00\x01", 6),
       refused("JPEG segment length is invalid")},
  };
  for (const Case& c : cases) EXPECT_EQ(info_outcome(c.bytes), c.expected) << c.what;
}

// First what the decoder delivers for each colour type, then who refuses a picture that cannot be
// decoded.
TEST_F(BitmapsTest, DecodeKeepsDepthAndBandsAndJudgesTheHeaderFirst) {
  struct Case {
    const char* file;
    std::uint32_t width, height;
    std::uint8_t bands;
    image_tool::SampleDepth depth;
  };
  // Grey stays at one band and 16-bit grey stays U16; widening to RGBA is left to to_rgba8. The
  // last row is a picture of 4 x 3 padded to 40 MiB by an extra chunk, so the byte cap counts the
  // file and not the pixels.
  const Case cases[] = {
      {"rgb.png", 40, 30, 3, image_tool::SampleDepth::U8},
      {"rgb.jpg", 40, 30, 3, image_tool::SampleDepth::U8},
      {"rgba-254.png", 40, 30, 4, image_tool::SampleDepth::U8},
      {"grey.png", 5, 2, 1, image_tool::SampleDepth::U8},
      {"grey-alpha.png", 3, 1, 2, image_tool::SampleDepth::U8},
      {"grey16.png", 3, 1, 1, image_tool::SampleDepth::U16},
      {"exact-cap.png", 4, 3, 3, image_tool::SampleDepth::U8},
  };
  for (const Case& c : cases) {
    auto picture = decode_bitmap(bytes_of(file(c.file)));
    // A fatal check, because the lines after it dereference the picture.
    ASSERT_TRUE(picture) << c.file << ": " << picture.error().message();
    EXPECT_EQ(picture->width, c.width) << c.file;
    EXPECT_EQ(picture->height, c.height) << c.file;
    EXPECT_EQ(picture->bands, c.bands) << c.file;
    EXPECT_EQ(picture->depth, c.depth) << c.file;
  }

  // A header within the caps reaches the decoder, whose own text is the refusal; one beyond them
  // never does.
  auto truncated = decode_bitmap(bytes_of(file("8000x5000.png")));
  ASSERT_FALSE(truncated);
  // This file has IHDR and IEND but no image data. The wording belongs to the decoder, so only the
  // common prefix is compared, and the pixel cap is ruled out as the source.
  const std::string text = truncated.error().message();
  EXPECT_TRUE(text.starts_with(refused(""))) << text;
  EXPECT_NE(text, refused("Bitmap exceeds 40 million pixels."));
  EXPECT_EQ(outcome(decode_bitmap(bytes_of(file("8001x5000.png")))), refused("Bitmap exceeds 40 million pixels."));
  EXPECT_EQ(outcome(decode_bitmap(bytes_of(file("rgb.gif")))), refused("Bitmap must be PNG or JPEG."));
}

// One `image` element with the given attributes (local name, namespace, value).
struct ImageAttr {
  std::string local;
  std::string ns;
  std::string value;
};
// The document is put together by hand and not parsed, so attribute values arrive exactly as
// written. An XML parser would turn line breaks and tabs in an attribute into spaces and reject a
// vertical tab, and the whitespace cases below would then test something else.
xml::Document lone_image(const std::vector<ImageAttr>& attrs) {
  xml::Document doc;
  xml::Node node;
  node.kind = xml::NodeKind::Element;
  node.local = "image";
  node.ns = std::string(xml::kSvgNamespace);
  for (const ImageAttr& a : attrs) {
    xml::Attribute attribute;
    attribute.local = a.local;
    attribute.ns = a.ns;
    attribute.value = a.value;
    node.attributes.push_back(attribute);
  }
  doc.mutable_nodes().push_back(std::move(node));
  // The root is named by index, which relies on the element being the first node pushed.
  doc.set_root(0);
  return doc;
}

// Gives the refusal, "ok" for the expected bytes, or "other bytes", so a wrong decode cannot pass
// as a success.
std::string embedded_outcome(const std::vector<ImageAttr>& attrs, const std::string& expected_bytes) {
  const xml::Document doc = lone_image(attrs);
  auto bytes = embedded_bytes(doc, doc.root());
  if (!bytes) return bytes.error().message();
  return std::string(bytes->begin(), bytes->end()) == expected_bytes ? "ok" : "other bytes";
}

TEST_F(BitmapsTest, EmbeddedBytesFromTheFirstHref) {
  const std::string png = file("rgb.png");
  const std::string b64 = hash::base64_encode(png);
  std::string wrapped;
  // Cuts the Base64 into pieces of 60 symbols with alternating separators: "\n " after the pieces
  // at 0, 120 and so on, "\r\n" after those at 60, 180 and so on.
  for (std::size_t i = 0; i < b64.size(); i += 60) wrapped += b64.substr(i, 60) + (i % 120 ? "\r\n" : "\n ");
  std::string unpadded = hash::base64_encode(file("grey.png"));
  // Whether the Base64 ends in padding depends on the length of the PNG that Pillow wrote. Without
  // padding, the case for missing padding would hold valid input.
  ASSERT_TRUE(unpadded.ends_with("=")) << "the fixture's Base64 must end in padding";
  while (unpadded.ends_with("=")) unpadded.pop_back();
  std::string vertical_tab = b64;
  // Unlike the line breaks, spaces, tab and form feed of the wrapped case, this character is not
  // skipped, so it has to make the Base64 invalid.
  vertical_tab.insert(8, "\v");
  // The last symbol before the padding with bits that no byte holds.
  const std::string two = "QUI=";  // "AB"
  const std::string xlink(xml::kXlinkNamespace);
  struct Case {
    const char* what;
    std::vector<ImageAttr> attrs;
    std::string expected;
  };
  // The first href counts in attribute order, with or without the XLink namespace, and a later
  // usable one does not replace it. In "QUJ=" the J is 9, binary 001001; its last two bits belong
  // to no byte and must be zero, as they are in the I (8) of "QUI=".
  const Case cases[] = {
      {"plain href", {{"href", "", testing::data_url(png)}}, "ok"},
      {"XLink href", {{"x", "", "0"}, {"href", xlink, testing::data_url(png)}}, "ok"},
      {"the media type is not examined", {{"href", "", testing::data_url(png, "image/gif")}}, "ok"},
      {"nothing before the comma is examined", {{"href", "", "," + b64}}, "ok"},
      {"Base64 over lines and spaces", {{"href", "", "data:image/png;base64," + wrapped + "\t\f"}}, "ok"},
      {"the first href wins", {{"href", xlink, "photo.png"}, {"href", "", testing::data_url(png)}},
       refused("Image slot must embed its bitmap.")},
      {"no href", {{"id", "", "photo"}}, refused("Image slot has no embedded bitmap.")},
      {"HREF is not href", {{"HREF", "", testing::data_url(png)}}, refused("Image slot has no embedded bitmap.")},
      {"a relative file name", {{"href", "", "images/photo.png"}}, refused("Image slot must embed its bitmap.")},
      {"GIF under the PNG media type", {{"href", "", testing::data_url(file("rgb.gif"))}},
       refused("Bitmap must be PNG or JPEG.")},
      {"without its padding", {{"href", "", "data:image/png;base64," + unpadded}}, refused("Invalid embedded bitmap.")},
      {"a vertical tab stays", {{"href", "", "data:image/png;base64," + vertical_tab}},
       refused("Invalid embedded bitmap.")},
      {"percent-encoded", {{"href", "", "data:image/png,%89PNG%0D%0A%1A%0A"}}, refused("Invalid embedded bitmap.")},
      {"URL-safe alphabet", {{"href", "", "data:image/png;base64,-_-_"}}, refused("Invalid embedded bitmap.")},
      {"non-zero trailing bits", {{"href", "", "data:image/png;base64,QUJ="}}, refused("Invalid embedded bitmap.")},
      {"decodes but is no bitmap", {{"href", "", "data:image/png;base64," + two}},
       refused("Bitmap must be PNG or JPEG.")},
      {"header beyond the pixel cap", {{"href", "", testing::data_url(file("8001x5000.png"))}},
       refused("Bitmap exceeds 40 million pixels.")},
      {"over 40 MiB", {{"href", "", testing::data_url(file("over-cap.png"))}}, refused("Bitmap exceeds 40 MiB.")},
  };
  // The expected bytes are those of rgb.png for every row; a refusal returns before they are
  // compared.
  for (const Case& c : cases) EXPECT_EQ(embedded_outcome(c.attrs, png), c.expected) << c.what;
}

// The same path as above carried on to pixels, with a JPEG so that both formats pass through an
// element.
TEST_F(BitmapsTest, EmbeddedImageDecodesWhatTheElementCarries) {
  const xml::Document jpeg = lone_image({{"href", "", testing::data_url(file("rgb.jpg"), "image/jpeg")}});
  auto picture = embedded_image(jpeg, jpeg.root());
  ASSERT_TRUE(picture) << picture.error().message();
  EXPECT_EQ(picture->width, 40u);
  EXPECT_EQ(picture->height, 30u);

  // The header is judged before the decoder sees the pixels that are not there.
  const xml::Document big = lone_image({{"href", "", testing::data_url(file("8001x5000.png"))}});
  EXPECT_EQ(outcome(embedded_image(big, big.root())), refused("Bitmap exceeds 40 million pixels."));
}

TEST_F(BitmapsTest, TransparencyAndEightBitRgba) {
  struct Case {
    const char* file;
    bool transparent;
    std::vector<std::uint8_t> rgba;  // the whole picture as 8-bit RGBA; empty: not compared
  };
  // Grey is copied into red, green and blue with alpha 255, and a grey-alpha picture keeps its own
  // alpha. An alpha channel alone is not transparency: the opaque RGBA file gives false, while a
  // single pixel at 254 gives true. 16-bit samples shrink by 257, so 65535 becomes 255.
  const Case cases[] = {
      {"rgb.png", false, {}},
      {"rgb.jpg", false, {}},
      {"rgba-opaque.png", false, {}},
      {"rgba-254.png", true, {}},
      {"grey.png", false, {0, 0, 0, 255, 50, 50, 50, 255, 100, 100, 100, 255, 150, 150, 150, 255, 255, 255, 255, 255,
                           7, 7, 7, 255, 8, 8, 8, 255, 9, 9, 9, 255, 10, 10, 10, 255, 11, 11, 11, 255}},
      {"grey-alpha.png", true, {10, 10, 10, 255, 20, 20, 20, 128, 30, 30, 30, 0}},
      // 32896 / 257 is exactly 128.
      {"grey16.png", false, {0, 0, 0, 255, 128, 128, 128, 255, 255, 255, 255, 255}},
  };
  for (const Case& c : cases) {
    auto picture = decode_bitmap(bytes_of(file(c.file)));
    ASSERT_TRUE(picture) << c.file;
    EXPECT_EQ(image_has_transparency(*picture), c.transparent) << c.file;
    const image_tool::RgbaPixels rgba = to_rgba8(*picture);
    EXPECT_EQ(rgba.width, picture->width) << c.file;
    EXPECT_EQ(rgba.height, picture->height) << c.file;
    // Width is widened to size_t first, so the product is not computed in 32 bits. The check is
    // fatal, so pixels are compared only once their number is right.
    ASSERT_EQ(rgba.pixels.size(), std::size_t{rgba.width} * rgba.height * 4) << c.file;
    if (!c.rgba.empty()) EXPECT_EQ(rgba.pixels, c.rgba) << c.file;
  }

  // RGB and RGBA agree pixel for pixel once made RGBA; the one changed pixel is the last.
  auto rgb = decode_bitmap(bytes_of(file("rgb.png")));
  auto opaque = decode_bitmap(bytes_of(file("rgba-opaque.png")));
  auto one = decode_bitmap(bytes_of(file("rgba-254.png")));
  ASSERT_TRUE(rgb && opaque && one);
  EXPECT_EQ(to_rgba8(*rgb).pixels, to_rgba8(*opaque).pixels);
  // One sample per band at 8 bits, so the last four samples are the pixel at (39, 29), the one the
  // script changed.
  const std::vector<std::uint8_t> last(one->samples.end() - 4, one->samples.end());
  EXPECT_EQ(last, (std::vector<std::uint8_t>{1, 2, 3, 254}));
}

}  // namespace
}  // namespace zorv::carousel_templates
