/*
 * Checks how an image on disk becomes a base64 data URL. A path must first lie inside the allowed
 * roots; then formats that cannot be sent as they are become PNG, and images that are too large
 * become a smaller JPEG. Two readers share these steps: the one for the model limits both bytes
 * and pixel side, the other limits bytes only. Results of the image tool are cached. Most tests
 * use a fake tool that records its calls, while ImageReadVipsTest works with the real one.
 */
#include "workspace/image_read.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/hash.hpp"
#include "workspace/internal/admission.hpp"
#include "workspace/paths.hpp"
#include "workspace_test_util.hpp"

namespace zorv::workspace {
namespace {

using test::get;
using test::put;
using zorv::testing::FakeImageTool;
using zorv::testing::FixtureFormat;

// Building the expected URL from raw bytes makes one comparison cover both the media type and the
// full content.
std::string url_of(std::string_view type, std::string_view bytes) {
  return "data:" + std::string(type) + ";base64," + hash::base64_encode(bytes);
}

class ImageReadTest : public test::WorkspaceTest {
 protected:
  // At 40 by 30 pixels this image is under both limits, so a reader must send it unchanged.
  ImageReadTest() { png_ = *zorv::testing::make_image(FixtureFormat::Png, {40, 30}); }
  // A PNG of the given pixel size padded with trailing bytes (which no reader looks at) to
  // exactly `size` bytes.
  fs::path padded_png(const fs::path& p, int width, int height, std::uint64_t size) {
    std::string bytes = *zorv::testing::make_image(FixtureFormat::Png, {width, height});
    // If the encoded image were already longer than the wanted size, the resize below would cut it
    // instead of padding it.
    EXPECT_LE(bytes.size(), size);
    bytes.resize(size, '\0');
    put(p, bytes);
    return p;
  }
  // The count runs from the start of the test, so checks compare totals: 1 after the first shrink,
  // 2 after the second.
  std::size_t resizes() { return tool().call_count(FakeImageTool::Op::Resize); }

