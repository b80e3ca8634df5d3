// Delivery exports: the Content Credentials scan of a large JPEG against one Horspool search for
// the manifest UUID; re-encoding 24-megapixel JPEGs against the same decode, scale and encode
// calls made directly; passthrough copies against copy_atomic of the same files; and a stored ZIP
// against one copy of the same bytes with crc32 over them; and a ZIP delivery of ten unchanged
// 200 MiB files against python3's zipfile (ZIP_STORED) writing the same files into the same
// folder followed by one fsync of the archive (target: ratio <= 1.2).

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include "bench_root.hpp"
#include "delivery/c2pa.hpp"
#include "delivery/delivery_export.hpp"
#include "delivery/internal/raster.hpp"
#include "delivery/stored_zip.hpp"
#include "noise_photo.hpp"
#include "paired.hpp"
#include "platform/image_tool.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_file.hpp"
#include "store/fsutil_mapped.hpp"
#include "workspace/paths.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;
using bench::seconds_of;

// The explicit length is needed because the fifth byte is zero: built from the bare literal, the
// string would end after four bytes.
const std::string kUuid("\x63\x32\x70\x61\x00\x11\x00\x10\x80\x00\x00\xAA\x00\x38\x9B\x71", 16);

// Folder of the project "bench", the same id the exports below are given, so files written here
// are found by name alone. bench_root() is called first for its effect only.
fs::path images_dir() {
  static const fs::path dir = [] {
    (void)bench::bench_root();
    fs::path d = workspace::workspace_dir_path("bench") / "images";
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// Empties and recreates the folder, so every round writes into an empty one. Callers do this
// before seconds_of, which keeps the deletion of the last round's output out of the measured time.
fs::path fresh_dest(const std::string& name) {
  const fs::path d = bench::bench_root() / name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// `size` bytes of a fixed pseudo-random stream.
std::string random_bytes(std::size_t size, std::uint64_t seed) {
  std::string data(size, '\0');
  std::mt19937_64 rng(seed);
  // Fills whole 8-byte words only. A size of 20 would get 16 random bytes and 4 zeros; the sizes
  // used here, 100 and 200 MiB, are multiples of 8 and are filled to the end.
  for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(data.data() + i, &v, 8);
  }
  return data;
}

void C2paScanOf100MiBJpeg(benchmark::State& state) {
  std::string data = random_bytes(100u << 20, 1);
  // SOI, an APP0, the start of scan, then entropy-coded noise up to the EOI.
  const std::string head = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0\xFF\xDA\x00\x08", 26);
  data.replace(0, head.size(), head);
  data.replace(data.size() - 2, 2, "\xFF\xD9");
  const auto bytes = std::as_bytes(std::span<const char>(data.data(), data.size()));
  // Built once, outside the timed part, so the yardstick pays for the search alone. The searcher
  // keeps iterators into kUuid, which must therefore outlive it. Random noise will practically
  // never contain the 16 bytes, so the search runs through the whole buffer.
  const std::boyer_moore_horspool_searcher searcher(kUuid.begin(), kUuid.end());
  bench::run_paired(
      state, [&] { return seconds_of([&] { benchmark::DoNotOptimize(delivery::contains_c2pa_box(bytes)); }); },
      [&] {
        return seconds_of([&] { benchmark::DoNotOptimize(std::search(data.begin(), data.end(), searcher)); });
      });
}
BENCHMARK(C2paScanOf100MiBJpeg)->Unit(benchmark::kMillisecond)->Iterations(20);

// The pictures are 6000 x 4000, or 24 megapixels, and are written on the first call only. Both
// sides then read the same 20 files.
const std::vector<std::string>& photos() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (int i = 0; i < 20; ++i) {
      n.push_back("photo" + std::to_string(i) + ".jpg");
      bench::write_noise_photo(images_dir() / n.back(), "delivery_bench", 6000, 4000);
    }
    return n;
  }();
  return names;
}

