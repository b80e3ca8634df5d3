/*
 * Turns font file bytes into plain Face values and answers glyph and advance lookups on them.
 * faces() settles the container first: WOFF2 is decoded, a collection is walked through its offset
 * list, and other input is read as one face at offset 0. read_face() finds tables by tag and
 * passes their file offsets to the name and cmap readers. Integer reads past the end give 0
 * instead of failing, so truncated input shows up as zero counts or absent data.
 */
#include "fonts/faces.hpp"

#include <algorithm>
#include <string_view>

#include "fonts/internal/woff2_decode.hpp"

namespace zorv::fontfaces {
namespace {

// Bounds-checked big-endian reads over one font file.
struct Bytes {
  std::span<const std::uint8_t> b;
  // Compares n with the bytes left instead of forming at + n, which could wrap for a huge offset.
  // With 10 bytes, at 8 and n 4, 4 exceeds the 2 left and the read is refused.
  bool has(std::size_t at, std::size_t n) const { return at <= b.size() && n <= b.size() - at; }
  std::uint16_t u16(std::size_t at) const {
    return has(at, 2) ? static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]) : 0;
  }
  std::uint32_t u32(std::size_t at) const {
    // The bytes are widened before shifting because a byte promotes to signed int, where 0x80 <<
    // 24 does not fit.
    return has(at, 4) ? (std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
                         std::uint32_t{b[at + 2]} << 8 | b[at + 3])
                      : 0;
  }
};

// The offset counts from the start of the file, and found tells a missing table from an empty one.
struct Table {
  std::size_t offset = 0;
  std::size_t length = 0;
  bool found = false;
};

// Scans the 16-byte records that follow the 12-byte sfnt header. The first record with the tag
// decides: if its range leaves the file, the table counts as missing and later records are not
// tried.
Table find_table(const Bytes& f, std::size_t sfnt, std::string_view tag) {
  const std::size_t count = f.u16(sfnt + 4);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t rec = sfnt + 12 + 16 * i;
    if (!f.has(rec, 16)) break;
    if (std::string_view(reinterpret_cast<const char*>(f.b.data() + rec), 4) != tag) continue;
    // Table offsets are relative to the whole file even inside a collection, so sfnt is not added
    // here.
    const std::size_t off = f.u32(rec + 8), len = f.u32(rec + 12);
    if (!f.has(off, len)) return {};
    return {off, len, true};
  }
  return {};
}

// The upper half of Mac OS Roman, as Unicode.
constexpr char16_t kMacRoman[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3,
    0x00E5, 0x00E7, 0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3,
    0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020, 0x00B0, 0x00A2, 0x00A3,
    0x00A7, 0x2022, 0x00B6, 0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,
    0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA,
    0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB,
    0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D,
    0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02,
    0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1, 0x00CB, 0x00C8, 0x00CD, 0x00CE,
    0x00CF, 0x00CC, 0x00D3, 0x00D4, 0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC,
    0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7};

// Expects no surrogates; decode_name replaces them beforehand. For example, 0x20AC takes the
// three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// A name record's text as UTF-8, or nothing for an encoding this reader does not decode.
std::optional<std::string> decode_name(const Bytes& f, std::size_t at, std::size_t len,
                                       std::uint16_t platform, std::uint16_t encoding) {
  std::string out;
  if (platform == 0 || (platform == 3 && (encoding == 0 || encoding == 1 || encoding == 10))) {
    // UTF-16 big-endian units; the i + 1 bound drops an odd trailing byte.
    for (std::size_t i = 0; i + 1 < len; i += 2) {
      char32_t c = f.u16(at + i);
      if (c >= 0xD800 && c < 0xDC00 && i + 3 < len) {
        const char32_t lo = f.u16(at + i + 2);
        if (lo >= 0xDC00 && lo < 0xE000) {
          // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
          // extra step of i then skips the low half, while after an unpaired high half the next
          // unit is still decoded by itself.
          c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
          i += 2;
        } else {
          c = 0xFFFD;
        }
      } else if (c >= 0xD800 && c < 0xE000) {
        c = 0xFFFD;
      }
      append_utf8(out, c);
    }
    return out;
  }
  if (platform == 1 && encoding == 0) {
    for (std::size_t i = 0; i < len; ++i) {
      // Indexes the bytes without a check, so the caller must already have verified that at and
      // len lie inside the file, as family_names does.
      const std::uint8_t c = f.b[at + i];
      append_utf8(out, c < 0x80 ? char32_t{c} : char32_t{kMacRoman[c - 0x80]});
    }
    return out;
  }
  return std::nullopt;
}

