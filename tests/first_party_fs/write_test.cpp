// The write tool and its diff receipt: the diff over the edge list as a table and against GNU
// patch as a peer, the write's checks in order, the kept permission bits, the refusals of files
// it must not read, and crashes during the write.

#include "first_party_fs/write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "first_party_fs/folder_fixture.hpp"
#include "first_party_fs/mounts.hpp"
#include "platform/process.hpp"
#include "support/crash_harness.hpp"

namespace zorv::first_party_fs {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::tool_error_of;

// Tests the write tool from the inside out: first `unified_diff` as a pure function on strings,
// then `h_fs_write` on real files in a granted folder. The diff is checked against literal texts
// and by letting GNU patch rebuild the new text from the old one. The tool tests look at the
// answer and at the disk, because a refusal must leave the tree as it was and a success must leave
// the exact bytes and permission bits. The last test interrupts a write at its crash points and
// checks what the file then holds.
std::string numbered(int from, int to, std::string_view mark = "") {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + std::string(mark) + "\n";
  return out;
}

// The absolute path follows the `a/` and `b/` prefixes directly, hence the double slash.
const std::string kHead = "--- a//w/f.txt\n+++ b//w/f.txt\n";

TEST(UnifiedDiff, EdgeList) {
  const std::string ten = numbered(1, 10);
  std::string five_changed = numbered(1, 4) + "line 5 new\n" + numbered(6, 10);
  std::string gap6 = numbered(1, 20), gap7 = numbered(1, 20);
  // Changes at lines 5 and 12 (six unchanged between) and at 5 and 13 (seven).
  auto change = [](std::string text, int line) {
    const std::string from = "line " + std::to_string(line) + "\n";
    return text.replace(text.find(from), from.size(), "line " + std::to_string(line) + " x\n");
  };
  gap6 = change(change(gap6, 5), 12);
  gap7 = change(change(gap7, 5), 13);
  struct Case {
    const char* name;
    std::string before, after, text;
    bool truncated = false;
  };
  // A side without lines is written as `0,0`, as in the first two rows. A carriage return before
  // the line feed is left out of both the comparison and the output, so only the added "c" shows
  // in that row. If nothing but the last line break differs there is no hunk to print, and a note
  // in brackets stands in its place.
  const Case cases[] = {
      {"new file", "", "a\nb\nc\n", kHead + "@@ -0,0 +1,3 @@\n+a\n+b\n+c\n"},
      {"emptied", "a\nb\n", "", kHead + "@@ -1,2 +0,0 @@\n-a\n-b\n"},
      {"one line replaced", ten, five_changed,
       kHead + "@@ -2,7 +2,7 @@\n line 2\n line 3\n line 4\n-line 5\n+line 5 new\n line 6\n line 7\n line 8\n"},
      {"first line", "a\nb\n", "z\nb\n", kHead + "@@ -1,2 +1,2 @@\n-a\n+z\n b\n"},
      {"six between share a hunk", numbered(1, 20), gap6,
       kHead + "@@ -2,14 +2,14 @@\n line 2\n line 3\n line 4\n-line 5\n+line 5 x\n line 6\n line 7\n line 8\n"
               " line 9\n line 10\n line 11\n-line 12\n+line 12 x\n line 13\n line 14\n line 15\n"},
      {"seven between split", numbered(1, 20), gap7,
       kHead + "@@ -2,7 +2,7 @@\n line 2\n line 3\n line 4\n-line 5\n+line 5 x\n line 6\n line 7\n line 8\n"
               "@@ -10,7 +10,7 @@\n line 10\n line 11\n line 12\n-line 13\n+line 13 x\n line 14\n line 15\n line 16\n"},
      {"trailing newline added", "a\nb", "a\nb\n", kHead + "(only the trailing newline changed)\n"},
      {"CRLF lines equal LF lines", "a\r\nb\r\n", "a\nb\nc\n", kHead + "@@ -1,2 +1,3 @@\n a\n b\n+c\n"},
      {"insert in the middle", "a\nb\nc\nd\n", "a\nb\nX\nc\nd\n",
       kHead + "@@ -1,4 +1,5 @@\n a\n b\n+X\n c\n d\n"},
      {"removal before addition on ties", "p\nq\n", "r\ns\n", kHead + "@@ -1,2 +1,2 @@\n-p\n-q\n+r\n+s\n"},
  };
  for (const auto& c : cases) {
    const auto d = unified_diff(c.before, c.after, "/w/f.txt");
    EXPECT_EQ(d.text, c.text) << c.name;
    EXPECT_EQ(d.truncated, c.truncated) << c.name;
  }
}

// A change region of more than 2000 lines is cut on each side to its first 2000.
TEST(UnifiedDiff, ALongChangeRegionIsCut) {
  // 2001 changed lines are one more than the limit, and the equal first and last lines show that
  // the context around the cut region survives.
  const std::string before = "top\n" + numbered(1, 2001, " old") + "bottom\n";
  const std::string after = "top\n" + numbered(1, 2001, " new") + "bottom\n";
  const auto d = unified_diff(before, after, "/w/f.txt");
  EXPECT_TRUE(d.truncated);
  EXPECT_NE(d.text.find("-line 2000 old\n"), std::string::npos);
  EXPECT_EQ(d.text.find("line 2001 old"), std::string::npos);
  EXPECT_EQ(d.text.find("line 2001 new"), std::string::npos);
  // The header counts the lines that are shown: the top line, 2000 changed ones and the bottom
  // line make 2002, although each text has 2003.
  EXPECT_TRUE(d.text.starts_with(kHead + "@@ -1,2002 +1,2002 @@\n top\n-line 1 old\n")) << d.text.substr(0, 200);
  EXPECT_TRUE(d.text.ends_with("+line 2000 new\n bottom\n"));
  // A region of exactly 2000 lines is still complete, so the limit itself is allowed.
  const auto exactly = unified_diff("top\n" + numbered(1, 2000, " old"), "top\n" + numbered(1, 2000, " new"), "/w/f.txt");
  EXPECT_FALSE(exactly.truncated);
}

// GNU patch applied to the old text with the diff gives the new text exactly.
TEST(UnifiedDiff, GnuPatchAppliesEveryDiff) {
  testutil::TempDir tmp;
  // Without the program at this path the test is skipped and not failed, as it would have nothing
  // to compare with.
  if (::access("/usr/bin/patch", X_OK) != 0) GTEST_SKIP() << "GNU patch is not installed";
  // The fixed seed gives the same rounds on each run with the same standard library, so a failing
  // round can be repeated.
  std::mt19937 rng(1931);
  auto pick = [&](int n) { return static_cast<int>(std::uniform_int_distribution<int>(0, n - 1)(rng)); };
  // With so few different lines the texts are full of repeats, which gives the diff many possible
  // alignments. The empty and the indented line test that the one-character prefix is kept apart
  // from the content.
  const char* alphabet[] = {"a", "b", "c", "d", "", "  x", "e f"};
  int applied = 0;
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> lines;
    const int n = pick(40);
    for (int i = 0; i < n; ++i) lines.push_back(alphabet[pick(7)]);
    std::vector<std::string> next = lines;
    const int edits = 1 + pick(6);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the size, which lets an insertion append at the end. Erasing or
      // overwriting there would go past the last element, so those two cases check it first.
      const int at = next.empty() ? 0 : pick(static_cast<int>(next.size()) + 1);
      switch (pick(3)) {
        case 0: next.insert(next.begin() + at, alphabet[pick(7)]); break;
        case 1: if (at < static_cast<int>(next.size())) next.erase(next.begin() + at); break;
        default: if (at < static_cast<int>(next.size())) next[at] = alphabet[pick(7)]; break;
      }
    }
    std::string before, after;
    for (const auto& l : lines) before += l + "\n";
    for (const auto& l : next) after += l + "\n";
    // Edits can cancel out or change nothing. Such a round has no hunk to apply and is not
    // counted.
    if (before == after) continue;
    const fs::path target = tmp.path() / "f.txt";
    const auto d = unified_diff(before, after, target.string());
    ASSERT_FALSE(d.truncated);
    zorv::test::spit(target, before);
    zorv::test::spit(tmp.path() / "f.diff", d.text);
    process::Options o;
    // The dry run comes first, so a diff that does not fit fails while the target is still
    // unchanged. The target is named on the command line, so patch need not find it from the
    // headers.
    o.args = {"--dry-run", "-s", "-p0", "-i", (tmp.path() / "f.diff").string(), target.string()};
    auto dry = process::run("/usr/bin/patch", o);
    ASSERT_TRUE(dry.has_value());
    ASSERT_EQ(dry->exit_code, 0) << dry->out << dry->err << "\n" << d.text;
    o.args = {"-s", "-p0", "-i", (tmp.path() / "f.diff").string(), target.string()};
    auto real = process::run("/usr/bin/patch", o);
    ASSERT_TRUE(real.has_value());
    ASSERT_EQ(real->exit_code, 0) << real->out << real->err;
    EXPECT_EQ(zorv::test::slurp(target), after) << "round " << round << "\n" << d.text;
    ++applied;
  }
  // Guards against a test that passes because most of its 200 rounds were skipped as equal.
  EXPECT_GT(applied, 150);
}

