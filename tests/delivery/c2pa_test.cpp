// Content Credentials detection over crafted files of each container, cut and flipped at random.

#include <cstddef>
#include <random>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "delivery/c2pa.hpp"

namespace zorv::delivery {
namespace {

// Builds small files of several image formats in memory and checks which of them contains_c2pa_box
// reports as carrying credentials. The helpers below assemble segments, chunks and whole files;
// fixtures pairs each result with the expected answer, and detect runs the code under test on it.
// The same fixtures are then cut short and altered at random to show that detection returns for
// damaged input too. A last test covers the refusal text. The UUID is given its length of 16
// because it contains NUL bytes.
const std::string kUuid("\x63\x32\x70\x61\x00\x11\x00\x10\x80\x00\x00\xAA\x00\x38\x9B\x71", 16);

bool detect(const std::string& s) {
  return contains_c2pa_box(std::as_bytes(std::span<const char>(s.data(), s.size())));
}

// Keeps only the low 16 bits, so a payload passed to segment must not exceed 65,533 bytes.
std::string be16(std::size_t v) { return {static_cast<char>((v >> 8) & 0xff), static_cast<char>(v & 0xff)}; }
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 8) & 0xff),
          static_cast<char>(v & 0xff)};
}
std::string le32(std::uint32_t v) {
  return {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff), static_cast<char>((v >> 16) & 0xff),
          static_cast<char>(v >> 24)};
}

// The length counts its own two bytes but not the marker: a payload of 16 bytes is written with
// length 18.
std::string segment(unsigned char marker, const std::string& payload) {
  return std::string("\xFF", 1) + static_cast<char>(marker) + be16(payload.size() + 2) + payload;
}
// A JPEG skeleton: SOI, an APP0, the given segments, a scan with some data, then `after`, EOI.
std::string jpeg(const std::string& segments, const std::string& after = "") {
  return std::string("\xFF\xD8", 2) + segment(0xE0, std::string("JFIF\0\x01\x02", 7)) + segments +
         segment(0xDA, std::string(10, '\x01')) + std::string(64, '\x55') + after + std::string("\xFF\xD9", 2);
}
std::string app11(const std::string& payload) { return segment(0xEB, payload); }

std::string png(const std::string& chunks) {
  // The header data is filler and the checksums here are zero, so detection must not depend on
  // either being valid.
  std::string ihdr = be32(13) + "IHDR" + std::string(13, '\x01') + be32(0);
  return std::string("\x89PNG\r\n\x1a\n", 8) + ihdr + chunks + be32(0) + "IEND" + be32(0);
}
// The length counts the data alone, without the type or the checksum.
std::string png_chunk(const std::string& type, const std::string& data) { return be32(data.size()) + type + data + be32(0); }

std::string webp(const std::string& chunks) {
  // The RIFF size starts counting at "WEBP" and leaves out the 8 bytes before the body.
  const std::string body = "WEBP" + chunks;
  return "RIFF" + le32(body.size()) + body;
}
std::string riff_chunk(const std::string& id, const std::string& data) {
  std::string c = id + le32(data.size()) + data;
  // Odd data gets a pad byte that the length does not include: "abc" has length 3 but takes 4
  // bytes. A walk that ignored the pad would miss the C2PA chunk after it.
  if (data.size() % 2) c.push_back('\0');
  return c;
}

struct Fixture {
  const char* what;
  std::string bytes;
  bool found;
};

