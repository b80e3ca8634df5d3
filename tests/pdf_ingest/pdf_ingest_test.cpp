// PDF text and page images against real writers and readers: pdf-lib makes the text and JPEG
// files (tests/peers), pdftotext and pdfimages of poppler-utils read the same files, and the
// files written here byte by byte pass qpdf --check before use. Lifted PNGs are decoded again and
// compared pixel by pixel.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "../bench/peak_memory.hpp"
#include "core/text.hpp"
#include "pdf_ingest/pdf_ingest.hpp"
#include "platform/image_tool.hpp"
#include "support/doc_fixtures.hpp"
#include "support/pdf_bytes.hpp"

namespace zorv::pdf_ingest {
namespace {

using test::PdfBytes;
using test::PdfPage;

// The wording must match byte for byte what extract_pdf writes for a page with too little text,
// since tests compare whole strings with it. The three escaped bytes are the UTF-8 form of an em
// dash.
std::string marker(int page) {
  return "[page " + std::to_string(page) + ": image-heavy page \xE2\x80\x94 little or no extractable text]";
}

// Passing the same number to -f and -l limits pdftotext to one page, and the final "-" sends its
// text to standard output. The result is trimmed so that white space around the page cannot spoil
// a comparison or a character count.
std::string pdftotext_page(const std::string& path, int page) {
  const std::string p = std::to_string(page);
  return std::string(text::trim(test::tool_output("pdftotext", {"-f", p, "-l", p, path, "-"})));
}

// Samples of a test image: every byte differs from its neighbours, so a shifted row shows.
std::string pattern(std::size_t n, int seed = 0) {
  std::string s(n, '\0');
  // The i / 131 term breaks the period of 256 that i * 7 alone would have in a byte: sample 256 is
  // 1 (1792 + 1 = 1793), not 0 as sample 0 is. Two rows 256 bytes apart therefore still differ,
  // and the seed gives separate images separate samples.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 131 + seed) & 0xFF);
  return s;
}

// An image XObject's dictionary entries with the usual ones first; `more` is appended (a later
// duplicate key is not written, so tests replace keys by leaving them out of `base`).
struct ImageSpec {
  // Holds bare dictionary entries, without the enclosing brackets and without a /Length, in the
  // form add_stream is handed them.
  std::string entries;
  std::string data;
};

// Eight-bit grey takes one byte per pixel, so w * h samples fill the image exactly. The width is
// widened to size_t first, which keeps the product out of 32-bit arithmetic.
ImageSpec grey(std::uint32_t w, std::uint32_t h) {
  return {"/Type /XObject /Subtype /Image /Width " + std::to_string(w) + " /Height " + std::to_string(h) +
              " /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode",
          test::flate(pattern(std::size_t{w} * h))};
}

// One page per image, each image drawn by its page as /Im1.
std::string image_pages(const std::vector<ImageSpec>& images) {
  PdfBytes pdf;
  // Page i names its image as object i + 1, which is right only while the streams added by the
  // callback are the first objects in the file and come in the order of `images`. Adding another
  // object before them would shift every reference.
  return test::pdf_of_pages(pdf, [&] {
    std::vector<PdfPage> out;
    for (std::size_t i = 0; i < images.size(); ++i)
      out.push_back({"<< /XObject << /Im1 " + std::to_string(i + 1) + " 0 R >> >>", "q 200 0 0 200 50 300 cm /Im1 Do Q"});
    return out;
  }(), [&](PdfBytes& p) {
    for (const ImageSpec& img : images) p.add_stream(img.entries, img.data);
  });
}

std::string image_page(const ImageSpec& image) { return image_pages({image}); }

// The limits are set far above the pictures used here, so a failed decode points at the PNG and
// not at a limit. On failure the test is marked failed and an empty picture is returned, which
// lets the caller's own comparisons run without touching a missing value.
image_tool::Picture decode_png(const std::string& png) {
  auto pic = image_tool::decode_picture(
      std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()), image_tool::Loader::Png,
      image_tool::DecodeLimits{.max_side = 100'000, .max_pixels = 1ull << 32, .max_bytes = 1ull << 32});
  EXPECT_TRUE(pic.has_value()) << (pic ? "" : pic.error());
  return pic ? std::move(*pic) : image_tool::Picture{};
}

// Page numbers start at 1, so n = 3 gives 1, 2, 3 and n = 0 gives an empty list. Asking for more
// pages than a file has is allowed, and the damaged-file test does so.
std::vector<std::uint32_t> all_pages(std::uint32_t n) {
  std::vector<std::uint32_t> v;
  for (std::uint32_t i = 1; i <= n; ++i) v.push_back(i);
  return v;
}

// ---- text side ----

TEST(PdfText, MixedPagesAgreeWithPdftotextAndMarkTheEmptyPage) {
  const std::string pdf = test::doc_fixture("mixed.pdf");
  test::ScratchDir dir;
  const std::string path = dir.put("mixed.pdf", pdf);
  const std::string one = pdftotext_page(path, 1);
  const std::string three = pdftotext_page(path, 3);
  // Checks the fixture, not the extractor: were page 1 below the threshold, a marker would follow
  // its text and the expected string below would no longer hold.
  ASSERT_GE(text::char_count(one), kImageHeavyChars);
  EXPECT_EQ(pdftotext_page(path, 2), "");

  const auto got = extract_pdf(pdf);
  ASSERT_TRUE(got);
  // Pages are joined by one blank line, and a page without any text is represented by its marker
  // alone, with no empty line in front of it.
  EXPECT_EQ(got->text, one + "\n\n" + marker(2) + "\n\n" + three);
  EXPECT_EQ(got->image_heavy_pages, std::vector<std::uint32_t>{2});
  EXPECT_EQ(got->page_count, 3u);
  EXPECT_FALSE(got->all_image_heavy);
  // Not every page is image-heavy: usable without looking at images.
  auto read = read_pdf(pdf);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, *got);
}

TEST(PdfText, FortyNineCharactersKeepTheirTextAndGetTheMarkerFiftyDoNot) {
  const std::string pdf = test::doc_fixture("chars.pdf");
  test::ScratchDir dir;
  const std::string path = dir.put("chars.pdf", pdf);
  const std::string p1 = pdftotext_page(path, 1);
  const std::string p2 = pdftotext_page(path, 2);
  ASSERT_EQ(text::char_count(p1), 49u);
  ASSERT_EQ(text::char_count(p2), 50u);
  const auto got = extract_pdf(pdf);
  ASSERT_TRUE(got);
  // Within a page the marker follows the text after a single newline, while a blank line separates
  // pages. The 49 characters are kept, so being image-heavy adds a notice and removes nothing.
  EXPECT_EQ(got->text, p1 + "\n" + marker(1) + "\n\n" + p2);
  EXPECT_EQ(got->image_heavy_pages, std::vector<std::uint32_t>{1});
  EXPECT_FALSE(got->all_image_heavy);
}

TEST(PdfText, CharactersAreCountedAsScalarValuesAfterTrimming) {
  // 49 two-byte letters with white space around: still image-heavy; 50 are not.
  for (const auto& [letters, heavy] : {std::pair{49, true}, std::pair{50, false}}) {
    // Both counts tell the rule apart from near misses: 49 letters are 98 bytes in UTF-8, and 55
    // characters with the six spaces around them. Counting bytes or counting before trimming would
    // put either figure above 50 and lose the image-heavy verdict.
    std::string word;
    // The doubled backslash leaves a PDF octal escape in the content stream; octal 351 is byte
    // 0xE9, which WinAnsiEncoding maps to the letter that comes out as C3 A9 in UTF-8.
    for (int i = 0; i < letters; ++i) word += "\\351";  // é in the font's encoding
    PdfBytes pdf;
    const std::string bytes = test::pdf_of_pages(
        pdf, {{"<< /Font << /F1 1 0 R >> >>", "BT /F1 12 Tf 72 720 Td (   " + word + "   ) Tj ET"}},
        [](PdfBytes& p) { p.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"); });
    ASSERT_TRUE(test::qpdf_accepts(bytes));
    const auto got = extract_pdf(bytes);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->all_image_heavy, heavy) << letters;
    EXPECT_TRUE(got->text.starts_with("\xC3\xA9")) << got->text;
  }
}

TEST(PdfText, UnreadableFilesAreBrokenAndGiveNoImages) {
  const std::string mixed = test::doc_fixture("mixed.pdf");
  // The inputs fail at different depths: nothing at all, no header, a header with no body, bytes
  // without structure, and the first nine bytes of a good file.
  for (const std::string& bytes : {std::string(), std::string("not a pdf at all"), std::string("%PDF-1.7\n"),
                                    std::string(pattern(4096)), mixed.substr(0, 9)}) {
    EXPECT_FALSE(extract_pdf(bytes));
    auto read = read_pdf(bytes);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), PdfReadFailure::Broken);
    EXPECT_TRUE(extract_pdf_vision(bytes).empty());
    // page_images_detailed has no error to return, so an unreadable file shows only as two empty
    // lists. A skip reason would mean that an image object had been reached.
    const PageImages lifted = page_images_detailed(bytes, std::vector<std::uint32_t>{1});
    EXPECT_TRUE(lifted.images.empty() && lifted.skipped.empty());
  }
}

// ---- scanned files ----

TEST(PdfImages, JpegScansArePassedOnUnchangedOnePerPageAtMostEight) {
  const std::string pdf = test::doc_fixture("scans.pdf");
  auto read = read_pdf(pdf);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->all_image_heavy);
  EXPECT_EQ(read->page_count, 10u);