// The same work without the export: map, decode, scale, watermark, encode, write.
void direct_reencode(const fs::path& dest) {
  for (const auto& name : photos()) {
    auto mapped = fsutil::MappedFile::open(images_dir() / name);
    auto picture = image_tool::decode_picture(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(mapped->bytes().data()), mapped->size()),
        image_tool::Loader::Jpeg, {30000, 120'000'000, 960'000'000});
    auto rgba = delivery::internal::to_rgba8(std::move(*picture));
    // The 2048 here and the "Proof" below repeat the preset of the paired benchmark. Change them
    // together, or the two sides no longer do the same work.
    const auto [w, h] = delivery::internal::fitted_size(rgba.width, rgba.height, 2048);
    rgba = delivery::internal::area_average(rgba, w, h);
    // Drawn after scaling, so the mark is laid on the output pixels and is not shrunk with the
    // photo.
    delivery::internal::draw_watermark(rgba, "Proof");
    // Only the pixel buffer is moved out, so reading width and height afterwards is still valid.
    // Four channels of 8 bits match what to_rgba8 produced.
    image_tool::Picture out{std::move(rgba.pixels), rgba.width, rgba.height, 4, image_tool::SampleDepth::U8};
    auto jpeg = image_tool::encode_picture(out, image_tool::EncodeFormat::Jpeg, 88);
    if (!fsutil::write_atomic(dest / name, *jpeg)) std::abort();
  }
}

void ExportOf20Jpegs24MpToJpeg2048Watermarked(benchmark::State& state) {
  (void)photos();
  // A size limit and a watermark together force a real decode and encode; the passthrough
  // benchmark below leaves both unset.
  delivery::DeliveryPreset preset;
  preset.format = "jpeg";
  preset.max_px = 2048;
  preset.watermark_text = "Proof";
  bench::run_paired(
      state,
      [&] {
        const fs::path dest = fresh_dest("export");
        return seconds_of([&] { benchmark::DoNotOptimize(delivery::export_delivery("bench", photos(), preset, dest)); });
      },
      [&] {
        const fs::path dest = fresh_dest("direct");
        return seconds_of([&] { direct_reencode(dest); });
      });
}
BENCHMARK(ExportOf20Jpegs24MpToJpeg2048Watermarked)->Unit(benchmark::kMillisecond)->Iterations(4);

void PassthroughOf20Files50MiB(benchmark::State& state) {
  std::vector<std::string> names;
  // One 50 MiB buffer of noise is written under all 20 names, so each side moves 1000 MiB per
  // round.
  std::string data(50u << 20, '\0');
  std::mt19937_64 rng(2);
  for (auto& c : data) c = static_cast<char>(rng());
  for (int i = 0; i < 20; ++i) {
    names.push_back("big" + std::to_string(i) + ".jpg");
    if (!fsutil::write_atomic(images_dir() / names.back(), data)) std::abort();
  }
  // Only the format is set, and it agrees with the .jpg names, so the export has no change to make
  // and is compared with plain copies.
  delivery::DeliveryPreset preset;
  preset.format = "jpeg";
  bench::run_paired(
      state,
      [&] {
        const fs::path dest = fresh_dest("pass");
        return seconds_of([&] { benchmark::DoNotOptimize(delivery::export_delivery("bench", names, preset, dest)); });
      },
      [&] {
        const fs::path dest = fresh_dest("copy");
        return seconds_of([&] {
          for (const auto& n : names) {
            if (!fsutil::copy_atomic(images_dir() / n, dest / n)) std::abort();
          }
        });
      });
}
BENCHMARK(PassthroughOf20Files50MiB)->Unit(benchmark::kMillisecond)->Iterations(6);

