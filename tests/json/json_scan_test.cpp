// The scans of the json area's readers and writers: every byte they must stop at, at every place
// of strings of every length around the widths they take at once (16 and 8 bytes).
#include <string>

#include <gtest/gtest.h>

#include "json/internal/scan.hpp"

namespace zorv::json::detail {
namespace {

const unsigned char* at(const std::string& s, std::size_t i) {
  return reinterpret_cast<const unsigned char*>(s.data()) + i;
}

TEST(JsonScan, PlainScanStopsAtTheFirstByteToLookAt) {
  const unsigned char stops[] = {'"', '\\', 0x00, 0x01, 0x1f, 0x80, 0xC3, 0xFF};
  const unsigned char passes[] = {' ', '!', '#', '[', ']', '~', 0x7f, 'a'};
  for (std::size_t len = 0; len <= 40; ++len) {
    for (const unsigned char pass : passes) {
      const std::string plain(len, static_cast<char>(pass));
      EXPECT_EQ(scan_plain(at(plain, 0), at(plain, len)), at(plain, len)) << len;
    }
    for (std::size_t i = 0; i < len; ++i) {
      for (const unsigned char stop : stops) {
        std::string s(len, 'x');
        s[i] = static_cast<char>(stop);
        // A second byte to look at after the first, which must not be taken for it.
        if (i + 1 < len) s[len - 1] = '"';
        EXPECT_EQ(scan_plain(at(s, 0), at(s, len)), at(s, i)) << "length " << len << " at " << i
                                                              << " byte " << int(stop);
      }
    }
  }
}

TEST(JsonScan, SpacesEndAtTheFirstOtherByte) {
  for (std::size_t len = 0; len <= 40; ++len) {
    for (const char other : {'\n', '\t', 'x', '\0'}) {
      std::string s(len, ' ');
      s += other;
      EXPECT_EQ(skip_spaces(at(s, 0), at(s, s.size())), at(s, len)) << len;
      EXPECT_EQ(skip_spaces(at(s, 0), at(s, len)), at(s, len)) << len;
    }
  }
}

}  // namespace
}  // namespace zorv::json::detail