  // Lies under none of the allowed roots, and serves as the place where links point out to.
  zorv::testing::TempDir outside_;
  std::string png_;
};

TEST_F(ImageReadTest, AdmissionTable) {
  put(root() / "p1" / "images" / "a.png", png_);
  put(root() / "projects" / "p2" / "images" / "b.png", png_);
  put(outside_ / "secret.png", png_);
  put(user_data() / "ZORV" / "old" / "c.png", png_);
  put(user_data() / "Quillmora" / "d.png", png_);
  put(user_data() / "ZORVX" / "e.png", png_);
  fs::create_symlink(outside_ / "secret.png", root() / "p1" / "images" / "link.png");
  fs::create_directory_symlink(outside_.path(), root() / "p1" / "images" / "dirlink");
  // This link's target is under the root too, so it must be admitted: what counts is where a link
  // leads, not that it is one.
  fs::create_symlink(root() / "p1" / "images" / "a.png", root() / "p1" / "images" / "inner.png");

  const std::string r = root().string();
  struct Case {
    std::string path;
    bool admitted;
  };
  // An absolute path from another machine is tried again under the current root from its known
  // folder on: /machine/else/projects/p2/images/b.png is found as projects/p2/images/b.png below
  // root(). Such a candidate must exist to be admitted.
  const Case cases[] = {
      {r + "/p1/images/a.png", true},
      {r + "/p1/images/../images/a.png", true},
      {r + "/p1/images/inner.png", true},                   // a link that stays inside
      {"/machine/else/projects/p2/images/b.png", true},     // recorded under another data root
      {"/machine/else/clients/../p1/images/a.png", false},  // the rebased candidate does not exist
      {"/machine/else/projects/p2/images/zz.png", false},   // found in neither place
      {(user_data() / "ZORV" / "old" / "c.png").string(), true},
      {(user_data() / "Quillmora" / "d.png").string(), true},
      {(user_data() / "ZORVX" / "e.png").string(), false},  // only a name that begins with ZORV
      {(outside_ / "secret.png").string(), false},
      {(root() / fs::relative(outside_ / "secret.png", root())).string(),
       false},                                       // climbs out with ..
      {r + "/p1/images/link.png", false},            // a link inside pointing out
      {r + "/p1/images/dirlink/secret.png", false},  // a folder link pointing out
      {r + "/p1/../../", false},
      {"/etc/hostname", false},
      {"a.png", false},  // relative, nothing here
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Both readers go through the whole table, so the path check cannot differ between them.
    for (auto read : {&read_image_base64, &read_image_base64_for_ai}) {
      auto url = read(c.path);
      if (c.admitted) {
        ASSERT_TRUE(url) << url.error().message();
        EXPECT_EQ(*url, url_of("image/png", png_));
      } else {
        ASSERT_FALSE(url);
        // The same message answers a path outside the roots and a path found nowhere, so it does
        // not tell a caller whether an outside file exists.
        EXPECT_EQ(url.error().message(),
                  "request rejected (403): image path is outside the app data directories");
      }
    }
  }
  EXPECT_EQ(tool().calls().size(), 0u);  // nothing converted on the way
}

TEST_F(ImageReadTest, MissingFileInsideIsAnIoError) {
  auto url = read_image_base64((root() / "p1" / "images" / "gone.png").string());
  ASSERT_FALSE(url);
  // A missing file inside a root passes the path check and fails as an ordinary I/O error. The
  // caller can tell it from a refusal, which a missing path outside the roots gets.
  EXPECT_EQ(url.error().io_kind(), IoKind::NotFound);
}

// What is inside the roots but no regular file is refused at once by its name, before any read:
// a FIFO would hold the reader, a device would never end. A NUL byte is refused before any
// lookup (the system calls would end the path there).
TEST_F(ImageReadTest, FoldersFifosAndNulBytesAreRefusedBeforeAnyRead) {
  const fs::path fifo = root() / "p1" / "images" / "pipe.png";
  fs::create_directories(fifo.parent_path());
  // The owner may read and write the pipe, so the refusal comes from its file type and not from
  // its permissions.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The NUL is added as a one-character std::string, because a string literal would end at it and
  // the case would then test plain pipe.png.
  const struct {
    std::string path;
    const char* message;
  } cases[] = {
      {fifo.string(), "\"pipe.png\" is not a file."},
      {(root() / "p1").string(), "\"p1\" is not a file."},
      {(root() / "p1" / "images" / "pipe.png").string() + std::string(1, '\0') + ".png",
       "request rejected (400): path contains a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto url = read_image_base64(c.path);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().message(), c.message);
  }
  EXPECT_EQ(tool().calls().size(), 0u);
}

// The file read is the file checked: a folder swapped for a link after the check is refused.
TEST_F(ImageReadTest, LinkSwappedInAfterTheCheckIsRefused) {
  put(root() / "p1" / "images" / "a.png", png_);
  put(outside_ / "a.png", "outside bytes");
  const fs::path roots[] = {root()};
  // The check and the opening are called separately here, which leaves a gap in which the folder
  // can be swapped.
  auto admitted = internal::admit((root() / "p1" / "images" / "a.png").string(), roots);
  ASSERT_TRUE(admitted);

  fs::rename(root() / "p1" / "images", root() / "p1" / "moved");
  fs::create_directory_symlink(outside_.path(), root() / "p1" / "images");
  // The canonical path held no links when it was admitted. Now images is one, and following it
  // would open the outside a.png.
  auto opened = internal::open_admitted(admitted->canonical);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(),
            "request rejected (403): image path is outside the app data directories");

  // Removes the link itself, not the folder it points to, so that a real folder can take its
  // place. This time only the last part of the path is a link.
  fs::remove(root() / "p1" / "images");
  fs::create_directories(root() / "p1" / "images");
  fs::create_symlink(outside_ / "a.png", root() / "p1" / "images" / "a.png");
  auto last = internal::open_admitted(admitted->canonical);
  ASSERT_FALSE(last);
  EXPECT_STREQ(last.error().kind(), "client");
}

TEST_F(ImageReadTest, ShrinkBoundaries) {
  const fs::path dir = root() / "p1" / "images";
  // The exact file sits on both limits, 1792 pixels and kImageReadMaxBytes, which are still
  // allowed. The other two each pass just one limit by the smallest step, 1793 pixels or one byte,
  // so each result can be put down to a single rule.
  const fs::path exact = padded_png(dir / "exact.png", 1792, 8, kImageReadMaxBytes);
  const fs::path heavy = padded_png(dir / "heavy.png", 1792, 8, kImageReadMaxBytes + 1);
  const fs::path wide = padded_png(dir / "wide.png", 1793, 8, 100000);

  // At the caps: sent as stored, for both readers.
  EXPECT_EQ(*read_image_base64_for_ai(exact.string()), url_of("image/png", get(exact)));
  EXPECT_EQ(*read_image_base64(exact.string()), url_of("image/png", get(exact)));
  EXPECT_EQ(resizes(), 0u);

  // One byte more: shrunk for both.
  tool().set_output("shrunk jpeg");
  // A shrunk image is announced as image/jpeg although the stored file is still named .png.
  EXPECT_EQ(*read_image_base64(heavy.string()), url_of("image/jpeg", "shrunk jpeg"));
  ASSERT_EQ(resizes(), 1u);
  const auto call = tool().calls().back();
  EXPECT_EQ(call.resize->max_side, 1792u);
  EXPECT_EQ(call.resize->quality, 85);
  EXPECT_EQ(call.resize->format, image_tool::OutputFormat::Jpeg);
  // The shrunk copy goes to the conversion cache, not next to the user's picture.
  EXPECT_EQ(call.out.parent_path(), conversion_cache_dir());

  // One pixel more: shrunk for the model only.
  EXPECT_EQ(*read_image_base64_for_ai(wide.string()), url_of("image/jpeg", "shrunk jpeg"));
  EXPECT_EQ(*read_image_base64(wide.string()), url_of("image/png", get(wide)));
  // Only the model's reader added a call; the other one sent the wide file as stored.
  EXPECT_EQ(resizes(), 2u);

  // A header nobody can size: the byte cap alone decides.
  put(dir / "odd.png", "not really a png");
  // The media type here follows the .png ending, since the content is no PNG at all.
  EXPECT_EQ(*read_image_base64_for_ai((dir / "odd.png").string()),
            url_of("image/png", "not really a png"));
}

TEST_F(ImageReadTest, ShrinkIsCachedUntilTheFileChanges) {
  // Small in pixels and ten bytes over the cap, so the byte limit alone causes the shrink.
  const fs::path heavy =
      padded_png(root() / "p1" / "images" / "heavy.png", 100, 100, kImageReadMaxBytes + 10);
  auto first = read_image_base64(heavy.string());
  auto second = read_image_base64(heavy.string());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(resizes(), 1u);
  // Only the modification time changes, not the content or the size, and that is enough to make
  // the cached copy stale. A step of whole seconds also shows on file systems that store coarse
  // times.
  fs::last_write_time(heavy, fs::last_write_time(heavy) + std::chrono::seconds(3));
  ASSERT_TRUE(read_image_base64(heavy.string()));
  EXPECT_EQ(resizes(), 2u);
}

TEST_F(ImageReadTest, FailedShrinkNamesTheFile) {
  const fs::path heavy =
      padded_png(root() / "p1" / "images" / "heavy.png", 100, 100, kImageReadMaxBytes + 10);
  // A tool that reports success but writes no file must count as failed, just like one that
  // reports an error.
  for (auto mode : {FakeImageTool::Mode::Fail, FakeImageTool::Mode::SucceedWithoutOutput}) {
    tool().set_mode(mode);
    auto url = read_image_base64(heavy.string());
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().message(),
              "\"heavy.png\": this image is too large to send and couldn't be resized. Re-save it "
              "as a smaller PNG "
              "or JPEG.");
    // A leftover in the cache could pass for a finished result at the next read.
    EXPECT_TRUE(fs::is_empty(conversion_cache_dir()));
  }
}

TEST_F(ImageReadTest, MediaTypesAndConversion) {
  const fs::path dir = root() / "p1" / "images";
  const std::string jpeg = *zorv::testing::make_image(FixtureFormat::Jpeg, {20, 10});
  put(dir / "Photo.JPG", jpeg);
  // The ending is matched without regard to case. JPEG, GIF and WebP go out byte for byte, like
  // PNG.
  EXPECT_EQ(*read_image_base64((dir / "Photo.JPG").string()), url_of("image/jpeg", jpeg));
  const std::string gif = *zorv::testing::make_image(FixtureFormat::Gif, {20, 10});
  put(dir / "a.gif", gif);
  EXPECT_EQ(*read_image_base64((dir / "a.gif").string()), url_of("image/gif", gif));
  const std::string webp = *zorv::testing::make_image(FixtureFormat::Webp, {20, 10});
  put(dir / "a.webp", webp);
  EXPECT_EQ(*read_image_base64((dir / "a.webp").string()), url_of("image/webp", webp));

  // Other formats become PNG first, then are measured as PNG.
  put(dir / "scan.tiff", "tiff bytes");
  EXPECT_EQ(*read_image_base64_for_ai((dir / "scan.tiff").string()),
            url_of("image/png", FakeImageTool::tiny_png()));
  EXPECT_EQ(tool().call_count(FakeImageTool::Op::ToPng), 1u);
  EXPECT_EQ(tool().call_count(FakeImageTool::Op::Resize), 0u);
  // The other reader asks this time, so the converted PNG is shared between the two.
  ASSERT_TRUE(read_image_base64((dir / "scan.tiff").string()));
  EXPECT_EQ(tool().call_count(FakeImageTool::Op::ToPng), 1u);  // cached

  tool().set_mode(FakeImageTool::Mode::Fail);
  // A new file is needed here: scan.tiff already has a cached PNG and would not reach the failing
  // tool.
  put(dir / "x.heic", "heic");
  auto failed = read_image_base64((dir / "x.heic").string());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "\"x.heic\" is in a format AI engines can't read (like AVIF or HEIC) and couldn't be "
            "converted. "
            "Re-save it as PNG or JPEG and attach it again.");
}

