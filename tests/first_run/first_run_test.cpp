// The application's leftover installers in Downloads and their move to the Trash, with HOME,
// the desktop's folders and the data root in a private folder.

#include "first_run/first_run.hpp"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "platform/user_dirs.hpp"
#include "store/fsutil.hpp"
#include "support/installed_fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_var.hpp"
#include "support/temp_root.hpp"

namespace zorv::first_run {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Creates missing parent folders first, so one call can write a nested path such as
// cfg/user-dirs.dirs. An existing file is replaced whole, which lets fake_gio swap its script in
// the middle of a test.
void spit(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// A file that can't be opened reads as an empty string, the same as an empty file.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The word has to stand at the very start, in any letter case, and the name has to end in .dmg,
// .pkg, .exe or .msi. So "my-zorv.dmg" and " zorv.dmg" fail on the start, "zorv.dmg.download" on
// the ending.
TEST(FirstRunNames, TheProductWordAndAnInstallerEnding) {
  const struct {
    const char* name;
    bool counts;
  } cases[] = {
      {"Zorv Setup 1.0.dmg", true},
      {"zorv.DMG", true},
      {"ZORV-1.0.17-x86_64.pkg", true},
      {"zorv-setup.exe", true},
      {"ZorvInstaller.Msi", true},
      {"zorv.dmg", true},
      {"my-zorv.dmg", false},
      {"zorv.zip", false},
      {"zorv.dmg.download", false},
      {"zorv", false},
      {".dmg", false},
      {"", false},
      {" zorv.dmg", false},
      {"zörv.dmg", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_zorv_installer_name(c.name), c.counts) << '"' << c.name << '"';
}

// HOME, XDG_CONFIG_HOME and XDG_DATA_HOME in the test's folder, user-dirs.dirs naming
// "Fetched" as the Downloads folder, and the data root the default one of that XDG_DATA_HOME
// (so not isolated).
class FirstRunTest : public ::testing::Test {
 protected:
  fs::path home() const { return temp_.path() / "home"; }
  fs::path downloads() const { return home() / "Fetched"; }
  fs::path data_home() const { return temp_.path() / "data"; }
  fs::path trash() const { return data_home() / "Trash"; }
  fs::path bin() const { return temp_.path() / "bin"; }

  void SetUp() override {
    // $HOME stays literal in the file, so the reader has to expand it against the HOME set by
    // home_. The unusual name "Fetched" shows that the entry was read and no default taken.
    spit(home() / "cfg/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
    fs::create_directories(downloads());
  }

  // A `gio` of the test's own first on PATH: it records its arguments, then acts by `script`.
  void fake_gio(const std::string& script) {
    // printf repeats its format for each argument, so a call "gio trash /x/zorv.dmg" is logged as
    // "2|trash|/x/zorv.dmg|" and a newline. The leading count would reveal a path split into
    // several arguments. Lines are appended, so every run leaves its own.
    spit(bin() / "gio", "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" >> \"" + (temp_.path() / "gio.log").string() +
                            "\"\necho >> \"" + (temp_.path() / "gio.log").string() + "\"\n" + script + "\n");
    // The script needs its execute bit, or the search along PATH could go on to a real gio in
    // /usr/bin.
    fs::permissions(bin() / "gio", fs::perms::owner_all);
    // The system folders stay on PATH because the scripts call rm, touch, mv and sleep. On a
    // second call, emplace ends the earlier override before it makes the new one.
    path_.emplace("PATH", bin().string() + ":/usr/bin:/bin");
  }
  std::string gio_log() const { return slurp(temp_.path() / "gio.log"); }
  // The listing reports resolved paths, so the folder is resolved here too. The name is only
  // appended, so this also works for a file that has already been moved away, but the folder
  // itself must exist.
  std::string found(const std::string& name) const { return (fs::canonical(downloads()) / name).string(); }

  // Must stay the first member: the initialisers below call home() and data_home(), which read its
  // path. Destruction runs in reverse, so the variables go before the folder they point into.
  test::TempRoot temp_;
  test::ScopedVar home_{"HOME", home().string()};
  test::ScopedVar config_{"XDG_CONFIG_HOME", (home() / "cfg").string()};
  test::ScopedVar data_{"XDG_DATA_HOME", data_home().string()};
  // Has to come after temp_: constructing a TempRoot is by itself enough to make the data root an
  // isolated one, for which the listing is empty.
  test::ScopedVar root_{"ZORV_DATA_ROOT", (data_home() / fsutil::kBundleIdentifier).string()};
  // Empty unless a test needs its own PATH, so the test of the real gio runs with the inherited
  // one.
  std::optional<test::ScopedVar> path_;
};

TEST_F(FirstRunTest, ListsInstallerFilesOfTheDownloadsFolderSortedByName) {
  for (const char* name : {"zorv-b.pkg", "Zorv Setup 1.0.dmg", "ZORV-a.msi", "zorv.zip", "my-zorv.dmg",
                           "zorv.dmg.download"})
    spit(downloads() / name, "x");
  fs::create_directories(downloads() / "zorv.pkg");              // a folder named like one
  spit(downloads() / "sub/zorv-deep.dmg", "x");                   // not descended into
  spit(home() / "outside/zorv-out.dmg", "x");
  // Links are judged by where they lead. This one resolves to a place outside the folder and is
  // left out, the next resolves to a sibling and is listed, and the third has no target and is
  // left out.
  fs::create_symlink(home() / "outside/zorv-out.dmg", downloads() / "zorv-link-out.dmg");
  fs::create_symlink(downloads() / "zorv-b.pkg", downloads() / "zorv-link-in.dmg");
  fs::create_symlink(downloads() / "gone.dmg", downloads() / "zorv-dangling.dmg");
  spit(downloads() / "zorv-\xFF.dmg", "x");  // not UTF-8

  // By lower-cased bytes: " " comes before "-".
  const std::vector<LeftoverInstaller> expected = {
      {found("Zorv Setup 1.0.dmg"), "Zorv Setup 1.0.dmg"},
      {found("ZORV-a.msi"), "ZORV-a.msi"},
      {found("zorv-b.pkg"), "zorv-b.pkg"},
      {found("zorv-b.pkg"), "zorv-link-in.dmg"},  // the resolved path, its own name
      {found("zorv-\xEF\xBF\xBD.dmg"), "zorv-\xEF\xBF\xBD.dmg"},
  };
  // A plain byte order would put "ZORV-a.msi" first, as "O" sorts before "o". The link and its
  // target share one path and are both listed, so equal paths aren't merged. The byte FF comes
  // back as EF BF BD, the UTF-8 form of U+FFFD, in path and name alike.
  EXPECT_EQ(list_leftover_installers(), expected);
  EXPECT_EQ(json::to_compact(expected[1]), R"({"path":")" + found("ZORV-a.msi") + R"(","name":"ZORV-a.msi"})");
}

TEST_F(FirstRunTest, NamesDifferingOnlyInCaseKeepTheFolderOrder) {
  spit(downloads() / "zorv.dmg", "x");
  spit(downloads() / "ZORV.dmg", "x");
  spit(downloads() / "Zorv.dmg", "x");
  std::vector<std::string> listed;  // the folder's own order
  // All three names are equal once lower-cased, so the sort has to be stable and must not break
  // ties by the original bytes.
  for (const auto& e : fs::directory_iterator(downloads())) listed.push_back(e.path().filename().string());
  std::vector<std::string> names;
  for (const auto& i : list_leftover_installers()) names.push_back(i.name);
  EXPECT_EQ(names, listed);
}

TEST_F(FirstRunTest, NothingWithoutADownloadsFolderAndNothingIsCreated) {
  fs::remove_all(downloads());
  EXPECT_EQ(user_dirs::downloads_dir_if_exists(), std::nullopt);
  EXPECT_TRUE(list_leftover_installers().empty());
  // Having nothing to move is a success with a count of 0; an error needs a file that failed.
  auto moved = trash_leftover_installers();
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, 0u);
  EXPECT_FALSE(fs::exists(downloads()));
  // A file in the folder's place is none either.
  spit(downloads(), "not a folder");
  EXPECT_EQ(user_dirs::downloads_dir_if_exists(), std::nullopt);
  EXPECT_TRUE(list_leftover_installers().empty());
  // An existing folder is found where downloads_dir() finds it.
  fs::remove(downloads());
  fs::create_directories(downloads());
  EXPECT_EQ(user_dirs::downloads_dir_if_exists(), downloads());
}

TEST_F(FirstRunTest, AnIsolatedDataRootNeverLooksAtDownloads) {
  spit(downloads() / "zorv.dmg", "x");
  // Shows that the file is listed under the default data root, so the empty list below can only
  // come from the second TempRoot.
  ASSERT_EQ(list_leftover_installers().size(), 1u);
  test::TempRoot isolated;
  EXPECT_TRUE(list_leftover_installers().empty());
  auto moved = trash_leftover_installers();
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, 0u);
  EXPECT_TRUE(fs::exists(downloads() / "zorv.dmg"));
}

TEST_F(FirstRunTest, TheRealGioMovesTheFileIntoTheTrashWithItsRestoreRecord) {
  if (!fs::exists("/usr/bin/gio")) GTEST_SKIP() << "gio is not installed";
  // The space, quotes and backslash check two things at once: the name reaches gio unchanged as
  // one argument, and the restore record encodes them as %20, %22 and %5C.
  const std::string name = "Zorv \"Setup\" \\1.0.dmg";
  spit(downloads() / name, "installer bytes");
  spit(downloads() / "notes.txt", "kept");
  auto moved = trash_leftover_installers();
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, 1u);
  EXPECT_FALSE(fs::exists(downloads() / name));
  EXPECT_TRUE(fs::exists(downloads() / "notes.txt"));
  // gio takes the home trash from XDG_DATA_HOME, which the fixture points into the private folder.
  EXPECT_EQ(slurp(trash() / "files" / name), "installer bytes");
  const std::string info = slurp(trash() / "info" / (name + ".trashinfo"));
  EXPECT_NE(info.find("[Trash Info]"), std::string::npos) << info;
  // The restore record names the original place, percent-encoded.
  EXPECT_NE(info.find("Path=" + fs::canonical(downloads()).string() + "/Zorv%20%22Setup%22%20%5C1.0.dmg"),
            std::string::npos)
      << info;
  EXPECT_TRUE(list_leftover_installers().empty());
}

TEST_F(FirstRunTest, AFailureIsRetriedOnceAfterAQuarterSecond) {
  test::InstalledFakeClock clock;
  spit(downloads() / "zorv.dmg", "x");
  // Each attempt is a new process, so the script remembers its first run through a marker file.
  // Run one finds no marker, creates it and exits 1; run two finds it, removes the installer given
  // as "$2" and exits 0.
  fake_gio("if [ -e \"" + (temp_.path() / "failed").string() + "\" ]; then rm \"$2\"; exit 0; fi\ntouch \"" +
           (temp_.path() / "failed").string() + "\"; exit 1");
  test::LogCapture log("zorv_lib::first_run", spdlog::level::warn);
  const auto before = clock.fake->now_mono();
  auto moved = trash_leftover_installers();
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, 1u);
  // The pause is taken on the fake clock, which moved by exactly one delay: one retry, and no wait
  // after the success.
  EXPECT_EQ(clock.fake->now_mono() - before, kRetryDelay);
  EXPECT_EQ(log.text(), "");
  // Exactly "trash" and the absolute path, twice.
  const std::string call = "2|trash|" + found("zorv.dmg") + "|\n";
  EXPECT_EQ(gio_log(), call + call);
}

