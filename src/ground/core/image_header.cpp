/*
 * Finds an image's format and pixel size from a few header fields. The public functions wrap a
 * buffer or a descriptor in a Source and hand it to read_any, which picks a parser by the first
 * byte. The parser checks its own signature, walks to the size fields and returns through make,
 * which refuses empty sizes. A read that does not fit gives false or nullopt, so parsers test a
 * value before they use it. A Source lives for one call, and nothing is kept between calls.
 */
#include "core/image_header.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace zorv::image_header {

namespace {

// Upper bound on the segments or boxes one scan looks at. Real files need a few dozen; the
// bound keeps a crafted file of millions of tiny segments from costing millions of reads.
constexpr int kMaxSteps = 100000;

// Random access to the bytes being examined.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::uint64_t size() const = 0;
  // Copies exactly n bytes at `off` into `out`; false when they are not all there.
  virtual bool read(std::uint64_t off, std::uint8_t* out, std::size_t n) = 0;

  // Compares by subtraction, because off + n could wrap round for a huge offset taken from the
  // file and then look small enough.
  bool in_range(std::uint64_t off, std::uint64_t n) const { return off <= size() && n <= size() - off; }

  std::optional<std::uint8_t> u8(std::uint64_t off) {
    std::uint8_t b;
    if (!read(off, &b, 1)) return std::nullopt;
    return b;
  }
  // Reads N bytes as an unsigned number, most significant byte first after any reordering: the
  // bytes 34 12 give 0x1234 when big_endian is false and 0x3412 when it is true. N must be at most
  // 8, or the high bytes would be shifted out.
  template <std::size_t N>
  std::optional<std::uint64_t> uint(std::uint64_t off, bool big_endian) {
    std::array<std::uint8_t, N> b;
    if (!read(off, b.data(), N)) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < N; ++i) {
      std::uint64_t byte = big_endian ? b[i] : b[N - 1 - i];
      v = (v << 8) | byte;
    }
    return v;
  }
  std::optional<std::uint32_t> be16(std::uint64_t o) { return narrow(uint<2>(o, true)); }
  std::optional<std::uint32_t> be32(std::uint64_t o) { return narrow(uint<4>(o, true)); }
  std::optional<std::uint64_t> be64(std::uint64_t o) { return uint<8>(o, true); }
  std::optional<std::uint32_t> le16(std::uint64_t o) { return narrow(uint<2>(o, false)); }
  std::optional<std::uint32_t> le24(std::uint64_t o) { return narrow(uint<3>(o, false)); }
  std::optional<std::uint32_t> le32(std::uint64_t o) { return narrow(uint<4>(o, false)); }

  // Signatures are limited to the 16 bytes of the local buffer; a longer text gives false, just as
  // data that ends too early does.
  bool matches(std::uint64_t off, std::string_view text) {
    std::array<std::uint8_t, 16> b;
    if (text.size() > b.size() || !read(off, b.data(), text.size())) return false;
    return std::memcmp(b.data(), text.data(), text.size()) == 0;
  }

 private:
  // Loses nothing as used here, since the callers pass values of at most four bytes.
  static std::optional<std::uint32_t> narrow(std::optional<std::uint64_t> v) {
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
  }
};

// Holds a view only, so the caller's bytes must stay alive and unchanged while the source is in
// use.
class BufferSource final : public Source {
 public:
  explicit BufferSource(std::span<const std::byte> b) : b_(b) {}
  std::uint64_t size() const override { return b_.size(); }
  bool read(std::uint64_t off, std::uint8_t* out, std::size_t n) override {
    if (!in_range(off, n)) return false;
    std::memcpy(out, b_.data() + off, n);
    return true;
  }

 private:
  std::span<const std::byte> b_;
};

// Reads through a small window so that scans over neighbouring bytes cost one pread.
class FileSource final : public Source {
 public:
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t size() const override { return size_; }
  bool read(std::uint64_t off, std::uint8_t* out, std::size_t n) override {
    if (!in_range(off, n)) return false;
    if (n > kWindow) return false;  // never needed by the parsers
    // Refills only when the wanted range is not wholly inside the window. The sums cannot wrap,
    // because in_range has already bounded them by the file size.
    if (!(off >= win_off_ && off + n <= win_off_ + win_.size())) {
      if (!fill(off)) return false;
      if (off + n > win_off_ + win_.size()) return false;  // file shrank under us
    }
    std::memcpy(out, win_.data() + (off - win_off_), n);
    return true;
  }

