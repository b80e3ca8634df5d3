// Intents of temporaries in the user's folders: the next start removes what a crash left, and
// never a file of the user's own.
#include "store/temp_intents.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"

namespace zorv::fsutil {
namespace {

namespace fs = std::filesystem;

class TempIntents : public test::TempRootTest {
 protected:
  TempIntents() { fs::create_directories(folder()); }
  fs::path folder() const { return root() / "user-folder"; }
  fs::path intents() const { return root() / std::string(kTempIntentsDir); }
  bool no_intents() const { return !fs::exists(intents()) || fs::is_empty(intents()); }

  // A temporary as the delivery makes it: the intent, the file, its inode, some bytes.
  TempFileIntent made(const fs::path& temp, bool with_inode = true, std::string_view bytes = "partial") {
    auto intent = TempFileIntent::record(temp);
    EXPECT_TRUE(intent) << intent.error().message();
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    EXPECT_GE(fd, 0);
    if (with_inode) EXPECT_TRUE(intent->created(fd));
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    return std::move(*intent);
  }
};

TEST_F(TempIntents, TheNextStartRemovesWhatACrashLeftAndNothingOfTheUsers) {
  const fs::path left = folder() / ".tmpAbC123";
  (void)made(left);
  // Created, the crash before its inode was recorded: still empty.
  const fs::path empty = folder() / ".zorv-delivery-1.partial";
  (void)made(empty, false, "");
  // The same case with bytes in it cannot be ours (nothing is written before the inode).
  const fs::path written = folder() / ".zorv-delivery-2.partial";
  (void)made(written, false, "the user's");
  // The user put a file of their own under the temporary's name.
  const fs::path replaced = folder() / ".tmpXyZ789";
  (void)made(replaced);
  test::spit(folder() / "mine.txt", "mine");
  fs::rename(folder() / "mine.txt", replaced);
  // Renamed into place before the intent went.
  const fs::path renamed = folder() / ".tmpRen000";
  (void)made(renamed);
  fs::rename(renamed, folder() / "delivered.zip");

  EXPECT_EQ(settle_temp_file_intents(root()), (TempIntentSweep{2, 2}));
  EXPECT_FALSE(fs::exists(left));
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_EQ(test::slurp(written), "the user's");
  EXPECT_EQ(test::slurp(replaced), "mine");
  EXPECT_TRUE(fs::exists(folder() / "delivered.zip"));
  EXPECT_TRUE(no_intents());
  EXPECT_EQ(settle_temp_file_intents(root()), (TempIntentSweep{0, 0}));
}

TEST_F(TempIntents, ADoneIntentIsGoneAndADroppedOneIsLeftForTheNextStart) {
  const fs::path done = folder() / ".tmpDone01";
  TempFileIntent finished = made(done);
  fs::remove(done);
  finished.done();
  EXPECT_TRUE(no_intents());

  const fs::path dropped = folder() / ".tmpDrop01";
  { TempFileIntent forgotten = made(dropped); }
  EXPECT_FALSE(no_intents());
  EXPECT_EQ(settle_temp_file_intents(root()), (TempIntentSweep{1, 0}));
  EXPECT_FALSE(fs::exists(dropped));
}

}  // namespace
}  // namespace zorv::fsutil
