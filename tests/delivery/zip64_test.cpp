// The ZIP64 boundary with sparse sources of 4294967294 and 4294967295 bytes: only the second gets
// the ZIP64 extra field, and its offset (past 4 GiB) is in ZIP64 form. Writes and reads about
// 8 GiB of disk (about a minute on a loaded machine), so it runs only when ZORV_ZIP64_TEST=1.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "delivery/stored_zip.hpp"
#include "platform/process.hpp"
#include "support/image_fixtures.hpp"
#include "support/python_oracle.hpp"

namespace zorv::delivery {
namespace {

namespace fs = std::filesystem;
namespace tst = zorv::testing;

fs::path sparse(const fs::path& p, std::uint64_t size) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
  return p;
}

TEST(StoredZip64, TheBoundaryEntriesReadBackEverywhere) {
  if (const char* on = std::getenv("ZORV_ZIP64_TEST"); !on || std::string_view(on) != "1") {
    GTEST_SKIP() << "writes 8 GiB: set ZORV_ZIP64_TEST=1 to run it";
  }
  tst::TempDir dir;
  const fs::path below = sparse(dir / "below.bin", kZip64EntryAbove);
  const fs::path above = sparse(dir / "above.bin", kZip64EntryAbove + 1);
  const fs::path zip = dir / "big.zip";
  write_stored_zip(zip, {{"below.bin", below}, {"above.bin", above}});
  const std::string facts = test::python_oracle(R"(
import sys, zipfile, struct
p = sys.stdin.read().strip()
z = zipfile.ZipFile(p)
f = open(p, 'rb')
out = []
for i in z.infolist():
    f.seek(i.header_offset)
    h = f.read(30)
    extra_len = struct.unpack('<H', h[28:30])[0]
    out.append('%s %d local_extra=%d central_extra=%d offset_past_4g=%s crc=%08x' % (
        i.filename, i.file_size, extra_len, len(i.extra), i.header_offset > 0xFFFFFFFF, i.CRC))
print('\n'.join(out))
)", zip.string());
  EXPECT_EQ(facts,
            "below.bin 4294967294 local_extra=0 central_extra=0 offset_past_4g=False crc=" +
                std::string("0f6a7026") + "\n" + "above.bin 4294967295 local_extra=20 central_extra=28 offset_past_4g=True crc=" +
                std::string("00000000") + "\n")
      << facts;
  process::Options o;
  o.args = {"-tq", zip.string()};
  auto t = process::run("unzip", o);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->ok()) << t->out << t->err;
}

}  // namespace
}  // namespace zorv::delivery
