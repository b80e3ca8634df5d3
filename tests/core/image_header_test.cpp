/*
 * Checks that an image's format and size can be read from its header alone, both from a buffer and
 * from a file. Encoded fixtures cover what real writers produce, while the small builders below
 * assemble headers byte by byte for variants and defects that an encoder would not give. Valid
 * input must yield the exact size, and broken input must yield an empty optional, not a partial
 * result. The last two tests cover what only the file reader faces: seeking, truncated files and
 * paths that are not regular files.
 */
#include "core/image_header.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/image_fixtures.hpp"

namespace zorv::image_header {
namespace {

using namespace std::string_literals;
using zorv::testing::FixtureFormat;
using zorv::testing::FixtureSpec;
using zorv::testing::TempDir;

std::string le16(std::uint32_t v) { return {char(v & 0xff), char((v >> 8) & 0xff)}; }
std::string le32(std::uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); }
std::string be16(std::uint32_t v) { return {char((v >> 8) & 0xff), char(v & 0xff)}; }
std::string be32(std::uint32_t v) { return be16(v >> 16) + be16(v & 0xffff); }

// The dimensions land at offset 18, after the 14-byte file header and the 4-byte DIB size. Padding
// to 54 bytes completes a 40-byte info header, so dims may be 8 bytes, or 4 for the core header.
std::string bmp(std::uint32_t dib_size, std::string dims) {
  std::string h = "BM" + le32(0) + le32(0) + le32(54) + le32(dib_size) + dims;
  h.resize(54, '\0');
  return h;
}

// The size field counts its own 8-byte header: a body of 4 bytes gives 12.
std::string box(std::string_view type, const std::string& body) {
  return be32(static_cast<std::uint32_t>(8 + body.size())) + std::string(type) + body;
}
// The version byte and three zero flag bytes come before the body and count towards the box size.
std::string full_box(std::string_view type, std::uint8_t version, const std::string& body) {
  return box(type, std::string{char(version), 0, 0, 0} + body);
}

// A minimal HEIF header: primary item 2; item 1 (a tile) and item 2 have different sizes.
std::string heif(std::string_view major, std::string compat, bool rotate) {
  std::string ipco = box("ipco", full_box("ispe", 0, be32(512) + be32(512)) +   // property 1
                                     full_box("ispe", 0, be32(4032) + be32(3024)) +  // property 2
                                     box("irot", std::string(1, '\x01')));            // property 3
  // Each entry is a 16-bit item id, a count byte, then one byte per property: the top bit marks it
  // essential and the low seven hold its 1-based place in ipco. So 0x82 is property 2, essential.
  // The count must rise to 2 when the rotation byte 0x03 is added, or the reader would stop before
  // it.
  std::string assoc = be32(2) +                                // two entries
                      be16(1) + "\x01" + std::string(1, '\x81') +  // item 1 -> property 1
                      be16(2) + (rotate ? "\x02" : "\x01") + std::string(1, '\x82') +
                      (rotate ? std::string(1, '\x03') : "");
  std::string meta = full_box("meta", 0, full_box("pitm", 0, be16(2)) +
                                             box("iprp", ipco + full_box("ipma", 0, assoc)));
  // After the major brand and a zero minor version, compat is a run of four-character brands, so
  // "miafavif" lists two.
  return box("ftyp", std::string(major) + be32(0) + compat) + meta + box("mdat", "xxxx");
}

TEST(ImageHeader, ReadsEveryFormatFromBufferAndFile) {
  struct Case {
    FixtureFormat fixture;
    FixtureSpec spec;
    ImageFormat format;
    const char* webp_chunk;  // the WebP variant the fixture must be, to cover all three
  } cases[] = {
      {FixtureFormat::Png, {37, 23}, ImageFormat::Png, nullptr},
      {FixtureFormat::Png, {37, 23, true}, ImageFormat::Png, nullptr},
      {FixtureFormat::Jpeg, {37, 23}, ImageFormat::Jpeg, nullptr},
      {FixtureFormat::Gif, {37, 23}, ImageFormat::Gif, nullptr},
      {FixtureFormat::Gif, {37, 23, false, 3}, ImageFormat::Gif, nullptr},
      {FixtureFormat::Webp, {37, 23}, ImageFormat::Webp, "VP8 "},
      {FixtureFormat::WebpLossless, {37, 23}, ImageFormat::Webp, "VP8L"},
      {FixtureFormat::Webp, {37, 23, true}, ImageFormat::Webp, "VP8X"},
      {FixtureFormat::Tiff, {37, 23}, ImageFormat::Tiff, nullptr},
      {FixtureFormat::BigTiff, {37, 23}, ImageFormat::Tiff, nullptr},
      {FixtureFormat::Heic, {64, 48}, ImageFormat::Heic, nullptr},
      {FixtureFormat::Avif, {64, 48}, ImageFormat::Avif, nullptr},
  };
  TempDir dir;
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(zorv::testing::fixture_name(c.fixture)) + " row " + std::to_string(row++));
    auto bytes = zorv::testing::make_image(c.fixture, c.spec);
    if (!bytes) {
      ASSERT_TRUE(c.format == ImageFormat::Heic || c.format == ImageFormat::Avif) << "fixture failed";
      continue;  // this libheif has no encoder for it
    }
    if (c.webp_chunk) {
      // The first chunk's name follows "RIFF", a 4-byte size and "WEBP", hence offset 12.
      ASSERT_EQ(bytes->substr(12, 4), c.webp_chunk);
    }
    ImageHeader want{c.format, static_cast<std::uint32_t>(c.spec.width), static_cast<std::uint32_t>(c.spec.height)};
    EXPECT_EQ(read_image_header(*bytes), want);
    // The name has no extension, so the file reader has only the bytes to tell the format from.
    // The trace above already advanced row, so row 0 is written as f1.
    auto path = dir / ("f" + std::to_string(row));
    zorv::testing::write_file(path, *bytes);
    EXPECT_EQ(read_image_header_file(path), want);
  }
}

