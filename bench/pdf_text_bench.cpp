// The text side of a 200-page text PDF, beside poppler-cpp's page texts of the same file alone
// (load, then every page's text in the same layout mode).
// Target: extract_pdf at most 1.1 times poppler's page texts.
// Bomb: a file of under a MiB whose 8 pages inflate to 600 MiB of text operators that show
// nothing after a line of real text each: extract_pdf against pdftotext (poppler-utils) of the
// same file as a whole process, timed alternately (the "ratio" counter). Target: at most 2.
// Run: build/release/pdf_text_bench --benchmark_repetitions=5

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-page.h>

#include "pdf_ingest/pdf_ingest.hpp"
#include "paired.hpp"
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

// 8 pages, each a line of text and then 75 MiB of "BT ET 0 0 Td" (four operators that show
// nothing), as the file on disk for pdftotext too.
const std::string& bomb_pdf() {
  static const std::string pdf = [] {
    zorv::test::PdfBytes bytes;
    const int font = bytes.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    const int catalog = bytes.reserve();
    const int tree = bytes.reserve();
    std::string kids;
    for (int p = 1; p <= 8; ++p) {
      const std::string head = "BT /F1 12 Tf 72 720 Td (Brief page " + std::to_string(p) + ": keep it warm.) Tj ET\n";
      const int content =
          bytes.add_stream("/Filter /FlateDecode", zorv::test::repeat_bomb(head, "BT ET 0 0 Td\n", 75u << 20, ""));
      kids += std::to_string(bytes.add("<< /Type /Page /Parent " + std::to_string(tree) +
                                       " 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 " +
                                       std::to_string(font) + " 0 R >> >> /Contents " + std::to_string(content) +
                                       " 0 R >>")) +
              " 0 R ";
    }
    bytes.set(catalog, "<< /Type /Catalog /Pages " + std::to_string(tree) + " 0 R >>");
    bytes.set(tree, "<< /Type /Pages /Kids [" + kids + "] /Count 8 >>");
    return bytes.finish(catalog);
  }();
  return pdf;
}

// The bomb on disk for pdftotext, removed when the program ends.
struct BombFile {
  std::string path;
  ~BombFile() { std::filesystem::remove(path); }
};

const std::string& bomb_file() {
  static const BombFile file = [] {
    const auto p = std::filesystem::temp_directory_path() / ("pdf_text_bench_bomb_" + std::to_string(getpid()) + ".pdf");
    std::ofstream(p, std::ios::binary) << bomb_pdf();
    return BombFile{p.string()};
  }();
  return file.path;
}

double pdftotext_once() {
  const std::string file = bomb_file();
  char prog[] = "pdftotext";
  char quiet[] = "-q";
  char out[] = "/dev/null";
  char* argv[] = {prog, quiet, const_cast<char*>(file.c_str()), out, nullptr};
  int status = -1;
  const double s = zorv::bench::seconds_of([&] {
    pid_t pid = -1;
    if (posix_spawnp(&pid, prog, nullptr, nullptr, argv, environ) != 0) std::abort();
    waitpid(pid, &status, 0);
  });
  if (status != 0) std::abort();
  return s;
}

void BM_BombAgainstPdftotext(benchmark::State& state) {
  const std::string& pdf = bomb_pdf();
  (void)bomb_file();
  state.counters["file_kb"] = static_cast<double>(pdf.size()) / 1024.0;
  zorv::bench::run_paired(
      state,
      [&] {
        return zorv::bench::seconds_of([&] {
          auto extract = zorv::pdf_ingest::extract_pdf(pdf);
          if (!extract || extract->page_count != 8 || extract->text.find("Brief page 1") == std::string::npos)
            std::abort();
          benchmark::DoNotOptimize(extract);
        });
      },
      pdftotext_once);
}

BENCHMARK(BM_ExtractPdf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BombAgainstPdftotext)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_PopplerPageTextsAlone)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