// Grants one folder, so paths below `work_` reach the checks of the tool itself and do not end at
// the mount test.
class FsWriteTest : public test::FolderTest {
 protected:
  void SetUp() override {
    work_ = folder(home_ / "Work");
    ASSERT_TRUE(add_mount(work_.string()).has_value());
  }
  // Returns the raw result, error or not, so each test decides which one it expects.
  Json write(const fs::path& p, std::string_view content) {
    return h_fs_write({{"path", p.string()}, {"content", std::string(content)}});
  }
  static mode_t mode_of(const fs::path& p) {
    // The structure starts at zero, so a failed `stat` gives mode 0 and not a leftover value.
    struct stat st {};
    ::stat(p.c_str(), &st);
    // The mask drops the file type and keeps the permission, set-id and sticky bits.
    return st.st_mode & 07777;
  }
  fs::path work_;
};

TEST_F(FsWriteTest, CreateReplaceAndNoOp) {
  const fs::path f = work_ / "notes.md";
  Json r = write(f, "a\nb\nc\n");
  ASSERT_FALSE(r.contains("isError")) << r.dump();
  const std::string text = "--- a/" + f.string() + "\n+++ b/" + f.string() + "\n@@ -0,0 +1,3 @@\n+a\n+b\n+c\n";
  // The whole object is compared, so an extra or a missing field fails too. `before_bytes` is 0
  // because there was no file.
  EXPECT_EQ(r["structuredContent"],
            Json({{"before_bytes", 0}, {"bytes", 6}, {"changed", true}, {"created", true},
                  {"diff", {{"format", "unified"}, {"text", text}, {"truncated", false}}}, {"path", f.string()}}));
  EXPECT_EQ(zorv::test::slurp(f), "a\nb\nc\n");

  // The same content again writes nothing: the file keeps its modification time.
  struct stat before {};
  ::stat(f.c_str(), &before);
  // A time far in the past makes a rewrite visible even within the same second: a new write would
  // set the current time.
  const timespec old{1000000000, 0};
  const timespec times[2] = {old, old};
  ::utimensat(AT_FDCWD, f.c_str(), times, 0);
  r = write(f, "a\nb\nc\n");
  // An answer without a change has an empty diff and no `before_bytes`, unlike one for a real
  // write.
  EXPECT_EQ(r["structuredContent"],
            Json({{"bytes", 6}, {"changed", false}, {"created", false},
                  {"diff", {{"format", "unified"}, {"text", ""}, {"truncated", false}}}, {"path", f.string()}}));
  struct stat after {};
  ::stat(f.c_str(), &after);
  EXPECT_EQ(after.st_mtim.tv_sec, 1000000000);

  r = write(f, "a\nB\nc\n");
  EXPECT_EQ(r["structuredContent"]["before_bytes"], 6);
  EXPECT_EQ(r["structuredContent"]["created"], false);

  // "" at a new path is no change and creates nothing.
  r = write(work_ / "empty.txt", "");
  EXPECT_EQ(r["structuredContent"]["changed"], false);
  EXPECT_FALSE(fs::exists(work_ / "empty.txt"));
}