TEST(ImageHeader, HandMadeHeaders) {
  std::string jpeg = *zorv::testing::make_image(FixtureFormat::Jpeg, {37, 23});
  std::string progressive = jpeg;
  // Changing the baseline frame marker to the progressive one leaves the frame's size fields as
  // they were. The scan data no longer fits the marker, which is harmless because only the header
  // is read.
  progressive.replace(progressive.find("\xff\xc0"), 2, "\xff\xc2");
  // Large APP and comment segments before the frame header, as cameras write.
  std::string padded = jpeg.substr(0, 2) + "\xff\xe1" + be16(60002) + std::string(60000, 'e');
  // A segment length includes its own two bytes, so 10 bytes of text are stored as 12.
  for (int i = 0; i < 50; ++i) padded += "\xff\xfe" + be16(12) + std::string(10, 'c');
  padded += "\xff\xff\xff" + jpeg.substr(2);  // fill bytes before a marker are allowed

  // The wanted sizes are as displayed: a BMP height of -7 means rows stored top to bottom and
  // reads as 7, and a quarter turn swaps 4032x3024 to 3024x4032. An empty want means the bytes
  // must be refused.
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<ImageHeader> want;
  } cases[] = {
      {"progressive jpeg", progressive, ImageHeader{ImageFormat::Jpeg, 37, 23}},
      {"jpeg after 60 KB of segments", padded, ImageHeader{ImageFormat::Jpeg, 37, 23}},
      {"bmp info header", bmp(40, le32(5) + le32(7)), ImageHeader{ImageFormat::Bmp, 5, 7}},
      {"bmp top-down", bmp(40, le32(5) + le32(static_cast<std::uint32_t>(-7))), ImageHeader{ImageFormat::Bmp, 5, 7}},
      {"bmp core header", bmp(12, le16(300) + le16(200)), ImageHeader{ImageFormat::Bmp, 300, 200}},
      {"heic primary item", heif("heic", "mif1", false), ImageHeader{ImageFormat::Heic, 4032, 3024}},
      {"heic rotated a quarter", heif("heic", "mif1", true), ImageHeader{ImageFormat::Heic, 3024, 4032}},
      {"mif1 with avif brand", heif("mif1", "miafavif", false), ImageHeader{ImageFormat::Avif, 4032, 3024}},
      {"iso video, not an image", heif("isom", "mp41", false), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_image_header(c.bytes), c.want) << c.name;
  }
}

