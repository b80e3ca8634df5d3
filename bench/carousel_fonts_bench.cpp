// Project fonts against their own steps, each pair timed alternately in one run (the "ratio"
// counter). Release build only:
//   ZORV_JOBS=4 scripts/build release && build/release/carousel_fonts_bench
// The ratios that matter:
//   List: list_at over 64 fonts of 4 MiB each (256 MiB) over reading, SHA-256 and
//     fontfaces::faces of the same files, target <= 1.2;
//   Import: import_at of a 20 MiB font beside 63 others over list_at + one parse + one flushed
//     write of the same bytes, target <= 1.3;
//   Read: read of one 4 MiB font over bytes + parse of that file, target <= 1.2.
// The font files are made by python3-fonttools (padded with an extra table) on the first run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_root.hpp"
#include "carousel/carousel_fonts.hpp"
#include "core/fd.hpp"
#include "core/hash.hpp"
#include "fonts/faces.hpp"
#include "paired.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "store/fsutil_file.hpp"
#include "types/registry.hpp"
#include "workspace/settings_store.hpp"

namespace {

namespace fs = std::filesystem;
namespace cf = zorv::carousel_fonts;
using zorv::bench::run_paired;
using zorv::bench::seconds_of;

// Run with python3 -c inside single shell quotes, so the script must hold no single quote itself.
// Its arguments are the output folder, the name prefix, the font count and the size in bytes. The
// number i goes into the family name and the padding byte, so the fonts of one set differ in
// content and not just in file name.
constexpr const char* kBuilder = R"(
import sys, os
from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib.tables.DefaultTable import DefaultTable
out, prefix, count, size = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
for i in range(count):
    fb = FontBuilder(1000, isTTF=True)
    fb.setupGlyphOrder([".notdef", "A"])
    fb.setupCharacterMap({0x41: "A"})
    pen = TTGlyphPen(None)
    pen.moveTo((0, 0)); pen.lineTo((0, 500)); pen.lineTo((500, 0)); pen.closePath()
    g = pen.glyph()
    fb.setupGlyf({".notdef": g, "A": g})
    fb.setupHorizontalMetrics({".notdef": (500, 0), "A": (600, 0)})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": "%s %02d" % (prefix, i), "styleName": "Regular"})
    fb.setupOS2(usWeightClass=400, fsSelection=0x40, version=4)
    fb.setupPost()
    t = DefaultTable("zpad"); t.data = bytes([i % 251]) * (size - 4096); fb.font["zpad"] = t
    fb.save(os.path.join(out, "%s-%02d.ttf" % (prefix, i)))
)";

// Sizes the buffer from the file's length and fills it with one read. A missing file throws from
// file_size before anything is opened.
std::vector<std::uint8_t> slurp(const fs::path& p) {
  std::vector<std::uint8_t> out(fs::file_size(p));
  std::ifstream in(p, std::ios::binary);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return out;
}

// Two projects filled with fonts by plain file copies, not through import_at, so that the code
// being measured does not prepare its own input.
struct Setup {
  fs::path sources;
  fs::path full;      // 64 fonts of 4 MiB
  fs::path beside;    // 63 fonts of 3.5 MiB
  fs::path big;       // the 20 MiB font to import
  // First face of full-00.ttf; its path is relative to the project folder, and Read joins it to
  // full.
  cf::ProjectFont one;

