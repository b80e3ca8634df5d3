// The PDF writer's bytes (object numbers, cross-reference table, trailer) and what outside readers
// make of them: qpdf's check and object dump, pdfinfo, pdfimages and pdftoppm.

#include "board_render/pdf_writer.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "board_render/raster.hpp"
#include "core/error.hpp"
#include "platform/process.hpp"
#include "support/image_fixtures.hpp"
#include "support/temp_root.hpp"

namespace zorv::board_render {
namespace {

using Json = nlohmann::json;

// Small documents are built with the writers and judged first as bytes, then by command-line tools
// reading the saved file. pdf_of puts the same image bytes on each page, and they need not be a
// real JPEG unless a tool opens the document, because the writer copies them as they are.
// expect_consistent_xref follows the table's offsets back to the objects, and run starts a tool
// and records its failure. The streamed writer is compared with the held one, whose bytes the
// earlier tests have pinned.
std::string pdf_of(std::size_t pages, std::string_view jpeg, std::uint32_t pw, std::uint32_t ph, float w, float h) {
  PdfWriter writer;
  for (std::size_t i = 0; i < pages; ++i) writer.add_jpeg_page(jpeg, pw, ph, w, h);
  return writer.finish();
}

// Every xref entry points at its object's "N 0 obj" line, and the objects stand in ascending order.
void expect_consistent_xref(const std::string& pdf, std::size_t objects) {
  // The leading newline in the pattern keeps the search from stopping at the end of "startxref";
  // adding 1 steps over it to the x, the offset that startxref must name.
  const std::size_t xref = pdf.rfind("\nxref\n") + 1;
  // A failed search gives npos, and npos + 1 wraps to 0, so this compares with 0.
  ASSERT_NE(xref, std::string::npos + 1);
  EXPECT_NE(pdf.find("startxref\n" + std::to_string(xref) + "\n%%EOF\n"), std::string::npos);
  // The table has one entry more than there are objects, because entry 0 is the head of the free
  // list.
  const std::string sub = "xref\n0 " + std::to_string(objects + 1) + "\n";
  ASSERT_EQ(pdf.compare(xref, sub.size(), sub), 0);
  std::size_t entry = xref + sub.size();
  // Every entry is exactly 20 bytes, with the space before its newline counted, which is what lets
  // the loop step from one to the next.
  EXPECT_EQ(pdf.substr(entry, 20), "0000000000 65535 f \n");
  std::size_t previous = 0;
  for (std::size_t i = 1; i <= objects; ++i) {
    entry += 20;
    const std::size_t at = std::stoul(pdf.substr(entry, 10));
    EXPECT_EQ(pdf.substr(entry + 10, 10), " 00000 n \n") << i;
    const std::string head = std::to_string(i) + " 0 obj\n";
    EXPECT_EQ(pdf.compare(at, head.size(), head), 0) << "object " << i << " at " << at;
    // With previous starting at 0, this also demands that object 1 comes after the file header.
    EXPECT_GT(at, previous) << i;
    previous = at;
  }
}

std::string run(std::string_view program, std::vector<std::string> args) {
  process::Options opts;
  opts.args = std::move(args);
  auto r = process::run(program, opts);
  // A fatal assertion cannot be used in a function that returns a value, so the failure is
  // recorded and the caller goes on with whatever output there is, or with an empty string.
  EXPECT_TRUE(r && r->ok()) << program << ": " << (r ? r->err : r.error().message());
  return r ? r->out : std::string();
}

TEST(PdfWriterTest, OnePageFixesEveryObjectAndTheTrailer) {
  const std::string jpeg = "\xFF\xD8 not decoded \xFF\xD9";
  const std::string pdf = pdf_of(1, jpeg, 1080, 1350, 540, 675);
  // Object 1 names its pages before they are written, so their numbers must follow from the page
  // count alone. The content stream's length of 31 is 2 for "q", 19 for the matrix line, 8 for the
  // drawing line and 2 for "Q", newlines included; the newline after the image data is not counted
  // in the image's length.
  const std::string want =
      "%PDF-1.4\n%\xBB\xAD\xC0\xDE\n"
      "1 0 obj\n<< /Type /Pages /Kids [4 0 R] /Count 1 >>\nendobj\n"
      "2 0 obj\n<< /Type /XObject /Subtype /Image /Width 1080 /Height 1350 /ColorSpace /DeviceRGB "
      "/BitsPerComponent 8 /Filter /DCTDecode /Length " +
      std::to_string(jpeg.size()) + " >>\nstream\n" + jpeg +
      "\nendstream\nendobj\n"
      "3 0 obj\n<< /Length 31 >>\nstream\nq\n540 0 0 675 0 0 cm\n/Im0 Do\nQ\nendstream\nendobj\n"
      "4 0 obj\n<< /Type /Page /Parent 1 0 R /MediaBox [0 0 540 675] /Resources << /XObject << /Im0 2 0 R >> >> "
      "/Contents 3 0 R >>\nendobj\n"
      "5 0 obj\n<< /Type /Catalog /Pages 1 0 R >>\nendobj\n"
      "xref\n0 6\n";
  // The fixed text ends where the offsets begin; those are left to expect_consistent_xref.
  ASSERT_EQ(pdf.substr(0, want.size()), want);
  EXPECT_NE(pdf.find("trailer\n<< /Root 5 0 R /Size 6 >>\n"), std::string::npos);
  expect_consistent_xref(pdf, 5);
}

TEST(PdfWriterTest, PagesShareTheResourceNameAndNumberInThrees) {
  const std::string pdf = pdf_of(3, "JPEG", 2, 2, 10, 10);
  // Page i, counted from 0, takes objects 2 + 3i for its image, 3 + 3i for its content and 4 + 3i
  // for itself. Three pages therefore end at 10, the catalog is 11 and the size, which counts
  // entry 0, is 12.
  EXPECT_NE(pdf.find("/Kids [4 0 R 7 0 R 10 0 R] /Count 3"), std::string::npos);
  EXPECT_NE(pdf.find("11 0 obj\n<< /Type /Catalog"), std::string::npos);
  EXPECT_NE(pdf.find("/Root 11 0 R /Size 12"), std::string::npos);
  for (const char* image : {"/Im0 2 0 R", "/Im0 5 0 R", "/Im0 8 0 R"}) EXPECT_NE(pdf.find(image), std::string::npos);
  expect_consistent_xref(pdf, 11);
}

TEST(PdfWriterTest, PageSizesAreCutTowardZeroAndSaturate) {
  struct Case {
    float w, h;
    std::string box;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // NaN becomes 0 and the infinities become the limits of a 64-bit integer; a plain cast to an
  // integer would be undefined for these.
  const std::vector<Case> cases = {
      {595.9f, 842.2f, "[0 0 595 842]"},
      {0.99f, -3.7f, "[0 0 0 -3]"},
      {std::nanf(""), 12, "[0 0 0 12]"},
      {inf, -inf, "[0 0 9223372036854775807 -9223372036854775808]"},
  };
  for (const auto& c : cases) {
    const std::string pdf = pdf_of(1, "J", 1, 1, c.w, c.h);
    EXPECT_NE(pdf.find("/MediaBox " + c.box), std::string::npos) << c.box;
    // Five characters go at the front and one at the back: "[0 0 595 842]" has 13, leaving the 7
    // of "595 842".
    const std::string dims = c.box.substr(5, c.box.size() - 6);  // "W H"
    const std::string w = dims.substr(0, dims.find(' ')), h = dims.substr(dims.find(' ') + 1);
    // The image matrix must use the same cut numbers as the page box, or the picture would not
    // fill the page exactly.
    EXPECT_NE(pdf.find("q\n" + w + " 0 0 " + h + " 0 0 cm\n"), std::string::npos) << c.box;
  }
}

// The streamed document is the held one, byte for byte, and its sink sees it in file order;
// announcing a count and adding another is an error, not a wrong file.
TEST(PdfWriterTest, TheStreamedDocumentIsTheHeldOne) {
  auto solid = [](std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t a) {
    Raster out;
    out.width = w;
    out.height = h;
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i) out.pixels.insert(out.pixels.end(), {r, 20, 30, a});
    return out;
  };
  const Raster a = solid(7, 5, 10, 255);
  // The stored red of 100 stays below the alpha of 128, as premultiplied pixels require.
  const Raster c = solid(3, 9, 100, 128);
  PdfWriter held;
  held.add_page(a, 120.7f, 80, 90);
  held.add_page(c, 30, 90.2f, 90);
  held.add_jpeg_page("fake-jpeg", 1, 1, 10, 10);
  const std::string want = held.finish();

  std::string got;
  std::size_t pieces = 0;
  PdfStreamWriter streamed(3, [&](std::string_view piece) {
    got += piece;
    ++pieces;
  });
  streamed.add_page(a, 120.7f, 80, 90);
  streamed.add_page(c, 30, 90.2f, 90);
  streamed.add_jpeg_page("fake-jpeg", 1, 1, 10, 10);
  // Here finish returns the number of bytes sent, not the document.
  EXPECT_EQ(streamed.finish(), want.size());
  EXPECT_EQ(got, want);
  EXPECT_EQ(pieces, 5u);  // the head, each page, the tail

  auto config_text = [](auto&& step) {
    try {
      step();
    } catch (const AppError& e) {
      return std::string(e.kind()) + ": " + e.message();
    }
    return std::string("no error");
  };
  std::string ignored;
  auto sink = [&](std::string_view piece) { ignored += piece; };
  // With a count of 0 the constructor itself throws, whereas the held writer can only tell at
  // finish.
  EXPECT_EQ(config_text([&] { PdfStreamWriter none(0, sink); }),
            "client: request rejected (400): A PDF needs at least one page.");
  // Too few pages come to light only at finish, when no more can follow.
  EXPECT_EQ(config_text([&] {
              PdfStreamWriter two(2, sink);
              two.add_jpeg_page("j", 1, 1, 1, 1);
              (void)two.finish();
            }),
            "config: PDF write failed: 1 of 2 pages were added");
  // The page too many is refused as it is added, without waiting for finish.
  EXPECT_EQ(config_text([&] {
              PdfStreamWriter one(1, sink);
              one.add_jpeg_page("j", 1, 1, 1, 1);
              one.add_jpeg_page("j", 1, 1, 1, 1);
            }),
            "config: PDF write failed: more pages than announced");
}

TEST(PdfWriterTest, NoPagesIsAClientErrorAndAnEmptiedWriterStartsAgain) {
  PdfWriter writer;
  try {
    (void)writer.finish();
    FAIL() << "no error";
  } catch (const AppError& e) {
    const auto* client = std::get_if<app_error::Client>(&e.variant());
    ASSERT_NE(client, nullptr) << e.message();
    EXPECT_EQ(client->status, 400);
    EXPECT_EQ(client->text, "A PDF needs at least one page.");
  }
  // The refused finish leaves the writer usable, and a successful one empties it, so the last call
  // is refused like the first.
  writer.add_jpeg_page("J", 1, 1, 1, 1);
  EXPECT_EQ(writer.pages(), 1u);
  (void)writer.finish();
  EXPECT_EQ(writer.pages(), 0u);
  EXPECT_THROW((void)writer.finish(), AppError);
}

// Real JPEGs read back by qpdf and poppler: the object tree, page sizes, the images as stored and
// the rendered page.
TEST(PdfWriterTest, OutsideReadersAgreeOnTheDocument) {
  test::TempRoot root;
  testing::FixtureSpec shape;
  shape.width = 120;
  shape.height = 150;
  const auto jpeg = testing::make_image(testing::FixtureFormat::Jpeg, shape);
  ASSERT_TRUE(jpeg);
  PdfWriter writer;
  writer.add_jpeg_page(*jpeg, 120, 150, 540, 675);
  writer.add_jpeg_page(*jpeg, 120, 150, 595.9f, 842.2f);
  const std::string path = (root.path() / "two.pdf").string();
  testing::write_file(path, writer.finish());

  run("qpdf", {"--check", path});
  const Json dump = Json::parse(run("qpdf", {"--json", "--json-key=pages", "--json-key=qpdf", path}));
  // The first element of qpdf's array describes the dump; the second maps the objects.
  const Json& objects = dump["qpdf"][1];
  // Two pages make 1 + 2 * 3 + 1 = 8 objects, and entry 0 makes the size 9.
  EXPECT_EQ(objects["trailer"]["value"]["/Size"], 9);
  EXPECT_EQ(objects["obj:1 0 R"]["value"]["/Kids"], Json::parse(R"(["4 0 R", "7 0 R"])"));
  EXPECT_EQ(objects["obj:8 0 R"]["value"]["/Type"], "/Catalog");
  EXPECT_EQ(objects["obj:5 0 R"]["stream"]["dict"]["/Width"], 120);
  ASSERT_EQ(dump["pages"].size(), 2u);
  EXPECT_EQ(dump["pages"][1]["object"], "7 0 R");

  const std::string info = run("pdfinfo", {"-f", "1", "-l", "2", path});
  EXPECT_NE(info.find("Pages:           2"), std::string::npos) << info;
  EXPECT_NE(info.find("Page    1 size:  540 x 675 pts"), std::string::npos) << info;
  EXPECT_NE(info.find("Page    2 size:  595 x 842 pts"), std::string::npos) << info;
  EXPECT_NE(info.find("PDF version:     1.4"), std::string::npos) << info;

  const std::string images = run("pdfimages", {"-list", path});
  int jpegs = 0;
  // Both pages were given the same JPEG, yet each stores its own copy, so the listing names two.
  for (std::size_t at = images.find("jpeg"); at != std::string::npos; at = images.find("jpeg", at + 1)) ++jpegs;
  EXPECT_EQ(jpegs, 2) << images;
  EXPECT_NE(images.find("image     120   150  rgb     3   8  jpeg"), std::string::npos) << images;

  // The picture fills the page: 72 dpi renders the first page at its size in points.
  run("pdftoppm", {"-f", "1", "-l", "1", "-r", "72", "-png", path, (root.path() / "page").string()});
  const auto page = testing::decode(root.path() / "page-1.png");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->width, 540);
  EXPECT_EQ(page->height, 675);
}

// Rasters are encoded over #f4f4f5 where they are transparent; an encoding error passes unchanged.
TEST(PdfWriterTest, RasterPagesShowTransparencyAsTheLightBackground) {
  test::TempRoot root;
  Raster half;  // left half transparent, right half opaque red
  half.width = 40;
  half.height = 20;
  half.pixels.assign(std::size_t{40} * 20 * 4, 0);
  for (std::size_t y = 0; y < 20; ++y) {
    for (std::size_t x = 20; x < 40; ++x) {
      std::uint8_t* px = &half.pixels[(y * 40 + x) * 4];
      px[0] = 255;
      px[3] = 255;
    }
  }
  const std::vector<PdfPage> pages = {{&half, 40, 20}};
  const std::string path = (root.path() / "half.pdf").string();
  testing::write_file(path, write_pdf(pages, 90));
  run("qpdf", {"--check", path});
  EXPECT_NE(run("pdfimages", {"-list", path}).find("image      40    20  rgb     3   8  jpeg"), std::string::npos);
  run("pdftoppm", {"-r", "72", "-png", path, (root.path() / "page").string()});
  // Both samples lie 15 pixels from the edge at x = 20, where JPEG compression could mix the two
  // colours; the tolerances below allow for its loss elsewhere.
  const auto clear = testing::pixel_at(root.path() / "page-1.png", 5, 10);
  const auto red = testing::pixel_at(root.path() / "page-1.png", 35, 10);
  ASSERT_TRUE(clear && red);
  const double want_clear[] = {244, 244, 245}, want_red[] = {255, 0, 0};
  for (int band = 0; band < 3; ++band) {
    EXPECT_NEAR((*clear)[band], want_clear[band], 3) << band;
    EXPECT_NEAR((*red)[band], want_red[band], 6) << band;
  }

  Raster short_of_bytes = half;
  short_of_bytes.pixels.resize(7);
  // The sound page comes first, so the error arises with one page already accepted and must still
  // end the whole call. The second raster has 7 bytes where 40 * 20 * 4 = 3200 are needed.
  const std::vector<PdfPage> broken = {{&half, 40, 20}, {&short_of_bytes, 40, 20}};
  try {
    (void)write_pdf(broken, 90);
    FAIL() << "no error";
  } catch (const AppError& e) {
    EXPECT_NE(std::get_if<app_error::Config>(&e.variant()), nullptr);
    EXPECT_TRUE(e.message().starts_with("JPEG encode failed: ")) << e.message();
  }
  try {
    (void)write_pdf({}, 90);
    FAIL() << "no error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "request rejected (400): A PDF needs at least one page.");
  }
}

}  // namespace
}  // namespace zorv::board_render