TEST(ImageHeader, RejectsGarbageAndHostileHeaders) {
  std::string png_sig = "\x89PNG\r\n\x1a\n";
  std::string ihdr = png_sig + be32(13) + "IHDR";
  // Most rows are sound up to one defect. A JPEG segment length below 2 cannot cover its own
  // field, a box size of 4 is less than the 8-byte header, and a box size of 1 promises a 64-bit
  // size that is cut short here. The height 0x80000000 has no positive int32 counterpart. Literals
  // with a zero byte inside carry the s suffix, since a plain literal would end at that zero.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"text", "hello, this is not an image at all"},
      {"png signature only", png_sig},
      {"png zero width", ihdr + be32(0) + be32(10)},
      {"png width over 2^31", ihdr + be32(0x80000000u) + be32(10)},
      {"png without IHDR first", png_sig + be32(13) + "IDAT" + be32(1) + be32(1)},
      {"gif cut in the size", "GIF89a\x10"},
      {"gif zero height", "GIF89a" + le16(10) + le16(0)},
      {"jpeg soi only", "\xff\xd8"},
      {"jpeg endless fill bytes", "\xff\xd8" + std::string(100000, '\xff')},
      {"jpeg scan before frame", "\xff\xd8\xff\xda" + be16(8) + std::string(6, 0)},
      {"jpeg end before frame", "\xff\xd8\xff\xd9"},
      {"jpeg segment length 0", "\xff\xd8\xff\xe0" + be16(0) + std::string(20, 0)},
      {"jpeg segment length 1", "\xff\xd8\xff\xe0" + be16(1) + std::string(20, 0)},
      {"jpeg segment past the end", "\xff\xd8\xff\xe0" + be16(60000) + "\xff\xc0"},
      {"jpeg garbage between segments", "\xff\xd8\xff\xe0" + be16(2) + "x\xff\xc0" + be16(17) + "\x08" + be16(8) + be16(8)},
      {"jpeg sof cut", "\xff\xd8\xff\xc0" + be16(17) + "\x08" + be16(8)},
      {"jpeg height 0 (DNL)", "\xff\xd8\xff\xc0" + be16(17) + "\x08" + be16(0) + be16(8)},
      {"bmp int32 min height", bmp(40, le32(5) + le32(0x80000000u))},
      {"bmp negative width", bmp(40, le32(static_cast<std::uint32_t>(-5)) + le32(7))},
      {"bmp bad dib size", bmp(8, le32(5) + le32(7))},
      {"webp bad start code", "RIFF" + le32(30) + "WEBPVP8 " + le32(10) + "\x00\x00\x00\x9d\x01\x2b"s + le16(5) + le16(5)},
      {"webp unknown chunk", "RIFF" + le32(30) + "WEBPVP9 " + std::string(20, 1)},
      {"webp lossless bad signature", "RIFF" + le32(30) + "WEBPVP8L" + le32(5) + "\x30" + le32(0)},
      {"tiff ifd outside", "II*\0"s + le32(0xfffffff0u)},
      {"tiff ifd at itself", "II*\0"s + le32(4)},
      {"tiff entries cut", "MM\0*"s + be32(8) + be16(500) + be16(256) + be16(3)},
      {"tiff no size tags", "II*\0"s + le32(8) + le16(1) + le16(259) + le16(3) + le32(1) + le32(1)},
      {"tiff size of count 2", "II*\0"s + le32(8) + le16(2) + le16(256) + le16(3) + le32(2) + le32(5) +
                                   le16(257) + le16(3) + le32(1) + le32(5)},
      {"bigtiff bad bytesize", "II+\0"s + le16(4) + le16(0) + le32(16) + le32(0)},
      {"tiff bad version", "II\x2c\0"s + le32(8)},
      {"ftyp only", box("ftyp", std::string("heic") + be32(0) + "mif1")},
      {"ftyp too short", be32(8) + "ftyp"},
      {"box smaller than its header", box("ftyp", std::string("heic") + be32(0)) + be32(4) + "meta"},
      {"box larger than the file", box("ftyp", std::string("heic") + be32(0)) + be32(1000) + "meta"},
      {"64-bit box size cut", box("ftyp", std::string("heic") + be32(0)) + be32(1) + "meta" + be32(0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_image_header(c.bytes), std::nullopt) << c.name;
  }
}

