// The number text of a 32-bit float against numpy's shortest positional form of the same float
// (unique digits, no trailing point), and read back to the same float. From 2^24 on every float
// is whole and its shortest digits need the zeros of its integral part anyway; numpy pads them
// with zeros (121589460000) where to_chars writes the exact integer of the same length
// (121589456896), which is nearer; there the oracle is Python's exact integer of the float.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "support/python_oracle.hpp"

namespace zorv::text {
namespace {

constexpr const char* kNumpyShortest = R"(
import sys, numpy
for line in sys.stdin:
    f = numpy.array([int(line)], dtype=numpy.uint32).view(numpy.float32)[0]
    if abs(f) < 2.0 ** 24:
        print(numpy.format_float_positional(f, unique=True, trim='-'))
    else:
        print(int(f))
)";

std::vector<float> samples() {
  std::vector<float> out = {0.0f, -0.0f, 1.0f, -1.0f, 120.0f, 12.5f, 40.5f, -3.0f, 50000.0f, -50000.0f,
                            10000.0f, 0.1f, 0.2f, 0.3f, 0.7f, 1.1f, -0.1f, 16777216.0f, 16777217.0f,
                            3.4028235e38f, 1.17549435e-38f, 1.4e-45f, 9.99f, 10000.5f, 33.333332f};
  std::mt19937 rng(175);
  std::uniform_real_distribution<float> board(-50000.0f, 50000.0f);
  std::uniform_int_distribution<int> whole(-50000, 50000);
  std::uniform_int_distribution<int> tenths(-500000, 500000);
  std::uniform_int_distribution<std::uint32_t> bits;
  for (int i = 0; i < 2000; ++i) out.push_back(board(rng));
  for (int i = 0; i < 500; ++i) out.push_back(static_cast<float>(whole(rng)));
  // Decimal fractions: short as floats, long once widened to doubles.
  for (int i = 0; i < 1000; ++i) out.push_back(static_cast<float>(tenths(rng)) / 10.0f);
  for (int i = 0; i < 1000;) {
    const float f = std::bit_cast<float>(bits(rng));
    if (!std::isfinite(f)) continue;
    out.push_back(f);
    ++i;
  }
  return out;
}

TEST(ShortestF32, MatchesNumpyAndReadsBack) {
  const std::vector<float> values = samples();
  std::string input;
  for (const float v : values) input += std::to_string(std::bit_cast<std::uint32_t>(v)) + "\n";
  std::istringstream expected(test::python_oracle(kNumpyShortest, input));
  for (const float v : values) {
    std::string want;
    ASSERT_TRUE(std::getline(expected, want)) << "the oracle answered fewer lines";
    const std::string got = shortest_f32(v);
    EXPECT_EQ(got, want) << "bits " << std::bit_cast<std::uint32_t>(v);
    EXPECT_EQ(got.find_first_of("eE"), std::string::npos) << got;
    float back = 0;
    const auto res = std::from_chars(got.data(), got.data() + got.size(), back);
    ASSERT_EQ(res.ec, std::errc()) << got;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(v)) << got;
  }
}

TEST(ShortestF32, WholeValuesHaveNoFraction) {
  EXPECT_EQ(shortest_f32(120.0f), "120");
  EXPECT_EQ(shortest_f32(12.5f), "12.5");
  EXPECT_EQ(shortest_f32(0.1f), "0.1");
  EXPECT_EQ(shortest_f32(-50000.0f), "-50000");
  EXPECT_EQ(shortest_f32(1e10f), "10000000000");
}

}  // namespace
}  // namespace zorv::text
