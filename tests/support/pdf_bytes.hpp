#pragma once
// PDF files written byte by byte for tests and benchmarks: numbered objects, streams with their
// /Length, a cross-reference table with the right offsets and a trailer, so that qpdf --check
// accepts the result. Pages name their resources and content as the test gives them.

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv::test {

class PdfBytes {
 public:
  // A new object number whose body is set later (for objects that refer to each other).
  int reserve() {
    bodies_.emplace_back();
    return static_cast<int>(bodies_.size());
  }
  void set(int id, std::string body) { bodies_[static_cast<std::size_t>(id - 1)] = std::move(body); }
  int add(std::string body) {
    const int id = reserve();
    set(id, std::move(body));
    return id;
  }
  // A stream object: `entries` are the dictionary's entries without /Length.
  int add_stream(std::string_view entries, std::string_view data) {
    std::string body = "<< ";
    body += entries;
    body += " /Length " + std::to_string(data.size()) + " >>\nstream\n";
    body += data;
    body += "\nendstream";
    return add(std::move(body));
  }

  // The whole file with object `root` as the catalog.
  std::string finish(int root) const {
    std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < bodies_.size(); ++i) {
      offsets.push_back(out.size());
      out += std::to_string(i + 1) + " 0 obj\n" + bodies_[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(bodies_.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t off : offsets) {
      char line[24];
      std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
      out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(bodies_.size() + 1) + " /Root " + std::to_string(root) +
           " 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
  }

 private:
  std::vector<std::string> bodies_;
};

// One page: its /Resources value (a dictionary or a reference, as written) and its content stream.
struct PdfPage {
  std::string resources = "<< >>";
  std::string content;
};

// A file of the given pages under one page tree; `extra` runs first so that the pages can refer
// to objects it adds (images, fonts) by the numbers it returns.
template <class Extra>
std::string pdf_of_pages(PdfBytes& pdf, const std::vector<PdfPage>& pages, Extra&& extra) {
  extra(pdf);
  const int catalog = pdf.reserve();
  const int tree = pdf.reserve();
  std::string kids;
  for (const PdfPage& p : pages) {
    const int content = pdf.add_stream("", p.content);
    const int page = pdf.add("<< /Type /Page /Parent " + std::to_string(tree) +
                             " 0 R /MediaBox [0 0 612 792] /Resources " + p.resources + " /Contents " +
                             std::to_string(content) + " 0 R >>");
    kids += std::to_string(page) + " 0 R ";
  }
  pdf.set(catalog, "<< /Type /Catalog /Pages " + std::to_string(tree) + " 0 R >>");
  pdf.set(tree, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  return pdf.finish(catalog);
}

// One page that draws object 1 as its image /Im1; `objects` adds object 1 (the image) first,
// then any object the image refers to.
template <class Objects>
std::string one_image_page(Objects&& objects) {
  PdfBytes pdf;
  return pdf_of_pages(pdf, {{"<< /XObject << /Im1 1 0 R >> >>", "q 100 0 0 100 0 0 cm /Im1 Do Q"}},
                      std::forward<Objects>(objects));
}

// A content stream that shows `text` (ASCII, no parentheses or backslashes) in Helvetica as /F1.
inline std::string pdf_text_content(std::string_view text) {
  return "BT /F1 12 Tf 72 720 Td (" + std::string(text) + ") Tj ET";
}

// zlib-wrapped deflate of `data`, as /FlateDecode wants it.
inline std::string flate(std::string_view data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
            static_cast<uLong>(data.size()), 6);
  out.resize(size);
  return out;
}

// A deflate stream (raw when `raw`, else zlib-wrapped) of `total` zero bytes made in about
// total / 1000 bytes without compressing them all: one block of a MiB of zeros after a full flush
// (which refers to nothing before it) repeated, then the end of the stream. `total` is a multiple
// of a MiB.
inline std::string zero_bomb(std::size_t total, bool raw) {
  const std::size_t chunk = std::size_t{1} << 20;
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, raw ? -MAX_WBITS : MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string zeros(chunk, '\0');
  std::string buf(chunk, '\0');
  auto run = [&](const char* in, std::size_t n, int flush) {
    std::string got;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
    zs.avail_in = static_cast<uInt>(n);
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf.data());
      zs.avail_out = static_cast<uInt>(buf.size());
      deflate(&zs, flush);
      got.append(buf.data(), buf.size() - zs.avail_out);
    } while (zs.avail_out == 0);
    return got;
  };
  // The header (when wrapped) and the first block come out together; later blocks repeat the
  // bytes of the second one.
  std::string out = run(zeros.data(), chunk, Z_FULL_FLUSH);
  const std::string block = run(zeros.data(), chunk, Z_FULL_FLUSH);
  for (std::size_t done = chunk; done < total; done += chunk) out += block;
  std::string tail = run(nullptr, 0, Z_FINISH);
  deflateEnd(&zs);
  if (!raw && tail.size() >= 4) {
    // The trailer's Adler-32 counted only the zeros deflate saw: for n zeros it is
    // (n mod 65521) << 16 | 1, written big-endian.
    const std::uint32_t adler = static_cast<std::uint32_t>(total % 65521) << 16 | 1;
    for (int i = 0; i < 4; ++i) tail[tail.size() - 4 + i] = static_cast<char>(adler >> (24 - 8 * i));
  }
  out += tail;
  return out;
}

// A zlib-wrapped deflate stream of `head`, then `unit` repeated to at least `total` bytes (in runs
// of whole units, a MiB or so each, or one run of `total` rounded up to whole units), then `tail`, made in about total / 1000 bytes without
// compressing every run: each run is one block after a full flush (which refers to nothing before
// it), so every run after the first repeats the bytes of the second.
inline std::string repeat_bomb(std::string_view head, std::string_view unit, std::size_t total,
                               std::string_view tail) {
  std::string one_run;
  const std::size_t run_units = std::max<std::size_t>(
      1, (std::min(std::size_t{1} << 20, total) + unit.size() - 1) / unit.size());
  for (std::size_t i = 0; i < run_units; ++i) one_run += unit;
  const std::size_t runs = std::max<std::size_t>(1, (total + one_run.size() - 1) / one_run.size());
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string buf(std::size_t{1} << 20, '\0');
  auto run = [&](std::string_view in, int flush) {
    std::string got;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf.data());
      zs.avail_out = static_cast<uInt>(buf.size());
      deflate(&zs, flush);
      got.append(buf.data(), buf.size() - zs.avail_out);
    } while (zs.avail_out == 0);
    return got;
  };
  const auto adler_of = [](std::string_view d) {
    return adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(d.data()), static_cast<uInt>(d.size()));
  };
  const uLong run_adler = adler_of(one_run);
  const auto run_len = static_cast<z_off_t>(one_run.size());
  std::string out = run(head, Z_FULL_FLUSH);
  out += run(one_run, Z_FULL_FLUSH);
  uLong adler = adler32_combine(adler_of(head), run_adler, run_len);
  if (runs > 1) {
    const std::string block = run(one_run, Z_FULL_FLUSH);
    for (std::size_t r = 1; r < runs; ++r) {
      out += block;
      adler = adler32_combine(adler, run_adler, run_len);
    }
  }
  std::string end = run(tail, Z_FINISH);
  deflateEnd(&zs);
  adler = adler32_combine(adler, adler_of(tail), static_cast<z_off_t>(tail.size()));
  for (int i = 0; i < 4; ++i) end[end.size() - 4 + i] = static_cast<char>(adler >> (24 - 8 * i));
  return out + end;
}

}  // namespace zorv::test