TEST_F(FirstRunTest, FilesThatFailTwiceAreWarnedAndTheCountOrTheErrorAnswers) {
  test::InstalledFakeClock clock;
  spit(downloads() / "zorv-a.dmg", "x");
  spit(downloads() / "zorv-b.dmg", "x");
  fake_gio("exit 3");
  {
    test::LogCapture log("zorv_lib::first_run", spdlog::level::warn);
    // Both files fail, and both are warned about below, so one failure doesn't stop the others
    // from being tried. With nothing moved the answer is the general error, and the paths are only
    // in the log.
    auto moved = trash_leftover_installers();
    ASSERT_FALSE(moved);
    EXPECT_STREQ(moved.error().kind(), "config");
    EXPECT_EQ(moved.error().message(), kTrashFailed);
    const std::string text = log.text();
    EXPECT_NE(text.find("Couldn't trash leftover installer " + found("zorv-a.dmg") +
                        ": Couldn't move the installer to Trash."),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Couldn't trash leftover installer " + found("zorv-b.dmg")), std::string::npos) << text;
  }
  // One moved: the count, the other file only in the log.
  fake_gio("case \"$2\" in *zorv-b.dmg) rm \"$2\"; exit 0;; esac\nkill -9 $$");
  test::LogCapture log("zorv_lib::first_run", spdlog::level::warn);
  // Both files are still there, as "exit 3" removed nothing. For zorv-a.dmg the shell kills
  // itself, so an end by signal counts as a failure just like an exit code; zorv-b.dmg is removed,
  // which makes the count 1.
  auto moved = trash_leftover_installers();
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, 1u);
  EXPECT_NE(log.text().find(found("zorv-a.dmg")), std::string::npos);
  EXPECT_EQ(log.text().find(found("zorv-b.dmg")), std::string::npos);
}

