// Stored ZIP archives read back by three independent readers (unzip 6.0, Python's zipfile,
// jszip), the delivery ZIP's edge list, the writer's failures and a crash sweep.

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "delivery/delivery_export.hpp"
#include "delivery/names.hpp"
#include "delivery/stored_zip.hpp"
#include "platform/process.hpp"
#include "store/scratch.hpp"
#include "store/temp_intents.hpp"
#include "support/crash_harness.hpp"
#include "support/image_fixtures.hpp"
#include "support/node_script.hpp"
#include "support/python_oracle.hpp"
#include "support/scoped_var.hpp"
#include "support/temp_root.hpp"
#include "workspace/paths.hpp"

namespace zorv::delivery {
namespace {

namespace fs = std::filesystem;
namespace tst = zorv::testing;

// Builds archives with write_stored_zip and export_delivery_zip and has unzip, Python and jszip
// judge them, so the writer is not checked against its own idea of the format. The StoredZip tests
// call the writer directly on files they make up; the DeliveryZip tests start from a project's
// images and also check that no staging folder remains. Errors are turned into text with the kind
// in front, so one comparison covers both kind and wording. The sweeps repeat a write around
// faults and crashes, and afterwards the output folder may hold nothing or one complete archive.
std::string zip_error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    if (const auto* c = e.get<app_error::Client>()) return "client: " + c->text;
    if (const auto* io = e.get<app_error::Io>()) return "io: " + io->text;
    return std::string(e.kind()) + ": " + e.message();
  }
  // A call that unexpectedly succeeds yields this text, which matches none of the expected errors
  // and so fails the comparison.
  return "no error";
}

// Only a process that could not be run is recorded as a failure here, and it gives back a default
// Result. The exit status is left to the caller, because some tests expect a nonzero one.
process::Result run_tool(const std::string& program, std::vector<std::string> args) {
  process::Options o;
  o.args = std::move(args);
  o.max_capture_bytes = 1 << 20;
  auto r = process::run(program, o);
  EXPECT_TRUE(r) << program;
  return r ? *r : process::Result{};
}

// What Python's zipfile reads: per entry name, size, CRC, date, mode, compression, extra length,
// and whether the bytes equal the source given beside it.
std::string python_view(const fs::path& zip, const std::vector<fs::path>& sources) {
  nlohmann::json in = {{"zip", zip.string()}, {"sources", nlohmann::json::array()}};
  for (const auto& s : sources) in["sources"].push_back(s.string());
  return test::python_oracle(R"(
import json, sys, zipfile, zlib
a = json.load(sys.stdin)
z = zipfile.ZipFile(a['zip'])
assert z.testzip() is None
for info, src in zip(z.infolist(), a['sources']):
    data = z.read(info)
    same = data == open(src, 'rb').read()
    print(info.filename, info.file_size, '%08x' % info.CRC, '%08x' % (zlib.crc32(data) & 0xffffffff),
          info.date_time, oct(info.external_attr >> 16), info.compress_type, len(info.extra), same)
print(len(z.infolist()), z.comment == b'')
)", in.dump());
}

// Sources and archives live in separate folders, so a listing of out_ shows only what the writer
// left there.
class StoredZip : public test::TempRootTest {
 protected:
  fs::path source(const std::string& name, const std::string& bytes) {
    const fs::path p = src_.path() / name;
    tst::write_file(p, bytes);
    return p;
  }
  // Hidden files are listed too, so a leftover temporary file shows up. The names are sorted
  // because directory iteration has no fixed order.
  std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  tst::TempDir src_;
  tst::TempDir out_;
};