// One copy of every source into one file in 1 MiB chunks with crc32 over them, flushed.
void copy_with_crc(const std::vector<fs::path>& sources, const fs::path& out) {
  auto fd = fsutil::create_new_file(out, 0644);
  if (!fd) std::abort();
  std::string buf(1u << 20, '\0');
  for (const auto& s : sources) {
    auto in = fsutil::open_for_reading(s);
    // The checksum starts afresh for each source, as a ZIP keeps one CRC per entry, although all
    // the data goes into a single output file.
    uLong crc = ::crc32(0L, Z_NULL, 0);
    for (;;) {
      const ssize_t got = ::read(in->get(), buf.data(), buf.size());
      if (got <= 0) break;
      // Uses the count that read returned, not the buffer size, so a short last chunk is hashed
      // and written at its true length.
      crc = ::crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(got));
      if (!fsutil::write_whole(*fd, std::string_view(buf.data(), static_cast<std::size_t>(got)), out)) std::abort();
    }
    benchmark::DoNotOptimize(crc);
  }
  // One flush after the last source, inside the timed part, so the yardstick also pays for getting
  // its data to disk.
  if (!fsutil::sync_file(*fd, out)) std::abort();
}

void StoredZipOf10Files200MiB(benchmark::State& state) {
  std::vector<fs::path> sources;
  std::vector<delivery::ZipEntry> entries;
  std::string data = random_bytes(200u << 20, 3);
  for (int i = 0; i < 10; ++i) {
    sources.push_back(images_dir() / ("zip" + std::to_string(i) + ".bin"));
    if (!fsutil::write_atomic(sources.back(), data)) std::abort();
    // The first field is the name inside the archive, without folders; the second is where the
    // bytes are read from. Ten entries of 200 MiB make about 2000 MiB, below the 4 GiB at which
    // ZIP's 32-bit sizes end.
    entries.push_back({sources.back().filename().string(), sources.back()});
  }
  bench::run_paired(
      state,
      [&] {
        const fs::path dest = fresh_dest("zip");
        return seconds_of([&] { delivery::write_stored_zip(dest / "a.zip", entries); });
      },
      [&] {
        const fs::path dest = fresh_dest("crc");
        return seconds_of([&] { copy_with_crc(sources, dest / "a.bin"); });
      });
}
BENCHMARK(StoredZipOf10Files200MiB)->Unit(benchmark::kMillisecond)->Iterations(6);

// The first argument is the archive, the rest are its sources. Leaving the with block writes the
// central directory, so the fsync has to come after it. The script is passed to the shell between
// single quotes and must not contain one itself.
constexpr const char* kPythonZip = R"(
import os, sys, zipfile
out = sys.argv[1]
with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
    for f in sys.argv[2:]:
        z.write(f, os.path.basename(f))
fd = os.open(out, os.O_RDONLY)
os.fsync(fd)
os.close(fd)
)";

void ZipDeliveryOf10Passthrough200MiB(benchmark::State& state) {
  std::string data = random_bytes(200u << 20, 4);
  std::vector<std::string> names;
  std::string python = "python3 -c '" + std::string(kPythonZip) + "' ";
  for (int i = 0; i < 10; ++i) {
    names.push_back("pass" + std::to_string(i) + ".png");
    if (!fsutil::write_atomic(images_dir() / names.back(), data)) std::abort();
  }
  // Releases the 200 MiB buffer before timing, so it does not take memory from the runs.
  data = std::string();
  delivery::DeliveryPreset preset;
  preset.format = "png";
  bench::run_paired(
      state,
      [&] {
        const fs::path dest = fresh_dest("zip-delivery");
        return seconds_of([&] { delivery::export_delivery_zip("bench", names, preset, dest, "delivery"); });
      },
      [&] {
        const fs::path dest = fresh_dest("python-zip");
        std::string command = python + (dest / "delivery.zip").string();
        for (const auto& n : names) command += " " + (images_dir() / n).string();
        // The command is put together beforehand, but the start of the shell and of the
        // interpreter does count. Against 2000 MiB of data that is a small share.
        return seconds_of([&] {
          if (std::system(command.c_str()) != 0) std::abort();
        });
      });
}
BENCHMARK(ZipDeliveryOf10Passthrough200MiB)->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace
}  // namespace zorv

BENCHMARK_MAIN();