  // pdfimages lists one JPEG per page and writes each as stored (-j).
  test::ScratchDir dir;
  const std::string path = dir.put("scans.pdf", pdf);
  std::istringstream list(test::tool_output("pdfimages", {"-list", path}));
  std::string line;
  std::vector<std::string> encodings;
  // The -list output opens with two heading lines, the column titles and a rule, which must be
  // consumed before the rows are parsed. The getline in the condition also ends the loop if the
  // output is shorter.
  for (int skip = 0; skip < 2 && std::getline(list, line); ++skip) {
  }
  while (std::getline(list, line)) {
    std::istringstream cols(line);
    std::string page, num, type, w, h, color, comp, bpc, enc;
    // The columns are separated by white space, so the ones in between are read only to reach the
    // encoding in the ninth; what follows it on the line is ignored.
    cols >> page >> num >> type >> w >> h >> color >> comp >> bpc >> enc;
    EXPECT_EQ(page, std::to_string(encodings.size() + 1));
    encodings.push_back(enc);
  }
  EXPECT_EQ(encodings, std::vector<std::string>(10, "jpeg"));
  test::tool_output("pdfimages", {"-j", path, (dir.path() / "img").string()});

  const std::vector<PageImage> images = extract_pdf_vision(pdf);
  ASSERT_EQ(images.size(), kMaxImages);
  for (std::uint32_t i = 0; i < images.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(images[i].page, i + 1);
    EXPECT_EQ(images[i].mime, "image/jpeg");
    EXPECT_EQ(images[i].bytes, test::doc_fixture("scan-" + std::to_string(i + 1) + ".jpg"));
    char name[32];
    // pdfimages numbers its output from 000, while pages and fixtures count from 1: for i = 7 the
    // image of page 8 is compared with scan-8.jpg and with img-007.jpg.
    std::snprintf(name, sizeof name, "img-%03u.jpg", i);
    EXPECT_EQ(images[i].bytes, test::slurp(dir.path() / name));
  }
  // The pages are searched in the order asked for.
  const PageImages two = page_images_detailed(pdf, std::vector<std::uint32_t>{10, 3, 99, 0});
  ASSERT_EQ(two.images.size(), 2u);
  EXPECT_EQ(two.images[0].page, 10u);
  EXPECT_EQ(two.images[1].page, 3u);
}

// One file whose pages hold nothing but the given image, with the verdict that read_pdf should
// reach on it.
struct ScannedCase {
  const char* name;
  ImageSpec image;
  std::optional<PdfReadFailure> failure;  // nothing: read_pdf accepts the file
};

