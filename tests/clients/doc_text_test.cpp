// Document types and text: the type rules by name, plain text, Word documents made by jszip
// (tests/peers) and read back by unzip, archives patched byte by byte, the XML scan, and the skip
// reasons of every kind of file, PDFs included.

#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../bench/peak_memory.hpp"
#include "clients/doc_text.hpp"
#include "clients/internal/word_document.hpp"
#include "core/text.hpp"
#include "support/doc_fixtures.hpp"
#include "support/pdf_bytes.hpp"

namespace zorv::clients {
namespace {

using internal::document_xml;
using internal::document_xml_text;

// These tests check how a document's name and bytes become a type, a text or a skip reason. The
// small writers here lay down little-endian ZIP fields, either to build a one-entry archive from
// nothing or to patch single fields of a real one. The resulting bytes go through `document_xml`,
// `extract_document_text` and `skip_reason_for`, whose answers have to agree: a reason is given
// exactly when there is no text. `put16` and `put32` overwrite in place, so the string must
// already hold the bytes they write.
void put16(std::string& s, std::size_t at, std::uint16_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8);
}
// The low byte goes first, so 0xFFFFFFF0 is stored as F0 FF FF FF.
void put32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
std::string le16(std::uint16_t v) {
  std::string s(2, '\0');
  put16(s, 0, v);
  return s;
}
std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  put32(s, 0, v);
  return s;
}

// A one-entry ZIP archive: `data` as stored (already compressed when method is 8) and the sizes
// and CRC the caller gives.
std::string zip_of(const std::string& name, const std::string& data, std::uint16_t method, std::uint32_t size,
                   std::uint32_t crc) {
  // The fixed part of a local header comes to 30 bytes before the name. The size of `data` is the
  // compressed size, while `size` is the claimed uncompressed one, so a caller can make the two
  // disagree.
  std::string out = "PK\x03\x04" + le16(20) + le16(0) + le16(method) + le16(0) + le16(0) + le32(crc) +
                    le32(static_cast<std::uint32_t>(data.size())) + le32(size) +
                    le16(static_cast<std::uint16_t>(name.size())) + le16(0) + name + data;
  // This has to be taken before the directory entry is appended, because the end record stores it
  // as the directory's offset.
  const auto dir = static_cast<std::uint32_t>(out.size());
  // The fixed part of a directory entry is 46 bytes. Its last field, the offset of the local
  // header, is 0 because that header opens the archive.
  out += "PK\x01\x02" + le16(20) + le16(20) + le16(0) + le16(method) + le16(0) + le16(0) + le32(crc) +
         le32(static_cast<std::uint32_t>(data.size())) + le32(size) + le16(static_cast<std::uint16_t>(name.size())) +
         le16(0) + le16(0) + le16(0) + le16(0) + le32(0) + le32(0) + name;
  // At this point `out` ends with the directory entry, so the difference is the directory's length
  // without the end record.
  const auto dir_size = static_cast<std::uint32_t>(out.size() - dir);
  out += "PK\x05\x06" + le16(0) + le16(0) + le16(1) + le16(1) + le32(dir_size) + le32(dir) + le16(0);
  return out;
}

// Method 0 means the data is kept as it is, so both sizes equal the XML's length and the CRC is
// computed over the same bytes.
std::string stored_docx(const std::string& xml) {
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(xml.data()), static_cast<uInt>(xml.size())));
  return zip_of("word/document.xml", xml, 0, static_cast<std::uint32_t>(xml.size()), crc);
}

// ---- types ----

