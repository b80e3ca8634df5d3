// The legacy media fan-out clean-up on small data roots: which copies move into the archive,
// what RESTORE.txt and the marker say, and what a failed or interrupted run leaves for the next.
#include "migrate/media_fanout.hpp"

#include <fcntl.h>
#include <cerrno>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/python_oracle.hpp"
#include "support/temp_root.hpp"

namespace zorv::migrate::media_fanout {
namespace {

using Json = nlohmann::json;

constexpr const char* kFanoutLog = "zorv_lib::migrate::media_fanout";

// A data root of projects built file by file. Projects are made in call order; their folders'
// birth times then follow that order (a short pause between them outlasts the file system's
// clock tick).
class FanoutRoot {
 public:
  explicit FanoutRoot(fs::path root) : root_(std::move(root)) {}
  const fs::path& root() const { return root_; }
  fs::path dir(const std::string& id) const { return root_ / "projects" / id; }
  FanoutRoot& project(const std::string& id) {
    if (made_any_) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    fs::create_directories(dir(id));
    made_any_ = true;
    return *this;
  }
  FanoutRoot& put(const std::string& id, const fs::path& rel, std::string_view bytes) {
    test::spit(dir(id) / rel, bytes);
    return *this;
  }
  FanoutRoot& image(const std::string& id, const std::string& name, std::string_view bytes) {
    return put(id, fs::path("images") / name, bytes);
  }
  fs::path archived(const std::string& id, const fs::path& rel) const {
    return root_ / kArchiveFolder / id / rel;
  }
  std::string marker_outcome() const {
    const std::string line = test::slurp(root_ / kMarker);
    const auto space = line.find(' ');
    if (space == std::string::npos || !line.ends_with('\n')) return line;
    return line.substr(space + 1, line.size() - space - 2);
  }
  std::vector<std::string> manifest() const {
    std::vector<std::string> lines;
    std::string text = test::slurp(root_ / kArchiveFolder / kRestoreFile);
    std::size_t at = 0;
    for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      lines.push_back(text.substr(at, nl - at));
    return lines.size() >= 14 ? std::vector<std::string>(lines.begin() + 14, lines.end()) : lines;
  }

