// The text of a Word document holding 20 MiB of XML, beside inflating the same entry alone with
// zlib into a buffer of the entry's size (the floor: the archive must be inflated whole).
// Target: extract_document_text at most 1.3 times the inflation.
// Run: build/release/doc_text_bench --benchmark_repetitions=5

#include <benchmark/benchmark.h>

#include <zlib.h>

#include <cstdint>
#include <string>

#include "clients/doc_text.hpp"

namespace {

// Builds one synthetic Word file in memory and times two readings of it: the text extraction under
// test and a bare zlib inflate of the same entry. document_xml makes the XML, raw_deflate
// compresses it, and the Fixture constructor wraps the result in a hand-written ZIP archive. Both
// benchmarks take that fixture before their loops, so they work on identical compressed bytes, and
// both report throughput against the uncompressed size, so their figures compare directly.
constexpr std::size_t kXmlBytes = std::size_t{20} << 20;

// Word-like XML: paragraphs of runs with properties, tabs, breaks and a few entities, the words
// drawn from a vocabulary so that the entry compresses about as a real document does (a text of
// one repeated sentence inflates several times faster than any real one).
std::string document_xml() {
  static const char* const kWords[] = {
      "brand",  "voice",   "warm",     "direct",  "palette", "campaign", "launch",  "product", "release",
      "tone",   "calm",    "audience", "channel", "social",  "print",    "retail",  "premium", "story",
      "colour", "contrast", "logo",    "spacing", "grid",    "headline", "body",    "caption", "photo",
      "studio", "natural", "light",    "texture", "partner", "season",   "quarter", "budget",  "review"};
  std::uint32_t seed = 104;
  // Unsigned arithmetic wraps at 32 bits, so the sequence is well defined and, from the fixed
  // seed, the same on every run.
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document><w:body>";
  // The size is checked only between paragraphs, so the XML passes 20 MiB by at most one paragraph
  // plus the closing tags.
  while (xml.size() < kXmlBytes) {
    xml += "<w:p><w:pPr><w:pStyle w:val=\"Body\"/></w:pPr><w:r><w:rPr><w:b/></w:rPr><w:t>";
    // The top four bits give 0 to 15, hence 8 to 23 words in a paragraph.
    const int words = 8 + static_cast<int>(next() >> 28);
    for (int w = 0; w < words; ++w) {
      xml += kWords[(next() >> 16) % (sizeof kWords / sizeof *kWords)];
      // The top three bits are zero about one time in eight, so roughly every eighth word is
      // followed by an entity to decode.
      xml += (next() >> 29) == 0 ? " &amp; " : " ";
    }
    xml += "</w:t></w:r><w:r><w:tab/><w:t xml:space=\"preserve\">";
    xml += std::to_string(next() % 100000);
    xml += "</w:t></w:r><w:r><w:br/></w:r></w:p>";
  }
  return xml + "</w:body></w:document>";
}

std::string raw_deflate(const std::string& data) {
  z_stream zs{};
  // Negative window bits select raw deflate without the zlib header and checksum, which is the
  // form a ZIP entry holds; the inflate side must pass the same value.
  deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size, so a single Z_FINISH call can complete the stream.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // avail_out is now the unused tail, so the difference is the compressed length.
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return out;
}

// Writes the low n bytes of v, least significant first, as ZIP fields need: le(20, 2) gives 0x14
// 0x00.
std::string le(std::uint32_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

struct Fixture {
  // Members initialise in declaration order, so xml has to stay above deflated, which reads it.
  std::string xml = document_xml();
  std::string deflated = raw_deflate(xml);
  std::string docx;
  Fixture() {
    const std::string name = "word/document.xml";
    const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(xml.data()),
                                                      static_cast<uInt>(xml.size())));
    const auto csize = static_cast<std::uint32_t>(deflated.size());
    const auto usize = static_cast<std::uint32_t>(xml.size());
    // Local header, then name and data. Method 8 is deflate, and the checksum and usize describe
    // the uncompressed XML.
    docx = "PK\x03\x04" + le(20, 2) + le(0, 2) + le(8, 2) + le(0, 4) + le(crc, 4) + le(csize, 4) + le(usize, 4) +
           le(static_cast<std::uint32_t>(name.size()), 2) + le(0, 2) + name + deflated;
    // The central directory starts here; the end record needs this offset.
    const auto dir = static_cast<std::uint32_t>(docx.size());
    // The last number is the offset of the local header, 0 because the entry opens the archive.
    docx += "PK\x01\x02" + le(20, 2) + le(20, 2) + le(0, 2) + le(8, 2) + le(0, 4) + le(crc, 4) + le(csize, 4) +
            le(usize, 4) + le(static_cast<std::uint32_t>(name.size()), 2) + le(0, 2) + le(0, 2) + le(0, 2) +
            le(0, 2) + le(0, 4) + le(0, 4) + name;
    const auto dir_size = static_cast<std::uint32_t>(docx.size() - dir);
    docx += "PK\x05\x06" + le(0, 2) + le(0, 2) + le(1, 2) + le(1, 2) + le(dir_size, 4) + le(dir, 4) + le(0, 2);
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_ExtractDocumentText(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto text = zorv::clients::extract_document_text("brand book.docx", f.docx);
    if (!text) state.SkipWithError("no text");
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.xml.size()));
}

void BM_InflateEntryAlone(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    // Allocating and zero-filling the output is inside the timing, so it counts towards the floor.
    std::string out(f.xml.size(), '\0');
    z_stream zs{};
    inflateInit2(&zs, -MAX_WBITS);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(f.deflated.data()));
    zs.avail_in = static_cast<uInt>(f.deflated.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    // The buffer has exactly the entry's size, so one call must reach the end of the stream.
    if (inflate(&zs, Z_FINISH) != Z_STREAM_END) state.SkipWithError("inflate failed");
    inflateEnd(&zs);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.xml.size()));
}

BENCHMARK(BM_ExtractDocumentText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InflateEntryAlone)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