TEST(PdfImages, ScannedFilesAreJudgedByTheirPageImages) {
  const std::string cmyk_pixels = pattern(128 * 128 * 4);
  // The image sizes also show that a short side alone does not rule an image out: 200 x 100 has
  // 20,000 pixels and is accepted, while 100 x 100 has 10,000 and leaves nothing to read. The
  // CCITT data contains zero bytes, so its length of 6 is spelled out; otherwise the string would
  // end at the first of them.
  const ScannedCase cases[] = {
      {"1-bit CCITT",
       {"/Type /XObject /Subtype /Image /Width 1728 /Height 2200 /ColorSpace /DeviceGray /BitsPerComponent 1 "
        "/Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns 1728 /Rows 2200 >>",
        std::string("\x26\xA0\x10\x00\x10\x01", 6)},
       PdfReadFailure::Encoding},
      {"CMYK Flate",
       {"/Type /XObject /Subtype /Image /Width 128 /Height 128 /ColorSpace /DeviceCMYK /BitsPerComponent 8 "
        "/Filter /FlateDecode",
        test::flate(cmyk_pixels)},
       PdfReadFailure::ColourSpace},
      {"100 x 100 only", grey(100, 100), PdfReadFailure::NothingToRead},
      {"grey Flate", grey(200, 100), std::nullopt},
  };
  for (const ScannedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The image is written twice as two separate objects, one per page. A single shared object
    // would be lifted only once and the count of 2 below would fail.
    const std::string pdf = image_pages({c.image, c.image});
    // Makes sure the file itself is well formed, so that a failure from read_pdf is a verdict on
    // the images and not on the structure around them.
    ASSERT_TRUE(test::qpdf_accepts(pdf));
    auto read = read_pdf(pdf);
    // A file refused for its images must also give none through extract_pdf_vision; an accepted
    // one has a marker for each page, because neither page has text.
    if (c.failure) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), *c.failure);
      EXPECT_TRUE(extract_pdf_vision(pdf).empty());
    } else {
      ASSERT_TRUE(read);
      EXPECT_EQ(read->text, marker(1) + "\n\n" + marker(2));
      EXPECT_EQ(extract_pdf_vision(pdf).size(), 2u);
    }
  }
}

// What one image object gives: an image of this type, a skip reason, or nothing at all.
struct Outcome {
  // At most one of the two fields is set. The view refers to string literals, which lets the
  // constants below be constexpr.
  std::optional<std::string_view> mime;
  std::optional<ImageSkipReason> skip;
};
constexpr Outcome kPng{"image/png", std::nullopt};
constexpr Outcome kJpeg{"image/jpeg", std::nullopt};
constexpr Outcome skip(ImageSkipReason r) { return {std::nullopt, r}; }
// Differs from a skip in leaving no reason behind: it stands for XObjects that are not images at
// all, such as a form.
constexpr Outcome kPassedOver{std::nullopt, std::nullopt};

struct ImageCase {
  const char* name;
  std::string entries;  // after "/Type /XObject"
  std::string data;
  Outcome outcome;
};