TEST_F(FirstRunTest, AProgramThatCannotStartIsTheErrorWithItsReason) {
  path_.emplace("PATH", bin().string());  // no gio there
  auto trashed = trash_one(downloads() / "zorv.dmg");
  ASSERT_FALSE(trashed);
  EXPECT_STREQ(trashed.error().kind(), "config");
  EXPECT_TRUE(trashed.error().message().starts_with(std::string(kTrashFailed) + " ")) << trashed.error().message();
  // More than the fixed text and one space, so the reason itself can't be empty.
  EXPECT_GT(trashed.error().message().size(), kTrashFailed.size() + 1);
}

TEST_F(FirstRunTest, AHungTrashProgramIsKilledAtTenSecondsOfTheClock) {
  test::InstalledFakeClock clock;
  const fs::path started = temp_.path() / "started";
  // The script starts a child, then waits for it and so hangs. The child's process id is written
  // to a .tmp file and renamed, so "started" never appears half written.
  fake_gio("sleep 1000 &\necho $! > \"" + started.string() + ".tmp\"; mv \"" + started.string() + ".tmp\" \"" +
           started.string() + "\"\nwait");
  // trash_one blocks until its program ends or the clock passes the limit, so it runs on another
  // thread while this one moves the clock.
  auto attempt = std::async(std::launch::async, [&] { return trash_one(downloads() / "zorv.dmg"); });
  ASSERT_TRUE(test::eventually([&] { return fs::exists(started); }, 60s));
  const pid_t child = static_cast<pid_t>(std::stol(slurp(started)));
  std::chrono::seconds advanced = kTrashTimeout - 1s;
  clock.fake->advance(advanced);
  // With the clock one second short of the limit the run must still be going; the 300 ms are real
  // time.
  EXPECT_EQ(attempt.wait_for(300ms), std::future_status::timeout);
  // The run may read the clock for its deadline after the program has started: the clock goes on
  // in steps until the run ends, which it can only at 10 s after its start or later.
  while (attempt.wait_for(50ms) != std::future_status::ready && advanced < 10min) {
    // The total starts at 9 s, so the first step reaches 10 s. Each pass gives the run 50 ms of
    // real time to notice, and the cap of ten fake minutes ends the loop if it never does.
    clock.fake->advance(1s);
    advanced += 1s;
  }
  ASSERT_EQ(attempt.wait_for(0s), std::future_status::ready);
  EXPECT_GE(advanced, kTrashTimeout);
  auto trashed = attempt.get();
  ASSERT_FALSE(trashed);
  EXPECT_EQ(trashed.error().message(), kTrashFailed);
  // The whole group went: the program's own child too.
  EXPECT_TRUE(test::eventually([&] {
    // A line looks like "4711 (sleep) Z 1 ...". The state letter stands two places after the last
    // ")", searched from the end because the program name may contain one too. No file means the
    // process is gone; Z means it is dead and only waits to be reaped by its parent.
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  }));
}

}  // namespace
}  // namespace zorv::first_run