  Setup() {
    const fs::path root = zorv::bench::bench_root();
    zorv::types::Registry r;
    // The id o1 has to agree in three places: here, in each project's org_id and in the
    // active_org_id of the settings.
    r.orgs.push_back(zorv::types::Org{"o1", "Org", "2026-01-01T00:00:00Z", {}});
    for (const char* id : {"pfull", "pbeside"}) {
      zorv::types::Project p;
      p.id = id;
      p.title = id;
      p.status = "Active";
      p.created_at = p.updated_at = "2026-01-01T00:00:00Z";
      p.org_id = "o1";
      r.projects.push_back(p);
      fs::create_directories(root / "projects" / id);
    }
    zorv::registry::save_registry_unchecked(r);
    // The temporary stream closes at the end of this statement, so the settings are on disk before
    // project_path is called.
    std::ofstream(zorv::workspace::settings_file_path()) << R"({"active_org_id":"o1"})";
    full = cf::project_path("pfull");
    beside = cf::project_path("pbeside");

    sources = root / "font-sources";
    fs::create_directories(sources);
    const auto make = [&](const char* prefix, int count, long size) {
      const std::string cmd = "/usr/bin/python3 -c '" + std::string(kBuilder) + "' " + sources.string() + " " +
                              prefix + " " + std::to_string(count) + " " + std::to_string(size);
      // A nonzero exit, such as from a missing fontTools, ends the process rather than letting the
      // ratios come from an incomplete set.
      if (std::system(cmd.c_str()) != 0) std::abort();
    };
    make("full", 64, 4L << 20);
    // 7 << 19 is 3,670,016 bytes, 3.5 MiB; 63 of these make 220.5 MiB, and the 20 MiB import
    // brings the project to about 240.5 MiB.
    make("beside", 63, 7L << 19);
    // The script takes another 4,096 off for the padding, which leaves 8,192 bytes for the other
    // tables before the file would reach 20 MiB.
    make("big", 1, (20L << 20) - 4096);
    for (const auto& e : fs::directory_iterator(sources)) {
      const std::string name = e.path().filename().string();
      // The big font matches neither prefix, gets an empty path and stays in the sources folder,
      // to be imported later.
      const fs::path project = name.starts_with("full") ? full : name.starts_with("beside") ? beside : fs::path();
      if (project.empty()) continue;
      const auto faces = cf::parse(slurp(e.path()));
      fs::create_directories(project / std::string(cf::kFontsDir));
      // The target name comes from parse, not from the source file. Overwriting lets the copy
      // succeed where the file already exists.
      fs::copy_file(e.path(), project / faces.front().path, fs::copy_options::overwrite_existing);
    }
    big = sources / "big-00.ttf";
    one = cf::parse(slurp(sources / "full-00.ttf")).front();
  }
};

// Built on the first call, by whichever benchmark runs first. Each benchmark calls it before
// run_paired, so making the fonts is never timed.
Setup& setup() {
  static Setup s;
  return s;
}

void List(benchmark::State& state) {
  Setup& s = setup();
  std::vector<fs::path> files;
  // Paths are gathered before the timing, so the direct side pays for reading, hashing and parsing
  // but not for walking the folder.
  for (const auto& e : fs::directory_iterator(s.full / std::string(cf::kFontsDir))) files.push_back(e.path());
  run_paired(
      state, [&] { return seconds_of([&] { benchmark::DoNotOptimize(cf::list_at(s.full)); }); },
      [&] {
        return seconds_of([&] {
          for (const fs::path& f : files) {
            const auto data = slurp(f);
            benchmark::DoNotOptimize(zorv::hash::sha256_hex(data));
            benchmark::DoNotOptimize(zorv::fontfaces::faces(data));
          }
        });
      });
}
BENCHMARK(List)->Unit(benchmark::kMillisecond)->Iterations(6);

void Import(benchmark::State& state) {
  Setup& s = setup();
  // In the same project folder that import_at writes into, so both sides flush to the same disk.
  const fs::path scratch = s.beside / "scratch.ttf";
  run_paired(
      state,
      [&] {
        std::vector<cf::ProjectFont> faces;
        const double t = seconds_of([&] { faces = cf::import_at(s.beside, s.big.string()); });
        // Takes the project back to 63 fonts, so the next round imports into the same state. The
        // time was taken before this, so the removal is not counted.
        fs::remove(s.beside / faces.front().path);
        return t;
      },
      [&] {
        const double t = seconds_of([&] {
          benchmark::DoNotOptimize(cf::list_at(s.beside));
          const auto data = cf::bytes(s.big);
          benchmark::DoNotOptimize(cf::parse(data));
          // Opened as a new file each round, which is why scratch is removed after the timing.
          zorv::Fd fd = *zorv::fsutil::create_new_file(scratch, 0600);
          (void)zorv::fsutil::write_whole(fd, {reinterpret_cast<const char*>(data.data()), data.size()}, scratch);
          (void)zorv::fsutil::sync_file(fd, scratch);
        });
        fs::remove(scratch);
        return t;
      });
}
BENCHMARK(Import)->Unit(benchmark::kMillisecond)->Iterations(6);

void Read(benchmark::State& state) {
  Setup& s = setup();
  const fs::path file = s.full / s.one.path;
  // The left side goes by project id and font record, the right side straight to the path; both
  // end at the same 4 MiB file.
  run_paired(
      state, [&] { return seconds_of([&] { benchmark::DoNotOptimize(cf::read("pfull", s.one)); }); },
      [&] { return seconds_of([&] { benchmark::DoNotOptimize(cf::parse(cf::bytes(file))); }); });
}
BENCHMARK(Read)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