// Several cases break more than one rule, and the reason expected shows which check comes first. A
// JPEG is passed on before its colour space or bit depth matters, damaged Flate is reported ahead
// of an unsupported colour space, and an image too large to decode is refused although its data is
// empty.
TEST(PdfImages, EachImageObjectFollowsTheRulesInOrder) {
  using R = ImageSkipReason;
  const std::string g = test::flate(pattern(128 * 128));
  const std::string rgb = test::flate(pattern(128 * 128 * 3));
  // At 128 x 128 an image has 16,384 pixels and is just large enough, as the 127 x 128 case with
  // 16,256 shows. Cases built on this head can therefore fail only for a later reason.
  const std::string head = "/Subtype /Image /Width 128 /Height 128 ";
  const std::string jpeg = test::doc_fixture("scan-1.jpg");
  // The data lengths follow from 128 x 128: 16,384 bytes for grey, 49,152 for RGB and 65,536 for
  // four components. One byte fewer makes the image unreadable, while 500 extra bytes are ignored.
  // The huge bit depth is 4294967296 + 8, which keeps only 8 in its low 32 bits.
  const ImageCase cases[] = {
      {"128 x 128 is lifted", head + "/ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode", g, kPng},
      {"127 x 128 is too small", "/Subtype /Image /Width 127 /Height 128 /ColorSpace /DeviceGray /BitsPerComponent 8",
       pattern(127 * 128), skip(R::TooSmall)},
      {"no width", "/Subtype /Image /Height 128 /ColorSpace /DeviceGray /BitsPerComponent 8", pattern(16384),
       skip(R::Unreadable)},
      {"a real width", "/Subtype /Image /Width 128.0 /Height 128 /ColorSpace /DeviceGray", pattern(16384),
       skip(R::Unreadable)},
      {"height 0", "/Subtype /Image /Width 128 /Height 0 /ColorSpace /DeviceGray", "", skip(R::Unreadable)},
      {"negative width", "/Subtype /Image /Width -128 /Height 128 /ColorSpace /DeviceGray", "", skip(R::Unreadable)},
      {"image mask", head + "/ImageMask true /BitsPerComponent 1", pattern(16 * 128), skip(R::Mask)},
      {"image mask false", head + "/ImageMask false /ColorSpace /DeviceGray /BitsPerComponent 8", pattern(16384),
       kPng},
      {"JPEG passed on whatever its colour", head + "/ColorSpace /Lab /BitsPerComponent 3 /Filter [/DCTDecode]", jpeg,
       kJpeg},
      {"empty JPEG", head + "/ColorSpace /DeviceRGB /Filter /DCTDecode", "", skip(R::Unreadable)},
      {"CCITT", head + "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode", "\x00\x01",
       skip(R::UnsupportedFilter)},
      {"JBIG2 after Flate", head + "/ColorSpace /DeviceGray /Filter [/FlateDecode /JBIG2Decode]", g,
       skip(R::UnsupportedFilter)},
      {"JPX", head + "/ColorSpace /DeviceRGB /Filter /JPXDecode", "\x00\x00\x00\x0cjP  ", skip(R::UnsupportedFilter)},
      {"damaged Flate", head + "/ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode", "\xFF\xFF\xFF\xFF",
       skip(R::Unreadable)},
      {"a filter qpdf does not know", head + "/ColorSpace /DeviceGray /Filter /NoSuchDecode", pattern(16384),
       skip(R::Unreadable)},
      {"damaged Flate beats the colour space", head + "/ColorSpace /DeviceCMYK /Filter /FlateDecode", "\xFF\xFF",
       skip(R::Unreadable)},
      {"no colour space", head + "/BitsPerComponent 8 /Filter /FlateDecode", g, skip(R::UnsupportedColour)},
      {"CMYK", head + "/ColorSpace /DeviceCMYK /BitsPerComponent 8", pattern(128 * 128 * 4),
       skip(R::UnsupportedColour)},
      {"indexed", head + "/ColorSpace [/Indexed /DeviceRGB 1 <000000FFFFFF>] /BitsPerComponent 8", pattern(16384),
       skip(R::UnsupportedColour)},
      {"16-bit RGB", head + "/ColorSpace /DeviceRGB /BitsPerComponent 16", pattern(128 * 128 * 6),
       skip(R::UnsupportedColour)},
      {"4-bit grey", head + "/ColorSpace /DeviceGray /BitsPerComponent 4", pattern(64 * 128),
       skip(R::UnsupportedColour)},
      {"RGB one byte short", head + "/ColorSpace /DeviceRGB /BitsPerComponent 8", pattern(128 * 128 * 3 - 1),
       skip(R::Unreadable)},
      {"grey one byte short", head + "/ColorSpace /DeviceGray /BitsPerComponent 8", pattern(16383),
       skip(R::Unreadable)},
      {"RGB with bytes to spare", head + "/ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode",
       test::flate(pattern(128 * 128 * 3 + 500)), kPng},
      {"no bit depth counts as 8", head + "/ColorSpace /DeviceRGB /Filter /FlateDecode", rgb, kPng},
      {"bit depth 2^32 + 8 counts as 8", head + "/ColorSpace /DeviceRGB /BitsPerComponent 4294967304", pattern(49152),
       kPng},
      {"ICC with 1 component", head + "/ColorSpace [/ICCBased 2 0 R] /BitsPerComponent 8", pattern(16384), kPng},
      {"ICC with 4 components", head + "/ColorSpace [/ICCBased 3 0 R] /BitsPerComponent 8", pattern(65536),
       skip(R::UnsupportedColour)},
      {"ICC without N", head + "/ColorSpace [/ICCBased 4 0 R] /BitsPerComponent 8", pattern(16384),
       skip(R::UnsupportedColour)},
      {"colour space by reference", head + "/ColorSpace 5 0 R /BitsPerComponent 8", pattern(49152), kPng},
      {"colour space to nowhere", head + "/ColorSpace 99 0 R /BitsPerComponent 8", pattern(16384),
       skip(R::UnsupportedColour)},
      {"20000 x 20000 RGB is too large to decode", "/Subtype /Image /Width 20000 /Height 20000 /ColorSpace /DeviceRGB",
       "", skip(R::TooLarge)},
      {"a form is not looked into", "/Subtype /Form /BBox [0 0 10 10]", "", kPassedOver},
      {"no subtype", "/Width 128 /Height 128", "", kPassedOver},
  };
  for (const ImageCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases refer to these objects by number, so their order is fixed: 1 is the image, 2 a
    // profile with one component, 3 one with four, 4 one without /N, 5 a colour space array
    // pointing at 6, and 6 a profile with three. Object 99 does not exist, which is what the
    // dangling case needs.
    const std::string bytes = test::one_image_page([&](PdfBytes& p) {
          p.add_stream("/Type /XObject " + c.entries, c.data);
          p.add_stream("/N 1", pattern(64));
          p.add_stream("/N 4", pattern(64));
          p.add_stream("/Alternate /DeviceRGB", pattern(64));
          p.add("[/ICCBased 6 0 R]");
          p.add_stream("/N 3", pattern(64));
        });
    const PageImages got = page_images_detailed(bytes, std::vector<std::uint32_t>{1});
    if (c.outcome.mime) {
      // An ASSERT is needed because the lines below index the first image. The skip reasons are
      // printed on failure, since they tell why nothing was lifted.
      ASSERT_EQ(got.images.size(), 1u) << testing::PrintToString(got.skipped);
      EXPECT_TRUE(got.skipped.empty());
      EXPECT_EQ(got.images[0].mime, *c.outcome.mime);
      EXPECT_EQ(got.images[0].page, 1u);
    } else if (c.outcome.skip) {
      EXPECT_TRUE(got.images.empty());
      // Compares the whole list, so the object must give exactly one reason even when several
      // would apply.
      EXPECT_EQ(got.skipped, std::vector<ImageSkipReason>{*c.outcome.skip});
    } else {
      EXPECT_TRUE(got.images.empty());
      EXPECT_TRUE(got.skipped.empty());
    }
  }
}