TEST_F(ImageReadTest, ChatReferences) {
  // Only c1 gets a folder. The client named gone has none, which makes its reference impossible to
  // place.
  fs::create_directories(root() / "clients" / "c1");
  EXPECT_EQ(resolve_chat_image_ref("client:c1", "up.png"),
            root() / "clients" / "c1" / "chat-images" / "up.png");
  EXPECT_EQ(resolve_chat_image_ref("home", "up.png"), root() / "home" / "images" / "up.png");
  // A reference that cannot be placed comes back exactly as given, not as an error.
  EXPECT_EQ(resolve_chat_image_ref("client:gone", "up.png"), fs::path("up.png"));
  EXPECT_EQ(resolve_chat_image_ref("p1", "../up.png"), fs::path("../up.png"));

  put(root() / "clients" / "c1" / "chat-images" / "up.png", png_);
  const fs::path ref = resolve_chat_image_ref("client:c1", "up.png");
  EXPECT_EQ(*read_image_base64(ref.string()), url_of("image/png", png_));
  auto bare = read_image_base64(resolve_chat_image_ref("client:gone", "up.png").string());
  // The bare name that came back is relative and lies in no allowed root, so the reader turns it
  // away. That is where a bad chat reference finally shows up as an error.
  ASSERT_FALSE(bare);
  EXPECT_STREQ(bare.error().kind(), "client");
}