 private:
  fs::path root_;
  bool made_any_ = false;
};

std::string digest12(std::string_view bytes) { return hash::sha256_hex(bytes).substr(0, 12); }

class MediaFanoutTest : public test::TempRootTest {
 protected:
  FanoutRoot data{root()};
};

TEST_F(MediaFanoutTest, ReferenceFormsAddTheEscapedName) {
  EXPECT_EQ(reference_forms("x.png"), std::vector<std::string>{"x.png"});
  EXPECT_EQ(reference_forms("a\"b.png"), (std::vector<std::string>{"a\"b.png", "a\\\"b.png"}));
  EXPECT_EQ(reference_forms("c\\d\t.png"), (std::vector<std::string>{"c\\d\t.png", "c\\\\d\\t.png"}));
  // Every quotation mark at either end goes, also the one an escape ends with.
  EXPECT_EQ(reference_forms("\"q\""), (std::vector<std::string>{"\"q\"", "\\\"q\\"}));
  test::spit(root() / "f", "abc");
  EXPECT_EQ(sha256_file(root() / "f").value(), hash::sha256_hex(std::string_view("abc")));
  EXPECT_FALSE(sha256_file(root() / "missing").has_value());
  EXPECT_EQ(project_created_at(root() / "missing"), SystemTime{});
}

TEST_F(MediaFanoutTest, CopiesLeaveEveryProjectThatNeitherKeepsNorMentionsThem) {
  struct Case {
    const char* name;
    std::function<void(FanoutRoot&)> arrange;
    std::set<std::string> moved;  // "<project>/<rel path>"
    std::string outcome;
  };
  const Case cases[] = {
      {"no projects folder", [](FanoutRoot&) {}, {}, "media-fanout-cleanup archived=0 skipped=none"},
      {"two unreferenced copies: the older project keeps its copy",
       [](FanoutRoot& d) {
         d.project("zeta").image("zeta", "x.png", "same");
         d.project("alpha").image("alpha", "x.png", "same");
       },
       {"alpha/images/x.png"}, "media-fanout-cleanup archived=1 skipped=none"},
      {"a copy its project mentions stays, the others leave although no keeper is chosen",
       [](FanoutRoot& d) {
         d.project("a").image("a", "x.png", "same");
         d.project("b").image("b", "x.png", "same").put("b", "project.json", R"({"cover":"images/x.png"})");
         d.project("c").image("c", "x.png", "same");
       },
       {"a/images/x.png", "c/images/x.png"}, "media-fanout-cleanup archived=2 skipped=none"},
      {"the project's own hydration.json is no reference; one in a sub-folder is",
       [](FanoutRoot& d) {
         d.project("a").image("a", "x.png", "same").image("a", "y.png", "other");
         d.project("b").image("b", "x.png", "same").image("b", "y.png", "other");
         d.put("b", "hydration.json", R"({"x.png":{"at":1}})").put("b", "sub/hydration.json", "y.png");
       },
       {"a/images/y.png", "b/images/x.png"}, "media-fanout-cleanup archived=2 skipped=none"},
      {"a file whose name holds the media name refers to it; one of the same name does not",
       [](FanoutRoot& d) {
         d.project("a").image("a", "x.png", "same").image("a", "y.png", "other");
         d.project("b").image("b", "x.png", "same").image("b", "y.png", "other");
         d.put("b", "meta/x.png.json", "{}").put("b", "copies/y.png", "unrelated text");
       },
       {"a/images/x.png", "b/images/y.png"}, "media-fanout-cleanup archived=2 skipped=none"},
      {"names with a quote or a backslash are found in their JSON-escaped form",
       [](FanoutRoot& d) {
         d.project("a").image("a", "q\"1.png", "one").image("a", "b\\2.png", "two");
         d.project("b").image("b", "q\"1.png", "one").image("b", "b\\2.png", "two");
         d.put("b", "board.json", R"({"items":["images/q\"1.png","images/b\\2.png"]})");
       },
       {"a/images/b\\2.png", "a/images/q\"1.png"}, "media-fanout-cleanup archived=2 skipped=none"},
      {"a zero byte early passes a file over unread",
       [](FanoutRoot& d) {
         d.project("a").image("a", "x.png", "same");
         d.project("b").image("b", "x.png", "same");
         d.put("b", "blob.bin", std::string("\x01\x00", 2) + std::string(9000, 'z') + "images/x.png");
       },
       {"b/images/x.png"}, "media-fanout-cleanup archived=1 skipped=none"},
      {"content twice in one project and nowhere else stays",
       [](FanoutRoot& d) {
         d.project("a").image("a", "x.png", "same").image("a", "x copy.png", "same");
         d.project("b").image("b", "z.png", "lonely");
       },
       {}, "media-fanout-cleanup archived=0 skipped=none"},
      {"a text file over 64 MiB skips its project; the others are cleaned",
       [](FanoutRoot& d) {
         d.project("a").image("a", "x.png", "same").image("a", "y.png", "other");
         d.project("b").image("b", "x.png", "same").image("b", "y.png", "other");
         d.project("c").image("c", "x.png", "same");
         // Text in its first 8 KiB, the rest a hole: 64 MiB and one byte.
         d.put("b", "notes/huge.txt", std::string(8192, 'a'));
         ASSERT_EQ(::truncate((d.dir("b") / "notes" / "huge.txt").c_str(), (64 << 20) + 1), 0);
       },
       {"c/images/x.png"}, "media-fanout-cleanup archived=1 skipped=b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    fs::create_directories(root());
    FanoutRoot d(root());
    c.arrange(d);
    // Every media file by project and path, with its bytes.
    std::map<std::string, std::string> before;
    if (fs::exists(root() / "projects")) {
      for (const auto& e : fs::recursive_directory_iterator(root() / "projects")) {
        const std::string rel = fs::relative(e.path(), root() / "projects").generic_string();
        if (e.is_regular_file() && rel.find("/images/") != std::string::npos)
          before[rel] = test::slurp(e.path());
      }
    }
    run_cleanup(root());
    EXPECT_EQ(d.marker_outcome(), c.outcome);
    std::vector<std::string> want_lines;
    for (const auto& [rel, bytes] : before) {
      const auto slash = rel.find('/');
      const std::string id = rel.substr(0, slash);
      const fs::path inner = rel.substr(slash + 1);
      const bool moved = c.moved.contains(rel);
      EXPECT_EQ(fs::exists(d.dir(id) / inner), !moved) << rel;
      if (moved) {
        EXPECT_EQ(test::slurp(d.archived(id, inner)), bytes) << rel;
        want_lines.push_back(id + "\t" + id + "/" + inner.generic_string() + "\t" +
                             inner.generic_string() + "\t" + digest12(bytes));
      }
    }
    EXPECT_EQ(d.manifest(), want_lines);
    EXPECT_EQ(fs::exists(root() / kArchiveFolder / kRestoreFile), !want_lines.empty());
  }
}

TEST_F(MediaFanoutTest, OrphanThumbnailsMoveWithTheirHydrationMember) {
  data.project("a").image("a", "x.png", "same").put("a", ".hydration-thumbs/x.png.jpg", "thumb-x");
  data.put("a", ".hydration-thumbs/gone.png.jpg", "thumb-gone");
  data.put("a", "hydration.json", R"({"x.png":{"t":1},"gone.png":{"t":2}})");
  data.project("b").image("b", "x.png", "same").put("b", ".hydration-thumbs/gone.png.jpg", "thumb-gone");
  data.put("b", ".hydration-thumbs/x.png.jpg", "thumb-x");
  data.put("b", "hydration.json", R"({"x.png":{"t":1},"gone.png":{"t":2},"z":true})");
  run_cleanup(root());
  // a is older: it keeps both contents. b's image moves, its thumbnail (its media was there) and
  // marker stay; b's orphan thumbnail moves and its marker goes.
  EXPECT_TRUE(fs::exists(data.dir("a") / ".hydration-thumbs" / "gone.png.jpg"));
  EXPECT_EQ(test::slurp(data.archived("b", "images/x.png")), "same");
  EXPECT_EQ(test::slurp(data.archived("b", ".hydration-thumbs/gone.png.jpg")), "thumb-gone");
  EXPECT_TRUE(fs::exists(data.dir("b") / ".hydration-thumbs" / "x.png.jpg"));
  EXPECT_EQ(test::slurp(data.dir("b") / "hydration.json"), "{\n  \"x.png\": {\n    \"t\": 1\n  },\n  \"z\": true\n}");
  EXPECT_EQ(test::slurp(data.dir("a") / "hydration.json"), R"({"x.png":{"t":1},"gone.png":{"t":2}})");
  EXPECT_EQ(data.marker_outcome(), "media-fanout-cleanup archived=2 skipped=none");
}

TEST_F(MediaFanoutTest, ATakenArchiveNameGetsTheNextFreeOne) {
  data.project("a").image("a", "x.png", "same").image("a", "x (2).png", "two");
  data.project("b").image("b", "x.png", "same").image("b", "x (2).png", "two");
  test::spit(data.archived("b", "images/x.png"), "archived earlier");
  run_cleanup(root());
  EXPECT_EQ(test::slurp(data.archived("b", "images/x.png")), "archived earlier");
  // b's "x (2).png" does not take the name its x.png was given in the same run.
  EXPECT_EQ(test::slurp(data.archived("b", "images/x (2).png")), "two");
  EXPECT_EQ(test::slurp(data.archived("b", "images/x (3).png")), "same");
  // The earlier file, which no manifest listed, is listed first.
  EXPECT_EQ(data.manifest(), (std::vector<std::string>{"b\tb/images/x.png\timages/x.png\t" + digest12("archived earlier"),
                                                       "b\tb/images/x (2).png\timages/x (2).png\t" + digest12("two"),
                                                       "b\tb/images/x (3).png\timages/x.png\t" + digest12("same")}));
  EXPECT_EQ(data.marker_outcome(), "media-fanout-cleanup archived=3 skipped=none");
}

std::size_t header_count(const fs::path& root) {
  const std::string restore = test::slurp(root / kArchiveFolder / kRestoreFile);
  std::size_t n = 0;
  for (std::size_t at = 0; (at = restore.find("archived media fan-out debris", at)) != std::string::npos; ++at) ++n;
  return n;
}

// The durable step (counted from 1) at which a clean-up run renames a file to `dest`.
std::uint64_t rename_step_to(const fs::path& root, const fs::path& dest) {
  failpoint::reset_steps();
  failpoint::start_trace();
  run_cleanup(root);
  const auto trace = failpoint::stop_trace();
  for (std::size_t i = 0; i < trace.size(); ++i)
    if (trace[i].step == failpoint::Step::Rename && trace[i].path == dest.string()) return i + 1;
  ADD_FAILURE() << "no rename to " << dest;
  return 0;
}

TEST_F(MediaFanoutTest, AFailedMoveLeavesNoMarkerAndTheNextRunAppendsToTheManifest) {
  const auto arrange = [&] {
    fs::remove_all(root());
    fs::create_directories(root());
    FanoutRoot d(root());
    d.project("a").image("a", "x.png", "same").image("a", "y.png", "other");
    d.project("b").image("b", "x.png", "same").image("b", "y.png", "other");
    d.project("c").image("c", "y.png", "other");
  };
  const fs::path c_folder = root() / kArchiveFolder / "c" / "images";
  const fs::path c_source = data.dir("c") / "images" / "y.png";
  struct Case {
    const char* name;
    std::function<void()> break_c;  // after arrange: c's move will fail
    std::function<void()> heal_c;
    std::string warning;
  };
  const Case cases[] = {
      {"c's archive folder is taken by a file",
       [&] { test::spit(root() / kArchiveFolder / "c", "in the way"); },
       [&] { fs::remove(root() / kArchiveFolder / "c"); },
       "media fan-out cleanup: " + c_folder.string() + ": "},
      {"the rename out of c is refused (EACCES)",
       [&] {
         const std::uint64_t step = rename_step_to(root(), c_folder / "y.png");
         arrange();
         failpoint::reset_steps();
         failpoint::arm_error_at_step(step, EACCES);
       },
       [&] { failpoint::disarm(); },
       "media fan-out cleanup: " + c_source.string() + " \u2192 " + (c_folder / "y.png").string() + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    arrange();
    c.break_c();
    {
      test::LogCapture log(kFanoutLog, spdlog::level::info);
      run_cleanup(root());
      c.heal_c();
      const std::string text = log.text();
      EXPECT_NE(text.find(c.warning), std::string::npos) << text;
      EXPECT_NE(text.find("media fan-out cleanup: 1 move(s) failed \u2014 retrying on the next launch"),
                std::string::npos) << text;
      EXPECT_NE(text.find("media fan-out cleanup: b \u2014 archived 2 legacy file(s): x.png, y.png"),
                std::string::npos) << text;
    }
    EXPECT_FALSE(fs::exists(root() / kMarker));
    EXPECT_EQ(test::slurp(c_source), "other");
    EXPECT_EQ(data.manifest().size(), 2u);

    run_cleanup(root());
    // The archive's count: this run's file and the earlier run's two.
    EXPECT_EQ(data.marker_outcome(), "media-fanout-cleanup archived=3 skipped=none");
    EXPECT_EQ(test::slurp(data.archived("c", "images/y.png")), "other");
    EXPECT_FALSE(fs::exists(c_source));
    EXPECT_EQ(header_count(root()), 1u);
    EXPECT_EQ(data.manifest().size(), 3u);
    EXPECT_EQ(data.manifest().back(), "c\tc/images/y.png\timages/y.png\t" + digest12("other"));
  }
}

TEST_F(MediaFanoutTest, AnArchiveThatCannotBeMadeOrWrittenDefersTheRun) {
  struct Case {
    const char* name;
    std::function<void()> block;
    bool moved;  // whether b's copy left before the run was deferred
  };
  // The manifest's lines are written before the moves: nothing moves without them.
  const Case cases[] = {
      {"a file where the archive folder goes", [&] { test::spit(root() / kArchiveFolder, "in the way"); }, false},
      {"a folder where RESTORE.txt goes",
       [&] { fs::create_directories(root() / kArchiveFolder / kRestoreFile); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    fs::create_directories(root());
    FanoutRoot d(root());
    d.project("a").image("a", "x.png", "same");
    d.project("b").image("b", "x.png", "same");
    c.block();
    test::LogCapture log(kFanoutLog, spdlog::level::warn);
    run_cleanup(root());
    EXPECT_NE(log.text().find("media fan-out cleanup deferred: "), std::string::npos) << log.text();
    EXPECT_FALSE(fs::exists(root() / kMarker));
    EXPECT_EQ(fs::exists(d.dir("b") / "images" / "x.png"), !c.moved);
    EXPECT_TRUE(fs::exists(d.dir("a") / "images" / "x.png"));
  }
}

TEST_F(MediaFanoutTest, TheManifestListsEveryArchivedFileOnceWithItsDigest) {
  data.project("p1").image("p1", "a.png", "A").image("p1", "b.png", "B").image("p1", "c d.png", "C");
  data.project("p2").image("p2", "a.png", "A").image("p2", "b.png", "B").image("p2", "c d.png", "C");
  data.project("p3").image("p3", "a.png", "A").put("p3", ".hydration-thumbs/b.png.jpg", "thumbB");
  data.project("p4").put("p4", ".hydration-thumbs/b.png.jpg", "thumbB");
  run_cleanup(root());
  const std::string script = R"(
import sys, os, hashlib
archive = sys.stdin.read().strip()
text = open(os.path.join(archive, "RESTORE.txt"), encoding="utf-8").read()
header = ("Zorv \u2014 archived media fan-out debris\n\n"
  "Until 0.2.15 a synced image was copied into EVERY project, so the same\n"
  "files showed up in every project's Assets tab. These are those extra\n"
  "copies: files whose bytes existed in more than one project and which the\n"
  "project holding them never referenced. Nothing was deleted.\n\n"
  "Layout mirrors the project id:\n"
  "  .media-fanout-archive-v1/<project id>/<original relative path>\n\n"
  "To put one back:\n"
  '  mv "<project id>/images/<file>" "../projects/<project id>/images/"\n\n'
  "project id\tarchived at\toriginal path\tsha256\n")
problems = []
if not text.startswith(header): problems.append("header")
files = set()
for d, _, names in os.walk(archive):
    for n in names:
        rel = os.path.relpath(os.path.join(d, n), archive)
        if rel != "RESTORE.txt": files.add(rel)
listed = []
for line in text[len(header):].splitlines():
    pid, at, orig, digest = line.split("\t")
    listed.append(at)
    if not at.startswith(pid + "/") or at[len(pid) + 1:] != orig: problems.append("path " + line)
    if hashlib.sha256(open(os.path.join(archive, at), "rb").read()).hexdigest()[:12] != digest:
        problems.append("digest " + line)
if sorted(listed) != sorted(files) or len(set(listed)) != len(listed): problems.append("listing")
print(len(listed), problems)
)";
  EXPECT_EQ(test::python_oracle(script, (root() / kArchiveFolder).string()), "5 []\n");
}

// What an interrupted run of an earlier build left while the marker is absent: files in the
// archive that the manifest misses (or no manifest at all), lines for moves that never happened
// or given twice, and the hydration member of an archived orphan thumbnail.
TEST_F(MediaFanoutTest, AnArchiveLeftByAnInterruptedRunIsListedOnceBeforeTheNextMoves) {
  struct Case {
    const char* name;
    std::string restore;  // empty: no RESTORE.txt
  };
  const std::string columns = "project id\tarchived at\toriginal path\tsha256\n";
  const std::string kept_line = "b\tb/images/kept.png\timages/kept.png\t" + digest12("K");
  const Case cases[] = {
      {"no manifest", ""},
      {"a line twice, a line of a move that never happened",
       "my notes\n" + columns + kept_line + "\n" + kept_line + "\nb\tb/images/never.png\timages/never.png\tabc\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    fs::create_directories(root());
    FanoutRoot d(root());
    d.project("a").image("a", "x.png", "same");
    d.project("b").image("b", "x.png", "same").image("b", "never.png", "N");
    d.put("b", "hydration.json", R"({"t.png":1,"x.png":2})");
    test::spit(d.archived("b", "images/kept.png"), "K");
    test::spit(d.archived("b", ".hydration-thumbs/t.png.jpg"), "T");
    if (!c.restore.empty()) test::spit(root() / kArchiveFolder / kRestoreFile, c.restore);
    run_cleanup(root());
    std::vector<std::string> want;
    if (!c.restore.empty()) want.push_back(kept_line);
    want.push_back("b\tb/.hydration-thumbs/t.png.jpg\t.hydration-thumbs/t.png.jpg\t" + digest12("T"));
    if (c.restore.empty()) want.push_back(kept_line);
    want.push_back("b\tb/images/x.png\timages/x.png\t" + digest12("same"));
    const std::string restore = test::slurp(root() / kArchiveFolder / kRestoreFile);
    const std::string head = c.restore.empty() ? restore.substr(0, restore.find(columns)) : "my notes\n";
    std::string lines;
    for (const std::string& l : want) lines += l + "\n";
    EXPECT_EQ(restore, head + columns + lines);
    EXPECT_EQ(data.marker_outcome(), "media-fanout-cleanup archived=3 skipped=none");
    EXPECT_EQ(test::slurp(d.dir("b") / "hydration.json"), "{\n  \"x.png\": 2\n}");
    EXPECT_EQ(test::slurp(d.dir("b") / "images" / "never.png"), "N");
  }
}

TEST_F(MediaFanoutTest, AnInterruptedRunLosesNoFileAndTheNextRunFinishesIt) {
  const std::map<std::string, std::string> media{
      {"a/images/x.png", "X"}, {"b/images/x.png", "X"}, {"c/images/x.png", "X"},
      {"b/images/y.png", "Y"}, {"c/images/y.png", "Y"}, {"c/.hydration-thumbs/z.png.jpg", "Z"},
      {"a/.hydration-thumbs/z.png.jpg", "Z"}};
  test::CrashSweep sweep;
  sweep.setup = [&] {
    // The project folders are made once, with the pauses their birth order needs, and then only
    // emptied between runs, so the sweep does not wait for the clock at every stop.
    const fs::path projects = root() / "projects";
    const std::set<std::string> ids{"a", "b", "c"};
    bool kept = true;
    for (const auto& id : ids) kept = kept && fs::is_directory(projects / id);
    if (kept) {
      for (const auto& e : fs::directory_iterator(root()))
        if (e.path().filename() != "projects") fs::remove_all(e.path());
      for (const auto& e : fs::directory_iterator(projects)) {
        if (!ids.contains(e.path().filename().string())) {
          fs::remove_all(e.path());
          continue;
        }
        for (const auto& inner : fs::directory_iterator(e.path())) fs::remove_all(inner.path());
      }
    } else {
      fs::remove_all(root());
      fs::create_directories(root());
      FanoutRoot(root()).project("a").project("b").project("c");
    }
    FanoutRoot d(root());
    for (const auto& [rel, bytes] : media) test::spit(root() / "projects" / rel, bytes);
    for (const char* id : {"a", "c"})
      test::spit(d.dir(id) / "hydration.json", R"({"z.png":{"t":1},"other":2})");
  };
  sweep.operation = [&] { run_cleanup(root()); };
  // Where each media file is: its project, the archive's mirror of it, or both.
  const auto places = [&](const std::string& rel) {
    const fs::path in_project = root() / "projects" / rel;
    const fs::path mirror = root() / kArchiveFolder / rel;
    int n = 0;
    if (fs::exists(in_project)) n += test::slurp(in_project) == media.at(rel) ? 1 : 100;
    if (fs::exists(mirror)) n += test::slurp(mirror) == media.at(rel) ? 1 : 100;
    return n;
  };
  sweep.recover = [&](const test::CrashPoint& at) {
    SCOPED_TRACE("stop before step " + std::to_string(at.step));
    for (const auto& [rel, bytes] : media) EXPECT_EQ(places(rel), 1) << rel;
    for (const char* id : {"a", "c"}) {
      const std::string h = test::slurp(root() / "projects" / id / "hydration.json");
      EXPECT_TRUE(Json::parse(h, nullptr, false).is_object()) << h;
    }
    run_cleanup(root());
  };
  sweep.check = [&](const test::CrashPoint& at) {
    SCOPED_TRACE("stop before step " + std::to_string(at.step));
    EXPECT_TRUE(fs::exists(root() / kMarker));
    for (const auto& [rel, bytes] : media) EXPECT_EQ(places(rel), 1) << rel;
    // The same moves whatever the stop: b and c lose x, c loses y, c's orphan thumbnail goes.
    for (const char* rel : {"b/images/x.png", "c/images/x.png", "c/images/y.png", "c/.hydration-thumbs/z.png.jpg"})
      EXPECT_TRUE(fs::exists(root() / kArchiveFolder / rel)) << rel;
    EXPECT_EQ(header_count(root()), 1u);
    // The manifest lists every archived file once, with where it came from; the marker counts
    // them; no hydration member names an archived orphan thumbnail.
    std::multiset<std::string> listed;
    for (const std::string& line : data.manifest()) {
      const auto tab = line.find('\t');
      const auto tab2 = line.find('\t', tab + 1);
      const auto tab3 = line.find('\t', tab2 + 1);
      ASSERT_NE(tab3, std::string::npos) << line;
      const std::string at_path = line.substr(tab + 1, tab2 - tab - 1);
      EXPECT_EQ(at_path, line.substr(0, tab) + "/" + line.substr(tab2 + 1, tab3 - tab2 - 1)) << line;
      listed.insert(at_path);
    }
    std::multiset<std::string> files;
    for (const auto& [rel, bytes] : test::file_tree(root() / kArchiveFolder))
      if (rel != kRestoreFile && !rel.ends_with("/")) files.insert(rel);
    EXPECT_EQ(listed, files);
    EXPECT_EQ(data.marker_outcome(), "media-fanout-cleanup archived=" + std::to_string(files.size()) + " skipped=none");
    const Json hydration = Json::parse(test::slurp(root() / "projects" / "c" / "hydration.json"), nullptr, false);
    EXPECT_FALSE(hydration.contains("z.png")) << hydration.dump();
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 5u);
  EXPECT_GT(test::run_fault_crash_sweep(sweep, 2), 5u);
}

}  // namespace
}  // namespace zorv::migrate::media_fanout