TEST(PdfImages, LiftedPngsHoldThePixelsOfTheStream) {
  // 8-bit grey, 8-bit RGB, RGB through an ICC profile of 3 components, and 1-bit grey rows 10
  // pixels wide (2 bytes a row, bits past the width ignored).
  const std::uint32_t rows = 1700;
  // Rows of one-bit samples are padded to whole bytes, so 10 pixels take 2 bytes and the stream
  // holds 2 * 1700 = 3400.
  std::string bits(2 * rows, '\0');
  for (std::uint32_t y = 0; y < rows; ++y) {
    // Odd rows are the inverse of even ones in their first eight pixels, so 10110010 is followed
    // by 01001101 and a row read from the wrong offset shows up.
    bits[2 * y] = static_cast<char>(0b10110010 ^ (y & 1 ? 0xFF : 0));
    bits[2 * y + 1] = static_cast<char>(0b01111111);  // pixels 8 and 9: 0 then 1; the rest padding
  }
  struct Case {
    const char* name;
    std::string entries;
    std::string data;
    std::uint32_t width, height;
    std::uint8_t bands;
    std::string pixels;
  };
  std::string one_bit_pixels;
  for (std::uint32_t y = 0; y < rows; ++y) {
    for (int x = 0; x < 10; ++x) {
      // The leftmost pixel is the highest bit: x = 0 reads byte 0 shifted by 7, and x = 9 reads
      // byte 1 shifted by 6. The cast to unsigned char keeps a set top bit from being extended as
      // a sign.
      const auto byte = static_cast<unsigned char>(bits[2 * y + x / 8]);
      // A set bit becomes 255 and a clear one 0, because the lifted PNG is compared as 8-bit
      // samples. For DeviceGray, 1 is white.
      one_bit_pixels += (byte >> (7 - x % 8)) & 1 ? '\xFF' : '\x00';
    }
  }
  // All three sizes lie above the pixel minimum, at 24,000, 18,000 and 16,900 pixels, and RGB
  // needs three bytes for each. Different seeds keep the cases from sharing samples.
  const std::string g = pattern(300 * 80, 3), rgb = pattern(200 * 90 * 3, 5), icc = pattern(130 * 130 * 3, 9);
  const Case cases[] = {
      {"grey", "/Width 300 /Height 80 /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode",
       test::flate(g), 300, 80, 1, g},
      {"RGB", "/Width 200 /Height 90 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter [/FlateDecode]",
       test::flate(rgb), 200, 90, 3, rgb},
      {"ICC with 3 components", "/Width 130 /Height 130 /ColorSpace [/ICCBased 2 0 R] /BitsPerComponent 8", icc, 130,
       130, 3, icc},
      {"1-bit grey", "/Width 10 /Height " + std::to_string(rows) + " /ColorSpace /DeviceGray /BitsPerComponent 1",
       bits, 10, rows, 1, one_bit_pixels},
  };
  // Tests the unpacking loop above against a row worked out by hand: 10110010 and then 01 gives
  // ten samples, and the padding adds none. The length is passed because the literal contains zero
  // bytes.
  ASSERT_EQ(one_bit_pixels.substr(0, 10), std::string("\xFF\x00\xFF\xFF\x00\x00\xFF\x00\x00\xFF", 10));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = test::one_image_page([&](PdfBytes& p) {
          p.add_stream("/Type /XObject /Subtype /Image " + c.entries, c.data);
          p.add_stream("/N 3 /Alternate /DeviceRGB", pattern(128));
        });
    ASSERT_TRUE(test::qpdf_accepts(bytes));
    auto read = read_pdf(bytes);
    ASSERT_TRUE(read);
    const std::vector<PageImage> images = extract_pdf_vision(bytes);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].mime, "image/png");
    const image_tool::Picture pic = decode_png(images[0].bytes);
    EXPECT_EQ(pic.width, c.width);
    EXPECT_EQ(pic.height, c.height);
    EXPECT_EQ(pic.bands, c.bands);
    // The samples are unsigned while char may be signed, so the copy converts them to one type
    // before the comparison.
    const std::vector<std::uint8_t> expected(c.pixels.begin(), c.pixels.end());
    // Must come before std::mismatch, which walks the expected samples as far as the picture's own
    // reach and would run past their end if they were fewer.
    ASSERT_EQ(pic.samples.size(), expected.size());
    const auto diff = std::mismatch(pic.samples.begin(), pic.samples.end(), expected.begin());
    EXPECT_EQ(diff.first, pic.samples.end()) << "first difference at sample " << (diff.first - pic.samples.begin());
  }
}

TEST(PdfImages, AnImageSharedByPagesIsLiftedOnceWithTheFirstPage) {
  const ImageSpec shared = grey(150, 150);
  PdfBytes pdf;
  const std::string draw = "q 100 0 0 100 0 0 cm /Im1 Do Q";
  // Page 3 names the shared object differently, so only the object itself, not its resource name,
  // can reveal the repeat. Page 2 lists a second image that its content does not draw.
  const std::string bytes = test::pdf_of_pages(
      pdf,
      {{"<< /XObject << /Im1 1 0 R >> >>", draw},
       {"<< /XObject << /Im1 1 0 R /Im2 2 0 R >> >>", draw},
       {"<< /XObject << /Shared 1 0 R >> >>", draw}},
      [&](PdfBytes& p) {
        p.add_stream(shared.entries, shared.data);
        p.add_stream(grey(100, 100).entries, grey(100, 100).data);
      });
  ASSERT_TRUE(test::qpdf_accepts(bytes));
  // Page 2 is asked for first, so the shared image is credited to it and not to page 1. The small
  // image is reported although no page draws it, which shows that the resources are searched and
  // not the drawing operators.
  const PageImages got = page_images_detailed(bytes, std::vector<std::uint32_t>{2, 1, 3});
  ASSERT_EQ(got.images.size(), 1u);
  EXPECT_EQ(got.images[0].page, 2u);
  EXPECT_EQ(got.skipped, std::vector<ImageSkipReason>{ImageSkipReason::TooSmall});
}

TEST(PdfImages, ResourcesComeFromThePageAndTheDictionariesItAndItsAncestorsReferTo) {
  // Page 1: its XObject dictionary by reference (passed over). Page 2: resources by reference.
  // Page 3: no resources of its own, its parent's by reference. Page 4: no resources of its own,
  // and the page tree's are written in the tree (not a reference, so not looked at). Page 5: a
  // /Parent chain that loops, so its resources cannot be read.
  const ImageSpec img = grey(140, 140);
  PdfBytes pdf;
  const int im = pdf.add_stream(img.entries, img.data);                              // 1
  const int xdict = pdf.add("<< /Im1 1 0 R >>");                                     // 2
  const int res = pdf.add("<< /XObject << /Im1 1 0 R >> >>");                        // 3
  // Catalog, tree nodes and pages refer to one another, so the numbers are reserved first and the
  // bodies are filled in by set once the page numbers are known.
  const int catalog = pdf.reserve(), root = pdf.reserve(), mid = pdf.reserve();      // 4, 5, 6
  const int loop_a = pdf.reserve(), loop_b = pdf.reserve();                          // 7, 8
  // Adds the content stream and then the page, and returns the page's number. The parent must
  // already have a number, but its body may still be unset.
  auto page = [&](int parent, const std::string& resources) {
    const int content = pdf.add_stream("", "q 100 0 0 100 0 0 cm /Im1 Do Q");
    return pdf.add("<< /Type /Page /Parent " + std::to_string(parent) + " 0 R /MediaBox [0 0 612 792] " + resources +
                   " /Contents " + std::to_string(content) + " 0 R >>");
  };
  const int p1 = page(root, "/Resources << /XObject " + std::to_string(xdict) + " 0 R >>");
  const int p2 = page(root, "/Resources " + std::to_string(res) + " 0 R");
  const int p3 = page(mid, "");
  const int p4 = page(root, "");
  const int p5 = page(loop_a, "/Resources " + std::to_string(res) + " 0 R");
  pdf.set(catalog, "<< /Type /Catalog /Pages " + std::to_string(root) + " 0 R >>");
  // The count of 5 takes in the pages below `mid` and `loop_a`. The resources are written directly
  // into this node, which is what leaves page 4 without an image although it inherits them.
  pdf.set(root, "<< /Type /Pages /Kids [" + std::to_string(p1) + " 0 R " + std::to_string(p2) + " 0 R " +
                    std::to_string(mid) + " 0 R " + std::to_string(p4) + " 0 R " + std::to_string(loop_a) +
                    " 0 R] /Count 5 /Resources << /XObject << /Im1 " + std::to_string(im) + " 0 R >> >> >>");
  pdf.set(mid, "<< /Type /Pages /Parent " + std::to_string(root) + " 0 R /Kids [" + std::to_string(p3) +
                   " 0 R] /Count 1 /Resources " + std::to_string(res) + " 0 R >>");
  // The root lists this node among its kids, but its /Parent leads to loop_b, whose /Parent leads
  // back here. Page 5 can thus be found from the top, while a walk upwards from it never reaches
  // the root.
  pdf.set(loop_a, "<< /Type /Pages /Parent " + std::to_string(loop_b) + " 0 R /Kids [" + std::to_string(p5) +
                      " 0 R] /Count 1 >>");
  pdf.set(loop_b, "<< /Type /Pages /Parent " + std::to_string(loop_a) + " 0 R /Kids [] /Count 0 >>");
  const std::string bytes = pdf.finish(catalog);

  // The last entry asks for pages 1, 4 and 3: the first two give nothing, and the search must go
  // on to lift the image with page 3.
  for (const auto& [pages, lifted_page] :
       std::vector<std::pair<std::vector<std::uint32_t>, std::optional<std::uint32_t>>>{
           {{1}, std::nullopt}, {{2}, 2}, {{3}, 3}, {{4}, std::nullopt}, {{5}, std::nullopt}, {{1, 4, 3}, 3}}) {
    const PageImages got = page_images_detailed(bytes, pages);
    SCOPED_TRACE(pages.front());
    if (lifted_page) {
      ASSERT_EQ(got.images.size(), 1u);
      EXPECT_EQ(got.images[0].page, *lifted_page);
    } else {
      EXPECT_TRUE(got.images.empty());
    }
    // A dictionary that is not looked into leaves no skip reason, since no image object in it was
    // examined.
    EXPECT_TRUE(got.skipped.empty());
  }
  (void)p5;
}

