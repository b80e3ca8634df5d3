/*
 * Checks which file a caller gets when asking for a thumbnail: the image itself when it is small,
 * missing or fails to convert, otherwise a JPEG in the cache folder. A fake image tool does the
 * converting, and its call count tells a cache hit from a new conversion. The expected cache name
 * is rebuilt here from the image's own metadata, so a change of naming scheme fails the tests. The
 * last test covers the variant that takes a list of roots and refuses paths outside them.
 */
#include "workspace/thumbnails.hpp"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "core/hash.hpp"
#include "workspace_test_util.hpp"

namespace zorv::workspace {
namespace {

using test::get;
using test::put;
using zorv::testing::FakeImageTool;

class ThumbnailsTest : public test::WorkspaceTest {
 protected:
  fs::path image(const std::string& name, std::uint64_t size) {
    const fs::path p = root() / "p1" / "images" / name;
    put(p, std::string(size, 'x'));
    return p;
  }
  std::vector<fs::path> cache_files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    // With the error code overload, a cache folder that does not exist yet gives an end iterator,
    // so it counts as empty instead of throwing.
    for (auto it = fs::directory_iterator(thumbnail_cache_dir(), ec); !ec && it != fs::directory_iterator(); ++it) {
      out.push_back(it->path());
    }
    return out;
  }
  std::size_t resizes() { return tool().call_count(FakeImageTool::Op::Resize); }
};

// The cache name, worked out independently: SipHash-1-3 (zero key) over the path, 0xFF, the
// size (8 bytes LE), the modification time in ns (16 bytes LE) and the side (4 bytes LE).
std::string expected_name(const fs::path& p, std::uint32_t side) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  std::string bytes = p.string() + "\xFF";
  // Appends the n low bytes of v, lowest first: le(512, 4) adds 00 02 00 00. The 128-bit parameter
  // keeps shifts of up to 120 bits defined for the 16-byte time.
  auto le = [&](unsigned __int128 v, int n) {
    for (int i = 0; i < n; ++i) bytes.push_back(static_cast<char>(static_cast<std::uint8_t>(v >> (8 * i))));
  };
  le(static_cast<std::uint64_t>(st.st_size), 8);
  le(static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u + st.st_mtim.tv_nsec, 16);
  le(side, 4);
  // Sixteen hex digits and the terminator; the zero padding keeps the name at a fixed length even
  // for a small hash.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash::siphash13(bytes)));
  return std::string(hex) + ".jpg";
}

TEST_F(ThumbnailsTest, SmallMissingAndLargeImages) {
  // The limit is inclusive: an image of exactly kThumbnailMinBytes is returned as it is, and one
  // byte more gets a thumbnail.
  const fs::path small = image("small.png", kThumbnailMinBytes);
  EXPECT_EQ(*thumbnail_path(small.string(), 512), small.string());

  const std::string missing = root().string() + "/p1/images/gone \u00e9.png";
  EXPECT_EQ(*thumbnail_path(missing, 512), missing);

  const fs::path large = image("large.png", kThumbnailMinBytes + 1);
  tool().set_output("thumb");
  auto thumb = thumbnail_path(large.string(), 512);
  ASSERT_TRUE(thumb) << thumb.error().message();
  EXPECT_EQ(fs::path(*thumb), thumbnail_cache_dir() / expected_name(large, 512));
  EXPECT_EQ(get(*thumb), "thumb");
  const auto call = tool().calls().back();
  EXPECT_EQ(call.src, large);
  EXPECT_EQ(call.resize->max_side, 512u);
  EXPECT_EQ(call.resize->quality, 82);
  // The tool writes under a temporary name, never the final one, which is just the hash and
  // ".jpg".
  EXPECT_NE(call.out.string().find(".tmp.jpg"), std::string::npos);

  EXPECT_EQ(*thumbnail_path(large.string(), 512), *thumb);  // found by name
  EXPECT_EQ(resizes(), 1u);
  EXPECT_NE(*thumbnail_path(large.string(), 320), *thumb);  // another side, another file
  fs::last_write_time(large, fs::last_write_time(large) + std::chrono::seconds(2));
  EXPECT_NE(*thumbnail_path(large.string(), 512), *thumb);  // a touched image, another file
  // One conversion each for 512, 320 and 512 after the touch; the repeated 512 request added none.
  // The thumbnail of the older modification time stays in the cache.
  EXPECT_EQ(resizes(), 3u);
  EXPECT_EQ(cache_files().size(), 3u);
}