TEST(DocType, TheFirstRuleWhoseKeywordIsAnywhereInTheLowerCasedNameWins) {
  // Matching is by substring, so "Silicon" counts as holding "icon". In the last row lower-casing
  // puts U+0307 between the i and "con", which breaks that match. Rule order settles names that
  // fit two rules: "Brand colours.pdf" is a color palette, not brand guidelines. Font endings need
  // their dot, so "x.ttf" gets a type and "woff.pdf" does not.
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      // keywords hidden inside longer words
      {"Marketing plan.pdf", "Logo & marks"},
      {"Monday notes.docx", "Contract / legal"},
      {"Preview.png", "Testimonials"},
      {"Silicon valley.txt", "Logo & marks"},
      {"Stones.jpg", "Messaging & tone"},
      // rule order
      {"creative brief.pdf", "Campaign brief"},
      {"Logo colour palette.pdf", "Logo & marks"},
      {"Brand colours.pdf", "Color palette"},
      {"Style Guide 2025.pdf", "Brand guidelines"},
      // one name per rule
      {"favicon.ico", "Logo & marks"},
      {"identity manual.pdf", "Brand guidelines"},
      {"Font pairing.pdf", "Typography & fonts"},
      {"Regular.otf", "Typography & fonts"},
      {"Inter.woff2", "Typography & fonts"},
      {"SANS.WOFF", "Typography & fonts"},
      {"x.ttf", "Typography & fonts"},
      {"Mood board.png", "Moodboard & references"},
      {"inspo.jpg", "Moodboard & references"},
      {"Packaging dieline.pdf", "Packaging"},
      {"pdp hero.jpg", "Product shots"},
      {"Product Photo 3.jpg", "Product shots"},
      {"Q3 campaign.pdf", "Campaign brief"},
      {"advertising.pdf", "Ad creative"},
      {"Post size guide.pdf", "Social templates"},
      {"Editorial schedule.csv", "Content calendar"},
      {"copy deck.docx", "Messaging & tone"},
      {"Quotes.txt", "Testimonials"},
      {"Competitor landscape.pdf", "Competitor research"},
      {"Master agreement.pdf", "Contract / legal"},
      {"Receipt 0042.pdf", "Invoice / admin"},
      {"lookbook SS25.pdf", "Photography / shoot"},
      {"Shoot day.txt", "Photography / shoot"},
      // nothing matches; the ending alone does not type a document
      {"notes.txt", std::nullopt},
      {"woff.pdf", std::nullopt},
      {"", std::nullopt},
      // full lower-casing: capitals beyond ASCII, and a dotted capital I that becomes i + U+0307
      {"\xC3\x89TUDE BRIEF.PDF", "Campaign brief"},
      {"\xC4\xB0" "CON.png", std::nullopt},
  };
  for (const auto& [name, label] : cases) EXPECT_EQ(infer_doc_type(name), label) << name;
}

// ---- plain text ----