// The early rows carry several faults at once to show which check comes first: the path argument,
// then the type of the content, then its size, and only then the resolution of the path. The later
// rows have valid arguments and fail on what is found on disk.
TEST_F(FsWriteTest, RefusalsInOrder) {
  const fs::path f = file(work_ / "f.txt", "old\n");
  // The NUL has index 8191 and is the last of the first 8192 bytes, so the binary test sees it. In
  // `nul8192` it lies one byte further and is out of its reach.
  std::string nul8191(8191, 'a');
  nul8191 += '\0';
  std::string nul8192(8192, 'a');
  nul8192 += '\0';
  file(work_ / "bin8191", nul8191);
  file(work_ / "late_nul", nul8192);
  file(work_ / "latin1", "caf\xe9\n");
  folder(work_ / "dir");
  const std::string w = work_.string();
  const std::string em = "\u2014";
  struct Case {
    Json args;
    std::string code, message;
  };
  const Case cases[] = {
      {Json::object(), "path_required", "fs_write needs a \"path\""},
      {{{"path", "  "}, {"content", "x"}}, "path_required", "fs_write needs a \"path\""},
      {{{"path", 5}, {"content", "x"}}, "path_required", "fs_write needs a \"path\""},
      {{{"path", "rel"}}, "content_required", "fs_write needs a string \"content\" (\"\" empties the file)"},
      {{{"path", "rel"}, {"content", 3}}, "content_required", "fs_write needs a string \"content\" (\"\" empties the file)"},
      // The size comes before the path is even resolved.
      {{{"path", "rel"}, {"content", std::string(262145, 'x')}}, "too_large",
       "content is 262145 bytes " + em + " writes are capped at 262144 bytes"},
      {{{"path", "rel"}, {"content", "x"}}, "absolute_path_required",
       "\"rel\" is relative " + em + " pass an absolute path inside a granted folder"},
      {{{"path", w + "/sub/new.md"}, {"content", "x"}}, "not_found",
       "the folder of \"" + w + "/sub/new.md\" does not exist " + em + " fs_write creates files, not folders"},
      {{{"path", w + "/dir"}, {"content", "x"}}, "is_a_directory", "\"" + w + "/dir\" is a folder " + em + " fs_write writes files"},
      {{{"path", w}, {"content", "x"}}, "is_a_directory", "\"" + w + "\" is a folder " + em + " fs_write writes files"},
      {{{"path", w + "/bin8191"}, {"content", "x"}}, "binary_file",
       "\"" + w + "/bin8191\" is binary " + em + " fs_write only overwrites text files"},
      {{{"path", w + "/latin1"}, {"content", "x"}}, "not_text",
       "\"" + w + "/latin1\" is not valid UTF-8 " + em + " fs_write only overwrites text files"},
  };
  // The snapshot is taken after the test files are made and compared after the loop, so a refusal
  // that still wrote or created something is caught.
  const auto tree = zorv::test::file_tree(work_);
  for (const auto& c : cases) {
    const Json r = h_fs_write(c.args);
    ASSERT_TRUE(r.value("isError", false)) << c.args.dump().substr(0, 200) << " -> " << r.dump();
    EXPECT_EQ(tool_error_of(r), std::make_pair(c.code, c.message)) << c.args.dump().substr(0, 200);
  }
  EXPECT_EQ(zorv::test::file_tree(work_), tree);
  EXPECT_FALSE(fs::exists(work_ / "sub"));

  // A NUL at 8192 or later passes the binary test; the file is valid UTF-8 and is replaced.
  Json r = write(work_ / "late_nul", "x");
  EXPECT_EQ(r["structuredContent"]["changed"], true) << r.dump();
  // Exactly 262144 bytes is written.
  r = write(f, std::string(262144, 'y'));
  // The cap is inclusive: 262144 bytes pass here, while the 262145 in the table are refused.
  EXPECT_EQ(r["structuredContent"]["bytes"], 262144) << r.dump().substr(0, 300);
}