 private:
  static constexpr std::size_t kWindow = 16 * 1024;

  // Loads the window starting at `off`. A single pread may return less than asked, so it repeats
  // until the window is full, the file ends or an error occurs; an interrupted call is tried
  // again. After a failure the window is empty, so the next read tries to fill it anew.
  bool fill(std::uint64_t off) {
    win_.resize(kWindow);
    std::size_t got = 0;
    while (got < kWindow) {
      ssize_t r = ::pread(fd_, win_.data() + got, kWindow - got, static_cast<off_t>(off + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    win_.resize(got);
    win_off_ = off;
    return got > 0;
  }

  // Borrowed: whoever opened the descriptor closes it.
  int fd_;
  std::uint64_t size_;
  // win_ holds the file's bytes from win_off_ on, and its size is the number really read, which is
  // below kWindow near the end of the file.
  std::vector<std::uint8_t> win_;
  std::uint64_t win_off_ = 0;
};

// The common exit of the parsers, which keeps the promise that a returned header has sizes above
// zero. It takes 64-bit values so that BigTIFF sizes are refused when too large instead of being
// cut to 32 bits.
std::optional<ImageHeader> make(ImageFormat f, std::uint64_t w, std::uint64_t h) {
  if (w == 0 || h == 0 || w > UINT32_MAX || h > UINT32_MAX) return std::nullopt;
  return ImageHeader{f, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

std::optional<ImageHeader> read_png(Source& s) {
  // IHDR must be the first chunk: 8 signature bytes and a 4-byte length put its type at 12, its
  // width at 16 and its height at 20.
  if (!s.matches(0, "\x89PNG\r\n\x1a\n") || !s.matches(12, "IHDR")) return std::nullopt;
  auto w = s.be32(16), h = s.be32(20);
  // PNG limits both sizes to 31 bits.
  if (!w || !h || *w > 0x7fffffffu || *h > 0x7fffffffu) return std::nullopt;
  return make(ImageFormat::Png, *w, *h);
}

std::optional<ImageHeader> read_gif(Source& s) {
  if (!s.matches(0, "GIF87a") && !s.matches(0, "GIF89a")) return std::nullopt;
  // This is the logical screen size, the canvas on which the frames are placed, not the size of a
  // single frame.
  auto w = s.le16(6), h = s.le16(8);
  if (!w || !h) return std::nullopt;
  return make(ImageFormat::Gif, *w, *h);
}

std::optional<ImageHeader> read_bmp(Source& s) {
  if (!s.matches(0, "BM")) return std::nullopt;
  // The information header follows the 14-byte file header and begins with its own length, which
  // tells the variants apart.
  auto dib = s.le32(14);
  if (!dib) return std::nullopt;
  if (*dib == 12) {  // OS/2 1.x core header: 16-bit unsigned sizes
    auto w = s.le16(18), h = s.le16(20);
    if (!w || !h) return std::nullopt;
    return make(ImageFormat::Bmp, *w, *h);
  }
  // A shorter header would not hold the two 32-bit sizes and the two 16-bit fields after them.
  if (*dib < 16) return std::nullopt;
  auto w = s.le32(18), h = s.le32(22);
  if (!w || !h) return std::nullopt;
  auto sw = static_cast<std::int32_t>(*w), sh = static_cast<std::int32_t>(*h);
  // A negative height marks a top-down bitmap; INT32_MIN has no magnitude to take.
  if (sw <= 0 || sh == INT32_MIN) return std::nullopt;
  // Widening before the negation keeps it in range: a stored height of -600 gives 600.
  return make(ImageFormat::Bmp, static_cast<std::uint64_t>(sw),
              static_cast<std::uint64_t>(sh < 0 ? -static_cast<std::int64_t>(sh) : sh));
}

std::optional<ImageHeader> read_webp(Source& s) {
  if (!s.matches(0, "RIFF") || !s.matches(8, "WEBP")) return std::nullopt;
  if (s.matches(12, "VP8 ")) {
    // The chunk's data starts at 20 with a 3-byte frame tag; the start code follows at 23 and the
    // sizes at 26.
    if (!s.matches(23, "\x9d\x01\x2a")) return std::nullopt;
    auto w = s.le16(26), h = s.le16(28);
    if (!w || !h) return std::nullopt;
    // The upper two bits of each field are a scaling hint, not part of the size.
    return make(ImageFormat::Webp, *w & 0x3fff, *h & 0x3fff);
  }
  if (s.matches(12, "VP8L")) {
    auto sig = s.u8(20);
    auto bits = s.le32(21);
    if (!sig || *sig != 0x2f || !bits) return std::nullopt;
    // Both sizes are stored less one in 14 bits each, the width lowest: 99 in the low field and 49
    // in the next mean 100 x 50.
    return make(ImageFormat::Webp, (*bits & 0x3fff) + 1, ((*bits >> 14) & 0x3fff) + 1);
  }
  if (s.matches(12, "VP8X")) {
    // The extended form gives the canvas size, again less one, in 24 bits per side.
    auto w = s.le24(24), h = s.le24(27);
    if (!w || !h) return std::nullopt;
    return make(ImageFormat::Webp, std::uint64_t{*w} + 1, std::uint64_t{*h} + 1);
  }
  return std::nullopt;
}

// The start-of-frame markers carry the picture size. The three codes left out lie in the same
// range but mean Huffman tables (c4), a reserved extension (c8) and arithmetic conditioning (cc).
bool is_sof(std::uint8_t m) {
  return m >= 0xc0 && m <= 0xcf && m != 0xc4 && m != 0xc8 && m != 0xcc;
}

// Walks from segment to segment until a frame header turns up. At the top of each round pos must
// stand on the 0xFF that begins a marker; after the marker code is consumed it stands on the
// segment's length.
std::optional<ImageHeader> read_jpeg(Source& s) {
  if (!s.matches(0, "\xff\xd8")) return std::nullopt;
  std::uint64_t pos = 2;
  for (int step = 0; step < kMaxSteps; ++step) {
    auto b = s.u8(pos);
    if (!b || *b != 0xff) return std::nullopt;
    // Any number of 0xFF fill bytes may precede a marker; each one read moves pos on.
    while ((b = s.u8(pos)) && *b == 0xff) ++pos;
    if (!b) return std::nullopt;
    std::uint8_t marker = *b;
    ++pos;
    if (is_sof(marker)) {
      // length(2) precision(1) height(2) width(2)
      auto len = s.be16(pos), h = s.be16(pos + 3), w = s.be16(pos + 5);
      // Eight is the least a frame header can have: the 7 bytes listed above plus the component
      // count.
      if (!len || *len < 8 || !h || !w) return std::nullopt;
      // Height 0 means it is given later in a DNL segment after the scan: not in the header.
      return make(ImageFormat::Jpeg, *w, *h);
    }
    // These markers stand alone with no length field, so the next marker follows at once.
    if (marker == 0xd8 || marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) continue;
    // End of image, start of scan (the frame header must come first) or a stuffed zero.
    if (marker == 0xd9 || marker == 0xda || marker == 0x00) return std::nullopt;
    auto len = s.be16(pos);
    if (!len || *len < 2) return std::nullopt;
    // The length counts its own two bytes. With a marker at 2 and a length of 16 at 4, the next
    // marker is at 20. A length below 2 was refused above, as it would leave pos inside the length
    // field.
    pos += *len;
  }
  return std::nullopt;
}

// Reads the first image directory only. The two opening letters set the byte order for all later
// numbers, so the lambdas carry it along.
std::optional<ImageHeader> read_tiff(Source& s) {
  bool big_endian;
  if (s.matches(0, "II")) big_endian = false;
  else if (s.matches(0, "MM")) big_endian = true;
  else return std::nullopt;
  auto u16 = [&](std::uint64_t o) { return s.uint<2>(o, big_endian); };
  auto u32 = [&](std::uint64_t o) { return s.uint<4>(o, big_endian); };
  auto u64 = [&](std::uint64_t o) { return s.uint<8>(o, big_endian); };
  auto version = u16(2);
  if (!version) return std::nullopt;

  bool bigtiff = false;
  std::uint64_t ifd = 0;
  if (*version == 42) {
    auto off = u32(4);
    if (!off) return std::nullopt;
    ifd = *off;
  } else if (*version == 43) {
    // BigTIFF states the width of its offsets, which must be 8, followed by a zero field; the
    // directory offset comes after these at 8.
    auto bytesize = u16(4), zero = u16(6);
    auto off = u64(8);
    if (!bytesize || *bytesize != 8 || !zero || *zero != 0 || !off) return std::nullopt;
    bigtiff = true;
    ifd = *off;
  } else {
    return std::nullopt;
  }

  std::uint64_t count;
  std::uint64_t first, entry_size, value_off;
  if (bigtiff) {
    auto c = u64(ifd);
    if (!c) return std::nullopt;
    // An entry is tag (2), type (2), count and value. BigTIFF has 8 bytes each for count and
    // value, which makes 20 with the value at 12; the classic form has 4 each, which makes 12 with
    // the value at 8.
    count = *c, first = ifd + 8, entry_size = 20, value_off = 12;
  } else {
    auto c = u16(ifd);
    if (!c) return std::nullopt;
    count = *c, first = ifd + 2, entry_size = 12, value_off = 8;
  }
  std::optional<std::uint64_t> width, height;
  for (std::uint64_t i = 0; i < count && i < kMaxSteps; ++i) {
    std::uint64_t e = first + i * entry_size;
    auto tag = u16(e), type = u16(e + 2);
    auto n = bigtiff ? u64(e + 4) : u32(e + 4);
    if (!tag || !type || !n) return std::nullopt;
    // Tag 256 is the width and 257 the height. An entry that claims several values is passed over,
    // since its value field need not hold the number itself.
    if ((*tag != 256 && *tag != 257) || n.value_or(0) != 1) continue;
    std::optional<std::uint64_t> v;
    // A SHORT sits at the start of the value field in either byte order, so two bytes are read
    // there instead of narrowing a 4-byte read, which would be wrong for big-endian files.
    if (*type == 3) v = u16(e + value_off);        // SHORT
    else if (*type == 4) v = u32(e + value_off);   // LONG
    else if (*type == 16 && bigtiff) v = u64(e + value_off);  // LONG8
    if (!v) return std::nullopt;
    (*tag == 256 ? width : height) = *v;
    if (width && height) return make(ImageFormat::Tiff, *width, *height);
  }
  return std::nullopt;
}

// ISO base media file format (HEIF, AVIF).

struct Box {
  std::string_view type_view() const { return {type.data(), 4}; }
  std::array<char, 4> type{};
  std::uint64_t body = 0;  // first byte after the header
  std::uint64_t end = 0;   // one past the last byte
};

// Calls fn(box) for each box in [begin, end) until fn returns true; false when none did or
// the boxes are malformed.
template <class Fn>
bool for_each_box(Source& s, std::uint64_t begin, std::uint64_t end, Fn&& fn) {
  std::uint64_t pos = begin;
  for (int step = 0; step < kMaxSteps && pos < end; ++step) {
    auto size32 = s.be32(pos);
    Box box;
    if (!size32 || !s.read(pos + 4, reinterpret_cast<std::uint8_t*>(box.type.data()), 4)) return false;
    std::uint64_t size = *size32;
    std::uint64_t header = 8;
    if (size == 1) {
      auto large = s.be64(pos + 8);
      if (!large) return false;
      size = *large;
      header = 16;
    } else if (size == 0) {
      size = end - pos;  // extends to the end of its container
    }
    // A size of at least the header makes pos advance, and the upper limit keeps a box inside its
    // container, so box.end never passes `end`.
    if (size < header || size > end - pos) return false;
    box.body = pos + header;
    box.end = pos + size;
    if (fn(box)) return true;
    pos = box.end;
  }
  return false;
}

// Maps a four-letter brand to a format; nullopt means the brand alone does not settle it.
std::optional<ImageFormat> heif_brand(std::string_view b) {
  if (b == "avif" || b == "avis") return ImageFormat::Avif;
  if (b == "heic" || b == "heix" || b == "heim" || b == "heis" || b == "hevc" || b == "hevx")
    return ImageFormat::Heic;
  return std::nullopt;
}

// Goes from the file's brand to the meta box, from there to the primary item's id, then to the
// properties tied to that id, and last to the size among them. Taking the first size found could
// report a thumbnail or a single tile instead.
std::optional<ImageHeader> read_heif(Source& s) {
  if (!s.matches(4, "ftyp")) return std::nullopt;
  auto ftyp_size = s.be32(0);
  // 16 bytes cover the box header, the major brand and the minor version; compatible brands start
  // right after.
  if (!ftyp_size || *ftyp_size < 16 || !s.in_range(0, *ftyp_size)) return std::nullopt;
  std::array<char, 4> brand;
  // The views returned share one buffer, so each call overwrites the text of the one before; a
  // brand has to be compared before the next is read.
  auto brand_at = [&](std::uint64_t o) -> std::optional<std::string_view> {
    if (!s.read(o, reinterpret_cast<std::uint8_t*>(brand.data()), 4)) return std::nullopt;
    return std::string_view(brand.data(), 4);
  };
  auto major = brand_at(8);
  if (!major) return std::nullopt;
  std::optional<ImageFormat> format = heif_brand(*major);
  // These two brands name only the general container, so the first compatible brand that is known
  // decides between HEIC and AVIF.
  if (!format && (*major == "mif1" || *major == "msf1")) {
    for (std::uint64_t o = 16; o + 4 <= *ftyp_size && !format; o += 4) {
      if (auto b = brand_at(o)) format = heif_brand(*b);
    }
  }
  if (!format) return std::nullopt;  // another ISO media file, such as a video

  std::optional<Box> meta;
  for_each_box(s, 0, s.size(), [&](const Box& b) {
    if (b.type_view() == "meta") meta = b;
    return meta.has_value();
  });
  if (!meta) return std::nullopt;

  std::optional<std::uint32_t> primary;
  std::optional<Box> ipco, ipma;
  // meta is a full box: version and flags come before its children.
  for_each_box(s, meta->body + 4, meta->end, [&](const Box& b) {
    if (b.type_view() == "pitm") {
      auto version = s.u8(b.body);
      // Version 0 stores the item id in 16 bits, later ones in 32; both follow the 4 bytes of
      // version and flags.
      if (version) primary = *version == 0 ? s.be16(b.body + 4) : s.be32(b.body + 4);
    } else if (b.type_view() == "iprp") {
      for_each_box(s, b.body, b.end, [&](const Box& c) {
        if (c.type_view() == "ipco") ipco = c;
        if (c.type_view() == "ipma" && !ipma) ipma = c;
        // Returning false keeps the walk going, as ipco and ipma may come in either order.
        return false;
      });
    }
    return false;
  });
  if (!primary || !ipco || !ipma) return std::nullopt;

  // Property indexes (1-based into ipco) associated with the primary item.
  std::vector<std::uint32_t> props;
  auto version = s.u8(ipma->body);
  auto flags = s.uint<3>(ipma->body + 1, true);
  auto entries = s.be32(ipma->body + 4);
  if (!version || !flags || !entries) return std::nullopt;
  // Version and flags (4 bytes) and the entry count (4) come before the first entry.
  std::uint64_t pos = ipma->body + 8;
  for (std::uint32_t i = 0; i < *entries && i < kMaxSteps && pos < ipma->end; ++i) {
    // The id's width depends on the version and the width of each property index on the lowest
    // flag bit, so even entries of other items must be read through to find where the next one
    // starts.
    auto item = *version < 1 ? s.be16(pos) : s.be32(pos);
    pos += *version < 1 ? 2 : 4;
    auto count = s.u8(pos++);
    if (!item || !count) return std::nullopt;
    bool wide = (*flags & 1) != 0;
    for (std::uint32_t k = 0; k < *count; ++k) {
      auto a = wide ? s.be16(pos) : std::optional<std::uint32_t>(s.u8(pos));
      pos += wide ? 2 : 1;
      if (!a) return std::nullopt;
      // The top bit marks a property as essential and is no part of the index: 0x83 means property
      // 3, the third box in ipco.
      if (*item == *primary) props.push_back(*a & (wide ? 0x7fffu : 0x7fu));
    }
    if (*item == *primary) break;
  }
  if (props.empty()) return std::nullopt;

  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  bool quarter_turn = false;
  std::uint32_t index = 0;
  for_each_box(s, ipco->body, ipco->end, [&](const Box& b) {
    // Counts each child of ipco, whatever its type, since the indexes number them all. Counting
    // starts at 1, so an index of 0, which stands for no property, matches nothing.
    ++index;
    if (std::find(props.begin(), props.end(), index) == props.end()) return false;
    if (b.type_view() == "ispe") {
      auto w = s.be32(b.body + 4), h = s.be32(b.body + 8);
      if (w && h && b.body + 12 <= b.end) size = std::pair{*w, *h};
    } else if (b.type_view() == "irot") {
      auto angle = s.u8(b.body);
      // The angle is in steps of 90 degrees: 1 and 3 exchange the sides, 0 and 2 leave them.
      if (angle) quarter_turn = (*angle & 1) != 0;
    }
    return false;
  });
  if (!size) return std::nullopt;
  // Done after the walk, so the order of the size and rotation boxes does not matter.
  if (quarter_turn) std::swap(size->first, size->second);
  return make(*format, size->first, size->second);
}

// An icon directory: reserved 0, type 1, then 16-byte entries whose size bytes read 0 for 256.
// The size reported is the largest entry's, which is what a decoder may pick.
std::optional<ImageHeader> read_ico(Source& s) {
  auto reserved = s.le16(0), type = s.le16(2), count = s.le16(4);
  if (!reserved || !type || !count || *reserved != 0 || *type != 1 || *count == 0) return std::nullopt;
  std::uint32_t w = 0, h = 0;
  for (std::uint32_t i = 0; i < *count; ++i) {
    // Six bytes of directory header come first, so the entry with i = 2 has its width at 38 and
    // its height at 39. A directory cut short is refused as a whole.
    auto ew = s.u8(6 + 16 * i), eh = s.u8(7 + 16 * i);
    if (!ew || !eh) return std::nullopt;
    w = std::max(w, *ew == 0 ? 256u : *ew);
    h = std::max(h, *eh == 0 ? 256u : *eh);
  }
  return make(ImageFormat::Ico, w, h);
}

// The first byte selects the parser, which then checks the full signature itself, so a chance
// match here does no harm.
std::optional<ImageHeader> read_any(Source& s) {
  auto first = s.u8(0);
  if (!first) return std::nullopt;
  switch (*first) {
    case 0x89: return read_png(s);
    case 0xff: return read_jpeg(s);
    case 'G': return read_gif(s);
    case 'R': return read_webp(s);
    case 'B': return read_bmp(s);
    case 'I':
    case 'M': return read_tiff(s);
    case 0: {
      // Icons begin with two zero bytes, but so does a HEIF file whose first box is small: its
      // 32-bit size 24 reads 00 00 00 18. read_ico refuses that, as its type field is not 1, and
      // read_heif gets its turn.
      auto ico = read_ico(s);
      return ico ? ico : read_heif(s);
    }
    default: return read_heif(s);
  }
}

}  // namespace

std::string_view format_name(ImageFormat f) {
  switch (f) {
    case ImageFormat::Png: return "png";
    case ImageFormat::Jpeg: return "jpeg";
    case ImageFormat::Gif: return "gif";
    case ImageFormat::Webp: return "webp";
    case ImageFormat::Bmp: return "bmp";
    case ImageFormat::Tiff: return "tiff";
    case ImageFormat::Heic: return "heic";
    case ImageFormat::Avif: return "avif";
    case ImageFormat::Ico: return "ico";
  }
  // Reached only for a value outside the enum. Without a default case, compilers can warn when a
  // new format has no name here.
  return "unknown";
}

std::optional<ImageHeader> read_image_header(std::span<const std::byte> bytes) {
  BufferSource s(bytes);
  return read_any(s);
}

std::optional<ImageHeader> read_image_header(std::string_view bytes) {
  return read_image_header(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

std::optional<ImageHeader> read_image_header_file(const std::filesystem::path& path) {
  // O_NONBLOCK so that opening a FIFO does not wait for a writer; it is refused below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  // Closes the descriptor on leaving the function, after the result has been computed.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  return read_image_header_fd(fd);
}

std::optional<ImageHeader> read_image_header_fd(int fd) {
  struct stat st{};
  // The type check comes before any read: a FIFO or device has no meaningful size, and pread does
  // not work on a pipe.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The size is taken once; if the file shrinks afterwards, reads fail in FileSource instead of
  // returning stale or missing bytes.
  FileSource s(fd, static_cast<std::uint64_t>(st.st_size));
  return read_any(s);
}

}  // namespace zorv::image_header