TEST(PdfImages, AtMostEightImagesAcrossPages) {
  std::vector<ImageSpec> images;
  for (int i = 0; i < 5; ++i) images.push_back(grey(130 + i, 130));
  // Five pages of one image each, then two images per page on five more.
  PdfBytes pdf;
  std::vector<PdfPage> pages;
  for (int i = 0; i < 5; ++i) pages.push_back({"<< /XObject << /Im1 " + std::to_string(i + 1) + " 0 R >> >>", "q Q"});
  // Page 6 + i holds objects 6 + 2i and 7 + 2i, so page 6 has 6 and 7 and page 10 has 14 and 15.
  // The numbers rely on the five single images being added first, as objects 1 to 5, and the ten
  // others after them.
  for (int i = 0; i < 5; ++i)
    pages.push_back({"<< /XObject << /A " + std::to_string(6 + 2 * i) + " 0 R /B " + std::to_string(7 + 2 * i) +
                         " 0 R >> >>",
                     "q Q"});
  const std::string bytes = test::pdf_of_pages(pdf, pages, [&](PdfBytes& p) {
    for (const auto& img : images) p.add_stream(img.entries, img.data);
    for (int i = 0; i < 10; ++i) p.add_stream(grey(140, 140 + i).entries, grey(140, 140 + i).data);
  });
  ASSERT_TRUE(test::qpdf_accepts(bytes));
  const PageImages got = page_images_detailed(bytes, all_pages(10));
  ASSERT_EQ(got.images.size(), kMaxImages);
  // Five single images and the two of page 6 make seven, so the limit of eight falls inside page
  // 7: its first image is taken and its second is not.
  const std::vector<std::uint32_t> expected_pages{1, 2, 3, 4, 5, 6, 6, 7};
  for (std::size_t i = 0; i < got.images.size(); ++i) EXPECT_EQ(got.images[i].page, expected_pages[i]) << i;
  EXPECT_EQ(extract_pdf_vision(bytes).size(), kMaxImages);
}

// ---- hostile input ----

std::vector<std::pair<std::string, std::string>> pdf_corpus() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* name : {"mixed.pdf", "chars.pdf", "scans.pdf"}) out.emplace_back(name, test::doc_fixture(name));
  out.emplace_back("grey pages", image_pages({grey(200, 100), grey(100, 100)}));
  // Ten pixels need 2 bytes a row, so 2000 rows take the 4000 bytes given. The profile reference
  // names object 1, which is the image stream itself.
  out.emplace_back("one-bit", image_page({"/Type /XObject /Subtype /Image /Width 10 /Height 2000 /ColorSpace "
                                          "[/ICCBased 1 0 R] /BitsPerComponent 1 /Filter /FlateDecode",
                                          test::flate(pattern(4000))}));
  return out;
}

// A damaged copy may or may not still be readable, so neither outcome is asserted. Only what must
// hold for a result is checked: valid UTF-8, the limits on number and size of images, and one of
// the two image types.
TEST(PdfHostile, CutAndFlippedFilesGiveAValueOrNothing) {
  for (const auto& [name, bytes] : pdf_corpus()) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(bytes.empty());
    for (const std::string& v : test::damaged_copies(bytes, 104)) {
      const auto read = read_pdf(v);
      if (read) EXPECT_TRUE(text::is_valid_utf8(read->text));
      const auto vision = extract_pdf_vision(v);
      EXPECT_LE(vision.size(), kMaxImages);
      // Twelve pages are asked for although the longest file in the corpus, the scans, has ten, so
      // page numbers past the end are tried on damaged files too.
      const PageImages lifted = page_images_detailed(v, all_pages(12));
      for (const PageImage& img : lifted.images) {
        EXPECT_LE(img.bytes.size(), kMaxImageBytes);
        EXPECT_TRUE(img.mime == "image/png" || img.mime == "image/jpeg");
      }
    }
  }
}