std::vector<std::string> family_names(const Bytes& f, const Table& name) {
  std::vector<std::string> out;
  if (!name.found) return out;
  const std::size_t count = f.u16(name.offset + 2);
  const std::size_t strings = name.offset + f.u16(name.offset + 4);
  // Each call collects one name ID for one side of the US English test, so the order of calls sets
  // the order of the result. A text already collected keeps its earlier place.
  auto add = [&](std::uint16_t id, bool us_english) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t rec = name.offset + 6 + 12 * i;
      if (rec + 12 > name.offset + name.length) break;
      const std::uint16_t platform = f.u16(rec), encoding = f.u16(rec + 2),
                          language = f.u16(rec + 4), name_id = f.u16(rec + 6);
      if (name_id != id) continue;
      const bool english = (platform == 3 && language == 0x0409) || (platform == 1 && language == 0);
      if (english != us_english) continue;
      const std::size_t len = f.u16(rec + 8), at = strings + f.u16(rec + 10);
      if (!f.has(at, len)) continue;
      auto text = decode_name(f, at, len, platform, encoding);
      if (!text || text->empty()) continue;
      if (std::find(out.begin(), out.end(), *text) == out.end()) out.push_back(std::move(*text));
    }
  };
  for (std::uint16_t id : {std::uint16_t{16}, std::uint16_t{1}}) {
    add(id, true);
    add(id, false);
  }
  return out;
}

// Extends the last range when both the code point and the glyph continue it, otherwise starts a
// new one. After 0x41 to 36, the pair 0x42 to 37 grows the range, but 0x43 to 40 opens another.
// Glyph 0 means no mapping and is left out, which also ends the run.
void push_mapping(std::vector<Face::Range>& out, char32_t cp, std::uint32_t glyph) {
  if (glyph == 0) return;
  if (!out.empty() && out.back().last + 1 == cp &&
      out.back().first_glyph + (out.back().last - out.back().first) + 1 == glyph) {
    out.back().last = cp;
    return;
  }
  out.push_back({cp, cp, glyph});
}

std::vector<Face::Range> read_format12(const Bytes& f, std::size_t at) {
  std::vector<Face::Range> out;
  const std::size_t groups = f.u32(at + 12);
  // The group count comes from the file, so the bounds check ends the loop when the count promises
  // more than the data holds.
  for (std::size_t i = 0; i < groups && f.has(at + 16 + 12 * i, 12); ++i) {
    const std::size_t g = at + 16 + 12 * i;
    const char32_t first = f.u32(g), last = f.u32(g + 4);
    const std::uint32_t glyph = f.u32(g + 8);
    if (last < first || last > 0x10FFFF) continue;
    if (glyph == 0) {
      if (first == last) continue;
      // Dropping the first code point keeps the others aligned: 0x20 to 0x22 from glyph 0 becomes
      // 0x21 to 0x22 from glyph 1.
      out.push_back({first + 1, last, 1});  // the first code point maps to glyph 0
      continue;
    }
    out.push_back({first, last, glyph});
  }
  // Face::glyph does a binary search on first, so the ranges must be in ascending order.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::vector<Face::Range> read_format4(const Bytes& f, std::size_t at) {
  std::vector<Face::Range> out;
  // The field stores twice the segment count. Four parallel 16-bit arrays follow the 14-byte
  // header, with 2 padding bytes after the first, hence the 16 + 8 * segs bytes required below.
  const std::size_t segs = f.u16(at + 6) / 2;
  const std::size_t ends = at + 14, starts = ends + 2 * segs + 2, deltas = starts + 2 * segs,
                    range_offsets = deltas + 2 * segs;
  if (!f.has(at, 16 + 8 * segs)) return out;
  for (std::size_t s = 0; s < segs; ++s) {
    // Held in 32 bits so that counting up to an end of 0xFFFF cannot wrap back to 0.
    const std::uint32_t end = f.u16(ends + 2 * s), start = f.u16(starts + 2 * s);
    const std::uint16_t delta = f.u16(deltas + 2 * s), ro = f.u16(range_offsets + 2 * s);
    if (start > end) continue;
    for (std::uint32_t c = start; c <= end; ++c) {
      if (c == 0xFFFF) break;
      std::uint32_t glyph = 0;
      if (ro == 0) {
        // The delta is added modulo 65536, which lets it act as a negative number: 0x41 + 0xFFE3 =
        // 0x10024, giving glyph 0x24.
        glyph = (c + delta) & 0xFFFF;
      } else {
        // The range offset counts from its own slot in the array, not from the subtable. With ro 4
        // and the second code point of the segment, the glyph is read 6 bytes after that slot.
        const std::size_t g = range_offsets + 2 * s + ro + 2 * (c - start);
        if (!f.has(g, 2)) continue;
        glyph = f.u16(g);
        // A stored 0 stays "no glyph"; adding the delta would turn it into a real one.
        if (glyph != 0) glyph = (glyph + delta) & 0xFFFF;
      }
      push_mapping(out, c, glyph);
    }
  }
  return out;
}