TEST_F(StoredZip, ThreeReadersAgreeOnTheArchive) {
  // 3 MiB of varied bytes, so that a lost, repeated or misplaced stretch changes the content and
  // its CRC.
  std::string big(3u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::vector<fs::path> sources = {source("a.jpg", "jpeg bytes"), source("empty.bin", ""),
                                         source("big.raw", big), source("\u00e9t\u00e9.txt", "summer")};
  // Their own modes and times must not show in the archive.
  ::chmod(sources[0].c_str(), 0600);
  ::chmod(sources[2].c_str(), 0755);
  // Seconds since 1970, decades after the 1980 date the archive must show.
  const struct timeval times[2] = {{1600000000, 0}, {1600000000, 0}};
  ::utimes(sources[1].c_str(), times);
  const fs::path zip = out_ / "Proofs.zip";
  write_stored_zip(zip, {{"a.jpg", sources[0]}, {"empty.bin", sources[1]}, {"big.raw", sources[2]},
                         {"\u00e9t\u00e9.txt", sources[3]}});
  // The archive is the only file left, so the writer's temporary file is gone.
  EXPECT_EQ(names_in(out_.path()), std::vector<std::string>{"Proofs.zip"});

  const auto test = run_tool("unzip", {"-t", zip.string()});
  EXPECT_TRUE(test.ok()) << test.out << test.err;
  EXPECT_NE(test.out.find("No errors detected"), std::string::npos) << test.out;
  const auto info = run_tool("zipinfo", {"-v", zip.string()});
  ASSERT_TRUE(info.ok()) << info.err;
  // Counts matches that don't overlap in the long listing. Four matches for four entries mean that
  // each entry has the property.
  auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = info.out.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
    return n;
  };
  EXPECT_EQ(count("compression method:                             none (stored)"), 4u) << info.out;
  // 1 January 1980 is the earliest date the DOS time fields of a ZIP entry can hold.
  EXPECT_EQ(count("1980 Jan 1 00:00:00"), 4u) << info.out;
  // A regular file with mode 0644 for each entry, although two of the sources were set to 0600 and
  // 0755.
  EXPECT_EQ(count("Unix file attributes (100644 octal):            -rw-r--r--"), 4u) << info.out;
  EXPECT_EQ(count("There is no file comment."), 4u) << info.out;
  EXPECT_EQ(count("length of extra field:                          0 bytes"), 4u) << info.out;
  EXPECT_NE(info.out.find("There is no zipfile comment."), std::string::npos);

  const std::string py = python_view(zip, sources);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < py.size();) {
    const std::size_t end = py.find('\n', at);
    lines.push_back(py.substr(at, end - at));
    at = end + 1;
  }
  // One line for each of the four entries and a last one with the totals.
  ASSERT_EQ(lines.size(), 5u) << py;
  const char* names[] = {"a.jpg", "empty.bin", "big.raw", "\u00e9t\u00e9.txt"};
  const std::size_t sizes[] = {10, 0, big.size(), 6};
  for (int i = 0; i < 4; ++i) {
    std::istringstream row(lines[i]);
    std::string name, size, crc, crc_again;
    // Splitting at spaces works because none of these names contains one. The first CRC is the
    // recorded one, the second is computed from the bytes read back. The date has spaces of its
    // own, so the rest of the row is matched as text.
    row >> name >> size >> crc >> crc_again;
    EXPECT_EQ(name, names[i]);
    EXPECT_EQ(size, std::to_string(sizes[i]));
    EXPECT_EQ(crc, crc_again) << lines[i];
    // After the date come the mode, compression type 0 (stored), an extra field of 0 bytes, and
    // True when the content equals the source file.
    EXPECT_NE(lines[i].find("(1980, 1, 1, 0, 0, 0) 0o100644 0 0 True"), std::string::npos) << lines[i];
  }
  EXPECT_EQ(lines[4], "4 True");

  // jszip: names and contents, every entry a file at the top level.
  const fs::path jszip = test::peers_file("node_modules/jszip");
  // The skip comes after the unzip and Python checks, so those still count on a machine without
  // jszip.
  if (!fs::exists(jszip)) GTEST_SKIP() << "the jszip test peer is missing (tests/peers)";
  // With node -e there is no script file in argv, so the module path is argv[1] and the archive is
  // argv[2]. A rejected load exits with 1, which the ok() check below turns into a failure.
  const std::string script = R"(
const JSZip = require(process.argv[1]);
const fs = require('fs');
JSZip.loadAsync(fs.readFileSync(process.argv[2])).then(async (z) => {
  const out = [];
  for (const name of Object.keys(z.files)) {
    const f = z.files[name];
    const data = await f.async('nodebuffer');
    out.push([name, data.length, f.dir]);
  }
  console.log(JSON.stringify(out));
}).catch((e) => { console.log('error ' + e.message); process.exit(1); });
)";
  const auto node = run_tool("node", {"-e", script, jszip.string(), zip.string()});
  ASSERT_TRUE(node.ok()) << node.out << node.err;
  auto got = nlohmann::json::parse(node.out);
  ASSERT_EQ(got.size(), 4u) << node.out;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(got[i][0], names[i]);
    EXPECT_EQ(got[i][1], sizes[i]);
    EXPECT_EQ(got[i][2], false);
  }
}