TEST(PdfHostile, AFlateImageBombIsCutAtTheSamplesTheImageNeeds) {
  // 1 GiB of zeros behind a 4096 x 4096 grey image: decoding stops at its 16 MiB of samples. The
  // same stream behind a 20000 x 20000 RGB image is refused before any byte is decoded.
  const std::string bomb = test::zero_bomb(std::size_t{1} << 30, false);
  // Makes sure the stream really is a bomb: under 2 MiB stored against 1 GiB inflated.
  ASSERT_LT(bomb.size(), std::size_t{2} << 20);
  // The first image needs 4096 * 4096 = 16,777,216 samples, a small part of the stream. The second
  // would need 20,000 * 20,000 * 3 = 1.2 billion bytes, and its size alone is enough to refuse it.
  for (const auto& [size, outcome] : {std::pair{std::string("/Width 4096 /Height 4096 /ColorSpace /DeviceGray"), kPng},
                                      std::pair{std::string("/Width 20000 /Height 20000 /ColorSpace /DeviceRGB"),
                                                skip(ImageSkipReason::TooLarge)}}) {
    SCOPED_TRACE(size);
    const std::string pdf =
        image_page({"/Type /XObject /Subtype /Image " + size + " /BitsPerComponent 8 /Filter /FlateDecode", bomb});
    // Started only after the PDF has been built, and read before the PNG is decoded below, so the
    // figure covers the lifting and not the test's own buffers.
    bench::PeakMemory peak;
    const PageImages got = page_images_detailed(pdf, std::vector<std::uint32_t>{1});
    // Inflating the whole stream into memory would take about 1024 MiB, so 300 leaves room for the
    // samples and the PNG encoder and still catches it.
    EXPECT_LT(peak.rise_mb(), 300.0);
    if (outcome.mime) {
      ASSERT_EQ(got.images.size(), 1u);
      const image_tool::Picture pic = decode_png(got.images[0].bytes);
      EXPECT_EQ(pic.width, 4096u);
      EXPECT_TRUE(std::all_of(pic.samples.begin(), pic.samples.end(), [](std::uint8_t b) { return b == 0; }));
    } else {
      EXPECT_EQ(got.skipped, std::vector<ImageSkipReason>{*outcome.skip});
    }
  }
}

// ---- bounded reading of page content ----

// Text of one line at the given height, in Helvetica as /F1.
std::string shown(std::string_view words, int y) {
  return "BT /F1 12 Tf 72 " + std::to_string(y) + " Td (" + std::string(words) + ") Tj ET\n";
}

// Pages whose content streams are given compressed as they are (with /FlateDecode); `form`, when
// not empty, is a compressed form XObject the pages may draw as /Fm1.
std::string flate_pages(const std::vector<std::string>& contents, const std::string& form = {}) {
  PdfBytes pdf;
  const int font = pdf.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  // The dictionary is left open here so that the form can close it with the font alone, while the
  // pages first add the form to it and then close it.
  std::string resources = "<< /Font << /F1 " + std::to_string(font) + " 0 R >>";
  if (!form.empty()) {
    // The form needs a font entry of its own resources, and it is added before the pages because
    // they name its object number.
    const int fm = pdf.add_stream("/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources " + resources +
                                      " >> /Filter /FlateDecode",
                                  form);
    resources += " /XObject << /Fm1 " + std::to_string(fm) + " 0 R >>";
  }
  resources += " >>";
  // Each page names the tree as its parent and the tree lists the pages, so the tree's number has
  // to exist before either body can be written.
  const int catalog = pdf.reserve();
  const int tree = pdf.reserve();
  std::string kids;
  for (const std::string& content : contents) {
    const int c = pdf.add_stream("/Filter /FlateDecode", content);
    kids += std::to_string(pdf.add("<< /Type /Page /Parent " + std::to_string(tree) +
                                   " 0 R /MediaBox [0 0 612 792] /Resources " + resources + " /Contents " +
                                   std::to_string(c) + " 0 R >>")) +
            " 0 R ";
  }
  pdf.set(catalog, "<< /Type /Catalog /Pages " + std::to_string(tree) + " 0 R >>");
  pdf.set(tree, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(contents.size()) + " >>");
  return pdf.finish(catalog);
}

constexpr std::size_t kMiB = std::size_t{1} << 20;
// 64 bytes of content that run no operator.
const std::string kCommentLine = "%" + std::string(62, '.') + "\n";

