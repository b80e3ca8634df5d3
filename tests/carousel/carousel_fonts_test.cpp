// Project fonts: parsing by the file's own tables, the bounded non-blocking read, the listing's
// rules for the fonts folder, verified reads, imports with their limits and conflicts, imports
// at once from many threads, and crashes during an import.
#include "carousel/carousel_fonts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/hash.hpp"
#include "platform/shell.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_upkeep.hpp"
#include "support/crash_harness.hpp"
#include "support/doc_fixtures.hpp"
#include "support/file_bytes.hpp"
#include "support/project_font_fixtures.hpp"
#include "support/temp_root.hpp"
#include "carousel/carousel_fixture.hpp"
#include "workspace/fs_mounts.hpp"
#include "workspace/local_source.hpp"

namespace zorv::carousel_fonts {
namespace {

namespace fs = std::filesystem;
using carousel::testing::Refusal;
using carousel::testing::refusal_of;

constexpr const char* kRegular = "Font must be a regular TTF/OTF file of at most 20 MiB.";
constexpr const char* kChoose = "Choose a TrueType or OpenType font file.";
constexpr const char* kMismatch = "Project font filename does not match its contents.";
constexpr const char* kConflict =
    "This project already has different font bytes for that exact family, weight and style.";
constexpr const char* kStorage = "Project font storage limit exceeded.";

// Pairs a text with status 400, so the comparisons below check both the status and the exact
// wording.
Refusal client(std::string text) { return Refusal{400, std::move(text)}; }

std::vector<std::uint8_t> file_bytes(const fs::path& p) {
  const std::string s = test::slurp(p);
  return {s.begin(), s.end()};
}

// The fixtures are made once per test program (python is slow under the sanitizers) and removed
// when it ends.
class Fixtures {
 public:
  // The local static is built on the first call, even if several threads make it at once, and its
  // destructor runs at program exit.
  static const fs::path& dir() {
    static const Made made;
    return made.dir;
  }
  static const fs::path& padded() {
    // The padded set is large, so it is written only when a test first asks for it, into the same
    // folder as the basic set.
    static const bool made = [] {
      EXPECT_EQ(test::write_project_font_fixtures(dir(), "padded"), "ok\n");
      return true;
    }();
    (void)made;
    return dir();
  }
  static fs::path at(const std::string& name) { return dir() / name; }

 private:
  struct Made {
    // The process id keeps test programs that run at the same time out of each other's folder.
    fs::path dir = fs::temp_directory_path() / ("zorv-project-fonts-" + std::to_string(::getpid()));
    Made() {
      fs::create_directories(dir);
      EXPECT_EQ(test::write_project_font_fixtures(dir, "basic"), "ok\n");
    }
    ~Made() {
      // The overload with an error code reports a failure without throwing, which a destructor
      // must not do.
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  };
};

// An import reads its source through the house admission: the fixtures' folder and a scratch
// folder of the test's are granted.
class ProjectFontsTest : public test::TempRootTest {
 protected:
  void SetUp() override {
    project_id_ = registry::create_project_inner("Fonts", std::nullopt, false).id;
    project_ = project_path(project_id_);
    // Without these two grants an import from either folder would be refused with 403 before its
    // bytes were looked at.
    ASSERT_TRUE(workspace::save_fs_mounts({{"fixtures", Fixtures::dir().string(), "2026-01-01T00:00:00Z"},
                                           {"grant", grant_.path().string(), "2026-01-01T00:00:00Z"}}));
  }
  // Picked files are remembered outside the fixture. Forgetting them keeps a file picked in one
  // test from being admitted in the next.
  void TearDown() override { shell::forget_picked_files(); }
  fs::path fonts() const { return project_ / std::string(kFontsDir); }
  // Places a fixture in the fonts folder under the name its bytes give, as an import would.
  fs::path place(const fs::path& source) const {
    // The path comes from the parsed bytes, so the file gets the name the listing expects. Nothing
    // here checks limits or conflicts, which lets tests build folders that an import would refuse.
    const auto faces = parse(file_bytes(source));
    fs::create_directories(fonts());
    const fs::path to = project_ / faces.front().path;
    fs::copy_file(source, to, fs::copy_options::overwrite_existing);
    return to;
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    if (!fs::exists(fonts())) return out;
    for (const auto& e : fs::directory_iterator(fonts())) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, hence the sort. A missing fonts folder gives an
    // empty list, not an error.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Looks in the project folder itself, beside the fonts folder, for names that the atomic writer
  // gives its temporary files.
  std::vector<std::string> project_temps() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(project_)) {
      if (fsutil::is_atomic_write_temp(e.path().filename().string())) out.push_back(e.path().filename().string());
    }
    return out;
  }