TEST_F(ImageReadTest, CanonicalizeExistingPrefix) {
  fs::create_directories(root() / "a");
  fs::create_directory_symlink(root() / "a", root() / "link");
  // The root may itself be reached through a link, so the expected paths start from its canonical
  // form.
  const fs::path real = fs::canonical(root());
  // The part that exists is resolved and the rest is appended as it stands: link/x/y.png becomes
  // a/x/y.png, though neither x nor y.png exists.
  EXPECT_EQ(canonicalize_existing_prefix(root() / "a"), real / "a");
  EXPECT_EQ(canonicalize_existing_prefix(root() / "link" / "x" / "y.png"),
            real / "a" / "x" / "y.png");
  EXPECT_EQ(canonicalize_existing_prefix(root() / "a" / ".." / "a" / "n.png"),
            real / "a" / "n.png");
  // A .. after a missing folder cannot be resolved, so the whole path comes back unchanged,
  // starting from root() and not from its canonical form.
  EXPECT_EQ(canonicalize_existing_prefix(root() / "gone" / ".."), root() / "gone" / "..");
  EXPECT_EQ(canonicalize_existing_prefix("nothing-here/x"), fs::path("nothing-here/x"));
  const auto roots = allowed_image_roots();
  ASSERT_EQ(roots.size(), 3u);
  EXPECT_EQ(roots[0], root());
  EXPECT_EQ(roots[1], user_data() / "ZORV");
  EXPECT_EQ(roots[2], user_data() / "Quillmora");
}

// The real image tool on a large PNG: the model gets a bounded JPEG, the front end the file.
class ImageReadVipsTest : public test::WorkspaceTest {
 protected:
  // Setting no tool takes away the fake, so these tests run real conversions.
  ImageReadVipsTest() { set_image_tool(nullptr); }
};

