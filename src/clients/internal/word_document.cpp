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

// Tags dropped; the ends of paragraphs, paragraph properties and rows and line breaks become
// "\n", tabs, tab-stop lists and cell ends "\t", judged by the first bytes of the tag's content.
std::string scan_tags(std::string_view xml) {
  std::string out;
  out.reserve(xml.size() / 4);
  std::size_t i = 0;
  const char* base = xml.data();
  while (i < xml.size()) {
    const void* lt = std::memchr(base + i, '<', xml.size() - i);
    if (!lt) {
      out.append(xml.substr(i));
      break;
    }
    const std::size_t open = static_cast<const char*>(lt) - base;
    out.append(xml.substr(i, open - i));
    const void* gt = std::memchr(base + open + 1, '>', xml.size() - open - 1);
    if (!gt) {
      out.append(xml.substr(open));
      break;
    }
    const std::size_t close = static_cast<const char*>(gt) - base;
    const std::string_view content = xml.substr(open + 1, close - open - 1);
    if (content.starts_with("/w:p") || content.starts_with("w:br") || content.starts_with("/w:tr")) {
      out += '\n';
    } else if (content.starts_with("w:tab") || content.starts_with("/w:tc")) {
      out += '\t';
    }
    i = close + 1;
  }
  return out;
}

// The five predefined entities, each decoded once, "&amp;" last: one left-to-right pass does the
// same as five successive replacements, since no replacement makes a "&" that an earlier one
// could read again and "&amp;" is read after the others.
std::string decode_entities(std::string s) {
  if (s.find('&') == std::string::npos) return s;
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t amp = s.find('&', i);
    if (amp == std::string::npos) {
      out.append(s, i, std::string::npos);
      break;
    }
    out.append(s, i, amp - i);
    const std::string_view rest = std::string_view(s).substr(amp);
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
    std::size_t taken = 0;
    for (const auto& [entity, ch] : kEntities) {
      if (rest.starts_with(entity)) {
        out += ch;
        taken = entity.size();
        break;
      }
    }
    if (taken == 0) {
      out += '&';
      taken = 1;
    }
    i = amp + taken;
  }
  return out;
}

// Lines split at "\n" (a "\r" before it dropped, no empty last line), every run of blank lines
// made one, joined with "\n".
std::string collapse_blank_lines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool first = true;
  bool previous_blank = false;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t nl = s.find('\n', pos);
    const std::size_t stop = nl == std::string_view::npos ? s.size() : nl;
    std::string_view line = s.substr(pos, stop - pos);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    const bool blank = text::trim(line).empty();
    if (!(blank && previous_blank)) {
      if (!first) out += '\n';
      out.append(line);
      first = false;
    }
    previous_blank = blank;
    pos = nl == std::string_view::npos ? s.size() : nl + 1;
  }
  return out;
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
  std::string lines = collapse_blank_lines(decode_entities(scan_tags(xml)));
  const std::string_view trimmed = text::trim(lines);
  if (trimmed.empty()) return std::nullopt;
  if (trimmed.size() == lines.size()) return lines;
  return std::string(trimmed);
}

std::optional<std::string> word_document_text(std::string_view archive) {
  std::optional<std::string> xml = document_xml(archive);
  if (!xml) return std::nullopt;
  if (!text::is_valid_utf8(*xml)) *xml = text::from_utf8_lossy(*xml);
  return document_xml_text(*xml);
}

}  // namespace zorv::clients::internal