TEST_F(StoredZip, TheWritersFailuresLeaveNothing) {
  const fs::path a = source("a.txt", "a");
  struct Case {
    std::string what;
    std::vector<ZipEntry> entries;
    std::string want;
  };
  // Each want is a prefix: a bare "io: " fixes the kind of error and leaves the wording open. The
  // repeated name and the missing source come after a good entry, so the folder has to end up
  // empty even though the list began well.
  const std::vector<Case> cases = {
      {"a repeated name", {{"a.txt", a}, {"a.txt", a}}, "io: the archive already holds an entry named \"a.txt\""},
      {"an unreadable source", {{"a.txt", a}, {"b.txt", src_.path() / "gone.txt"}}, "io: "},
      {"a name that is not portable", {{"a/b.txt", a}}, std::string("client: ") + std::string(kNotPortableText)},
  };
  for (const auto& c : cases) {
    const std::string err = zip_error_of([&] { write_stored_zip(out_ / "x.zip", c.entries); });
    EXPECT_EQ(err.substr(0, c.want.size()), c.want) << c.what << ": " << err;
    EXPECT_TRUE(fs::is_empty(out_.path())) << c.what;
  }
  // An archive path without a folder part is refused with the same text as a bad entry name.
  EXPECT_EQ(zip_error_of([&] { write_stored_zip("bare.zip", {}); }), std::string("client: ") + std::string(kNotPortableText));

  // A file that took the archive's name meanwhile stays as it was.
  tst::write_file(out_ / "taken.zip", "someone else's");
  // The writer must not replace an existing file, and its own temporary file has to go as well.
  const std::string err = zip_error_of([&] { write_stored_zip(out_ / "taken.zip", {{"a.txt", a}}); });
  EXPECT_EQ(err.substr(0, 4), "io: ") << err;
  EXPECT_EQ(tst::read_file(out_ / "taken.zip"), "someone else's");
  EXPECT_EQ(names_in(out_.path()), std::vector<std::string>{"taken.zip"});
}

TEST_F(StoredZip, DiskFaultsLeaveNoArchiveAndNoTemporaryFile) {
  const fs::path a = source("a.txt", std::string(3000, 'a'));
  const fs::path b = source("b.txt", "b");
  const fs::path zip = out_ / "x.zip";
  test::FaultSweep sweep;
  // Each run starts with an empty folder; otherwise an archive from an earlier run would take the
  // name and make the write fail.
  sweep.setup = [&] { fs::remove_all(out_.path()), fs::create_directories(out_.path()); };
  sweep.operation = [&] { write_stored_zip(zip, {{"a.txt", a}, {"b.txt", b}}); };
  sweep.check = [&](const test::FaultPoint& at, const std::optional<AppError>& failure) {
    // With no fault in the way, the write must succeed and leave exactly the archive.
    if (at.completed) {
      EXPECT_FALSE(failure);
      EXPECT_EQ(names_in(out_.path()), std::vector<std::string>{"x.zip"});
      return;
    }
    // A failed flush after the rename is reported although the archive is complete.
    if (!failure) return;
    // The loop accepts an empty folder as well as a finished archive. A file under another name,
    // or an archive that unzip rejects, fails.
    for (const auto& name : names_in(out_.path())) {
      EXPECT_EQ(name, "x.zip") << "step " << at.step;
      EXPECT_TRUE(run_tool("unzip", {"-tq", zip.string()}).ok()) << "step " << at.step;
    }
  };
  // Guards against a sweep that passes because it met hardly any steps.
  EXPECT_GT(test::run_fault_sweep(sweep), 5u);
}

