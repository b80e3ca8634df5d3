// Proxies, posters and model frames against fake ffmpeg, ffprobe and qlmanage scripts that record
// their arguments: the cache keys and folders, retention, the exact argument vectors, the
// failures that leave nothing behind, and a stopped run that leaves no process.

#include "video/derivatives.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/cancel.hpp"
#include "core/hash.hpp"
#include "platform/process.hpp"
#include "support/file_bytes.hpp"
#include "support/image_fixtures.hpp"
#include "support/temp_root.hpp"
#include "video/video.hpp"

namespace zorv::video {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Runs = std::vector<std::vector<std::string>>;

constexpr std::int64_t kDay = 86'400;

// The stream is a temporary that closes at the end of its own statement, so the script is complete
// on disk before it becomes executable and can be run.
void write_fake(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body;
  ::chmod(p.c_str(), 0755);
}

// Gives `p` an exact modification time, with the access time equal to it unless `atime_s` is
// passed. The ASSERT returns from this helper alone; the calling test goes on with the failure
// recorded.
void set_times(const fs::path& p, std::int64_t mtime_s, long mtime_ns = 0,
               std::optional<std::int64_t> atime_s = std::nullopt) {
  // utimensat takes the access time first and the modification time second.
  const timespec times[2] = {{atime_s.value_or(mtime_s), 0}, {mtime_s, mtime_ns}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Hashes a byte stream that the test wrote out by hand and prints it as 16 zero-padded hex digits.
// It shares only the hash function with the code under test, so a changed field order or width in
// the key shows as a mismatch.
std::string key_of_stream(const std::string& bytes) {
  return fmt::format("{:016x}", hash::siphash13(std::string_view(bytes)));
}

// Polls every 5 ms. The condition is tested before the deadline, so it is asked at least once even
// with a limit of zero.
bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Members of process group `pgid` that still run (a zombie left to the first process has ended).
std::vector<std::string> live_members(const std::string& pgid) {
  std::vector<std::string> live;
  auto r = process::run("pgrep", process::Options{.args = {"-g", pgid}});
  if (!r) return live;
  std::istringstream in(r->out);
  for (std::string pid; in >> pid;) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    // A process can end between pgrep's listing and this read; one without a readable stat line is
    // not counted as live.
    if (!std::getline(stat, line)) continue;
    // The program name in /proc stat stands in parentheses and may itself contain spaces or a ')',
    // so the search runs from the end. In "12 (a) b) S 1" the last ')' is followed by a space and
    // then the state letter, two characters on.
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z')
      live.push_back(pid);
  }
  return live;
}

// Each test starts with an ffmpeg that succeeds and an ffprobe that reports 10 seconds, and
// replaces either one as needed. Both are registered through the found-tool overrides instead of
// PATH, and TearDown drops those overrides so that no later test is handed a script in this test's
// folder.
class Derivatives : public test::TempRootTest {
 protected:
  void SetUp() override {
    ffmpeg("");
    ffprobe(R"({"format":{"duration":"10.000000"}})");
  }
  void TearDown() override {
    forget_found_tool_for_test("ffmpeg");
    forget_found_tool_for_test("ffprobe");
  }

  // A fake ffmpeg that records its arguments, runs `before` and then writes its last argument
  // (unless `before` exits).
  void ffmpeg(const std::string& before) {
    // The arguments are logged before `before` runs, so a run that fails or is killed there still
    // counts in runs(). The log is appended to, one argument per line with "--end--" after each
    // run. The empty `for last` loop leaves the final argument, the output path, in $last for
    // `before` and the closing printf.
    write_fake(dir_ / "ffmpeg", "{ for a; do printf '%s\\n' \"$a\"; done; echo '--end--'; } >> '" +
                                      (dir_ / "ffmpeg.log").string() + "'\nfor last; do :; done\n" +
                                      before + "\nprintf 'jpeg' > \"$last\"\n");
    set_found_tool_for_test("ffmpeg", dir_ / "ffmpeg");
  }
  void ffprobe(const std::string& json) {
    // The quoted 'JSON' delimiter stops the shell from expanding anything inside the text.
    write_fake(dir_ / "ffprobe", "cat <<'JSON'\n" + json + "\nJSON\n");
    set_found_tool_for_test("ffprobe", dir_ / "ffprobe");
  }
  // Splits the log into one argument list per run. Parsing starts with one open list and each
  // "--end--" opens another, so the list still open at the end is dropped: two logged runs give
  // three lists, then two. Without a log the single empty list is dropped and the result is empty.
  Runs runs() const {
    Runs out(1);
    std::ifstream in(dir_ / "ffmpeg.log");
    for (std::string line; std::getline(in, line);) {
      if (line == "--end--") out.emplace_back();
      else out.back().push_back(line);
    }
    out.pop_back();
    return out;
  }
  // The "-ss" value of every run.
  std::vector<std::string> seeks() const {
    std::vector<std::string> out;
    for (const auto& run : runs())
      for (std::size_t i = 0; i + 1 < run.size(); ++i)
        if (run[i] == "-ss") out.push_back(run[i + 1]);
    return out;
  }
  // Writes the five bytes "video" and then sets the length, so a source above the proxy threshold
  // needs no real content. The fake programs never read it.
  fs::path source(const std::string& name, std::uintmax_t size = 5) {
    const fs::path p = dir_ / name;
    zorv::test::spit(p, "video");
    fs::resize_file(p, size);
    return p;
  }
  fs::path folder(std::string_view name) const { return root() / ".cache" / std::string(name); }
  static std::vector<std::string> temporaries(const fs::path& dir) {
    std::vector<std::string> out;
    // With the error code, a folder that does not exist yields no entries instead of throwing, so
    // "no temporaries" also holds before the cache folder is made.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
      if (e.path().filename().string().find(".tmp.") != std::string::npos)
        out.push_back(e.path().filename().string());
    return out;
  }
  // Works out the key the code should use from the file's present size and modification time. Call
  // it while the source still has the time the derivative was made under; after a touch it gives
  // another key.
  std::string key(const fs::path& src, std::string_view kind) const {
    struct stat st {};
    EXPECT_EQ(::stat(src.c_str(), &st), 0);
    // The seconds are widened to 128 bits before the multiplication, and a time before 1970
    // becomes 0 as a whole, nanoseconds included.
    const unsigned __int128 ns = st.st_mtim.tv_sec < 0
                                     ? 0
                                     : static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1'000'000'000U +
                                           static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
    return derivative_cache_key(src.native(), static_cast<std::uint64_t>(st.st_size), ns, kind);
  }

  // Holds the sources, the fake programs and their logs, apart from the cache, which lies under
  // root().
  zorv::testing::TempDir dir_;
};

// ---- keys and folders

TEST(DerivativeKey, IsSipHashOfTheWrittenOutStream) {
  // The byte 0xFF closes the path and the kind in the stream. It cannot occur in valid UTF-8, and
  // invalid path bytes are replaced first, so neither text can run into the next field.
  const std::string ff(1, '\xFF');
  const std::string zeros8(8, '\0'), zeros16(16, '\0');
  // This is 3 * 2^64 + 7, so the low eight bytes hold 7 and the high eight hold 3. A time cut to
  // 64 bits would lose the 3.
  const unsigned __int128 above_u64 = (static_cast<unsigned __int128>(3) << 64) + 7;
  struct Case {
    const char* what;
    std::string path;
    std::uint64_t size;
    unsigned __int128 mtime_ns;
    std::string kind;
    std::string stream;
  };
  // Each stream is path, 0xFF, size in 8 bytes, time in 16 bytes, kind, 0xFF, with numbers in
  // little-endian order: 2^32 + 5 is 05 00 00 00 01 00 00 00. The two bad bytes FF FE each become
  // their own EF BF BD. Strings with zero bytes pass an explicit length, since they would
  // otherwise end at the first zero, and "clip.mov" is a separate literal because its 'c' would be
  // read as part of the hex escape before it.
  const std::vector<Case> cases = {
      {"all zero", "/v/clip.mov", 0, 0, "poster", "/v/clip.mov" + ff + zeros8 + zeros16 + "poster" + ff},
      {"invalid UTF-8 in the path, replaced", "/v/\xFF\xFE" "clip.mov", 5, 0, "proxy720",
       "/v/\xEF\xBF\xBD\xEF\xBF\xBD" "clip.mov" + ff + std::string("\x05", 1) + std::string(7, '\0') +
           zeros16 + "proxy720" + ff},
      {"a size above 2^32", "a.mp4", (std::uint64_t{1} << 32) + 5, 0, "poster",
       "a.mp4" + ff + std::string("\x05\x00\x00\x00\x01\x00\x00\x00", 8) + zeros16 + "poster" + ff},
      {"a time with a fraction of a second", "a.mp4", 0, 1'700'000'000'123'456'789ULL, "llmframe-2of4",
       "a.mp4" + ff + zeros8 +
           std::string("\x15\xcd\x85\x3d\xfe\x9c\x97\x17\x00\x00\x00\x00\x00\x00\x00\x00", 16) +
           "llmframe-2of4" + ff},
      {"a time beyond 64 bits", "a.mp4", 0, above_u64, "poster",
       "a.mp4" + ff + zeros8 +
           std::string("\x07\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00", 16) +
           "poster" + ff},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string key = derivative_cache_key(c.path, c.size, c.mtime_ns, c.kind);
    EXPECT_EQ(key, key_of_stream(c.stream));
    // The width is fixed, so a hash with leading zeros must still fill 16 digits.
    EXPECT_EQ(key.size(), 16u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

TEST_F(Derivatives, KeysReadTheSourcesTimeAndKeepTheCallersText) {
  const fs::path clip = source("clip.mov", 7);
  struct Case {
    const char* what;
    std::int64_t sec;
    long nsec;
    unsigned __int128 expected_ns;
  };
  // The second case has 5 nanoseconds on top of a negative second, and the expected time is still
  // 0, not 5.
  const std::vector<Case> cases = {
      {"a fraction of a second", 1'700'000'000, 123'456'789, 1'700'000'000'123'456'789ULL},
      {"before 1970 counts as 0", -86'400, 5, 0},
      {"the epoch itself", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the time changes between cases; the size stays 7, which is the size passed to the
    // expected key below.
    set_times(clip, c.sec, c.nsec);
    auto slot = cache_dir_and_key(clip, "poster", kPosterFolder);
    ASSERT_TRUE(slot) << slot.error().message();
    EXPECT_EQ(slot->key, derivative_cache_key(clip.native(), 7, c.expected_ns, "poster"));
    EXPECT_EQ(slot->dir, folder(kPosterFolder));
    EXPECT_TRUE(fs::is_directory(slot->dir));
  }
  // One file through two path texts: two keys.
  const fs::path dotted = dir_.path() / "." / "clip.mov";
  // Joining with "." does not normalize the path, so both calls reach the same file with the same
  // size and time, and only the text can make the keys differ.
  EXPECT_NE(cache_dir_and_key(dotted, "poster", kPosterFolder)->key,
            cache_dir_and_key(clip, "poster", kPosterFolder)->key);

  auto missing = cache_dir_and_key(dir_ / "missing.mov", "poster", kPosterFolder);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().io_kind(), IoKind::NotFound);
}

// Computing a key also sweeps the folder it is for. The entries sit one second either side of 30
// days (2,592,000 seconds), and what decides is the modification time of regular files directly in
// that folder.
TEST_F(Derivatives, EntriesOlderThanThirtyDaysGoWhenAKeyIsComputed) {
  const fs::path clip = source("clip.mov");
  const fs::path posters = folder(kPosterFolder);
  fs::create_directories(posters / "kept-folder");
  const std::int64_t now = now_s();
  // Taken before the call under test. The clock only moves on from here, so an entry at limit - 1
  // is past the limit by the time of the sweep.
  const std::int64_t limit = now - 30 * kDay;
  for (const char* name : {"old.jpg", "young.jpg", "read-daily.jpg"}) zorv::test::spit(posters / name, "x");
  set_times(posters / "old.jpg", limit - 1);
  set_times(posters / "young.jpg", limit + 1);
  set_times(posters / "read-daily.jpg", limit - 1, 0, now);  // read today, written 30 days ago
  set_times(posters / "kept-folder", limit - 100);
  zorv::test::spit(folder(kProxyFolder) / "other-folder.mp4", "x");
  set_times(folder(kProxyFolder) / "other-folder.mp4", limit - 1);

  // No poster is made by this call; asking for the key and folder is enough to start the sweep.
  ASSERT_TRUE(cache_dir_and_key(clip, "poster", kPosterFolder));
  EXPECT_FALSE(fs::exists(posters / "old.jpg"));
  EXPECT_TRUE(fs::exists(posters / "young.jpg"));
  EXPECT_FALSE(fs::exists(posters / "read-daily.jpg"));
  EXPECT_TRUE(fs::exists(posters / "kept-folder")) << "only files are deleted";
  EXPECT_TRUE(fs::exists(folder(kProxyFolder) / "other-folder.mp4")) << "only the keyed folder";

  // A poster written 30 days ago is deleted by the next request and made again.
  auto first = poster_path(clip);
  ASSERT_TRUE(first) << first.error().message();
  set_times(*first, limit - 1, 0, now);
  auto again = poster_path(clip);
  ASSERT_TRUE(again);
  // The source itself was not touched, so its key and the poster's path stay the same; only the
  // run count and the new time show that it was made again.
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(runs().size(), 2u);
  struct stat st {};
  ASSERT_EQ(::stat(again->c_str(), &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, limit) << "written again";
}

// ---- proxies

TEST_F(Derivatives, ProxiesAreMadeOnlyAboveTheThresholdWithTheExactArguments) {
  // Exactly the threshold is still small: the next source, one byte larger, is the first to get a
  // proxy.
  const fs::path small = source("small.mov", kProxyMinSourceBytes);
  auto none = proxy_path(small);
  ASSERT_TRUE(none) << none.error().message();
  // The outer result is a success and the inner optional is empty, which means "no proxy" and not
  // an error.
  EXPECT_FALSE(*none);
  // This has to be checked before the big source is encoded, since that creates the cache folder.
  EXPECT_FALSE(fs::exists(root() / ".cache")) << "no folder for a small source";
  EXPECT_TRUE(runs().empty());
  EXPECT_FALSE(existing_proxy_path(small));

  const fs::path big = source("big.mov", kProxyMinSourceBytes + 1);
  auto made = proxy_path(big);
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_TRUE(*made);
  // Computed before the touch further down, so it names the proxy of the untouched source.
  const fs::path expected = folder(kProxyFolder) / (key(big, "proxy720") + ".mp4");
  EXPECT_EQ(**made, expected);
  // The fake ffmpeg wrote this text to its temporary output, so finding it here shows that the
  // output ended up under the final name.
  EXPECT_EQ(zorv::test::slurp(expected), "jpeg");
  ASSERT_EQ(runs().size(), 1u);
  const std::vector<std::string> args = runs()[0];
  ASSERT_EQ(args.size(), 18u);
  const std::vector<std::string> head(args.begin(), args.end() - 1);
  // The scale caps the height at 720 without enlarging: 1920x1080 becomes 1280x720, while a
  // 360-line source stays at 360. The width of -2 keeps the proportions and an even number. The
  // quotes keep the comma inside min() from ending the filter.
  EXPECT_EQ(head, (std::vector<std::string>{"-y", "-i", big.string(), "-vf", "scale=-2:'min(720,ih)'",
                                            "-c:v", "libx264", "-preset", "veryfast", "-crf", "26",
                                            "-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart"}));
  // The last argument is random in part, so its form is tested on its own. It lies in the same
  // folder as the final file, and ends in .mp4 because ffmpeg picks the container from the
  // extension.
  const fs::path tmp = args.back();
  EXPECT_EQ(tmp.parent_path(), folder(kProxyFolder));
  EXPECT_TRUE(tmp.filename().string().starts_with(key(big, "proxy720") + "."));
  EXPECT_TRUE(tmp.string().ends_with(".tmp.mp4"));
  EXPECT_EQ(existing_proxy_path(big), expected);

  // Cached: nothing runs. Touched: a new key and a new encode.
  EXPECT_EQ(proxy_path(big).value(), expected);
  EXPECT_EQ(runs().size(), 1u);
  // The source was created moments ago, so a time one minute back is sure to differ and to give
  // another key.
  set_times(big, now_s() - 60);
  auto touched = proxy_path(big);
  ASSERT_TRUE(touched && *touched);
  EXPECT_NE(**touched, expected);
  EXPECT_EQ(runs().size(), 2u);
  EXPECT_TRUE(temporaries(folder(kProxyFolder)).empty());
}

TEST_F(Derivatives, AFailedEncodeIsNoProxyAndLeavesNothing) {
  const fs::path big = source("big.mov", kProxyMinSourceBytes + 1);
  struct Case {
    const char* what;
    std::string before;
  };
  // The three ways a run can go wrong: a bad exit with a partial file, a good exit with no file,
  // and a death by signal with a partial file.
  const std::vector<Case> cases = {
      {"non-zero exit after writing", "printf 'half' > \"$last\"; exit 1"},
      {"success without an output file", "exit 0"},
      {"killed by a signal", "printf 'half' > \"$last\"; kill -9 $$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ffmpeg(c.before);
    auto r = proxy_path(big);
    ASSERT_TRUE(r) << r.error().message();
    // A failed encode is reported as a success without a proxy, so a caller can carry on without
    // one. The source is unchanged between cases, so a file wrongly kept under the final name
    // would show in the next check.
    EXPECT_FALSE(*r);
    EXPECT_TRUE(temporaries(folder(kProxyFolder)).empty());
    EXPECT_FALSE(existing_proxy_path(big));
  }
  // An override of nullopt stands for a program that is not installed; it gives the same empty
  // answer as a failed encode.
  set_found_tool_for_test("ffmpeg", std::nullopt);
  EXPECT_FALSE(proxy_path(big).value());

  // ffmpeg is still absent here, yet a missing source is an error and not an empty answer.
  auto missing = proxy_path(dir_ / "missing.mov");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().io_kind(), IoKind::NotFound);
}

// ---- posters

TEST_F(Derivatives, PostersComeFromFfmpegAndAreCached) {
  const fs::path clip = source("clip.mov");
  auto poster = poster_path(clip);
  ASSERT_TRUE(poster) << poster.error().message();
  const fs::path jpg = folder(kPosterFolder) / (key(clip, "poster") + ".jpg");
  EXPECT_EQ(*poster, jpg);
  ASSERT_EQ(runs().size(), 1u);
  const auto args = runs()[0];
  ASSERT_EQ(args.size(), 12u);
  // "-ss" stands before "-i", which makes it a seek in the input. The filter caps the width at
  // 1024 and keeps smaller clips as they are: 1920x1080 becomes 1024x576.
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.end() - 1),
            (std::vector<std::string>{"-y", "-ss", "0.5", "-i", clip.string(), "-frames:v", "1", "-vf",
                                      "scale='min(1024,iw)':-2", "-q:v", "3"}));
  EXPECT_TRUE(args.back().ends_with(".tmp.jpg"));
  EXPECT_EQ(fs::path(args.back()).parent_path(), folder(kPosterFolder));
  // ffmpeg makes its file for everyone to read; the cache keeps it for the owner alone.
  EXPECT_EQ(fs::status(jpg).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_EQ(poster_path(clip).value(), jpg);
  EXPECT_EQ(runs().size(), 1u) << "a second call runs nothing";

  // A cached ".png" serves when there is no ".jpg", and a ".jpg" wins over it.
  const fs::path other = source("other.mov");
  const fs::path png = folder(kPosterFolder) / (key(other, "poster") + ".png");
  // Put there by hand under the key the code will compute, so the lookup can be tested without
  // running a program. The run count at the end stays at 1.
  zorv::test::spit(png, "png");
  EXPECT_EQ(poster_path(other).value(), png);
  zorv::test::spit(folder(kPosterFolder) / (key(other, "poster") + ".jpg"), "jpg");
  EXPECT_EQ(poster_path(other).value(), folder(kPosterFolder) / (key(other, "poster") + ".jpg"));
  EXPECT_EQ(runs().size(), 1u);
}

// Adds a fake qlmanage, which is looked up on PATH and not through the overrides. Its folder goes
// in front of the old PATH, which must remain because the scripts call programs such as basename.
class QuickLook : public Derivatives {
 protected:
  void SetUp() override {
    Derivatives::SetUp();
    const char* path = std::getenv("PATH");
    // Copied into a string because the pointer from getenv may no longer be valid after setenv.
    saved_path_ = path ? path : "";
    fs::create_directories(bin_);
    ::setenv("PATH", (bin_.string() + ":" + saved_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    Derivatives::TearDown();
  }
  // A fake qlmanage that records its arguments and runs `body` ($5 is the output folder, $6 the
  // source).
  void qlmanage(const std::string& body) {
    // Unlike the ffmpeg log this file is overwritten, so it holds the arguments of the latest run
    // only. They are written before `body`, so a failing body still leaves them.
    write_fake(bin_ / "qlmanage", "printf '%s\\n' \"$@\" > '" + (dir_ / "ql.args").string() + "'\n" + body);
  }
  std::vector<std::string> ql_args() const {
    std::ifstream in(dir_ / "ql.args");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Built from the base class's dir_, which exists by the time this member is initialized.
  fs::path bin_ = dir_ / "bin";
  std::string saved_path_;
};

TEST_F(QuickLook, APosterFfmpegCannotMakeComesFromQuickLookNamedAfterTheSource) {
  ffmpeg("exit 1");
  // Writes the wanted file, clip.xyz.png with the source's full name kept, and a second image as a
  // decoy. The contents differ, so the check on "png" below proves which one was taken.
  qlmanage("printf 'png' > \"$5/$(basename \"$6\").png\"\nprintf 'other' > \"$5/other.png\"\n");
  const fs::path clip = source("clip.xyz");
  auto poster = poster_path(clip);
  ASSERT_TRUE(poster) << poster.error().message();
  const fs::path png = folder(kPosterFolder) / (key(clip, "poster") + ".png");
  EXPECT_EQ(*poster, png);
  EXPECT_EQ(zorv::test::slurp(png), "png");
  EXPECT_EQ(fs::status(png).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const auto args = ql_args();
  // Four fixed arguments, then the scratch folder at index 4 and the source at index 5.
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 4),
            (std::vector<std::string>{"-t", "-s", "1024", "-o"}));
  EXPECT_EQ(args[5], clip.string());
  EXPECT_FALSE(fs::exists(args[4])) << "the scratch folder is removed";
  EXPECT_TRUE(temporaries(folder(kPosterFolder)).empty());
  EXPECT_EQ(runs().size(), 1u);

  // Cached: neither program runs again.
  fs::remove(dir_ / "ql.args");
  EXPECT_EQ(poster_path(clip).value(), png);
  EXPECT_EQ(runs().size(), 1u);
  EXPECT_FALSE(fs::exists(dir_ / "ql.args"));
}

TEST_F(QuickLook, NoPosterFromEitherProgramIsTheRefusal) {
  struct Case {
    const char* what;
    std::optional<std::string> ffmpeg_before;  // nullopt: no ffmpeg
    std::string ql_body;
  };
  // In the second case the output is clip.png while the source is clip.xyz, so the name expected
  // is clip.xyz.png and the file does not count.
  const std::vector<Case> cases = {
      {"ffmpeg fails, Quick Look fails", "exit 1", "exit 1"},
      {"no ffmpeg, Quick Look writes another name", std::nullopt, "printf 'x' > \"$5/clip.png\""},
      {"ffmpeg writes nothing, Quick Look succeeds without a file", "exit 0", "exit 0"},
  };
  const fs::path clip = source("clip.xyz");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.ffmpeg_before) ffmpeg(*c.ffmpeg_before);
    else set_found_tool_for_test("ffmpeg", std::nullopt);
    qlmanage(c.ql_body);
    auto poster = poster_path(clip);
    ASSERT_FALSE(poster);
    // Asserted first because the next line reads through the pointer.
    ASSERT_NE(poster.error().get<app_error::Client>(), nullptr);
    EXPECT_EQ(poster.error().get<app_error::Client>()->status, 422);
    // message() puts the status in front of the text; the bare text is checked in the next test.
    EXPECT_EQ(poster.error().message(), "request rejected (422): No poster could be generated for \"clip.xyz\".");
    EXPECT_TRUE(temporaries(folder(kPosterFolder)).empty());
    const auto args = ql_args();
    ASSERT_EQ(args.size(), 6u);
    EXPECT_FALSE(fs::exists(args[4]));
  }
}

TEST_F(Derivatives, WithoutQuickLookAPosterFfmpegCannotMakeIsTheRefusal) {
  // A qlmanage on PATH would be tried after ffmpeg fails, and the test would no longer show the
  // case it is named for.
  ASSERT_FALSE(process::find_program("qlmanage")) << "this machine has a qlmanage";
  ffmpeg("exit 1");
  const fs::path clip = source("clip.xyz");
  auto poster = poster_path(clip);
  ASSERT_FALSE(poster);
  EXPECT_EQ(poster.error().get<app_error::Client>()->status, 422);
  EXPECT_EQ(poster.error().get<app_error::Client>()->text, "No poster could be generated for \"clip.xyz\".");
  EXPECT_TRUE(temporaries(folder(kPosterFolder)).empty());
  set_found_tool_for_test("ffmpeg", std::nullopt);
  EXPECT_FALSE(poster_path(clip));

  // A missing source keeps its own NotFound and is not turned into the 422 refusal, even with no
  // ffmpeg present.
  auto missing = poster_path(dir_ / "missing.mov");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().io_kind(), IoKind::NotFound);
}

// ---- frames

TEST_F(Derivatives, FramesAreSpreadOverTheClipAfterThePoster) {
  const fs::path clip = source("clip.mov");
  auto frames = llm_frame_paths(clip, 4);
  ASSERT_TRUE(frames) << frames.error().message();
  const fs::path posters = folder(kPosterFolder);
  EXPECT_EQ(*frames, (std::vector<fs::path>{posters / (key(clip, "poster") + ".jpg"),
                                            posters / (key(clip, "llmframe-2of4") + ".jpg"),
                                            posters / (key(clip, "llmframe-3of4") + ".jpg"),
                                            posters / (key(clip, "llmframe-4of4") + ".jpg")}));
  // The first frame is the poster at 0.5. Frame i of n is then taken at duration * (i - 1) / n, so
  // 10 seconds and 4 frames give 10 * 1 / 4 = 2.500, then 5.000 and 7.500.
  EXPECT_EQ(seeks(), (std::vector<std::string>{"0.5", "2.500", "5.000", "7.500"}));
  // The third run, which makes frame 3 of 4. Apart from the time its arguments are those of a
  // poster.
  const auto args = runs().at(2);
  ASSERT_EQ(args.size(), 12u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.end() - 1),
            (std::vector<std::string>{"-y", "-ss", "5.000", "-i", clip.string(), "-frames:v", "1", "-vf",
                                      "scale='min(1024,iw)':-2", "-q:v", "3"}));
  // All cached now.
  EXPECT_EQ(llm_frame_paths(clip, 4).value(), *frames);
  EXPECT_EQ(runs().size(), 4u);
}

TEST_F(Derivatives, FrameCountsDurationsAndAMissingProbe) {
  struct Case {
    const char* what;
    std::uint32_t count;
    std::optional<std::string> probe;  // nullopt: no ffprobe
    std::vector<std::string> seeks;
  };
  // The count is held between 1 and 8, so 20 frames of a 10 second clip lie 1.25 seconds apart.
  // For 2.0005 seconds and 3 frames the times 0.66683 and 1.33367 round to 0.667 and 1.334. A clip
  // of 1 second, an unreadable duration or no ffprobe leaves the poster alone.
  const std::vector<Case> cases = {
      {"count 0 is the poster", 0, R"({"format":{"duration":"10.0"}})", {"0.5"}},
      {"count 1 is the poster", 1, R"({"format":{"duration":"10.0"}})", {"0.5"}},
      {"count 20 is 8", 20, R"({"format":{"duration":"10.0"}})",
       {"0.5", "1.250", "2.500", "3.750", "5.000", "6.250", "7.500", "8.750"}},
      {"three decimals, rounded", 3, R"({"format":{"duration":"2.0005"}})", {"0.5", "0.667", "1.334"}},
      {"a clip of 1 second", 4, R"({"format":{"duration":"1.000000"}})", {"0.5"}},
      {"no duration", 4, R"({"format":{"duration":"N/A"}})", {"0.5"}},
      {"no ffprobe", 4, std::nullopt, {"0.5"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The log is appended to across runs, so it is cleared for seeks() to see this case only.
    fs::remove(dir_ / "ffmpeg.log");
    if (c.probe) ffprobe(*c.probe);
    else set_found_tool_for_test("ffprobe", std::nullopt);
    // A new name for each case gives new keys; with a shared source the cached poster would be
    // found and its "0.5" would be missing from the log.
    const fs::path clip = source("clip" + std::to_string(n++) + ".mov");
    auto frames = llm_frame_paths(clip, c.count);
    ASSERT_TRUE(frames) << frames.error().message();
    EXPECT_EQ(frames->size(), c.seeks.size());
    EXPECT_EQ(seeks(), c.seeks);
  }
}

TEST_F(Derivatives, AFailedFrameIsLeftOutAndTheRestKeepTheirOrder) {
  // Fails only the run that has 5.000 among its arguments, which is frame 3 of 4, and leaves a
  // partial file behind for the code to clear up.
  ffmpeg("for a; do [ \"$a\" = 5.000 ] && { printf 'half' > \"$last\"; exit 1; }; done");
  const fs::path clip = source("clip.mov");
  auto frames = llm_frame_paths(clip, 4);
  ASSERT_TRUE(frames) << frames.error().message();
  const fs::path posters = folder(kPosterFolder);
  // The last frame keeps its own name, 4of4; frames are not renumbered to close the gap.
  EXPECT_EQ(*frames, (std::vector<fs::path>{posters / (key(clip, "poster") + ".jpg"),
                                            posters / (key(clip, "llmframe-2of4") + ".jpg"),
                                            posters / (key(clip, "llmframe-4of4") + ".jpg")}));
  EXPECT_TRUE(temporaries(posters).empty());

  // No poster: the poster's refusal, and no frame is tried.
  ffmpeg("exit 1");
  fs::remove(dir_ / "ffmpeg.log");
  const fs::path bad = source("bad.mov");
  auto refused = llm_frame_paths(bad, 4);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().get<app_error::Client>()->status, 422);
  // The single run is the attempt at the poster.
  EXPECT_EQ(runs().size(), 1u);
}

// ---- what reaches the programs

TEST_F(Derivatives, InputsReachFfmpegAsAbsolutePathsAndKeysKeepTheText) {
  const fs::path cwd = fs::current_path();
  // Puts the working directory back even when an ASSERT returns early. As a local it does so
  // before the fixture removes the folder the test is standing in.
  struct Restore {
    fs::path cwd;
    ~Restore() { fs::current_path(cwd); }
  } restore{cwd};
  fs::current_path(dir_.path());
  // Read back from the system instead of reusing dir_, since the temporary path may lead through a
  // symbolic link and the absolute paths are built from the resolved form.
  const fs::path here = fs::current_path();
  fs::create_directories("https:/h");
  // Names that ffmpeg would otherwise take for an option, a network address and its concat
  // protocol. Made absolute, each starts with '/' and can only be a file.
  for (const std::string text : {"-x.mov", "https://h/x.mov", "concat:a|b"}) {
    SCOPED_TRACE(text);
    zorv::test::spit(dir_.path() / text, "video");
    fs::remove(dir_ / "ffmpeg.log");
    auto frames = llm_frame_paths(text, 2);
    ASSERT_TRUE(frames) << frames.error().message();
    // The key is still made from the relative text as the caller gave it, although ffmpeg gets the
    // absolute path.
    EXPECT_EQ(frames->front().filename(), key(text, "poster") + ".jpg");
    const auto all = runs();
    ASSERT_EQ(all.size(), 2u);
    for (const auto& args : all) {
      ASSERT_GE(args.size(), 5u);
      EXPECT_EQ(args[3], "-i");
      EXPECT_EQ(args[4], (here / text).string());
      EXPECT_EQ(args[4].front(), '/');
    }
  }
  const std::string big = "-big.mov";
  zorv::test::spit(dir_.path() / big, "video");
  fs::resize_file(dir_.path() / big, kProxyMinSourceBytes + 1);
  fs::remove(dir_ / "ffmpeg.log");
  ASSERT_TRUE(proxy_path(big).value());
  // A proxy run has no "-ss" pair, so its input is at index 2 and not 4.
  EXPECT_EQ(runs().at(0).at(2), (here / big).string());
}

TEST_F(Derivatives, AStoppedRunLeavesNoProcessAndNoTemporaryFile) {
  const fs::path pid_file = dir_ / "ffmpeg.pid";
  // The script leaves a partial output and a background child before it records its own process
  // id, so once the id can be read there is something of each kind to clean up. The id serves as
  // the group id below, which relies on the program being started as the leader of its own group.
  ffmpeg("printf 'half' > \"$last\"\nsleep 30 &\necho $$ > '" + pid_file.string() + "'\nsleep 30");
  const fs::path big = source("big.mov", kProxyMinSourceBytes + 1);
  struct Case {
    const char* what;
    std::function<bool(const CancelToken&)> call;  // true when the call failed as it should
    fs::path folder;
  };
  // A cancelled proxy gives the same empty success as a failed encode, while a cancelled poster is
  // an error.
  const std::vector<Case> cases = {
      {"a proxy", [&](const CancelToken& t) { auto r = proxy_path(big, t); return r && !*r; },
       folder(kProxyFolder)},
      {"a poster", [&](const CancelToken& t) { return !poster_path(big, t).has_value(); }, folder(kPosterFolder)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removed so that the stopper waits for this case's run and does not read the id left by the
    // one before.
    fs::remove(pid_file);
    CancelSource stop;
    // The call below blocks this thread, so the cancel has to come from another one, and only once
    // the script is known to be running.
    std::thread stopper([&] {
      EXPECT_TRUE(eventually([&] { return !zorv::test::slurp(pid_file).empty(); }));
      stop.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.call(stop.token()));
    stopper.join();
    // Less than the script's 30 second sleep, so a call that merely waited for the script to end
    // would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    std::string pgid = zorv::test::slurp(pid_file);
    pgid = pgid.substr(0, pgid.find('\n'));
    ASSERT_FALSE(pgid.empty());
    // Killed processes can take a moment to disappear, hence the polling. Its 5 seconds are too
    // short for the background sleep to end by itself.
    EXPECT_TRUE(eventually([&] { return live_members(pgid).empty(); }, 5s))
        << ::testing::PrintToString(live_members(pgid));
    EXPECT_TRUE(temporaries(c.folder).empty());
  }
}

}  // namespace
}  // namespace zorv::video