TEST(PdfBudget, APageStopsAtItsFirstBoundAndKeepsTheTextBeforeIt) {
  // Each page opens with a line of text, then repeats a unit of content, then closes with a
  // line of text: the closing line is kept exactly when the repeats stay within every bound.
  const std::string open = "Opening words of the brief stay with the page.";
  const std::string close = "Closing words after the padding.";
  // The quote operator moves to the next line and shows the string, so one operator adds 26
  // characters from 31 bytes of content. It uses the leading that `head` sets with 14 TL.
  const std::string letters = "(ABCDEFGHIJKLMNOPQRSTUVWXYZ) '\n";  // 26 characters, one operator
  struct Case {
    const char* name;
    std::string unit;
    std::size_t bytes;
    bool form;  // the repeats are in a form the page draws, not in the page's own stream
    bool closed;
  };
  // The lengths are bytes of inflated content, worked out from the unit. "q Q" with its newline is
  // 4 bytes for 2 operators, so 8/5 of the bound in bytes gives 4/5 of it in operators, and 12/5
  // gives 6/5. For letters the division by 26 comes first, which yields whole lines of 31 bytes.
  const Case cases[] = {
      // Whole MiB runs of 64-byte lines: one MiB short of the bound, and one past it.
      {"padding within the byte bound", kCommentLine, kMaxPageContentBytes - kMiB, false, true},
      {"padding past the byte bound", kCommentLine, kMaxPageContentBytes + kMiB, false, false},
      // Two operators in four bytes: 80% of the bound, and 120% (in whole MiB runs, past it).
      {"operators within the operator bound", "q Q\n", kMaxPageOperators * 8 / 5, false, true},
      {"operators past the operator bound", "q Q\n", kMaxPageOperators * 12 / 5, false, false},
      {"operators of a form past the operator bound", "q Q\n", kMaxPageOperators * 12 / 5, true, false},
      // Operands that no operator takes: each past the 33rd is a complaint of the reader.
      {"operands within the complaint bound", "1 ", (kMaxPageErrors - 100) * 2, false, true},
      {"operands past the complaint bound", "1 2 3 4 5 6 7 8\n", 2 * kMiB, false, false},
      {"characters within the text bound", letters, (kMaxPageChars - 20'000) / 26 * letters.size(), false, true},
      {"characters past the text bound", letters, (kMaxPageChars + 20'000) / 26 * letters.size(), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The text object stays open across the repeats, because the quote operator in `letters` needs
    // one; `tail` closes it before the closing line is shown.
    const std::string head = shown(open, 720) + "BT /F1 12 Tf 72 680 Td 14 TL\n";
    const std::string tail = "ET\n" + shown(close, 700);
    // With a form, the page's own stream is just the two lines around one Do. Losing the closing
    // line then proves that operators run inside the form count against the page.
    const std::string pdf =
        c.form ? flate_pages({test::flate(shown(open, 720) + "/Fm1 Do\n" + shown(close, 700))},
                             test::repeat_bomb("", c.unit, c.bytes, ""))
               : flate_pages({test::repeat_bomb(head, c.unit, c.bytes, tail)});
    // Keeps the files tiny, so the bounds are met through inflated content and not through the
    // size of the upload.
    ASSERT_LT(pdf.size(), 64u << 10);
    const auto got = extract_pdf(pdf);
    ASSERT_TRUE(got);
    // The opening line has 46 characters, fewer than the 50 that spare a page the marker, so other
    // text can follow it even when the closing line is lost. Only the start is compared for that
    // reason.
    EXPECT_TRUE(got->text.starts_with(open)) << got->text.substr(0, 200);
    EXPECT_EQ(got->text.find(close) != std::string::npos, c.closed);
    EXPECT_LE(text::char_count(got->text), kMaxPageChars + 20'000);
  }
}

TEST(PdfBudget, ReadersOnSeveralThreadsKeepTheirOwnBudgets) {
  // Each page draws three quarters of its complaint bound and then its closing line: a budget
  // shared between threads would run out on one of them and lose a closing line.
  const std::string close = "Closing words after the operands.";
  // Each operand "1 " is 2 bytes, hence the factor 2 after taking three quarters of the bound. One
  // reader stays below it, while two drawing on a common budget would reach one and a half times
  // the bound.
  const std::string pdf = flate_pages(
      {test::repeat_bomb(shown("Opening words of the page.", 720), "1 ", kMaxPageErrors * 3 / 4 * 2, shown(close, 700))});
  // The result of a single reader serves as the reference; its closing line is checked first,
  // since comparing threads with an already cut text would prove nothing.
  const auto alone = extract_pdf(pdf);
  ASSERT_TRUE(alone);
  ASSERT_NE(alone->text.find(close), std::string::npos);
  std::vector<std::thread> readers;
  // The threads only count mismatches, and the assertion is made after they have been joined. A
  // failed read counts as a mismatch as well.
  std::atomic<int> differing{0};
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        const auto got = extract_pdf(pdf);
        if (!got || *got != *alone) ++differing;
      }
    });
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(differing.load(), 0);
}

TEST(PdfBudget, TheFileBoundEndsReadingAcrossPages) {
  // Pages just within the page's byte bound, in a file of a few KiB: the file's bound (its floor
  // here) is met inside page `cut`, whose opening line is kept; the page after it is not read.
  const std::size_t per_page = kMaxPageContentBytes - kMiB;
  // The division rounds down, so the page after these is the one the bound falls in. If the floor
  // were worth two and a half pages, `whole` would be 2, `cut` 3, and page 4 would never be
  // opened.
  const std::size_t whole = kMinFileContentBytes / per_page;  // pages read to their end
  const int cut = static_cast<int>(whole) + 1;
  std::vector<std::string> contents;
  for (int p = 1; p <= cut + 1; ++p)
    contents.push_back(test::repeat_bomb(shown("Page " + std::to_string(p) + " opens with this line.", 720),
                                         kCommentLine, per_page, shown("Page closes here.", 700)));
  const std::string pdf = flate_pages(contents);
  // The expected page numbers are derived from the floor, so the file must be small enough for its
  // budget not to rise above it.
  ASSERT_EQ(file_content_budget(pdf.size()), kMinFileContentBytes);
  const auto got = extract_pdf(pdf);
  ASSERT_TRUE(got);
  // The count comes from the document and not from the pages read, so the page that was never
  // opened is still included.
  EXPECT_EQ(got->page_count, static_cast<std::uint32_t>(cut + 1));
  for (int p = 1; p <= cut; ++p)
    EXPECT_NE(got->text.find("Page " + std::to_string(p) + " opens"), std::string::npos) << p;
  EXPECT_EQ(got->text.find("Page " + std::to_string(cut + 1) + " opens"), std::string::npos);
  std::size_t closes = 0;
  // Counts closing lines by searching again from one past each hit. Page `cut` shows its opening
  // line but not its closing one, so the total is `whole`.
  for (std::size_t at = got->text.find("Page closes"); at != std::string::npos; at = got->text.find("Page closes", at + 1))
    ++closes;
  EXPECT_EQ(closes, whole);
  // A page left unread has no text, and is therefore marked in the same way as an image-heavy one.
  EXPECT_NE(got->text.find(marker(cut + 1)), std::string::npos);
}

TEST(PdfBudget, ABombOfTextOperatorsKeepsItsTextInBothReaders) {
  // The shape of a hostile upload: a file of about a MiB whose pages inflate to 600 MiB of
  // operators that show nothing, between a line of real text at the start of each and one at its
  // end. Both readers of client documents keep the opening lines; no page is read to its end.
  ASSERT_LE(4 * kMaxPageOperators, kMinFileOperators);
  std::vector<std::string> contents;
  // The unit is 13 bytes with three operators, so 150 MiB hold about 12 million repeats and 36
  // million operators. The opening line has 54 characters, enough to keep the page from being
  // image-heavy when it is all that survives.
  for (int p = 1; p <= 4; ++p)
    contents.push_back(test::repeat_bomb(shown("Brief page " + std::to_string(p) + " keeps this line of words, fifty and more.", 720),
                                         "BT ET 0 0 Td\n", 150 * kMiB, shown("The last line.", 700)));
  const std::string pdf = flate_pages(contents);
  ASSERT_LT(pdf.size(), 2u << 20);
  const auto read = read_pdf(pdf);
  ASSERT_TRUE(read);
  for (int p = 1; p <= 4; ++p) EXPECT_NE(read->text.find("Brief page " + std::to_string(p)), std::string::npos);
  EXPECT_EQ(read->text.find("The last line"), std::string::npos);
  // The text kept from each page is enough to count as text, so the file is accepted for its
  // words; it contains no images that could have been used instead.
  EXPECT_TRUE(read->image_heavy_pages.empty());
  EXPECT_TRUE(extract_pdf_vision(pdf).empty());
}

}  // namespace
}  // namespace zorv::pdf_ingest