TEST_F(FsWriteTest, PermissionBitsAreKeptAndNewFilesFollowTheUmask) {
  // Under the common umask 022 a newly made file would get 0644, which is none of these modes, so
  // bits lost in the replacement would show.
  const std::pair<const char*, mode_t> kept[] = {{"run.sh", 0755}, {"shared.txt", 0640}, {"mine.txt", 0600}};
  for (const auto& [name, mode] : kept) {
    const fs::path f = file(work_ / name, "old\n");
    ::chmod(f.c_str(), mode);
    const Json r = write(f, "new\n");
    ASSERT_EQ(r["structuredContent"]["changed"], true) << r.dump();
    EXPECT_EQ(mode_of(f), mode) << name;
    EXPECT_EQ(zorv::test::slurp(f), "new\n");
  }
  // The umask belongs to the whole process. It is put back right after the write and before the
  // assertion, so a failure cannot leave it set for later tests.
  const mode_t old_mask = ::umask(027);
  const Json r = write(work_ / "created.txt", "x");
  ::umask(old_mask);
  ASSERT_EQ(r["structuredContent"]["created"], true) << r.dump();
  // 0666 without the bits of 027 is 0640.
  EXPECT_EQ(mode_of(work_ / "created.txt"), 0640u);
}

// Files the tool must not read: one over 16 MiB, a FIFO (answered at once, not read for ever).
TEST_F(FsWriteTest, LargeFilesAndFifosAreRefusedUntouched) {
  const fs::path big = work_ / "big.txt";
  // 16 MiB is 16777216 bytes, so this file is one byte over the limit.
  zorv::test::spit(big, std::string(16777217, 'a'));
  Json r = write(big, "small");
  EXPECT_EQ(tool_error_of(r), std::make_pair(std::string("too_large"),
                                             "\"" + big.string() + "\" is 16777217 bytes \u2014 fs_write only replaces "
                                             "files up to 16777216 bytes"));
  EXPECT_EQ(fs::file_size(big), 16777217u);

  const fs::path fifo = work_ / "pipe";
  // Nothing has the other end open, so a plain open or read of this FIFO would block the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  r = write(fifo, "x");
  EXPECT_EQ(tool_error_of(r), std::make_pair(std::string("not_a_file"),
                                             "\"" + fifo.string() + "\" is not a regular file \u2014 fs_write writes "
                                             "regular files"));
  // `symlink_status` looks at the entry itself. It must still be the FIFO and not a regular file
  // put in its place.
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
}