TEST(DocText, PlainTextIsDecodedWholeAndBlankTextIsNone) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"notes.txt", "  keep\r\n  every byte \n"},
      {"README.MD", "# Title"},
      {"list.csv", "a,b\n1,2"},
      {"data.json", "{\"k\": 1}"},
      {"page.html", "<p>markup &amp; all</p>"},
      {"letter.rtf", "{\\rtf1 Hello}"},
  };
  // The same string is both input and expected output, so HTML and RTF markup has to come through
  // untouched. `*body` needs a value in every row of the table.
  for (const auto& [name, body] : cases) EXPECT_EQ(extract_document_text(name, *body), body) << name;
  // The stray FF and the cut-off sequence E2 82 each become a single U+FFFD. The literals are
  // split because a hex escape would otherwise take the following b as another digit.
  EXPECT_EQ(extract_document_text("bad.txt", "a\xFF" "b\xE2\x82"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  for (const char* blank : {"", " ", "\n\t \r\n", "\xE2\x80\x83"})  // U+2003 EM SPACE is white space
    EXPECT_EQ(extract_document_text("blank.md", blank), std::nullopt) << blank;
  // Only the last ending counts, so ".txt.bak" is not plain text even though its bytes are.
  EXPECT_EQ(extract_document_text("notes.txt.bak", "text"), std::nullopt);
  EXPECT_EQ(extract_document_text("photo.png", "text"), std::nullopt);
}

// ---- the XML scan ----

TEST(DocText, TheXmlScanDropsTagsDecodesEntitiesOnceAndFoldsBlankLines) {
  // Tags go before entities are decoded, so `&lt;w:br/&gt;` survives as visible text, and decoding
  // runs once, so `&amp;lt;` stops at `&lt;`. Break tags match by prefix: `</w:pPr>` ends a line
  // as `</w:p>` does, and `<w:tabs>` gives a tab. A `<` with no closing `>` stays as text, numeric
  // references are left alone, and a lone carriage return is kept. Runs of blank lines fold to
  // one, the ends are trimmed, and a result with nothing left is no value, not an empty string.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"One\n\n\n\nTwo", "One\n\nTwo"},
      {"a &amp;lt; b", "a &lt; b"},
      {"x &lt; y", "x < y"},
      {"&quot;q&quot; &apos;s&apos; &gt; &amp;amp; &#65; &nbsp; &", "\"q\" 's' > &amp; &#65; &nbsp; &"},
      {"&lt;w:br/&gt;", "<w:br/>"},
      {"a<w:p>b<w:r>c</w:r>d", "abcd"},
      {"a</w:p>b", "a\nb"},
      {"a</w:pPr>b", "a\nb"},
      {"a<w:br/>b", "a\nb"},
      {"a</w:tr>b", "a\nb"},
      {"a<w:tab/>b", "a\tb"},
      {"a<w:tabs>b", "a\tb"},
      {"a</w:tc>b", "a\tb"},
      {"a</w:tcPr>b", "a\tb"},
      {"a<w:p/>b", "ab"},
      {"a</w:tbl>b", "ab"},
      {"a<w:tc>b", "ab"},
      {"a</w:p", "a</w:p"},
      {"a<b>c<d", "ac<d"},
      {"a < b", "a < b"},
      {"a\r\nb", "a\nb"},
      {"a\r\n\r\n\r\n\r\nb", "a\n\nb"},
      {"a\n  \n\t\n\nb", "a\n  \nb"},
      {"a\rb", "a\rb"},
      {"  a </w:p>  ", "a"},
      {"<w:p></w:p><w:p></w:p>", std::nullopt},
      {" \n\t ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [xml, text] : cases) EXPECT_EQ(document_xml_text(xml), text) << xml;
}

// ---- Word documents ----

TEST(DocText, WordDocumentsFromJszipAgreeWithUnzipStoredAndDeflated) {
  test::ScratchDir dir;
  for (const char* name : {"stored.docx", "deflated.docx"}) {
    SCOPED_TRACE(name);
    const std::string docx = test::doc_fixture(name);
    // unzip reads from a path, so the fixture is written to disk, while the code under test gets
    // the same bytes from memory.
    const std::string path = dir.put(name, docx);
    const std::string unzipped = test::tool_output("unzip", {"-p", path, "word/document.xml"});
    // Checking the expected XML against unzip first means that a later mismatch points at the
    // reader and not at the fixture.
    EXPECT_EQ(unzipped, test::kFixtureDocumentXml);
    EXPECT_EQ(document_xml(docx), unzipped);
    EXPECT_EQ(extract_document_text(name, docx), test::kFixtureDocumentText);
    EXPECT_EQ(extract_document_text("BRIEF.DOCX", docx), test::kFixtureDocumentText);
    EXPECT_EQ(skip_reason_for(name, docx), std::nullopt);
  }
}

// Where the fields of the document entry lie in a jszip archive: the local header comes first,
// the central directory entry after all local data, each followed by the name.
struct Layout {
  std::size_t local, central, end;
};
// The first two places where the name occurs must be the local header and the directory entry. The
// same text inside stored data between them would shift every offset taken from here.
Layout layout_of(const std::string& zip) {
  const std::size_t first = zip.find("word/document.xml");
  const std::size_t second = zip.find("word/document.xml", first + 1);
  // The name follows 30 fixed bytes in a local header and 46 in a directory entry, so stepping
  // back by those amounts gives the start of each. The search for the end record runs from the
  // back.
  return {first - 30, second - 46, zip.rfind("PK\x05\x06")};
}

TEST(DocText, DamagedArchivesGiveNoTextAndNothingToRead) {
  const std::string deflated = test::doc_fixture("deflated.docx");
  const std::string stored = test::doc_fixture("stored.docx");
  // In an empty string neither name would be found, and the offsets computed from the failed
  // searches would be meaningless.
  ASSERT_FALSE(deflated.empty());
  const Layout d = layout_of(deflated);
  const Layout s = layout_of(stored);
  // Only the low two bytes of the compressed size are read, so the fixture's entry must compress
  // to less than 64 KiB. The casts keep bytes above 0x7F from turning negative.
  const std::uint32_t data_len = static_cast<std::uint8_t>(deflated[d.central + 20]) |
                                 static_cast<std::uint8_t>(deflated[d.central + 21]) << 8;
  // The data starts after the 30-byte header, the name and the extra field. Only the low byte of
  // each length is read, so both must be under 256; a 17-byte name with no extra field gives
  // `local` + 47.
  const std::size_t data_at = d.local + 30 + static_cast<std::uint8_t>(deflated[d.local + 26]) +
                              static_cast<std::uint8_t>(deflated[d.local + 28]);
  // The archive is taken by value, so every patch starts from an undamaged copy.
  auto patched = [](std::string zip, auto&& f) {
    f(zip);
    return zip;
  };
  // In a directory entry the method is at 10, the compressed size at 20, the name length at 28 and
  // the local header offset at 42; the end record has its entry count at 10 and the directory
  // offset at 16. The stored case patches only the directory, so an unsupported method there is
  // enough to refuse the entry. A whole end record takes 22 bytes, so cutting it to 21 leaves
  // none. A first data byte of 0xFF sets the deflate block type to 3, which is reserved.
  const std::pair<const char*, std::string> cases[] = {
      {"method 12", patched(deflated, [&](std::string& z) { put16(z, d.central + 10, 12); put16(z, d.local + 8, 12); })},
      {"method 12 on a stored entry", patched(stored, [&](std::string& z) { put16(z, s.central + 10, 12); })},
      {"no entries", patched(deflated, [&](std::string& z) { put16(z, d.end + 10, 0); })},
      {"end record 21 bytes from the end", deflated.substr(0, d.end + 21)},
      {"no end record", deflated.substr(0, d.end)},
      {"directory past the end", patched(deflated, [&](std::string& z) { put32(z, d.end + 16, 0xFFFFFFF0u); })},
      {"directory inside an entry", patched(deflated, [&](std::string& z) { put32(z, d.end + 16, 5); })},
      {"one entry counted of four", patched(deflated, [&](std::string& z) { put16(z, d.end + 10, 1); })},
      {"a name running past the end", patched(deflated, [&](std::string& z) { put16(z, d.central + 28, 0xFFFF); })},
      {"a name that is not UTF-8",
       patched(deflated, [&](std::string& z) { z[d.central + 46] = '\xFF'; })},
      {"local header past the end", patched(deflated, [&](std::string& z) { put32(z, d.central + 42, 0xFFFFFFF0u); })},
      {"local header moved", patched(deflated, [&](std::string& z) { put32(z, d.central + 42, d.local + 1); })},
      {"data past the end", patched(deflated, [&](std::string& z) { put32(z, d.central + 20, 0x7FFFFFFFu); })},
      {"a reserved deflate block type", patched(deflated, [&](std::string& z) { z[data_at] = '\xFF'; })},
      {"deflate data cut in half", patched(deflated, [&](std::string& z) { put32(z, d.central + 20, data_len / 2); })},
  };
  for (const auto& [name, zip] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(document_xml(zip), std::nullopt);
    EXPECT_EQ(extract_document_text("brief.docx", zip), std::nullopt);
    EXPECT_EQ(skip_reason_for("brief.docx", zip), SkipReason::NothingToRead);
  }
  // The first name of at least 17 bytes ending in "word/document.xml" is the one read.
  const std::string other = patched(deflated, [&](std::string& z) { z[d.central + 46] = 'x'; });
  EXPECT_EQ(document_xml(other), std::nullopt);
}

TEST(DocText, InflationStopsPastSixtyFourMebibytes) {
  // Shifting by 20 turns mebibytes into bytes, and the cap on the size field would matter only
  // from 4096 MiB on. The CRC is a fixed 0, so the 64 MiB case below passes only while the reader
  // does not compare it.
  const auto zeros_docx = [](std::size_t mib) {
    const std::string raw = test::zero_bomb(mib << 20, true);
    return zip_of("word/document.xml", raw, 8, static_cast<std::uint32_t>(std::min<std::size_t>(mib << 20, 0xFFFFFFFFu)), 0);
  };
  {
    // 1024 MiB of zeros deflate to under 2 MiB, so the archive's own size gives no hint of what it
    // expands to.
    const std::string docx = zeros_docx(1024);
    ASSERT_LT(docx.size(), std::size_t{2} << 20);
    // Measuring starts once the archive is built, so only the two reads count. Inflating the whole
    // entry would take 1024 MiB and go far past the 300 MB bound.
    bench::PeakMemory peak;
    EXPECT_EQ(document_xml(docx), std::nullopt);
    EXPECT_EQ(skip_reason_for("bomb.docx", docx), SkipReason::NothingToRead);
    EXPECT_LT(peak.rise_mb(), 300.0);
  }
  // 65 MiB is refused and exactly 64 MiB, 67,108,864 bytes, is still returned whole, so the limit
  // itself is allowed.
  EXPECT_EQ(document_xml(zeros_docx(65)), std::nullopt);
  const auto limit = document_xml(zeros_docx(64));
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->size(), internal::kMaxDocumentXmlBytes);
}

// ---- skip reasons ----

std::string scanned_pdf(const std::string& image_entries, const std::string& data) {
  // The stream's bytes are added as given, so `data` must already be encoded the way the `/Filter`
  // in `image_entries` says.
  return test::one_image_page(
      [&](test::PdfBytes& p) { p.add_stream("/Type /XObject /Subtype /Image " + image_entries, data); });
}

TEST(DocText, EveryKindOfFileHasItsSkipReason) {
  // The lengths follow the dimensions given in the table: 200 by 100 grey pixels take 20,000
  // bytes, and 128 by 128 CMYK pixels at four bytes each take 65,536.
  const std::string grey = test::flate(std::string(200 * 100, '\x7F'));
  const std::string cmyk = test::flate(std::string(128 * 128 * 4, '\x10'));
  // This archive is intact and its XML can be read, but empty paragraphs leave only white space,
  // so it ends with the same reason as a damaged one.
  const std::string blank_docx = stored_docx("<w:document><w:body><w:p></w:p><w:p/></w:body></w:document>");
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<SkipReason> reason;
  };
  // Images and unknown formats are told by name alone, which is why empty bytes are enough for
  // most image rows. PDFs depend on their content: a 100 by 100 grey image leaves nothing to read,
  // while the 200 by 100 one in scan.pdf yields a page note and so has no reason.
  const Case cases[] = {
      {"brief.docx", blank_docx, SkipReason::NothingToRead},
      {"Brief.DOCX", stored_docx("<w:t>Hi</w:t>"), std::nullopt},
      {"notes.txt", " \n ", SkipReason::NothingToRead},
      {"notes.md", "", SkipReason::NothingToRead},
      {"notes.csv", "\t", SkipReason::NothingToRead},
      {"notes.json", "\r\n", SkipReason::NothingToRead},
      {"notes.html", "  ", SkipReason::NothingToRead},
      {"NOTES.RTF", " ", SkipReason::NothingToRead},
      {"NOTES.TXT", "text", std::nullopt},
      {"a.png", "\x89PNG", SkipReason::Image},
      {"a.jpg", "", SkipReason::Image},
      {"a.JPEG", "", SkipReason::Image},
      {"a.gif", "", SkipReason::Image},
      {"a.webp", "", SkipReason::Image},
      {"a.heic", "", SkipReason::Image},
      {"a.tif", "", SkipReason::Image},
      {"a.TIFF", "", SkipReason::Image},
      {"deck.key", "PK", SkipReason::Format},
      {"noending", "text", SkipReason::Format},
      {"font.woff2", "wOF2", SkipReason::Format},
      {"broken.pdf", "%PDF-1.7 nothing else", SkipReason::PdfBroken},
      {"cmyk.pdf", scanned_pdf("/Width 128 /Height 128 /ColorSpace /DeviceCMYK /BitsPerComponent 8 /Filter /FlateDecode", cmyk),
       SkipReason::PdfColourSpace},
      {"fax.PDF", scanned_pdf("/Width 1728 /Height 100 /ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode",
                              "\x26\xA0"),
       SkipReason::PdfEncoding},
      {"tiny.pdf", scanned_pdf("/Width 100 /Height 100 /ColorSpace /DeviceGray /BitsPerComponent 8", std::string(10000, 'a')),
       SkipReason::NothingToRead},
      {"scan.pdf", scanned_pdf("/Width 200 /Height 100 /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode", grey),
       std::nullopt},
      {"mixed.pdf", test::doc_fixture("mixed.pdf"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(skip_reason_for(c.name, c.bytes), c.reason);
    // A reason exactly when there is no text.
    EXPECT_EQ(extract_document_text(c.name, c.bytes).has_value(), !c.reason.has_value());
  }
  // The iterator is used without a check, so the table has to keep its "scan.pdf" row.
  const auto scan = extract_document_text("scan.pdf", std::ranges::find(cases, "scan.pdf", &Case::name)->bytes);
  ASSERT_TRUE(scan);
  // The placeholder for an image page counts as text, which is why a scan without any words is not
  // skipped.
  EXPECT_EQ(*scan, "[page 1: image-heavy page \xE2\x80\x94 little or no extractable text]");
}

TEST(DocText, SkipReasonsHaveTheirStoredNames) {
  // The status file holds reasons as strings like these, so a changed spelling would no longer
  // match records already saved.
  const std::pair<SkipReason, std::string_view> names[] = {
      {SkipReason::PdfBroken, "pdf_broken"},         {SkipReason::PdfColourSpace, "pdf_colour_space"},
      {SkipReason::PdfEncoding, "pdf_encoding"},     {SkipReason::NothingToRead, "nothing_to_read"},
      {SkipReason::Image, "image"},                  {SkipReason::Format, "format"},
  };
  for (const auto& [reason, name] : names) EXPECT_EQ(skip_reason_text(reason), name);
}

TEST(DocText, CutAndFlippedWordDocumentsGiveAValueOrNothing) {
  for (const char* name : {"stored.docx", "deflated.docx"}) {
    const std::string docx = test::doc_fixture(name);
    // With an empty fixture the damaged copies would say nothing about Word documents, so the test
    // stops here.
    ASSERT_FALSE(docx.empty());
    for (const std::string& v : test::damaged_copies(docx, 28111)) {
      const auto text = extract_document_text(name, v);
      // Damage to a .docx may only end in text or in NothingToRead, since the name already rules
      // out the image, format and PDF reasons.
      EXPECT_EQ(skip_reason_for(name, v), text ? std::nullopt : std::optional(SkipReason::NothingToRead));
      // In the stored archive a flipped byte can land in the XML itself and still be read, so the
      // text must come out as valid UTF-8 even from damaged input.
      if (text) EXPECT_TRUE(text::is_valid_utf8(*text));
    }
  }
}

}  // namespace
}  // namespace zorv::clients
