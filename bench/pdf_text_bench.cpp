// The text side of a 200-page text PDF, beside poppler-cpp's page texts of the same file alone
// (load, then every page's text in the same layout mode).
// Target: extract_pdf at most 1.1 times poppler's page texts.
// Run: build/release/pdf_text_bench --benchmark_repetitions=5

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-page.h>

#include "pdf_ingest/pdf_ingest.hpp"
#include "support/pdf_bytes.hpp"

namespace {

const std::string& text_pdf() {
  static const std::string pdf = [] {
    zorv::test::PdfBytes bytes;
    std::vector<zorv::test::PdfPage> pages;
    for (int p = 0; p < 200; ++p) {
      std::string content = "BT /F1 11 Tf 72 740 Td 14 TL";
      for (int line = 0; line < 45; ++line) {
        content += " (Page " + std::to_string(p + 1) + ", line " + std::to_string(line + 1) +
                   ": the campaign brief keeps the tone warm and the palette calm.) '";
      }
      content += " ET";
      pages.push_back({"<< /Font << /F1 1 0 R >> >>", content});
    }
    return zorv::test::pdf_of_pages(bytes, pages, [](zorv::test::PdfBytes& b) {
      b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    });
  }();
  return pdf;
}

void BM_ExtractPdf(benchmark::State& state) {
  const std::string& pdf = text_pdf();
  for (auto _ : state) {
    auto extract = zorv::pdf_ingest::extract_pdf(pdf);
    if (!extract || extract->page_count != 200 || !extract->image_heavy_pages.empty())
      state.SkipWithError("unexpected extract");
    benchmark::DoNotOptimize(extract);
  }
}

void BM_PopplerPageTextsAlone(benchmark::State& state) {
  const std::string& pdf = text_pdf();
  for (auto _ : state) {
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(pdf.data(), static_cast<int>(pdf.size())));
    std::vector<std::string> texts;
    for (int i = 0; i < doc->pages(); ++i) {
      std::unique_ptr<poppler::page> page(doc->create_page(i));
      const auto utf8 = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
      texts.emplace_back(utf8.data(), utf8.size());
    }
    benchmark::DoNotOptimize(texts);
  }
}

BENCHMARK(BM_ExtractPdf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PopplerPageTextsAlone)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
