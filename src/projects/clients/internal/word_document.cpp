#include "clients/internal/word_document.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <zlib.h>

#include "core/text.hpp"

namespace zorv::clients::internal {
namespace {

constexpr std::string_view kEndRecord = "PK\x05\x06";
constexpr std::string_view kDirectoryEntry = "PK\x01\x02";
constexpr std::string_view kLocalHeader = "PK\x03\x04";
constexpr std::string_view kDocumentXml = "word/document.xml";
constexpr std::uint64_t kEndRecordBytes = 22;
constexpr std::uint64_t kEntryBytes = 46;
constexpr std::uint64_t kLocalBytes = 30;
// Deflate cannot expand its input by more than about 1032 to 1, which bounds what the declared
// size of an entry may make us reserve before a byte is inflated.
constexpr std::uint64_t kMaxDeflateRatio = 1032;

// Little-endian fields of the archive; callers check the bounds first.
std::uint16_t u16(std::string_view s, std::uint64_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t u32(std::string_view s, std::uint64_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

bool within(std::string_view s, std::uint64_t at, std::uint64_t len) {
  return at <= s.size() && len <= s.size() - at;
}

// Raw deflate (no zlib header) to its end. A stream that stops before its end is as damaged as
// one that does not decode: the text after the cut would be missing without a trace.
std::optional<std::string> inflate_raw(std::string_view data, std::uint64_t declared_size) {
  z_stream zs{};
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return std::nullopt;
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());

  const std::uint64_t limit = kMaxDocumentXmlBytes + 1;  // one byte more tells "past the limit"
  const std::uint64_t hint =
      std::min({declared_size, data.size() * kMaxDeflateRatio + 64, limit});
  std::string out;
  out.resize(static_cast<std::size_t>(std::max<std::uint64_t>(hint, 1)));
  std::size_t used = 0;
  while (true) {
    if (used == out.size()) {
      if (out.size() >= limit) return std::nullopt;
      const std::uint64_t grow = std::min<std::uint64_t>(std::max<std::size_t>(out.size(), 1 << 16), limit - out.size());
      out.resize(out.size() + static_cast<std::size_t>(grow));
    }
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    zs.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - used, 1u << 30));
    const uInt before = zs.avail_out;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    used += before - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && zs.avail_in > 0 && used == out.size()) continue;
    return std::nullopt;
  }
  if (used > kMaxDocumentXmlBytes) return std::nullopt;
  out.resize(used);
  return out;
}

// The character a tag emits, judged by the first bytes of its content: the ends of paragraphs,
// paragraph properties and rows and line breaks give "\n", tabs, tab-stop lists and cell ends
// "\t"; every other tag nothing (0). Compared byte by byte: this runs once per tag.
char tag_char(const char* c, std::size_t n) {
  if (n >= 4 && c[0] == '/' && c[1] == 'w' && c[2] == ':') {
    if (c[3] == 'p') return '\n';                                                  // "/w:p"
    if (n >= 5 && c[3] == 't' && c[4] == 'r') return '\n';                         // "/w:tr"
    if (n >= 5 && c[3] == 't' && c[4] == 'c') return '\t';                         // "/w:tc"
  } else if (n >= 4 && c[0] == 'w' && c[1] == ':') {
    if (c[2] == 'b' && c[3] == 'r') return '\n';                                   // "w:br"
    if (n >= 5 && c[2] == 't' && c[3] == 'a' && c[4] == 'b') return '\t';          // "w:tab"
  }
  return 0;
}

// Tags dropped, each replaced by the character it emits; a "<" without a later ">" and what
// follows it are text.
std::string scan_tags(std::string_view xml) {
  std::string out;
  out.reserve(xml.size() / 4);
  const char* p = xml.data();
  const char* const end = p + xml.size();
  while (p < end) {
    // Runs between tags and tags themselves are a few bytes long in Word's XML: a plain loop
    // beats a library search per run (measured: 117 against 130 ms for 20 MiB).
    const char* lt = p;
    while (lt < end && *lt != '<') ++lt;
    out.append(p, static_cast<std::size_t>(lt - p));
    if (lt == end) break;
    const char* gt = lt + 1;
    while (gt < end && *gt != '>') ++gt;
    if (gt == end) {
      out.append(lt, static_cast<std::size_t>(end - lt));
      break;
    }
    if (const char c = tag_char(lt + 1, static_cast<std::size_t>(gt - lt - 1))) out += c;
    p = gt + 1;
  }
  return out;
}

