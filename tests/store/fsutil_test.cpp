// Data root, cache root, name rules, free names and the data-root lock.
#include "store/fsutil.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/fsutil_test_util.hpp"
#include "support/quiet_fork.hpp"
#include "support/temp_root.hpp"

namespace zorv::fsutil {
namespace {

using test::EnvScope;
using test::mode_of;
using test::spit;
using namespace std::string_literals;

class DataRootTest : public test::TempRootTest {
 protected:
  // The canonical root is steered into the test's folder through XDG_DATA_HOME.
  fs::path xdg() const { return root() / "xdg"; }
  // The fixed folder name is appended to the XDG base, so these tests never touch the real data
  // folder of the user running them.
  fs::path canonical() const { return xdg() / "studio.zorv.desktop"; }
  // This initialiser calls root(), so the base class must have its folder ready before the members
  // are constructed.
  EnvScope xdg_scope_{"XDG_DATA_HOME", (root() / "xdg").string()};
};

TEST_F(DataRootTest, EmptyVariableMeansTheCanonicalRoot) {
  // An empty value is treated like no override, so the canonical root is used and isolation is
  // off.
  EnvScope env("ZORV_DATA_ROOT", "");
  EXPECT_EQ(canonical_data_root(), canonical());
  EXPECT_FALSE(fs::exists(canonical()));  // canonical_data_root creates nothing
  // data_root creates the folder where canonical_data_root only names it. The check that nothing
  // exists therefore has to come before this call.
  EXPECT_EQ(data_root(), canonical());
  EXPECT_TRUE(fs::is_directory(canonical()));
  EXPECT_EQ(mode_of(canonical()), 0700u);
  EXPECT_FALSE(uses_isolated_data_root());
  // Without an override the cache shares the data root itself; a .cache-root folder appears only
  // when the variable is set.
  EXPECT_EQ(cache_root(), canonical());
  EXPECT_EQ(media_cache_dir("k1"), canonical() / "media-cache" / "k1");
}

TEST_F(DataRootTest, CanonicalRootFallsBackToHomeAndDiffersFromLegacyNames) {
  {
    // These scopes override the fixture's XDG_DATA_HOME inside the block, which leaves HOME to
    // decide the base: home/.local/share.
    EnvScope no_xdg("XDG_DATA_HOME", std::nullopt);
    EnvScope home("HOME", (root() / "home").string());
    EXPECT_EQ(canonical_data_root(), root() / "home/.local/share/studio.zorv.desktop");
  }
  {
    // A relative XDG_DATA_HOME is not a valid base folder.
    EnvScope rel_xdg("XDG_DATA_HOME", "relative/xdg");
    EnvScope home("HOME", (root() / "home").string());
    EXPECT_EQ(canonical_data_root(), root() / "home/.local/share/studio.zorv.desktop");
  }
  for (const char* legacy : {"ZORV", "com.zorv.app", "Quillmora"})
    EXPECT_NE(canonical_data_root().filename(), legacy);
}

TEST_F(DataRootTest, MissingRootIsCreatedPrivateAndCountsAsIsolatedBeforeItExists) {
  // Three levels are missing at once, so the whole chain has to be created. The private mode is
  // checked on the innermost folder.
  const fs::path wanted = root() / "a" / "b" / "c";
  EnvScope env("ZORV_DATA_ROOT", wanted.string());
  EXPECT_TRUE(uses_isolated_data_root());  // cannot be resolved yet
  EXPECT_EQ(data_root(), wanted);
  EXPECT_EQ(mode_of(wanted), 0700u);
  EXPECT_TRUE(uses_isolated_data_root());
  // Asking where the cache root is makes nothing; asking for the cache root makes it.
  EXPECT_EQ(cache_root_location(), wanted / ".cache-root");
  // This has to be checked before cache_root is called, because that call creates the folder.
  EXPECT_FALSE(fs::exists(wanted / ".cache-root"));
  EXPECT_EQ(cache_root(), wanted / ".cache-root");
  EXPECT_TRUE(fs::is_directory(wanted / ".cache-root"));

  // A root removed while the process runs comes back on the next call.
  fs::remove_all(wanted);
  EXPECT_EQ(data_root(), wanted);
  EXPECT_TRUE(fs::is_directory(wanted));
}

TEST_F(DataRootTest, PermissionsAreTightenedAndAFileIsLeftAlone) {
  const fs::path dir = root() / "loose";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  {
    EnvScope env("ZORV_DATA_ROOT", dir.string());
    EXPECT_EQ(data_root(), dir);
    // A folder that already exists with 0755 is narrowed to 0700 by the mere call to data_root, so
    // a root chosen by the user loses access for group and others.
    EXPECT_EQ(mode_of(dir), 0700u);
  }
  const fs::path file = root() / "plain-file";
  spit(file, "x");
  ::chmod(file.c_str(), 0644);
  EnvScope env("ZORV_DATA_ROOT", file.string());
  // A plain file is answered as the root without an error, and its mode and content stay as they
  // were. The failure is left to whoever tries to use it as a folder.
  EXPECT_EQ(data_root(), file);
  EXPECT_EQ(mode_of(file), 0644u);
  EXPECT_EQ(test::slurp(file), "x");
}

TEST_F(DataRootTest, IsolationComparesPathsThenResolvedFolders) {
  // The canonical folder must really exist, or the link would dangle and could not be resolved to
  // the same place.
  fs::create_directories(canonical());
  const fs::path link = root() / "link-to-canonical";
  fs::create_directory_symlink(canonical(), link);
  struct Case {
    std::string value;
    bool isolated;
  };
  // The trailing slash and the inner dot are settled by comparing path components. The link has a
  // different path and is recognised only after resolving, and a folder that does not exist counts
  // as isolated.
  const Case cases[] = {
      {canonical().string() + "/", false},
      {(xdg() / "." / "studio.zorv.desktop").string(), false},
      {link.string(), false},  // another spelling of the same folder
      {(root() / "elsewhere").string(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EnvScope env("ZORV_DATA_ROOT", c.value);
    EXPECT_EQ(uses_isolated_data_root(), c.isolated);
  }
  // Naming the canonical root itself still puts the cache in ".cache-root".
  EnvScope env("ZORV_DATA_ROOT", canonical().string());
  // The place of the cache depends on the variable being set, not on isolation, which is off for
  // this same folder.
  EXPECT_EQ(cache_root(), canonical() / ".cache-root");
}

// ---------------------------------------------------------------------------------------------

TEST(SafeSegment, RefusesHostileNames) {
  // Two dots are refused anywhere in the name, a tilde only at the start. The s suffix matters for
  // names with a zero byte: as a plain literal "a\0b" would end at "a", which is a valid name.
  // Literals such as "\x85" "b" are split because the hex escape would otherwise take in the b.
  const std::string refused[] = {
      "",        ".",        "..",          "a..b",          "..hidden",   "x/..",
      "a/b",     "/etc",     "a\\b",        "~x",            "~",          "a\tb",
      "a\nb",    "a\x7f",    "a\xc2\x85" "b",  // U+0085
      "a\0b"s,   "\0"s,      "\xff\xfe",    "\xc0\xaf",      // overlong "/"
      "ok\xed\xa0\x80",                                      // a surrogate
  };
  for (const auto& name : refused) {
    // The names hold control characters and broken UTF-8, so they are printed in escaped form.
    SCOPED_TRACE(testing::PrintToString(name));
    auto r = safe_segment(name);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().io_kind(), IoKind::InvalidInput);
    EXPECT_TRUE(r.error().message().starts_with("io: Invalid name: \"")) << r.error().message();
  }
}

TEST(SafeSegment, AcceptsWhatIsOnlyUnportable) {
  // Device names, colons and trailing dots are trouble on Windows only and pass here;
  // to_safe_segment is the function that rewrites them. The tilde in "x~" is harmless because it
  // is not in front.
  const std::string accepted[] = {
      "x~", "con", "CON", "NUL.txt", "a:b", "a<b>|?*", " lead", "trail.", "a.b",
      "\xe6\x97\xa5\xe6\x9c\xac",  // non-ASCII text
      std::string(300, 'n'),        // length is the file system's business
  };
  for (const auto& name : accepted) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(safe_segment(name).has_value());
  }
}

TEST(SafeSegment, ErrorShowsTheNameInQuotedDebugForm) {
  struct Case {
    std::string name;
    std::string text;
  };
  const Case cases[] = {
      {"a\tb", R"(Invalid name: "a\tb")"},
      {"a\"/\\", R"(Invalid name: "a\"/\\")"},
      {"\x01\xc2\x85", R"(Invalid name: "\u{1}\u{85}")"},
      {"a\0"s, R"(Invalid name: "a\0")"},
      {"..\xff", R"(Invalid name: "..\xff")"},
  };
  for (const auto& c : cases) {
    auto r = safe_segment(c.name);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().detail(), c.text);
  }
}

TEST_F(DataRootTest, OverLongSegmentFailsAtTheFileSystemAndWritesNothing) {
  const fs::path dir = root() / "docs";
  // safe_segment lets 300 characters through, but Linux file systems commonly stop at 255 bytes.
  // The error must carry the system's own code, and no temporary file may be left in the folder.
  auto r = write_atomic(dir / std::string(300, 'n'), "{}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().get<app_error::Io>()->os_code, ENAMETOOLONG);
  EXPECT_EQ(test::count_temp_files(dir), 0u);
}

TEST(ToSafeSegment, MakesPortableNames) {
  struct Case {
    std::string in, out;
  };
  // The order of the steps shows in "\tx", which gives "-x": the tab is replaced before leading
  // white space is trimmed. Each bad character becomes one dash without merging, and the two bytes
  // of a C1 control count as one character. A name made of dots ends up empty, so callers have to
  // be ready for that.
  const Case cases[] = {
      {"a/b", "a-b"},
      {"x:y?", "x-y-"},
      {"<>:\"|?*/\\", "---------"},
      {"CON.txt", "_CON.txt"},
      {"lpt9", "_lpt9"},
      {"  name. .", "name"},
      {".", ""},
      {"...", ""},
      {"\tx", "-x"},
      {"\xc2\xa0x", "x"},         // leading no-break space is white space
      {"x\xc2\xa0", "x\xc2\xa0"},  // only dots and blanks go at the end
      {"COM0", "COM0"},
      {"LPT0", "LPT0"},
      {"report (2).pdf", "report (2).pdf"},
      {"a\xc2\x9f" "b", "a-b"},  // C1 control
      {"a\xff", "a\xef\xbf\xbd"},  // not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(to_safe_segment(c.in), c.out);
  }
}

TEST(NameTests, ReservedStemsPathShapesAndContainedSegments) {
  // The stem ends at the first dot and letter case is ignored, so LPT9.tar.gz counts as LPT9.
  for (const char* n : {"con", "Con.txt", "LPT9.tar.gz", "aux.", "com1", "NUL"})
    EXPECT_TRUE(is_reserved_stem(n)) << n;
  // Only the digits 1 to 9 make a device name, which leaves out COM0 and COM10. In ".con" the part
  // before the first dot is empty.
  for (const char* n : {"console", "COM0", ".con", "", "COM10", "xcon"})
    EXPECT_FALSE(is_reserved_stem(n)) << n;

  // Dots count only when they are the whole name, so "..a" is not path shaped although
  // safe_segment would refuse it.
  for (std::string n : {""s, "."s, ".."s, "a/b"s, "a\\b"s, "a\0b"s}) EXPECT_TRUE(is_path_shaped(n));
  for (const char* n : {"a", "a.b", "..a", "~"}) EXPECT_FALSE(is_path_shaped(n)) << n;

  for (std::string n : {""s, "."s, ".."s, "a/b"s, "a/"s, "/a"s, "a\0"s})
    EXPECT_FALSE(is_host_contained_segment(n)) << testing::PrintToString(n);
  // A backslash is an ordinary character in a Linux file name, so it is contained here yet path
  // shaped above. host_name_for_peer accordingly leaves it as it is.
  for (const char* n : {"a", "a\\b", "...", "a b"}) EXPECT_TRUE(is_host_contained_segment(n)) << n;
  EXPECT_EQ(host_name_for_peer("a\\b"), "a\\b");
}

TEST_F(DataRootTest, ResolvePeerNamedOnlyFindsExistingPlainNames) {
  spit(root() / "d" / "x.png", "x");
  spit(root() / "outside.png", "x");
  // This file really exists, as does outside.png. The empty answers below therefore come from
  // refusing the name and not from a failed lookup.
  spit(root() / "d" / "a\\b", "x");
  EXPECT_EQ(resolve_peer_named(root() / "d", "x.png"), root() / "d" / "x.png");
  EXPECT_EQ(resolve_peer_named(root() / "d", "y.png"), std::nullopt);
  EXPECT_EQ(resolve_peer_named(root() / "d", "../outside.png"), std::nullopt);
  EXPECT_EQ(resolve_peer_named(root() / "d", "a\\b"), std::nullopt);
  EXPECT_EQ(resolve_peer_named(root() / "d", ".."), std::nullopt);
}

TEST_F(DataRootTest, UniquePathCountsUpFromTwo) {
  const fs::path d = root() / "u";
  // The number goes before the last extension only, so archive.tar.gz becomes "archive.tar
  // (2).gz". The leading dot of .env does not start an extension. With "report (2).pdf" already
  // taken, the count moves on to 3.
  for (const char* f : {"report.pdf", "report (2).pdf", "notes", "archive.tar.gz", ".env"})
    spit(d / f, "x");
  EXPECT_EQ(unique_path(d, "report.pdf"), d / "report (3).pdf");
  EXPECT_EQ(unique_path(d, "other.pdf"), d / "other.pdf");
  EXPECT_EQ(unique_path(d, "notes"), d / "notes (2)");
  EXPECT_EQ(unique_path(d, "archive.tar.gz"), d / "archive.tar (2).gz");
  EXPECT_EQ(unique_path(d, ".env"), d / ".env (2)");
}

TEST(UniqueDisplayName, ComparesTrimmedAndWithoutCase) {
  const std::vector<std::string> existing{"Acme", " acme 2 "};
  // After trimming and lower-casing, " acme 2 " blocks "Acme 2" as well, so the first free number
  // is 3. The answer keeps the caller's capitals but not the outer blanks.
  EXPECT_EQ(unique_display_name(" Acme ", existing), "Acme 3");
  EXPECT_EQ(unique_display_name(" Acme ", {}), "Acme");
  // The accented letter is two bytes in UTF-8, so lower-casing limited to ASCII would miss this
  // clash.
  const std::vector<std::string> accented{"\xc3\xa9" "cole"};                // école
  EXPECT_EQ(unique_display_name("\xc3\x89" "COLE", accented), "\xc3\x89" "COLE 2");  // ÉCOLE
  // Full lower-casing, where one character may become several or depend on its place.
  const struct {
    std::string existing;
    std::string wanted;
    std::string name;
  } cases[] = {
      {"\u0130stanbul", "i\u0307stanbul", "i\u0307stanbul 2"},  // İ gives i and a dot above
      {"\u0130stanbul", "istanbul", "istanbul"},
      // ΟΔΟΣ against οδος: a final capital sigma lower-cases to the final form
      {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2", "\u03bf\u03b4\u03bf\u03c2 2"},
      {"\u1e9e", "\u00df", "\u00df 2"},  // ẞ against ß
  };
  for (const auto& c : cases) {
    const std::vector<std::string> existing{c.existing};
    EXPECT_EQ(unique_display_name(c.wanted, existing), c.name) << c.existing;
  }
}

TEST(ArchiveDirName, KeepsASafeOwnerLabelAndTheStamp) {
  // The 999 milliseconds are dropped and not rounded up, so the stamp ends in 03 seconds.
  test::FakeClockScope clock(test::utc("2025-03-01T14:15:03.999Z"));
  EXPECT_EQ(archive_dir_name(std::nullopt), "unknown-20250301T141503Z");
  // The owner part is cut to 48 characters, and the stamp is added after the cut so that it stays
  // whole.
  EXPECT_EQ(archive_dir_name(std::string(60, 'a')), std::string(48, 'a') + "-20250301T141503Z");
  // When no usable character remains, the label falls back to the same word as for a missing
  // owner.
  EXPECT_EQ(archive_dir_name("!!! ***"), "unknown-20250301T141503Z");
  // Blanks, dots and slashes are removed and not replaced, while the hyphen and the underscore
  // stay.
  EXPECT_EQ(archive_dir_name("  ab c-d_e/..  "), "abc-d_e-20250301T141503Z");
}

// The comparison is purely textual. Repeated slashes, a trailing slash and inner single dots do
// not count, but ".." is not folded away, since a/.. need not lead back to the start when a is a
// link. A leading "./" also makes a difference.
TEST(SamePath, ComparesComponents) {
  EXPECT_TRUE(same_path("a/b", "a/b/"));
  EXPECT_TRUE(same_path("a/./b", "a/b"));
  EXPECT_TRUE(same_path("/a//b", "/a/b"));
  EXPECT_FALSE(same_path("a/../b", "b"));
  EXPECT_FALSE(same_path("./a", "a"));
  EXPECT_FALSE(same_path("/a", "a"));
}

// ---------------------------------------------------------------------------------------------

// Runs `body` in a child process and answers its exit status.
int exit_code_in_child(const std::function<int()>& body) {
  const pid_t pid = zorv::test::quiet_fork();
  // _exit ends the child at once, without running the exit handlers and flushing the buffers it
  // inherited from the test process.
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 100 stands for a child killed by a signal and lies outside the codes 0 to 3 that the lock test
  // returns.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

using DataRootLockTest = test::TempRootTest;

TEST_F(DataRootLockTest, RefusesASecondHolder) {
  auto child_try = [] {
    // The child can only report through its exit status: 0 means it got the lock, 1 the expected
    // refusal, 2 another kind of error and 3 a Config error with other wording.
    return exit_code_in_child([] {
      auto second = acquire_data_root_lock();
      if (second) return 0;
      if (!second.error().is<app_error::Config>()) return 2;
      return second.error().message().find("in use by another running process") !=
                     std::string::npos
                 ? 1
                 : 3;
    });
  };
  {
    auto lock = acquire_data_root_lock();
    ASSERT_TRUE(lock.has_value()) << lock.error().message();
    EXPECT_TRUE(fs::exists(root() / ".lock"));
    EXPECT_EQ(mode_of(root() / ".lock"), 0600u);
    EXPECT_EQ(child_try(), 1);  // refused with the Config message
    // A second holder inside this process is refused as well.
    auto again = acquire_data_root_lock();
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().is<app_error::Config>());
    // The moved-to object lives until the end of this block, so the lock is held by it alone. The
    // emptied source must neither release the lock now nor when it is destroyed.
    DataRootLock moved = std::move(*lock);
    EXPECT_EQ(child_try(), 1);  // still held after a move
  }
  // The lock file may stay behind; what counts is that another process can take the lock once the
  // holder is gone.
  EXPECT_EQ(child_try(), 0);  // released with the object
}

}  // namespace
}  // namespace zorv::fsutil