std::vector<Face::Range> read_cmap(const Bytes& f, const Table& cmap) {
  if (!cmap.found) return {};
  const std::size_t count = f.u16(cmap.offset + 2);
  std::size_t full = 0, bmp = 0;  // subtable offsets, 0 when none
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t rec = cmap.offset + 4 + 8 * i;
    if (!f.has(rec, 8)) break;
    const std::uint16_t platform = f.u16(rec), encoding = f.u16(rec + 2);
    const std::size_t at = cmap.offset + f.u32(rec + 4);
    const std::uint16_t format = f.u16(at);
    const bool unicode = platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10 ||
                                                             encoding == 0));
    if (!unicode) continue;
    if (format == 12 && !full) full = at;
    if (format == 4 && !bmp) bmp = at;
  }
  // Format 12 is preferred because its 32-bit code points reach beyond 0xFFFF, where format 4
  // stops.
  if (full) return read_format12(f, full);
  if (bmp) return read_format4(f, bmp);
  return {};
}

std::optional<Face> read_face(const Bytes& f, std::size_t sfnt) {
  const std::uint32_t version = f.u32(sfnt);
  if (version != 0x00010000 && version != 0x4F54544F /* OTTO */ && version != 0x74727565) {
    return std::nullopt;
  }
  const Table head = find_table(f, sfnt, "head");
  // Only head is required. Other missing or short tables leave the Face defaults or empty lists,
  // and the face is still returned.
  if (!head.found || head.length < 54) return std::nullopt;
  Face face;
  face.units_per_em = f.u16(head.offset + 18);
  const std::uint16_t mac_style = f.u16(head.offset + 44);
  face.families = family_names(f, find_table(f, sfnt, "name"));
  const Table os2 = find_table(f, sfnt, "OS/2");
  std::uint16_t selection = 0;
  // 64 bytes is just enough to include the selection flags at offset 62; a shorter table leaves
  // weight 400 and width 5.
  if (os2.found && os2.length >= 64) {
    face.weight = f.u16(os2.offset + 4);
    face.width = f.u16(os2.offset + 6);
    selection = f.u16(os2.offset + 62);
    face.oblique = f.u16(os2.offset) >= 4 && (selection & (1u << 9)) != 0;
  }
  face.italic = (selection & 1u) != 0 || (mac_style & 2u) != 0;
  face.cmap = read_cmap(f, find_table(f, sfnt, "cmap"));
  const Table hhea = find_table(f, sfnt, "hhea"), hmtx = find_table(f, sfnt, "hmtx"),
              maxp = find_table(f, sfnt, "maxp");
  if (hhea.found && hmtx.found && maxp.found && hhea.length >= 36 && maxp.length >= 6) {
    const std::size_t metrics = f.u16(hhea.offset + 34), glyphs = f.u16(maxp.offset + 4);
    std::uint16_t last = 0;
    face.advances.reserve(glyphs);
    for (std::size_t g = 0; g < glyphs; ++g) {
      // Glyphs past the metric count repeat the last advance. With 3 metrics of 500, 600 and 550
      // and 5 glyphs, the list ends 550, 550, 550.
      if (g < metrics && 4 * g + 2 <= hmtx.length) last = f.u16(hmtx.offset + 4 * g);
      face.advances.push_back(last);
    }
  }
  return face;
}

}  // namespace

// Finds the first range starting after the code point and steps back one, the only range that is
// then checked. With ranges 0x20 to 0x7E and 0xA0 to 0xFF, 0x90 steps back to the first and fails
// its upper bound.
std::optional<std::uint32_t> Face::glyph(char32_t code_point) const {
  auto it = std::upper_bound(cmap.begin(), cmap.end(), code_point,
                             [](char32_t c, const Range& r) { return c < r.first; });
  if (it == cmap.begin()) return std::nullopt;
  --it;
  if (code_point > it->last) return std::nullopt;
  const std::uint32_t g = it->first_glyph + (code_point - it->first);
  if (g == 0) return std::nullopt;
  return g;
}

std::optional<std::uint16_t> Face::advance(std::uint32_t glyph) const {
  if (glyph >= advances.size()) return std::nullopt;
  return advances[glyph];
}

std::vector<Face> faces(std::span<const std::uint8_t> bytes) {
  // Declared outside the branch because bytes is pointed into this buffer, which must live until
  // the faces are read. The returned faces hold copies, not views.
  std::optional<std::string> decoded;
  if (bytes.size() >= 4 && std::string_view(reinterpret_cast<const char*>(bytes.data()), 4) == "wOF2") {
    decoded = fontdb::internal::decode_woff2(bytes.data(), bytes.size());
    if (!decoded) return {};
    bytes = std::span(reinterpret_cast<const std::uint8_t*>(decoded->data()), decoded->size());
  }
  const Bytes f{bytes};
  std::vector<Face> out;
  if (f.u32(0) == 0x74746366 /* ttcf */) {
    const std::size_t count = f.u32(8);
    for (std::size_t i = 0; i < count && f.has(12 + 4 * i, 4); ++i) {
      if (auto face = read_face(f, f.u32(12 + 4 * i))) {
        // The index is the position in the collection, not in the result: if face 1 of three is
        // unreadable, the two returned carry 0 and 2.
        face->index = static_cast<std::uint32_t>(i);
        out.push_back(std::move(*face));
      }
    }
    return out;
  }
  if (auto face = read_face(f, 0)) out.push_back(std::move(*face));
  return out;
}

}  // namespace zorv::fontfaces
