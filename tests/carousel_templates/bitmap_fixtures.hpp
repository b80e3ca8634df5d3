#pragma once
// Bitmaps for the template bitmap and image slot tests, written by Pillow (python3-pil) into a
// folder: small pictures of every colour type, and PNG files whose chunks are written directly
// (an IHDR declaring any size, a padding chunk up to an exact byte length).

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/hash.hpp"
#include "pack_helpers.hpp"
#include "support/python_oracle.hpp"

namespace zorv::carousel_templates::testing {

// Reads the folder from standard input (a second word "small" leaves out the 40 MiB files).
inline constexpr const char* kBitmapFixtures = R"(
import struct, sys, zlib, io, os
from PIL import Image
args = sys.stdin.read().split()
out, big = args[0], len(args) == 1
def save(name, im, fmt="PNG", **kw):
    im.save(os.path.join(out, name), fmt, **kw)
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
def header_only(name, w, h):
    ihdr = struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)
    open(os.path.join(out, name), "wb").write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IEND", b""))
def padded(name, total):
    buf = io.BytesIO(); Image.new("RGB", (4, 3), (10, 20, 30)).save(buf, "PNG"); png = buf.getvalue()
    iend = png[-12:]
    pad = total - len(png) - 12
    open(os.path.join(out, name), "wb").write(png[:-12] + chunk(b"paDd", b"\0" * pad) + iend)

rgb = Image.new("RGB", (40, 30))
rgb.putdata([((x * 6) % 256, (y * 8) % 256, (x * y) % 256) for y in range(30) for x in range(40)])
save("rgb.png", rgb)
save("rgb.jpg", rgb, "JPEG", quality=90)
save("progressive.jpg", rgb, "JPEG", quality=90, progressive=True)
save("rgb.gif", rgb.convert("P"), "GIF")
save("rgb.webp", rgb, "WEBP")
opaque = rgb.convert("RGBA")
save("rgba-opaque.png", opaque)
one = opaque.copy(); one.putpixel((39, 29), (1, 2, 3, 254)); save("rgba-254.png", one)
grey = Image.new("L", (5, 2)); grey.putdata([0, 50, 100, 150, 255, 7, 8, 9, 10, 11]); save("grey.png", grey)
la = Image.new("LA", (3, 1)); la.putdata([(10, 255), (20, 128), (30, 0)]); save("grey-alpha.png", la)
wide = Image.new("I;16", (3, 1)); wide.putdata([0, 32896, 65535]); save("grey16.png", wide)
header_only("8000x5000.png", 8000, 5000)
header_only("8001x5000.png", 8001, 5000)
header_only("0x5000.png", 0, 5000)
header_only("5000x0.png", 5000, 0)
if big:
    padded("exact-cap.png", 41943040)
    padded("over-cap.png", 41943041)
slot = Image.new("RGB", (8, 4), (200, 120, 40)); save("slot.png", slot)
slot_alpha = Image.new("RGBA", (8, 4), (200, 120, 40, 255))
for y in range(4):
    for x in range(4): slot_alpha.putpixel((x, y), (0, 0, 255, 0))
save("slot-alpha.png", slot_alpha)
mask = Image.new("L", (8, 4), 0)
for y in range(4):
    for x in range(4, 8): mask.putpixel((x, y), 255)
save("mask-grey.png", mask)
save("mask-grey-alpha.png", Image.new("LA", (8, 4), (200, 128)))
save("mask-rgb.png", Image.new("RGB", (8, 4), (255, 0, 0)))
save("mask-small.png", Image.new("L", (4, 2), 255))
for w, h in [(50, 20), (20, 50), (300, 120), (100, 100), (7, 3), (1, 200), (200, 1)]:
    save("size-%dx%d.png" % (w, h), Image.new("RGB", (w, h), (w % 256, h % 256, 9)))
print("ok")
)";

// `with_caps`: also the two PNGs of 40 MiB and one byte more.
inline std::string write_bitmap_fixtures(const std::filesystem::path& dir, bool with_caps = true) {
  std::filesystem::create_directories(dir);
  return zorv::test::python_oracle(kBitmapFixtures, dir.string() + (with_caps ? "" : "\nsmall"));
}

// The file's bytes in one read (the 40 MiB fixtures are read many times).
inline std::string read_whole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string bytes(std::filesystem::file_size(p), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

inline std::vector<std::uint8_t> bytes_of(const std::string& text) {
  return {text.begin(), text.end()};
}

inline std::string data_url(const std::string& bytes, const std::string& media = "image/png") {
  return "data:" + media + ";base64," + hash::base64_encode(bytes);
}

}  // namespace zorv::carousel_templates::testing