// The five predefined entities, each decoded once, "&amp;" last, in place (decoding only
// shortens): one left-to-right pass does what five successive replacements do, since no
// replacement makes a "&" that an earlier one could read again and "&amp;" is read after the
// others.
void decode_entities(std::string& s) {
  std::size_t r = s.find('&');
  if (r == std::string::npos) return;
  std::size_t w = r;
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
  while (r < s.size()) {
    if (s[r] != '&') {
      const std::size_t amp = s.find('&', r);
      const std::size_t stop = amp == std::string::npos ? s.size() : amp;
      std::memmove(s.data() + w, s.data() + r, stop - r);
      w += stop - r;
      r = stop;
      continue;
    }
    const std::string_view rest = std::string_view(s).substr(r);
    char ch = '&';
    std::size_t taken = 1;
    for (const auto& [entity, decoded] : kEntities) {
      if (rest.starts_with(entity)) {
        ch = decoded;
        taken = entity.size();
        break;
      }
    }
    s[w++] = ch;
    r += taken;
  }
  s.resize(w);
}

bool blank(std::string_view line) {
  for (const char c : line)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') {
      // Anything but ASCII white space: decide by the Unicode rule.
      return static_cast<unsigned char>(c) >= 0x80 && text::trim(line).empty();
    }
  return true;
}

// Lines split at "\n" (a "\r" before it dropped, no empty last line), every run of blank lines
// made one, joined with "\n", in place (only shortens).
void collapse_blank_lines(std::string& s) {
  std::size_t r = 0;
  std::size_t w = 0;
  bool first = true;
  bool previous_blank = false;
  while (r < s.size()) {
    const void* nl_ptr = std::memchr(s.data() + r, '\n', s.size() - r);
    const std::size_t nl = nl_ptr ? static_cast<std::size_t>(static_cast<const char*>(nl_ptr) - s.data()) : s.size();
    std::size_t stop = nl;
    if (nl_ptr && stop > r && s[stop - 1] == '\r') --stop;
    const bool is_blank = blank(std::string_view(s).substr(r, stop - r));
    if (!(is_blank && previous_blank)) {
      if (!first) s[w++] = '\n';
      std::memmove(s.data() + w, s.data() + r, stop - r);
      w += stop - r;
      first = false;
    }
    previous_blank = is_blank;
    r = nl_ptr ? nl + 1 : s.size();
  }
  s.resize(w);
}

}  // namespace

std::optional<std::string> document_xml(std::string_view zip) {
  const std::size_t end = zip.rfind(kEndRecord);
  if (end == std::string_view::npos || zip.size() - end < kEndRecordBytes) return std::nullopt;
  const std::uint16_t entries = u16(zip, end + 10);
  if (entries == 0) return std::nullopt;
  std::uint64_t at = u32(zip, end + 16);

  std::optional<std::uint64_t> wanted;
  for (std::uint32_t k = 0; k < entries; ++k) {
    if (!within(zip, at, kEntryBytes) || zip.substr(at, 4) != kDirectoryEntry) return std::nullopt;
    const std::uint64_t name_len = u16(zip, at + 28);
    const std::uint64_t extra_len = u16(zip, at + 30);
    const std::uint64_t comment_len = u16(zip, at + 32);
    if (!within(zip, at + kEntryBytes, name_len)) return std::nullopt;
    const std::string_view name = zip.substr(at + kEntryBytes, name_len);
    if (!text::is_valid_utf8(name)) return std::nullopt;
    if (name.size() >= kDocumentXml.size() && name.ends_with(kDocumentXml)) {
      wanted = at;
      break;
    }
    at += kEntryBytes + name_len + extra_len + comment_len;
  }
  if (!wanted) return std::nullopt;

  const std::uint16_t method = u16(zip, *wanted + 10);
  const std::uint64_t compressed = u32(zip, *wanted + 20);
  const std::uint64_t declared = u32(zip, *wanted + 24);
  const std::uint64_t local = u32(zip, *wanted + 42);
  if (!within(zip, local, kLocalBytes) || zip.substr(local, 4) != kLocalHeader) return std::nullopt;
  const std::uint64_t data_at = local + kLocalBytes + u16(zip, local + 26) + u16(zip, local + 28);
  if (!within(zip, data_at, compressed)) return std::nullopt;
  const std::string_view data = zip.substr(data_at, compressed);
  if (method == 0) {
    if (data.size() > kMaxDocumentXmlBytes) return std::nullopt;
    return std::string(data);
  }
  if (method == 8) return inflate_raw(data, declared);
  return std::nullopt;
}

std::optional<std::string> document_xml_text(std::string_view xml) {
  std::string out = scan_tags(xml);
  decode_entities(out);
  collapse_blank_lines(out);
  const std::string_view trimmed = text::trim(out);
  if (trimmed.empty()) return std::nullopt;
  const std::size_t head = static_cast<std::size_t>(trimmed.data() - out.data());
  out.resize(head + trimmed.size());
  out.erase(0, head);
  return out;
}

std::optional<std::string> word_document_text(std::string_view archive) {
  std::optional<std::string> xml = document_xml(archive);
  if (!xml) return std::nullopt;
  if (!text::is_valid_utf8(*xml)) *xml = text::from_utf8_lossy(*xml);
  return document_xml_text(*xml);
}

}  // namespace zorv::clients::internal