TEST_F(StoredZip, ACrashLeavesNoArchiveOrAWholeOne) {
  // Three entries with an empty one in the middle, so the steps of the sweep include writing an
  // entry without data.
  const fs::path a = source("a.txt", std::string(5000, 'a'));
  const fs::path b = source("b.bin", "");
  const fs::path c = source("c.txt", "ccc");
  const fs::path zip = out_ / "x.zip";
  test::CrashSweep sweep;
  sweep.setup = [&] {
    fs::remove_all(out_.path());
    fs::create_directories(out_.path());
  };
  sweep.operation = [&] { write_stored_zip(zip, {{"a.txt", a}, {"b.bin", b}, {"c.txt", c}}); };
  // What the next start does: the hidden temporary beside the user's files goes by its intent.
  sweep.recover = [&](const test::CrashPoint&) { (void)fsutil::settle_temp_file_intents(root()); };
  // Runs on what recovery left. The record of the temporary file must be gone too, otherwise a
  // later start would still find an intent to settle.
  sweep.check = [&](const test::CrashPoint& at) {
    const fs::path intents = root() / std::string(fsutil::kTempIntentsDir);
    EXPECT_TRUE(!fs::exists(intents) || fs::is_empty(intents)) << "step " << at.step;
    // A missing archive is acceptable only if the operation did not finish, and then nothing else
    // may remain in the folder either.
    if (!fs::exists(zip)) {
      EXPECT_FALSE(at.completed);
      EXPECT_EQ(names_in(out_.path()), std::vector<std::string>{}) << "step " << at.step;
      return;
    }
    EXPECT_EQ(names_in(out_.path()), std::vector<std::string>{"x.zip"}) << "step " << at.step;
    EXPECT_TRUE(run_tool("unzip", {"-tq", zip.string()}).ok()) << "step " << at.step;
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 5u);
}

// An ended token (the application closing) stops the writer at its next chunk: the temporary
// file, already holding the first entry's header, goes and no archive appears.
TEST_F(StoredZip, AnEndedTokenStopsTheArchiveAndLeavesNothing) {
  const fs::path a = source("a.bin", std::string(3u << 20, 'a'));
  CancelSource closing;
  // The token has ended before the call, so the outcome does not depend on timing.
  closing.cancel();
  EXPECT_THROW(write_stored_zip(out_ / "x.zip", {{"a.bin", a}}, closing.token()), Cancelled);
  EXPECT_TRUE(fs::is_empty(out_.path()));
  // is_empty throws for a path that does not exist, so the intents folder must be there and hold
  // nothing. The crash sweep's check, in contrast, also accepts a missing folder.
  EXPECT_TRUE(fs::is_empty(fsutil::data_root() / std::string(fsutil::kTempIntentsDir)));
}

// Provides two images that share the stem x, so exporting both as JPEG makes their names collide,
// and a raw file that keeps its name whatever the preset's format.
class DeliveryZip : public test::TempRootTest {
 protected:
  void SetUp() override {
    images_ = workspace::workspace_dir_path("p1") / "images";
    fs::create_directories(images_);
    tst::write_file(images_ / "x.jpg", *tst::make_image(tst::FixtureFormat::Jpeg, {.width = 40, .height = 30}));
    tst::write_file(images_ / "x.png", *tst::make_image(tst::FixtureFormat::Png, {.width = 30, .height = 20}));
    tst::write_file(images_ / "DSC1.NEF", "raw");
    temp_.emplace();
    // Points TMPDIR at a private folder, so that anything left there comes from the test itself.
    tmpdir_.emplace("TMPDIR", temp_->path().string());
  }
  // Runs after each test of this fixture, so exports that fail or are cancelled are checked for
  // leftovers too. The TMPDIR override ends before the folder it names is removed.
  void TearDown() override {
    EXPECT_TRUE(fs::is_empty(temp_->path())) << "a staging folder was left behind";
    EXPECT_TRUE(fs::is_empty(fsutil::scratch_root())) << "a staging folder was left behind";
    tmpdir_.reset();
    temp_.reset();
  }
  std::vector<std::string> dest_names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dest_.path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path images_;
  tst::TempDir dest_;
  std::optional<tst::TempDir> temp_;
  std::optional<test::ScopedVar> tmpdir_;
};