TEST_F(ThumbnailsTest, RecordedElsewhereResolvesHere) {
  const fs::path large = root() / "projects" / "p9" / "a.png";
  put(large, std::string(kThumbnailMinBytes + 1, 'x'));
  // This root does not exist here, so the part from "projects" on is looked up under the test's
  // root, and the cache name is hashed from that local path.
  auto thumb = thumbnail_path("/other/root/projects/p9/a.png", 256);
  ASSERT_TRUE(thumb);
  EXPECT_EQ(fs::path(*thumb), thumbnail_cache_dir() / expected_name(large, 256));
}

// Every way the tool can fail: the image's own path, and no temporary file left.
TEST_F(ThumbnailsTest, FailedConversionShowsTheImage) {
  const fs::path large = image("large.png", kThumbnailMinBytes + 1);
  for (auto mode : {FakeImageTool::Mode::Fail, FakeImageTool::Mode::SucceedWithoutOutput}) {
    tool().set_mode(mode);
    EXPECT_EQ(*thumbnail_path(large.string(), 512), large.string());
    EXPECT_TRUE(cache_files().empty());
  }
  // A hung conversion blocks its caller, so it runs on a second thread. The third call is this
  // one, after the two from the loop, and release() must come before join().
  tool().set_mode(FakeImageTool::Mode::Hang);
  std::optional<std::expected<std::string, AppError>> result;
  std::thread t([&] { result = thumbnail_path(large.string(), 512); });
  ASSERT_TRUE(tool().wait_for_calls(3));
  tool().release();
  t.join();
  EXPECT_EQ(**result, large.string());
  EXPECT_TRUE(cache_files().empty());
}

TEST_F(ThumbnailsTest, AdmittedPathsOnly) {
  const fs::path large = image("large.png", kThumbnailMinBytes + 1);
  const auto roots = allowed_image_roots();
  zorv::testing::TempDir outside;
  put(outside / "o.png", std::string(kThumbnailMinBytes + 1, 'x'));
  // The link's name lies inside the root but its target does not, so admission has to go by the
  // target.
  fs::create_symlink(outside / "o.png", root() / "p1" / "images" / "link.png");

  for (const fs::path& p : {outside / "o.png", root() / "p1" / "images" / "link.png", root() / ".." / "x.png",
                            outside / "gone.png"}) {
    SCOPED_TRACE(p);
    auto r = thumbnail_path_admitted(p.string(), 512, roots);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "request rejected (403): image path is outside the app data directories");
  }
  // Refusal comes before any conversion is started.
  EXPECT_EQ(resizes(), 0u);

  auto thumb = thumbnail_path_admitted(large.string(), 512, roots);
  ASSERT_TRUE(thumb);
  EXPECT_EQ(fs::path(*thumb), thumbnail_cache_dir() / expected_name(large, 512));
  // The tool reads the file that was admitted, through its open descriptor.
  EXPECT_EQ(tool().calls().back().src.parent_path(), fs::path("/proc/self/fd"));

  // A missing image inside the roots gives back its own path, while the missing one outside was
  // refused above.
  const std::string gone = (root() / "p1" / "images" / "gone.png").string();
  EXPECT_EQ(*thumbnail_path_admitted(gone, 512, roots), gone);
  const fs::path small = image("small.png", 10);
  EXPECT_EQ(*thumbnail_path_admitted(small.string(), 512, roots), small.string());
}

}  // namespace
}  // namespace zorv::workspace