// The decoded JPEG of a data URL, or nothing when the URL is not an "image/jpeg" one.
std::optional<zorv::testing::Decoded> decoded_jpeg(const std::string& url,
                                                   const fs::path& scratch) {
  const std::string prefix = "data:image/jpeg;base64,";
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  if (url.rfind(prefix, 0) != 0) return std::nullopt;
  auto jpeg = hash::base64_decode(std::string_view(url).substr(prefix.size()));
  if (!jpeg) return std::nullopt;
  // The decoder reads from a path. The file stays there afterwards, so a caller can inspect what
  // was sent.
  put(scratch, std::string(jpeg->begin(), jpeg->end()));
  return zorv::testing::decode(scratch);
}

TEST_F(ImageReadVipsTest, LargeImagesForModelAndFrontEnd) {
  // Over the byte cap: a bounded JPEG for both, made once.
  const fs::path big = root() / "p1" / "images" / "big.png";
  put(big, *zorv::testing::make_image(FixtureFormat::Png, {4000, 3000}));
  // If the encoder packed the image below the cap, the checks on the byte limit would prove
  // nothing, so the test stops here.
  ASSERT_GT(fs::file_size(big), kImageReadMaxBytes);
  auto ai = read_image_base64_for_ai(big.string());
  ASSERT_TRUE(ai) << ai.error().message();
  auto decoded = decoded_jpeg(*ai, root() / "out.jpg");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->loader, "jpegload");
  // The longer side goes from 4000 to 1792, a factor of 0.448, and 3000 times 0.448 is 1344, so
  // the proportions are kept.
  EXPECT_EQ(decoded->width, 1792);
  EXPECT_EQ(decoded->height, 1344);
  auto front = read_image_base64(big.string());
  ASSERT_TRUE(front);
  // Compared inside EXPECT_TRUE, so that a failure does not print two very long URLs.
  EXPECT_TRUE(*front == *ai);

  // Under the byte cap but wider than the model's side: the front end gets the file.
  const fs::path wide = root() / "p1" / "images" / "wide.png";
  const std::string bytes = *zorv::testing::make_image(FixtureFormat::Png, {2000, 100});
  put(wide, bytes);
  auto model = read_image_base64_for_ai(wide.string());
  ASSERT_TRUE(model);
  auto shrunk = decoded_jpeg(*model, root() / "out2.jpg");
  ASSERT_TRUE(shrunk);
  EXPECT_EQ(shrunk->width, 1792);
  EXPECT_TRUE(*read_image_base64(wide.string()) == url_of("image/png", bytes));
}

TEST_F(ImageReadVipsTest, PhotoMetadataIsNotSent) {
  if (!fs::exists("/usr/bin/exiftool")) GTEST_SKIP() << "exiftool is not installed";
  // A phone photo with its GPS position, turned on its side: one within every limit, sent
  // whole before, and one the model gets shrunk.
  const struct {
    const char* name;
    int width, height;
  } photos[] = {{"small.jpg", 600, 400}, {"large.jpg", 2400, 1800}};
  int n = 0;
  for (const auto& photo : photos) {
    SCOPED_TRACE(photo.name);
    const fs::path path = root() / "p1" / "images" / photo.name;
    fs::create_directories(path.parent_path());
    put(path, *zorv::testing::make_image(FixtureFormat::Jpeg, {photo.width, photo.height, false, 1, 6}));
    ASSERT_TRUE(zorv::testing::add_photo_metadata(path));
    // The metadata must be there to begin with, or finding none in the sent image would show
    // nothing.
    ASSERT_FALSE(zorv::testing::photo_metadata(path)->empty());
    for (const auto& read : {read_image_base64_for_ai(path.string()), read_image_base64(path.string())}) {
      ASSERT_TRUE(read) << read.error().message();
      // The counter runs on across photos and readers, so no result overwrites an earlier one.
      const fs::path sent = root() / ("sent" + std::to_string(n++) + ".jpg");
      auto decoded = decoded_jpeg(*read, sent);
      ASSERT_TRUE(decoded);
      EXPECT_EQ(zorv::testing::photo_metadata(sent), std::vector<std::string>{});
      // Both photos are stored wider than tall, 600 by 400 for instance. With the tag gone a
      // viewer can no longer turn them, so the pixels themselves must have been rotated.
      EXPECT_GT(decoded->height, decoded->width) << "upright without the orientation tag";
    }
  }
}

}  // namespace
}  // namespace zorv::workspace