// A dangling link inside the mount names a new file: the link itself is replaced, its target
// outside the mount is never written.
TEST_F(FsWriteTest, ALinkAtTheNameIsReplacedNotFollowed) {
  const fs::path outside = base_ / "outside" / "target.txt";
  // The target's folder exists, so a write that followed the link would succeed and be noticed
  // below.
  fs::create_directories(outside.parent_path());
  fs::create_symlink(outside, work_ / "dangling");
  const Json r = write(work_ / "dangling", "x\n");
  // The answer says "created" although the link already occupied the name, because a link without
  // a target counts as a missing file.
  ASSERT_EQ(r["structuredContent"]["created"], true) << r.dump();
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(fs::is_symlink(work_ / "dangling"));
  EXPECT_EQ(zorv::test::slurp(work_ / "dangling"), "x\n");
}

// After a crash at any durable step the file holds the old or the new bytes with its mode; a
// call that returned left the new bytes and the kept mode.
TEST_F(FsWriteTest, CrashDuringAWriteLeavesTheOldOrTheNewFile) {
  const fs::path f = work_ / "run.sh";
  // Both scripts have the same length, so neither a size check nor a cut file can pass for the
  // right content; the bytes have to be compared.
  const std::string old = "#!/bin/sh\necho old\n", next = "#!/bin/sh\necho new\n";
  zorv::test::CrashSweep sweep;
  sweep.setup = [&] {
    zorv::test::spit(f, old);
    ::chmod(f.c_str(), 0755);
  };
  sweep.operation = [&] {
    // A refusal is returned as a value, so it is turned into an exception here. Otherwise a write
    // that was refused would look like a completed one.
    const Json r = write(f, next);
    if (r.value("isError", false)) throw std::runtime_error(r.dump());
  };
  sweep.check = [&](const zorv::test::CrashPoint& at) {
    const std::string now = zorv::test::slurp(f);
    EXPECT_TRUE(now == old || now == next) << "step " << at.step;
    // Only a call that returned promises the new bytes. After an interruption the old ones are
    // just as valid, but a mixture or a partial file is not.
    if (at.completed) {
      EXPECT_EQ(now, next);
      EXPECT_EQ(mode_of(f), 0755u);
    }
  };
  // A result of zero fails the test, so a sweep that did nothing cannot pass unnoticed.
  EXPECT_GT(zorv::test::run_crash_sweep(sweep), 0u);
}

}  // namespace
}  // namespace zorv::first_party_fs