  test::ScratchDir grant_;
  std::string project_id_;
  fs::path project_;
};

TEST_F(ProjectFontsTest, ParseAnswersTheFilesOwnFacesOrTheRefusalForWhatIsWrong) {
  const auto regular = file_bytes(Fixtures::at("regular.ttf"));
  const std::string sha = hash::sha256_hex(regular);
  // The file is named by the SHA-256 of its bytes, and the extension follows the kind of font:
  // .ttf here and .otf for the CFF font below.
  EXPECT_EQ(parse(regular),
            (std::vector<ProjectFont>{{"Fixture Sans", 400, false, "carousel-fonts/" + sha + ".ttf", sha}}));
  const auto cff = file_bytes(Fixtures::at("cff.otf"));
  const std::string cff_sha = hash::sha256_hex(cff);
  EXPECT_EQ(parse(cff),
            (std::vector<ProjectFont>{{"Fixture Cff", 400, false, "carousel-fonts/" + cff_sha + ".otf", cff_sha}}));
  const auto italic = parse(file_bytes(Fixtures::at("italic.ttf")));
  ASSERT_EQ(italic.size(), 1u);
  EXPECT_TRUE(italic[0].italic);
  // 256 characters is the longest family name accepted; family257.ttf below is refused.
  EXPECT_EQ(parse(file_bytes(Fixtures::at("family256.ttf"))).at(0).family, std::string(256, 'F'));

  struct Case {
    const char* file;
    const char* text;
  };
  // parse() is given bytes without a name, so these are refused for their contents and not for
  // their extensions.
  const std::vector<Case> refused = {
      {"pair.ttc", kChoose},
      {"web.woff", kChoose},
      {"web.woff2", kChoose},
      {"three.bin", kChoose},
      {"oblique.ttf", "Oblique fonts are not supported; choose a normal or italic face."},
      {"nameless.ttf", "Font has no family name."},
      {"family257.ttf", "Font has an invalid family name."},
      {"control.ttf", "Font has an invalid family name."},
      {"garbage.ttf", "Font file cannot be parsed."},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(refusal_of([&] { parse(file_bytes(Fixtures::at(c.file))); }), client(c.text)) << c.file;
  }
  // Empty input is answered as a wrong kind of file, not as a font that cannot be parsed.
  EXPECT_EQ(refusal_of([] { parse({}); }), client(kChoose));
}

TEST_F(ProjectFontsTest, TheJsonFormKeepsItsKeyOrder) {
  const ProjectFont f{"Fixture Sans", 700, true, "carousel-fonts/x.ttf", "x"};
  // The text is compared as dumped because key order is lost when JSON objects are compared. The
  // order expected is not alphabetical, which is how a plain nlohmann::json would write it.
  EXPECT_EQ(to_json(f).dump(),
            R"({"family":"Fixture Sans","weight":700,"italic":true,"path":"carousel-fonts/x.ttf","sha256":"x"})");
  EXPECT_EQ(to_json(std::vector<ProjectFont>{f, f}).size(), 2u);
}

TEST_F(ProjectFontsTest, BytesReadsOnlyABoundedRegularFileAndNeverWaitsOnAFifo) {
  const fs::path dir = root() / "bytes";
  fs::create_directories(dir);
  {
    // Each temporary stream is closed at the end of its statement, so the files are complete
    // before they are read. A run of x is no font, which shows that bytes() judges size and file
    // type and leaves the contents to parse().
    std::ofstream(dir / "limit.bin", std::ios::binary) << std::string(kMaxFontBytes, 'x');
    std::ofstream(dir / "over.bin", std::ios::binary) << std::string(kMaxFontBytes + 1, 'x');
  }
  // The limit is inclusive: exactly kMaxFontBytes is read, and one byte more is refused below.
  EXPECT_EQ(bytes(dir / "limit.bin").size(), kMaxFontBytes);
  fs::create_symlink(Fixtures::at("regular.ttf"), dir / "link.ttf");
  ASSERT_EQ(::mkfifo((dir / "pipe.ttf").c_str(), 0600), 0);
  fs::create_directories(dir / "folder.ttf");

  // The link points at a good font and is still refused, since it is the link itself that is
  // judged. /dev/null stands for devices, which are not regular files either.
  for (const fs::path& p : {dir / "over.bin", dir / "link.ttf", dir / "pipe.ttf", dir / "folder.ttf",
                            fs::path("/dev/null")}) {
    // A FIFO without a writer must come back at once rather than block this thread.
    auto done = std::async(std::launch::async, [p] { return refusal_of([&] { bytes(p); }); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << p;
    EXPECT_EQ(done.get(), client(kRegular)) << p;
  }
  try {
    bytes(dir / "missing.ttf");
    FAIL() << "a missing file was read";
  } catch (const AppError& e) {
    // A missing file is reported as an I/O error and not as a client refusal, so callers can tell
    // it from a file of the wrong kind.
    EXPECT_EQ(e.io_kind(), IoKind::NotFound);
  }
}

TEST_F(ProjectFontsTest, ListingCoversUpTo64FontsInNameOrder) {
  EXPECT_TRUE(list_at(project_).empty());
  std::vector<std::string> names;
  for (int i = 0; i < 64; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "many-%02d.ttf", i);
    // The stored name is a hash, so the order of the files bears no relation to many-00, many-01
    // and so on. The names are collected here and sorted below to match the listing.
    names.push_back(place(Fixtures::at(name)).filename().string());
  }
  const auto listed = list_at(project_);
  ASSERT_EQ(listed.size(), 64u);
  std::sort(names.begin(), names.end());
  for (std::size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(listed[i].path, "carousel-fonts/" + names[i]);

  // This is the 65th font. The whole listing fails rather than returning the first 64.
  place(Fixtures::at("many-64.ttf"));
  EXPECT_EQ(refusal_of([&] { list_at(project_); }), client("Project font limit exceeded."));
}

TEST_F(ProjectFontsTest, EveryStrayEntryFailsTheListingWithItsOwnError) {
  place(Fixtures::at("regular.ttf"));
  const fs::path bold = place(Fixtures::at("bold.ttf"));
  struct Case {
    const char* what;
    std::function<void()> make;
    std::function<void()> undo;
    Refusal want;
  };
  // Nothing in the folder is skipped as harmless. The hidden file is read and refused as no font,
  // while the renamed font and the leftover temporary parse well but lack the name their bytes
  // give. The link is refused even though its target is a listed font.
  const std::vector<Case> cases = {
      {"subfolder", [&] { fs::create_directories(fonts() / "sub"); }, [&] { fs::remove(fonts() / "sub"); },
       client(kRegular)},
      {"hidden file", [&] { test::spit(fonts() / ".DS_Store", "junk"); }, [&] { fs::remove(fonts() / ".DS_Store"); },
       client(kChoose)},
      {"renamed font", [&] { fs::rename(bold, fonts() / "bold.ttf"); },
       [&] { fs::rename(fonts() / "bold.ttf", bold); }, client(kMismatch)},
      {"leftover temporary", [&] { fs::copy_file(Fixtures::at("italic.ttf"), fonts() / ".tmpAb12Cd"); },
       [&] { fs::remove(fonts() / ".tmpAb12Cd"); }, client(kMismatch)},
      {"link", [&] { fs::create_symlink(bold, fonts() / "zz.ttf"); }, [&] { fs::remove(fonts() / "zz.ttf"); },
       client(kRegular)},
  };
  for (const Case& c : cases) {
    c.make();
    EXPECT_EQ(refusal_of([&] { list_at(project_); }), c.want) << c.what;
    // Each stray is taken away before the next is made, so every error belongs to one cause.
    c.undo();
  }
  // With the strays gone the same two fonts list again, so the failures came from the strays and
  // left no lasting effect.
  EXPECT_EQ(list_at(project_).size(), 2u);

  // The fonts folder itself as a link is refused, not followed.
  fs::rename(fonts(), project_ / "elsewhere");
  // The link leads to a folder with two good fonts, so only the link can be the reason for the
  // refusal.
  fs::create_directory_symlink(project_ / "elsewhere", fonts());
  EXPECT_EQ(refusal_of([&] { list_at(project_); }), client("Invalid project font directory."));
}

TEST_F(ProjectFontsTest, TheListingStopsOnceTheRunningTotalPasses256MiB) {
  const fs::path dir = Fixtures::padded();
  // The index is padded to two digits to match the fixture names. Twelve files of less than 20 MiB
  // stay below 240 MiB, while thirteen come close to 260 and pass the limit of 256.
  for (int i = 0; i < 12; ++i) place(dir / ("padded-" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".ttf"));
  EXPECT_EQ(list_at(project_).size(), 12u);
  // A 13th file of just under 20 MiB brings the total over 256 MiB; so does an import of it.
  EXPECT_EQ(refusal_of([&] { import_at(project_, (dir / "padded-12.ttf").string()); }), client(kStorage));
  // The import has just refused this file, so it is placed by hand to make the listing meet the
  // same total. The two report it with different texts.
  place(dir / "padded-12.ttf");
  EXPECT_EQ(refusal_of([&] { list_at(project_); }), client("Project fonts exceed 256 MiB."));
}

TEST_F(ProjectFontsTest, ReadChecksTheRecordAgainstTheFileItNames) {
  const auto faces = import(project_id_, Fixtures::at("regular.ttf").string());
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(read(project_id_, faces[0]), file_bytes(Fixtures::at("regular.ttf")));

  // The path is changed to agree with the bad checksum, so the refusal is for the form of the
  // checksum and not for a mismatch between the two fields.
  ProjectFont bad_sha = faces[0];
  bad_sha.sha256 = "xyz";
  bad_sha.path = "carousel-fonts/xyz.ttf";
  ProjectFont bad_path = faces[0];
  // The path would leave the fonts folder through "..", so it must be refused on its text, before
  // any file is opened.
  bad_path.path = "carousel-fonts/../" + faces[0].sha256 + ".ttf";
  ProjectFont woff = faces[0];
  woff.path = "carousel-fonts/" + faces[0].sha256 + ".woff";
  // These two keep a correct path and checksum. The file is found and intact, and only the
  // comparison with its own tables can catch the false weight or family.
  ProjectFont heavier = faces[0];
  heavier.weight = 700;
  ProjectFont other_family = faces[0];
  other_family.family = "Other";
  for (const ProjectFont& f : {bad_sha, bad_path, woff}) {
    EXPECT_EQ(refusal_of([&] { read(project_id_, f); }), client("Invalid project font path.")) << f.path;
  }
  for (const ProjectFont& f : {heavier, other_family}) {
    EXPECT_EQ(refusal_of([&] { read(project_id_, f); }), client("Project font metadata or checksum mismatch."));
  }
  // Upper case passes the path check but names no file, so it is never accepted.
  ProjectFont upper = faces[0];
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper.path = "carousel-fonts/" + upper.sha256 + ".ttf";
  EXPECT_THROW(read(project_id_, upper), AppError);
  // A bad path is answered with 400, so any other status shows that the failure came later, at the
  // file.
  EXPECT_NE(refusal_of([&] { read(project_id_, upper); }).status, 400);

  fs::remove_all(fonts());
  try {
    read(project_id_, faces[0]);
    FAIL() << "read without a fonts folder";
  } catch (const AppError& e) {
    EXPECT_EQ(e.io_kind(), IoKind::NotFound);
  }
}

TEST_F(ProjectFontsTest, TheSameFileTwiceLeavesOneFileAndWritesNothingTheSecondTime) {
  // These 63 fonts and the import below make exactly 64. The second import must therefore
  // recognise the stored file before it applies the limit, or it would be refused.
  for (int i = 0; i < 63; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "many-%02d.ttf", i);
    place(Fixtures::at(name));
  }
  const auto first = import(project_id_, Fixtures::at("regular.ttf").string());
  ASSERT_EQ(entries().size(), 64u);
  // A folder's modification time changes when an entry is added, removed or renamed, so an equal
  // stamp shows that not even a temporary file passed through it.
  const auto stamp = fs::last_write_time(fonts());
  const auto second = import(project_id_, Fixtures::at("regular.ttf").string());
  EXPECT_EQ(first, second);
  EXPECT_EQ(entries().size(), 64u);
  EXPECT_EQ(fs::last_write_time(fonts()), stamp);
  EXPECT_TRUE(project_temps().empty());
  // With 64 files any new font is over the limit.
  EXPECT_EQ(refusal_of([&] { import(project_id_, Fixtures::at("bold.ttf").string()); }), client(kStorage));
}

TEST_F(ProjectFontsTest, AnotherFileForTheSameFaceIsRefusedAndAnotherWeightIsAccepted) {
  const auto regular = import(project_id_, Fixtures::at("regular.ttf").string());
  // The second file differs in its bytes but names the same family, weight and style, so a deck
  // could not tell the two apart.
  EXPECT_EQ(refusal_of([&] { import(project_id_, Fixtures::at("regular-rev2.ttf").string()); }), client(kConflict));
  const auto bold = import(project_id_, Fixtures::at("bold.ttf").string());
  EXPECT_EQ(bold.at(0).weight, 700);
  EXPECT_EQ(list_at(project_).size(), 2u);
  EXPECT_EQ(entries().size(), 2u);
  // The source is admitted as every outside file: a link out of the grants, a file outside them,
  // a deny-named one inside and a FIFO are refused before anything is written.
  fs::copy_file(Fixtures::at("italic.ttf"), root() / "italic.ttf");
  fs::create_symlink(root() / "italic.ttf", grant_.path() / "link.ttf");
  fs::copy_file(Fixtures::at("italic.ttf"), grant_.path() / "id_rsa.ttf");
  ASSERT_EQ(::mkfifo((grant_.path() / "pipe.ttf").c_str(), 0600), 0);
  // The link lies inside a grant but gets the same answer as its target outside, so the place a
  // path leads to is what counts.
  const Refusal outside{403, std::string(workspace::kLocalSourceRefusedText)};
  const Refusal denied{403, "\"" + (grant_.path() / "id_rsa.ttf").string() +
                                "\" is on Zorv's deny list (SSH private key) \u2014 the deny list beats every "
                                "granted folder"};
  EXPECT_EQ(refusal_of([&] { import(project_id_, (grant_.path() / "link.ttf").string()); }), outside);
  EXPECT_EQ(refusal_of([&] { import(project_id_, (root() / "italic.ttf").string()); }), outside);
  EXPECT_EQ(refusal_of([&] { import(project_id_, (grant_.path() / "id_rsa.ttf").string()); }), denied);
  // The FIFO lies in a granted folder and passes admission, so its refusal is the 400 for file
  // type and not a 403.
  EXPECT_EQ(refusal_of([&] { import(project_id_, (grant_.path() / "pipe.ttf").string()); }), client(kRegular));
  EXPECT_EQ(entries().size(), 2u);
}

TEST_F(ProjectFontsTest, AnInstalledFaceIsImportedAndReadBack) {
  const fs::path liberation = "/usr/share/fonts/truetype/liberation2/LiberationSans-Bold.ttf";
  if (!fs::exists(liberation)) GTEST_SKIP() << "fonts-liberation2 is not installed";
  // Outside every grant: the user picked it.
  shell::remember_picked_files(std::vector<std::string>{fs::canonical(liberation).string()});
  const auto faces = import(project_id_, liberation.string());
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces[0].family, "Liberation Sans");
  EXPECT_EQ(faces[0].weight, 700);
  EXPECT_FALSE(faces[0].italic);
  EXPECT_EQ(read(project_id_, faces[0]), file_bytes(liberation));
  EXPECT_EQ(list_at(project_), faces);
}

TEST_F(ProjectFontsTest, ImportsFromEightThreadsLeaveOneFileAndEqualAnswers) {
  std::vector<std::future<std::vector<ProjectFont>>> runs;
  for (int i = 0; i < 8; ++i) {
    runs.push_back(std::async(std::launch::async, [&] { return import(project_id_, Fixtures::at("regular.ttf").string()); }));
  }
  std::vector<std::vector<ProjectFont>> answers;
  // get() rethrows what its import threw, so a refusal in any thread fails the test.
  for (auto& r : runs) answers.push_back(r.get());
  for (const auto& a : answers) EXPECT_EQ(a, answers.front());
  EXPECT_EQ(entries().size(), 1u);
  EXPECT_TRUE(project_temps().empty());
}

TEST_F(ProjectFontsTest, OfTwoConflictingImportsAtOnceExactlyOneLands) {
  auto a = std::async(std::launch::async, [&] { return refusal_of([&] { import(project_id_, Fixtures::at("regular.ttf").string()); }); });
  auto b = std::async(std::launch::async, [&] { return refusal_of([&] { import(project_id_, Fixtures::at("regular-rev2.ttf").string()); }); });
  const Refusal ra = a.get();
  const Refusal rb = b.get();
  const Refusal ok{-1, "(no error)"};
  // Which import wins depends on timing, so both outcomes are accepted. Two successes, or two
  // refusals, are not.
  EXPECT_TRUE((ra == ok && rb == client(kConflict)) || (rb == ok && ra == client(kConflict))) << ra << " / " << rb;
  EXPECT_EQ(entries().size(), 1u);
}

TEST_F(ProjectFontsTest, ACrashDuringAnImportLeavesTheWholeFontOrNothingAndNoStrayEntry) {
  const fs::path source = Fixtures::at("regular.ttf");
  const auto want = parse(file_bytes(source));
  test::CrashSweep sweep;
  // Each run must start without fonts or temporaries, or the remains of the last crash would be
  // taken for the result of this one.
  sweep.setup = [&] {
    std::error_code ec;
    fs::remove_all(fonts(), ec);
    for (const std::string& t : project_temps()) fs::remove(project_ / t);
  };
  sweep.operation = [&] { (void)import_at(project_, source.string()); };
  // The sweep of write folders stands for the next start of the program and must clear what the
  // crash left before check looks for temporaries.
  sweep.recover = [&](const test::CrashPoint&) { (void)fsutil::sweep_write_folders(root()); };
  sweep.check = [&](const test::CrashPoint& at) {
    const auto listed = list_at(project_);
    // Only a run that got to the end must have the font. A crash on the way may leave either
    // state, but never a listing that fails or differs.
    if (at.completed) EXPECT_EQ(listed, want);
    EXPECT_TRUE(listed.empty() || listed == want) << "step " << at.step;
    if (!listed.empty()) EXPECT_EQ(read(project_id_, want[0]), file_bytes(source));
    EXPECT_TRUE(project_temps().empty()) << "step " << at.step;
  };
  // A sweep of two steps or fewer would have interrupted almost nothing, so the count guards
  // against a test that passes idly.
  EXPECT_GT(test::run_crash_sweep(sweep), 2u);
}

// A failed step before the font is in place is reported and leaves none; one after it is not
// (the import has happened), so a caller that retries never imports it twice.
TEST_F(ProjectFontsTest, AFailedStepOfAnImportIsReportedAndLeavesNoTemporary) {
  const fs::path source = Fixtures::at("regular.ttf");
  const auto want = parse(file_bytes(source));
  test::FaultSweep sweep;
  // Unlike the crash sweep, this one neither removes temporaries nor runs a recovery: the process
  // lives on, so the failed import has to tidy up after itself.
  sweep.setup = [&] {
    std::error_code ec;
    fs::remove_all(fonts(), ec);
  };
  sweep.operation = [&] { (void)import_at(project_, source.string()); };
  sweep.check = [&](const test::FaultPoint& at, const std::optional<AppError>& failure) {
    EXPECT_TRUE(project_temps().empty()) << "step " << at.step;
    const auto listed = list_at(project_);
    // The reported result and the folder must agree: a failure means that no font is listed, and
    // no failure means that it is, even when the step that was made to fail came late.
    if (failure) {
      EXPECT_TRUE(listed.empty()) << failure->message();
    } else {
      EXPECT_EQ(listed, want);
    }
  };
  EXPECT_GT(test::run_fault_sweep(sweep), 2u);
}

}  // namespace
}  // namespace zorv::carousel_fonts
