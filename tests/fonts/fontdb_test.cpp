// Font databases: the shared one made once for every caller, and private copies with a
// document's own font files (families named once each, files that are no font skipped).

#include "fonts/fontdb.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/child_records.hpp"
#include "support/font_root.hpp"
#include "support/image_fixtures.hpp"
#include "support/quiet_fork.hpp"
#include "support/scoped_var.hpp"

namespace zorv::fontdb {
namespace {

using test::keep_font_root;

// A path that cannot be opened gives an empty vector, because the stream iterator then starts at
// its end. The tests assert that the files they need are not empty instead of checking the stream.
std::vector<std::uint8_t> file_bytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FontDbTest, EightThreadsAskingAtOnceGetOneDatabase) {
  keep_font_root();
  std::vector<FontDbHandle> got(8);
  std::vector<std::thread> threads;
  // The vector already has its eight elements, so nothing is reallocated while the threads run,
  // and each thread writes only its own element. The joins come before the first read of the
  // handles.
  for (auto& h : got) threads.emplace_back([&h] { h = shared_fontdb(); });
  for (auto& t : threads) t.join();
  for (const auto& h : got) EXPECT_EQ(h.get(), got.front().get());
  ASSERT_NE(fc_config(*got.front()), nullptr) << load_error(*got.front());
  EXPECT_EQ(default_family(*got.front()), "Inter 18pt");
}

TEST(FontDbTest, AddedFacesNameEachFamilyOnce) {
  keep_font_root();
  const auto regular = file_bytes("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
  const auto bold = file_bytes("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf");
  ASSERT_FALSE(regular.empty());
  ASSERT_FALSE(bold.empty());
  const char* bin = std::getenv("ZORV_TEST_BINARY_DIR");
  // The joined string is a temporary that lives until the whole initialisation is done, so its
  // c_str() stays valid while file_bytes reads. Without the variable the path does not exist, and
  // the WOFF2 case then gets empty bytes.
  const auto woff2 = file_bytes(bin ? (std::string(bin) + "/../../src/engines/fonts/data/PlayfairDisplay-Regular.woff2").c_str()
                                    : "/nonexistent");
  const std::vector<std::uint8_t> not_a_font = {'n', 'o', 't', ' ', 'a', ' ', 'f', 'o', 'n', 't'};
  struct Case {
    std::string name;
    std::vector<std::vector<std::uint8_t>> files;
    std::vector<std::string> want;
    // Tells whether the list is expected to give back the shared database itself rather than a
    // private copy.
    bool shared;
  };
  // The regular and the bold file carry the same family, so "DejaVu Sans" is wanted once. Bytes
  // that are no font add no name, yet that list still gets a private database; only the empty list
  // is answered with the shared one.
  const std::vector<Case> cases = {
      {"two files of one family", {regular, bold}, {"DejaVu Sans"}, false},
      {"a file that is no font", {not_a_font}, {}, false},
      {"no font between two", {bold, not_a_font, regular}, {"DejaVu Sans"}, false},
      {"a WOFF2 file", {woff2}, {"Playfair Display"}, false},
      {"empty list", {}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WithFaces with = fontdb_with_faces(c.files);
    EXPECT_EQ(with.families, c.want);
    EXPECT_EQ(with.db.get() == shared_fontdb().get(), c.shared);
    EXPECT_EQ(is_shared(with.db), c.shared);
    // fontdb_exact differs from fontdb_with_faces on the empty list: it gives a database of its
    // own there too.
    EXPECT_FALSE(is_shared(fontdb_exact(c.files).db));
    ASSERT_NE(fc_config(*with.db), nullptr);
    EXPECT_EQ(default_family(*with.db), "Inter 18pt");
  }
  EXPECT_FALSE(is_shared(nullptr));
}

// A set makes the comparisons independent of the order in which the directory is read.
std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A database's face folder is named by its owner, so that the folder of a killed process goes at
// the next sweep while those of running processes, of other pid namespaces and what is no folder
// of ours stay.
TEST(FontDbTest, TheFontFolderOfAKilledProcessGoesAtTheNextSweep) {
  namespace fs = std::filesystem;
  // The shared database is asked for before TMPDIR changes and before the fork, so making it
  // cannot add to the folder counted below, and the child inherits it ready made.
  keep_font_root();
  (void)shared_fontdb();
  const auto regular = file_bytes("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
  ASSERT_FALSE(regular.empty());
  testing::TempDir temp;
  testing::TempDir outside;
  test::ScopedVar tmpdir("TMPDIR", temp.path().string());
  const std::vector<std::vector<std::uint8_t>> files{regular};
  const WithFaces mine = fontdb_with_faces(files);
  ASSERT_EQ(names_in(temp.path()).size(), 1u);
  const std::string own = *names_in(temp.path()).begin();

  // A process that made a database and was killed before its destructor ran.
  const pid_t child = zorv::test::quiet_fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, which runs no destructors, so the folder of its database stays
  // behind as after a kill. Its exit status tells the parent whether the face was loaded.
  if (child == 0) {
    const WithFaces theirs = fontdb_with_faces(files);
    ::_exit(theirs.families.empty() ? 1 : 0);
  }
  int status = 0;
  // Waiting also reaps the child. Until then its pid would still exist as a zombie, and the sweep
  // has to meet an owner that is gone.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::set<std::string> left = names_in(temp.path());
  left.erase(own);
  ASSERT_EQ(left.size(), 1u);
  const std::string killed = *left.begin();
  EXPECT_TRUE(killed.starts_with("zorv-fonts-")) << killed;

  const std::string link = fs::read_symlink("/proc/self/ns/pid").string();
  // The link reads like "pid:[4026531836]". With '[' at 4 and ']' at 15 this takes 15 - 4 - 1 = 10
  // characters from position 5, the bare number.
  const std::string ns = link.substr(link.find('[') + 1, link.rfind(']') - link.find('[') - 1);
  const std::string self = std::to_string(::getpid());
  const std::string start = std::to_string(*process::process_start_time(::getpid()));
  // The parts after the prefix are namespace, pid, start time and a suffix. Pid 1 << 30 is
  // 1073741824, above the highest pid Linux gives out (4194304), so no running process can own
  // this folder.
  const std::string gone = "zorv-fonts-" + ns + "-" + std::to_string(1 << 30) + "-1-aaaaaa";
  // The pid is alive but the start time is not its own: a start of 5000 becomes 50001 here. A pid
  // taken over by a later process must not keep the old folder.
  const std::string reused = "zorv-fonts-" + ns + "-" + self + "-" + start + "1-bbbbbb";
  const std::string other_ns = "zorv-fonts-1-" + std::to_string(1 << 30) + "-1-cccccc";
  const std::string no_folder = "zorv-fonts-" + ns + "-" + std::to_string(1 << 30) + "-2-dddddd";
  const std::string a_link = "zorv-fonts-" + ns + "-" + std::to_string(1 << 30) + "-3-eeeeee";
  // The nested folder makes the sweep remove whole trees, as an empty folder would not show that.
  for (const auto& name : {gone, reused, other_ns}) fs::create_directories(temp.path() / name / "inner");
  std::ofstream(temp.path() / no_folder) << "a file";
  std::ofstream(outside / "kept") << "kept";
  fs::create_directory_symlink(outside.path(), temp.path() / a_link);

  // The three are the killed child's folder, the one with the impossible pid and the one with the
  // wrong start time.
  EXPECT_EQ(remove_stale_font_folders(temp.path()), 3u);
  EXPECT_EQ(names_in(temp.path()), (std::set<std::string>{own, other_ns, no_folder, a_link}));
  EXPECT_TRUE(fs::exists(outside / "kept"));
  EXPECT_EQ(mine.families, std::vector<std::string>{"DejaVu Sans"});
  EXPECT_FALSE(fs::is_empty(temp.path() / own)) << "the live database keeps its faces";
}

// What fc-query reads from a committed font file: "family|weight" of its first face.
std::string fc_query(const std::filesystem::path& file) {
  // The path goes to the shell in single quotes, so it must not hold one itself. The format ends
  // without a newline, which lets the answer be compared as it is. If fc-query is missing or
  // cannot read the file, the answer is empty and the comparison fails.
  const std::string cmd = "fc-query -i 0 -f '%{family[0]}|%{weight}' '" + file.string() + "' 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

TEST(FontDbTest, CarriedFilesNameTheirFamilyAndWeight) {
  const char* bin = std::getenv("ZORV_TEST_BINARY_DIR");
  if (!bin) GTEST_SKIP() << "run through ctest (ZORV_TEST_BINARY_DIR names the build folder)";
  // The data folder is found from the build folder, which has to lie two levels below the source
  // root.
  const auto data = std::filesystem::path(bin) / ".." / ".." / "src" / "engines" / "fonts" / "data";
  // fontconfig's weights: 80 regular (400), 180 semibold (600), 200 bold (700).
  const std::pair<const char*, const char*> cases[] = {
      {"Inter18pt-Regular.ttf", "Inter 18pt|80"},
      {"Inter18pt-SemiBold.ttf", "Inter 18pt|180"},
      {"Inter18pt-Bold.ttf", "Inter 18pt|200"},
      {"PlayfairDisplay-Regular.woff2", "Playfair Display|80"},
  };
  for (const auto& [file, want] : cases) EXPECT_EQ(fc_query(data / file), want) << file;
}

}  // namespace
}  // namespace zorv::fontdb
