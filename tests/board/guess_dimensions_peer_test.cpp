// guess_dimensions against real encoders and real size readers (tests/peers: pngjs 7.0.0 and
// jpeg-js 0.4.4 make the files, image-size 2.1.0 and probe-image-size 7.5.0 read them, on node):
// the same sizes for PNG and for baseline and progressive JPEG behind large EXIF segments, and
// 800 by 600 for every cut of those files, read from exact-size buffers that the sanitizers watch.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "board/placement.hpp"
#include "support/mcp_peer.hpp"
#include "support/temp_root.hpp"

namespace zorv::board {
namespace {

namespace fs = std::filesystem;

class GuessDimensionsPeerTest : public zorv::test::TempRootTest {};

TEST_F(GuessDimensionsPeerTest, SizesAgreeWithImageSizeAndProbeImageSize) {
  const std::string node = zorv::test::node_path();
  const std::string script = zorv::test::peer_file("image_size_peer.mjs");
  ASSERT_FALSE(node.empty()) << "node is not installed (scripts/setup)";
  ASSERT_FALSE(script.empty());
  ASSERT_FALSE(zorv::test::peer_file("node_modules/probe-image-size/package.json").empty())
      << "the npm peers are not installed (scripts/setup)";
  const fs::path out = root() / "images";
  const std::string command = "'" + node + "' '" + script + "' '" + out.string() + "' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  ASSERT_TRUE(pipe);
  std::string output;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe.get())) output.append(buf, n);

  std::size_t files = 0;
  std::size_t start = 0;
  while (start < output.size()) {
    const std::size_t end = output.find('\n', start);
    const std::string line = output.substr(start, end - start);
    start = end == std::string::npos ? output.size() : end + 1;
    const nlohmann::json row = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(row.is_object()) << output;
    const std::string name = row["file"];
    SCOPED_TRACE(name);
    std::ifstream in(out / name, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    const PixelSize size = guess_dimensions(name, bytes);
    ASSERT_TRUE(row["imageSize"].is_array());
    EXPECT_EQ(row["imageSize"], nlohmann::json::array({size.width, size.height}));
    EXPECT_EQ(row["probe"], row["imageSize"]);
    ++files;

    // Every cut of the header region answers the real size or 800 by 600, from a buffer of
    // exactly that size.
    const std::size_t header = std::min<std::size_t>(bytes.size(), 62000);
    for (std::size_t n = 0; n < header; n += n < 64 ? 1 : 97) {
      const std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + n);
      const PixelSize got = guess_dimensions(name, cut);
      EXPECT_TRUE(got == size || got == (PixelSize{800, 600})) << n;
    }
  }
  EXPECT_EQ(files, 8u) << output;
}

}  // namespace
}  // namespace zorv::board