TEST_F(DeliveryZip, PacksTheFolderExportIntoOneArchive) {
  DeliveryPreset preset;
  preset.format = "jpeg";
  preset.watermark_text = "Proof";
  const fs::path first = export_delivery_zip("p1", {"x.jpg", "x.png", "DSC1.NEF"}, preset, dest_.path(), "Proofs");
  EXPECT_EQ(first, dest_.path() / "Proofs.zip");
  // An empty list of names still produces an archive, one without entries. As Proofs.zip is taken,
  // the new one becomes "Proofs (2).zip" and the first stays in place.
  const fs::path second = export_delivery_zip("p1", {}, preset, dest_.path(), "Proofs");
  EXPECT_EQ(second, dest_.path() / "Proofs (2).zip");
  // The numbered name sorts first because a space comes before a dot.
  EXPECT_EQ(dest_names(), (std::vector<std::string>{"Proofs (2).zip", "Proofs.zip"}));
  // unzip reads an archive without entries and says so (its exit status 1 is that warning).
  const auto empty = run_tool("unzip", {"-t", second.string()});
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_NE((empty.out + empty.err).find("zipfile is empty"), std::string::npos) << empty.out << empty.err;
  EXPECT_EQ(test::python_oracle("import sys, zipfile; print(len(zipfile.ZipFile(sys.stdin.read()).infolist()))",
                                second.string()),
            "0\n");

  // The entries equal what the folder export writes for the same assets and preset.
  tst::TempDir loose;
  // A second export of the same assets into a plain folder serves as the reference, so encoding
  // has to give the same bytes each time.
  const auto files = export_delivery("p1", {"x.jpg", "x.png", "DSC1.NEF"}, preset, loose.path());
  ASSERT_EQ(files.size(), 3u);
  tst::TempDir unpacked;
  ASSERT_TRUE(run_tool("unzip", {"-q", first.string(), "-d", unpacked.path().string()}).ok());
  std::vector<std::string> names;
  for (const auto& f : files) {
    names.push_back(f.filename().string());
    EXPECT_EQ(tst::read_file(unpacked / f.filename().string()), tst::read_file(f)) << f;
  }
  // x.png becomes a JPEG and finds x.jpg taken, so it gets the number. The results follow the
  // order of the request, and the archive's entries must do the same.
  EXPECT_EQ(names, (std::vector<std::string>{"x.jpg", "x (2).jpg", "DSC1.NEF"}));
  const std::string order = test::python_oracle(
      "import sys, zipfile; print([i.filename for i in zipfile.ZipFile(sys.stdin.read()).infolist()])", first.string());
  EXPECT_EQ(order, "['x.jpg', 'x (2).jpg', 'DSC1.NEF']\n");
}

TEST_F(DeliveryZip, AnEndedTokenStopsTheExportAndLeavesNothing) {
  DeliveryPreset preset;
  preset.format = "png";
  CancelSource closing;
  closing.cancel();
  // Both the archive export and the folder export have to stop. They share dest_, so the one check
  // below covers the two.
  EXPECT_THROW(export_delivery_zip("p1", {"x.jpg", "DSC1.NEF"}, preset, dest_.path(), "Proofs", closing.token()),
               Cancelled);
  EXPECT_THROW(export_delivery("p1", {"x.jpg", "DSC1.NEF"}, preset, dest_.path(), closing.token()), Cancelled);
  EXPECT_TRUE(dest_names().empty());
}

TEST_F(DeliveryZip, RefusesBeforeExportingAndLeavesNothingOnFailure) {
  DeliveryPreset preset;
  preset.format = "png";
  const std::string not_portable = std::string("client: ") + std::string(kNotPortableText);
  struct Case {
    std::string stem;
    fs::path dest;
    std::vector<std::string> names;
    std::string want;
  };
  // The first five stems are refused as not portable: a slash, a colon, a space at either end and
  // a reserved Windows device name. missing.jpg stands between two files that exist, and still no
  // archive with the other two may appear. "../x.png" would lead out of the images folder and is
  // reported as an io error, not a client one.
  const std::vector<Case> cases = {
      {"a/b", dest_.path(), {"x.jpg"}, not_portable},
      {"a:b", dest_.path(), {"x.jpg"}, not_portable},
      {" Proofs", dest_.path(), {"x.jpg"}, not_portable},
      {"Proofs ", dest_.path(), {"x.jpg"}, not_portable},
      {"CON", dest_.path(), {"x.jpg"}, not_portable},
      {"Proofs", dest_.path() / "gone", {"x.jpg"}, "client: That folder doesn't exist anymore."},
      {"Proofs", dest_.path(), {"x.jpg", "missing.jpg", "x.png"},
       "client: 1 file isn't on this Mac yet (download the original first): missing.jpg"},
      {"Proofs", dest_.path(), {"x.jpg", "../x.png"}, "io: Invalid name: \"../x.png\""},
  };
  for (const auto& c : cases) {
    // The whole text has to match here, not just a prefix, because these messages are fixed.
    EXPECT_EQ(zip_error_of([&] { export_delivery_zip("p1", c.names, preset, c.dest, c.stem); }), c.want) << c.stem;
    EXPECT_TRUE(dest_names().empty()) << c.stem;
  }
}

}  // namespace
}  // namespace zorv::delivery