// In a JPEG the UUID or both labels must be in an APP11 segment; after the scan only the UUID
// counts. PNG needs the exact type caBX in a complete chunk, while WebP takes C2PA in either case.
// Other data must hold the whole UUID. In the fill-byte fixture substr(1) drops the segment's own
// 0xFF, since the last fill byte serves as its prefix. A segment length of 1 is impossible because
// the length includes its own two bytes.
std::vector<Fixture> fixtures() {
  const std::string jumbf = be32(40) + "jumb" + be32(24) + "jumd" + "c2pa" + std::string(12, '\0');
  return {
      {"JPEG APP11 with JP header and the UUID", jpeg(app11(std::string("JP\0\x01\0\0", 6) + std::string(8, 'x') + kUuid)), true},
      {"JPEG APP11 with both labels, no UUID", jpeg(app11(std::string("JP\0\x01\0\0", 6) + jumbf)), true},
      {"JPEG APP11 with jumb only", jpeg(app11(std::string("JP\0\x01\0\0", 6) + be32(8) + "jumb" + "xxxx")), false},
      {"JPEG APP11 with c2pa only", jpeg(app11("c2pa and nothing more")), false},
      {"JPEG labels outside APP11", jpeg(segment(0xE1, "jumb c2pa")), false},
      {"JPEG APP11 after the scan holding the UUID", jpeg("", app11(kUuid)), true},
      {"JPEG APP11 after the scan with labels only", jpeg("", app11("jumb c2pa")), false},
      {"JPEG with fill bytes before the APP11", std::string("\xFF\xD8\xFF\xFF\xFF", 5) +
                                                    app11("jumbc2pa").substr(1) + std::string("\xFF\xD9", 2),
       true},
      {"JPEG APP11 whose length runs past the end", std::string("\xFF\xD8\xFF\xEB\xFF\xF0", 6) + "jumbc2pa", false},
      {"JPEG APP11 with length 1", std::string("\xFF\xD8\xFF\xEB\x00\x01", 6) + "jumbc2pa", false},
      {"PNG with a caBX chunk", png(png_chunk("caBX", "anything")), true},
      {"PNG with a CABX chunk", png(png_chunk("CABX", "anything")), false},
      {"PNG whose caBX chunk is cut", std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" +
                                          std::string(13, '\x01') + be32(0) + be32(1000) + "caBX" + "short",
       false},
      {"PNG without credentials", png(png_chunk("tEXt", "jumb c2pa")), false},
      {"WebP with a C2PA chunk", webp(riff_chunk("VP8L", "abc") + riff_chunk("C2PA", "x")), true},
      {"WebP with a c2pa chunk", webp(riff_chunk("VP8X", std::string(10, '\0')) + riff_chunk("c2pa", "")), true},
      {"WebP without credentials", webp(riff_chunk("VP8L", "abcd") + riff_chunk("EXIF", "c2pa")), false},
      {"GIF holding the UUID", "GIF89a" + std::string(20, '\0') + kUuid + ";", true},
      {"TIFF holding the UUID", std::string("II*\0", 4) + std::string(8, '\0') + kUuid, true},
      {"the UUID alone", kUuid, true},
      {"the UUID cut by a byte", kUuid.substr(0, 15), false},
      {"short data that is no JPEG", std::string("c2pajumb\0\x11", 10), false},
      {"empty", "", false},
  };
}

TEST(ContentCredentials, DetectsManifestStoresPerContainer) {
  for (const auto& f : fixtures()) EXPECT_EQ(detect(f.bytes), f.found) << f.what;
}

TEST(ContentCredentials, AnswersForEveryCutAndFlippedFixture) {
  // The fixed seed gives the same altered bytes on each run, so a failure can be repeated.
  std::mt19937 rng(225);
  for (const auto& f : fixtures()) {
    // Each prefix is a string of its own, so a read past the cut leaves the data instead of
    // finding the rest of the fixture.
    for (std::size_t len = 0; len <= f.bytes.size(); ++len) (void)detect(f.bytes.substr(0, len));
    // The empty fixture is left out because the index below is taken modulo the size, which would
    // divide by zero.
    for (int round = 0; round < 400 && !f.bytes.empty(); ++round) {
      std::string b = f.bytes;
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < flips; ++i) b[rng() % b.size()] = static_cast<char>(rng());
      // Lengths of 0xFF.., offsets near the end: the walks must stay inside the data.
      if (round % 3 == 0 && b.size() > 12) b.replace(b.size() - 8, 4, "\xFF\xFF\xFF\xFF");
      (void)detect(b.substr(0, rng() % (b.size() + 1)));
    }
  }
}

TEST(ContentCredentials, RefusalNamesTheFile) {
  const AppError e = c2pa_reencode_error("/some/where/IMG_7.jpg");
  ASSERT_TRUE(e.is<app_error::Client>());
  EXPECT_EQ(e.get<app_error::Client>()->status, 400);
  EXPECT_EQ(e.get<app_error::Client>()->text,
            "\"IMG_7.jpg\" has Content Credentials (C2PA). Export it without resizing, converting, or watermarking so "
            "the credentials stay intact.");
  // The invalid byte is shown as U+FFFD, three bytes in UTF-8. The 12 bytes compared are the two
  // quotes, "bad", those three and ".jpg": 2 + 3 + 3 + 4.
  EXPECT_EQ(c2pa_reencode_error(std::string("/x/bad\xFF.jpg")).get<app_error::Client>()->text.substr(0, 12), "\"bad\xEF\xBF\xBD.jpg\"");
}

}  // namespace
}  // namespace zorv::delivery
