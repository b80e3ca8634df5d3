// Hostile input to the decoders and the SVG rasteriser: each answers its error, and none makes
// the process grow on the way (no allocation sized by what the input claims, no file read).

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "board_render/raster.hpp"
#include "board_render/rasterize.hpp"
#include "support/error_text.hpp"
#include "support/font_root.hpp"
#include "support/image_fixtures.hpp"

namespace zorv::board_render {
namespace {

namespace tst = zorv::testing;

// The process's peak resident size (VmHWM) in KiB, 0 when unreadable.
std::uint64_t peak_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// Starts a new peak from the current resident size.
bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear.flush());
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(HostileInputTest, EachAnswersItsErrorAndThePeakStaysSmall) {
  test::keep_font_root();
  tst::TempDir dir;
  tst::write_file(dir / "secret.txt", "SECRET TEXT SECRET TEXT");
  const auto png = tst::make_image(tst::FixtureFormat::Png, tst::FixtureSpec{});
  const auto jpeg = tst::make_image(tst::FixtureFormat::Jpeg, tst::FixtureSpec{});
  ASSERT_TRUE(png && jpeg);
  tst::write_file(dir / "secret.png", *png);
  // One document over the size cap, mapped but never touched: refused on its length, it costs
  // no resident memory.
  const std::size_t over = kMaxSvgBytes + 1;
  void* mapped = ::mmap(nullptr, over, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  const std::string_view oversized(static_cast<const char*>(mapped), over);

  // libvips, librsvg and the fonts start before the peak is measured.
  (void)raster_from_image_bytes(bytes_of(*png), {0, 0, 0});
  (void)rasterize_svg("<svg xmlns='http://www.w3.org/2000/svg' width='64' height='48'><text y='20'>warm</text></svg>",
                      std::nullopt, 1);
  ASSERT_TRUE(reset_peak()) << "/proc/self/clear_refs is not writable";
  const std::uint64_t before = peak_kib();
  ASSERT_GT(before, 0u);

  struct ImageCase {
    std::string name, bytes;
  };
  const std::vector<ImageCase> images = {
      {"PNG claiming 60000 x 60000", tst::png_header(60000, 60000) + std::string(4096, '\0')},
      {"JPEG cut in half", jpeg->substr(0, jpeg->size() / 2)},
  };
  for (const auto& c : images) {
    SCOPED_TRACE(c.name);
    const std::string msg = test::message_of([&] { (void)raster_from_image_bytes(bytes_of(c.bytes), {0, 0, 0}); });
    EXPECT_EQ(msg.rfind("image decode failed: ", 0), 0u) << msg;
  }

  const std::string svg_head = "<svg xmlns='http://www.w3.org/2000/svg' width='64' height='48'>";
  const std::vector<std::string> local_files = {
      svg_head + "<image width='64' height='48' href='file://" + (dir / "secret.png").string() + "'/></svg>",
      svg_head + "<text x='0' y='20' font-size='16'><xi:include xmlns:xi='http://www.w3.org/2001/XInclude' "
                 "href='file://" + (dir / "secret.txt").string() + "' parse='text'/></text></svg>",
  };
  for (const auto& svg : local_files) {
    SCOPED_TRACE(svg);
    const Raster r = rasterize_svg(svg, std::nullopt, 1);
    EXPECT_TRUE(std::all_of(r.pixels.begin(), r.pixels.end(), [](std::uint8_t b) { return b == 0; }))
        << "something was loaded";
  }
  const std::string msg = test::message_of([&] { (void)rasterize_svg(oversized, std::nullopt, 1); });
  EXPECT_EQ(msg.rfind("SVG parse failed: ", 0), 0u) << msg;

  // Other threads of the process (an earlier test's pools) may give memory back meanwhile, and a
  // peak read after the reset may then stand above every later one: no rise is counted as 0.
  const std::uint64_t after = peak_kib();
  const std::uint64_t rise_kib = after > before ? after - before : 0;
  ::munmap(mapped, over);
  RecordProperty("peak_rise_kib", std::to_string(rise_kib));
  EXPECT_LT(rise_kib, 64u * 1024) << "the peak resident size rose by " << rise_kib / 1024 << " MiB";
}

}  // namespace
}  // namespace zorv::board_render
