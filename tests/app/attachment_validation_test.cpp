// Chat attachment checks: the kind of an extension, the content tests on header samples of
// every length that matters, and validate_attachment over small files (sizes at and one byte
// past each limit as sparse files, empty and zero-holding documents, a folder, a failed read).

#include "media/attachments.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "support/temp_root.hpp"

namespace zorv::attachments {
namespace {

namespace fs = std::filesystem;

// The tests go from pure functions to real files: first the mapping from extension to kind, then
// the content predicates on in-memory samples, then validate_attachment on files under the temp
// root. The fixture's outcome() turns a returned kind code or a thrown AppError into one string,
// so a single table can hold both successes and refusals. The sample-read hook lives outside the
// fixture and has to be cleared after use, or later tests would read through it.
TEST(AttachmentKinds, EveryExtensionOfTheTableInAnyCase) {
  // Codes 0 to 3 stand for image, document, video and audio, and 255 for an extension outside the
  // table. The whole string is looked up: "tar.gz" is not reduced to its last part and ".png" does
  // not lose its dot, so both give 255.
  const std::vector<std::pair<std::string, int>> cases = {
      {"PNG", 0}, {"jpg", 0}, {"Jpeg", 0}, {"GIF", 0}, {"webP", 0}, {"HEIC", 0}, {"heif", 0},
      {"Avif", 0}, {"tif", 0}, {"TIFF", 0}, {"bmp", 0}, {"MD", 1}, {"Txt", 1}, {"PDF", 1},
      {"mp4", 2}, {"MOV", 2}, {"m4v", 2}, {"WebM", 2}, {"mkv", 2}, {"AVI", 2}, {"Mp3", 3},
      {"M4A", 3}, {"wav", 3}, {"jpe", 255}, {"htm", 255}, {"mpeg", 255}, {"flac", 255},
      {"aac", 255}, {"tar.gz", 255}, {"", 255}, {".png", 255},
      // Only ASCII letters fold: the Kelvin sign is no "k".
      {"M\u212AV", 255}, {"m\u212Av", 255},
  };
  for (const auto& [ext, code] : cases) {
    EXPECT_EQ(kind_code(kind_for_ext(ext)), code) << ext;
  }
}

// Taking ints lets callers mix characters with values such as 0x89, which would be a narrowing
// error in a braced list of signed char.
std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// Builds 16 bytes: a big-endian box size (0x18), "ftyp", the four-character brand at offsets 8 to
// 11, and four zero bytes. The explicit length 4 is needed because the literal starts with a zero
// byte and would otherwise give an empty string.
std::string iso(std::string_view brand) {
  return std::string("\0\0\0\x18", 4) + "ftyp" + std::string(brand) + std::string(4, '\0');
}

TEST(AttachmentContent, SignaturesAndTheirShortSamples) {
  const std::string png = bytes({0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a});
  const std::string ebml = bytes({0x1a, 0x45, 0xdf, 0xa3});
  // The extension matters only to the image test and to the choice between the pdf and txt
  // document tests; the video and audio tests see the sample alone.
  struct Case {
    std::string what;
    std::string sample;
    std::string ext;
    bool image, document, video, audio;
  };
  // Every sample goes through all four tests, so a row also fixes which other kinds it matches. An
  // "isom" sample counts as both video and audio, while a HEIF brand counts as an image only, even
  // when named mp4 or png. Text is judged by zero bytes: "II*\0" is no document, but cut to "II*"
  // it is one. The second byte separates JPEG from an mp3 frame: 0xd8 lacks the three leading one
  // bits that 0xfb has.
  const std::vector<Case> cases = {
      {"png", png, "png", true, true, false, false},
      {"png cut", png.substr(0, 7), "png", false, true, false, false},
      {"jpeg", bytes({0xff, 0xd8, 0xff}), "jpg", true, true, false, false},
      {"jpeg as jpeg", bytes({0xff, 0xd8, 0xff}), "jpeg", true, true, false, false},
      {"jpeg cut", bytes({0xff, 0xd8}), "jpg", false, true, false, false},
      {"jpeg is no mp3 frame", bytes({0xff, 0xd8, 0xff, 0xe0}), "mp3", false, true, false, false},
      {"mp3 frame", bytes({0xff, 0xfb}), "mp3", false, true, false, true},
      {"one byte of a frame", bytes({0xff}), "mp3", false, true, false, false},
      {"id3", "ID3", "mp3", false, true, false, true},
      {"id3 cut", "ID", "mp3", false, true, false, false},
      {"gif87", "GIF87a", "gif", true, true, false, false},
      {"gif89", "GIF89a", "gif", true, true, false, false},
      {"gif cut", "GIF89", "gif", false, true, false, false},
      {"tiff le", std::string("II*\0", 4), "tif", true, false, false, false},
      {"tiff be", std::string("MM\0*", 4), "tiff", true, false, false, false},
      {"tiff cut", std::string("II*", 3), "tiff", false, true, false, false},
      {"bmp", "BM", "bmp", true, true, false, false},
      {"bmp cut", "B", "bmp", false, true, false, false},
      {"webp", std::string("RIFF\x10\0\0\0WEBP", 12), "webp", true, false, false, false},
      {"webp cut", std::string("RIFF\x10\0\0\0WEB", 11), "webp", false, false, false, false},
      {"wave", std::string("RIFF\x10\0\0\0WAVE", 12), "wav", false, false, false, true},
      {"avi", std::string("RIFF\x10\0\0\0AVI ", 12), "avi", false, false, true, false},
      {"heic brand in mp4", iso("heic"), "mp4", true, false, false, false},
      {"heif brand named png", iso("mif1"), "png", true, false, false, false},
      {"avif brand", iso("avif"), "avif", true, false, false, false},
      {"heic without brand", iso("isom"), "heic", false, false, true, true},
      {"mp4", iso("isom"), "mp4", false, false, true, true},
      {"m4a", iso("M4A "), "m4a", false, false, true, true},
      {"ftyp cut", iso("isom").substr(0, 11), "mp4", false, false, false, false},
      {"ebml 4", ebml, "mkv", false, true, true, false},
      {"ebml 11", ebml + std::string(7, 'x'), "webm", false, true, true, false},
      {"ebml 12", ebml + std::string(8, 'x'), "webm", false, true, true, false},
      {"ebml 3", ebml.substr(0, 3), "mkv", false, true, false, false},
      {"pdf", "%PDF-1.7", "pdf", false, true, false, false},
      {"pdf cut", "%PDF", "pdf", false, false, false, false},
      {"empty txt", "", "txt", false, true, false, false},
      {"empty pdf", "", "pdf", false, false, false, false},
      {"zero byte", std::string("a\0b", 3), "md", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(image_magic_matches(c.sample, c.ext), c.image);
    // Any extension but pdf is tested as txt, which is why a cut PNG without a zero byte is
    // expected to pass here.
    EXPECT_EQ(looks_like_document(c.sample, c.ext == "pdf" ? "pdf" : "txt"), c.document);
    EXPECT_EQ(looks_like_video(c.sample), c.video);
    EXPECT_EQ(looks_like_audio(c.sample), c.audio);
  }
  // Eleven bytes end one short of the full brand. The literal is split because "\x18f" would be
  // read as one longer hex escape.
  EXPECT_FALSE(is_heif_brand(std::string_view("\0\0\0\x18" "ftyphei", 11)));
  EXPECT_TRUE(is_heif_brand(iso("hevs")));
}

class AttachmentFiles : public test::TempRootTest {
 protected:
  // Clears the hook even when a test stops early at a failed assertion.
  ~AttachmentFiles() override { set_sample_read_for_testing({}); }
  // Writes the head and, if size is larger, extends the file to exactly that size; the default 0
  // leaves just the head. The temporary stream closes at the end of its statement, so the head is
  // on file before the resize.
  fs::path file(const std::string& name, const std::string& head, std::uint64_t size = 0) {
    const fs::path p = root() / "in" / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << head;
    if (size > head.size()) fs::resize_file(p, size);  // sparse past the head
    return p;
  }
  // Only AppError becomes text; any other exception escapes and fails the test.
  static std::string outcome(const fs::path& p) {
    try {
      return "code " + std::to_string(validate_attachment(p.string()));
    } catch (const AppError& e) {
      return e.message();
    }
  }
};

TEST_F(AttachmentFiles, SizesNamesAndSamples) {
  const std::string png = bytes({0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a});
  const std::string mp4 = iso("isom");
  // A folder with a known extension gets past the kind check, so its refusal must come from not
  // being a file.
  fs::create_directories(root() / "in" / "clip.mov");
  // The file() calls run while the array is initialised, so every file exists before the loop
  // starts. "over.md" is padded with zeros yet expects the size message, so size is judged before
  // content. A zero at offset 100 is refused but one at offset 8192 passes, because the sample
  // ends before it.
  const struct {
    fs::path path;
    std::string expected;
  } cases[] = {
      {file("limit.png", png, kImageLimitBytes), "code 0"},
      {file("over.png", png, kImageLimitBytes + 1),
       "\"over.png\" is larger than the 25 MB limit for image attachments."},
      {file("limit.mp4", mp4, kVideoLimitBytes), "code 2"},
      {file("over.mp4", mp4, kVideoLimitBytes + 1),
       "\"over.mp4\" is larger than the 2048 MB limit for video attachments."},
      {file("limit.wav", std::string("RIFF\0\0\0\0WAVE", 12), kAudioLimitBytes), "code 3"},
      {file("over.mp3", "ID3", kAudioLimitBytes + 1),
       "\"over.mp3\" is larger than the 100 MB limit for audio attachments."},
      {file("over.md", "# x", kDocumentLimitBytes + 1),
       "\"over.md\" is larger than the 25 MB limit for document attachments."},
      {file("empty.txt", ""), "code 1"},
      {file("empty.pdf", ""),
       "\"empty.pdf\" doesn't look like a real document file (its contents don't match the .pdf "
       "extension)."},
      {file("zero.txt", std::string(100, 'a') + std::string(1, '\0')),
       "\"zero.txt\" doesn't look like a real document file (its contents don't match the .txt "
       "extension)."},
      {file("late-zero.txt", std::string(8192, 'a') + std::string(1, '\0')), "code 1"},
      {file("photo.HEIC", bytes({0xff, 0xd8, 0xff, 0xe0})),
       "\"photo.HEIC\" doesn't look like a real image file (its contents don't match the .heic "
       "extension)."},
      {root() / "in" / "clip.mov", "\"clip.mov\" is not a file."},
      {file("README", "text"),
       "\"README\" can't be attached. Chat takes images, documents (md, txt, pdf), video, and "
       "audio."},
      {root() / "in" / "..", "Not a file: " + (root() / "in" / "..").string()},
      {root() / "in" / "missing.png", "No such file or directory"},
  };
  for (const auto& c : cases) {
    const std::string got = outcome(c.path);
    // The missing file's message is matched by its system error text only, leaving the words
    // around it open.
    if (c.expected.starts_with("No such")) {
      EXPECT_NE(got.find(c.expected), std::string::npos) << c.path << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.path;
    }
  }
}

// The two files are chosen to give the opposite result when read properly: the md holds a zero
// byte and would be refused, the jpg has a valid signature and would pass. An empty sample is a
// valid text but carries no image signature.
TEST_F(AttachmentFiles, AFailedSampleReadIsTheEmptySample) {
  const fs::path md = file("notes.md", std::string("a\0b", 3));
  const fs::path jpg = file("shot.jpg", bytes({0xff, 0xd8, 0xff}));
  // Fails the way read() does, with -1 and errno set.
  set_sample_read_for_testing([](int, char*, std::size_t) -> ssize_t {
    errno = EIO;
    return -1;
  });
  EXPECT_EQ(outcome(md), "code 1");
  EXPECT_EQ(outcome(jpg),
            "\"shot.jpg\" doesn't look like a real image file (its contents don't match the .jpg "
            "extension).");
  // With an empty function the real read is back, and the same jpg passes, so the refusal above
  // came from the failed read and not from the file.
  set_sample_read_for_testing({});
  EXPECT_EQ(outcome(jpg), "code 0");
}

}  // namespace
}  // namespace zorv::attachments