TEST(ImageHeader, PrefixesAndMutationsNeverGiveAWrongSize) {
  std::vector<std::string> samples;
  for (auto f : {FixtureFormat::Png, FixtureFormat::Jpeg, FixtureFormat::Gif, FixtureFormat::Webp,
                 FixtureFormat::WebpLossless, FixtureFormat::Tiff, FixtureFormat::BigTiff, FixtureFormat::Heic}) {
    if (auto b = zorv::testing::make_image(f, {40, 30})) samples.push_back(*b);
  }
  // Needs no encoder, and its rotation is named late in the header: a prefix cut before that point
  // must not report the unrotated 4032x3024.
  samples.push_back(heif("heic", "mif1", true));
  samples.push_back(bmp(40, le32(5) + le32(7)));
  std::mt19937 rng(12345);
  for (const auto& full : samples) {
    auto want = read_image_header(full);
    ASSERT_TRUE(want.has_value());
    // A prefix either still holds the whole header or gives nothing.
    for (std::size_t n = 0; n < std::min<std::size_t>(full.size(), 2048); ++n) {
      auto got = read_image_header(std::string_view(full).substr(0, n));
      if (got) {
        ASSERT_EQ(*got, *want) << "prefix " << n;
      }
    }
    // Random byte changes in the header area: never a crash or a zero size (ASan checks
    // the bounds).
    for (int i = 0; i < 3000; ++i) {
      // A fresh copy each round keeps changes from piling up, and the 1024-byte cap makes them
      // likely to hit the header.
      std::string m = full.substr(0, std::min<std::size_t>(full.size(), 1024));
      for (int k = 0; k < 4; ++k) m[rng() % m.size()] = static_cast<char>(rng());
      // A size other than want is acceptable here, because the changed bytes may be the size
      // itself.
      if (auto got = read_image_header(m)) {
        ASSERT_TRUE(got->width > 0 && got->height > 0);
      }
    }
  }
}

TEST(ImageHeader, FileReaderSeeksToHeadersFarIntoTheFile) {
  TempDir dir;
  // libtiff writes the directory after the pixel data: far beyond the first read window.
  auto tiff = zorv::testing::make_image(FixtureFormat::Tiff, {300, 200});
  ASSERT_TRUE(tiff);
  // Bytes 4 to 7 hold the directory offset, lowest byte first: 28 bf 02 00 gives 180008. The casts
  // matter where char is signed, since a byte such as 0xbf would otherwise extend to a negative
  // int and set all the higher bits.
  std::uint32_t ifd = static_cast<unsigned char>((*tiff)[4]) | static_cast<unsigned char>((*tiff)[5]) << 8 |
                      static_cast<unsigned char>((*tiff)[6]) << 16 | static_cast<unsigned char>((*tiff)[7]) << 24;
  // Guards the fixture: with a directory near the start, the test would pass without any seek.
  ASSERT_GT(ifd, 16u * 1024);
  zorv::testing::write_file(dir / "far.tif", *tiff);
  EXPECT_EQ(read_image_header_file(dir / "far.tif"), (ImageHeader{ImageFormat::Tiff, 300, 200}));

  // Twenty bytes hold the 2-byte entry count, one 12-byte entry and half of the next, so the
  // directory is found but cannot be read to its end.
  zorv::testing::write_file(dir / "cut.tif", tiff->substr(0, ifd + 20));
  EXPECT_EQ(read_image_header_file(dir / "cut.tif"), std::nullopt);
}

TEST(ImageHeader, FileReaderRefusesWhatIsNotARegularFile) {
  TempDir dir;
  // Nothing opens the pipe for writing, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_image_header_file(dir / "fifo"), std::nullopt);  // and does not block
  EXPECT_EQ(read_image_header_file(dir.path()), std::nullopt);
  EXPECT_EQ(read_image_header_file(dir / "missing.png"), std::nullopt);
  // A device that supplies zeros without end, so reading until end of file would never finish.
  EXPECT_EQ(read_image_header_file("/dev/zero"), std::nullopt);
}

}  // namespace
}  // namespace zorv::image_header
