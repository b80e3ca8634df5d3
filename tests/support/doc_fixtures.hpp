#pragma once
// The document fixtures of tests/peers/doc_fixtures_peer.mjs (jszip Word documents, pdf-lib
// PDFs), made once per test process in a temporary folder and kept in memory by file name.
// Helpers that run the outside tools the tests compare with (unzip, pdftotext, pdfimages, qpdf).

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/file_bytes.hpp"
#include "support/mcp_peer.hpp"

namespace zorv::test {

// The document XML of both Word fixtures: paragraphs with properties, a run of empty paragraphs,
// a line break, entities (one escaped twice), a table row with cell properties, a tab and text
// beyond ASCII.
inline constexpr std::string_view kFixtureDocumentXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>"
    "<w:p><w:pPr><w:jc w:val=\"center\"/></w:pPr><w:r><w:t>Brand brief</w:t></w:r></w:p>"
    "<w:p></w:p><w:p></w:p><w:p></w:p>"
    "<w:p><w:r><w:t>Tone: warm &amp; direct, never &quot;salesy&quot; &amp;lt;b&amp;gt;</w:t></w:r>"
    "<w:r><w:br/></w:r><w:r><w:t>Second line</w:t></w:r></w:p><w:p/>"
    "<w:tbl><w:tr><w:tc><w:tcPr><w:tcW w:w=\"2000\"/></w:tcPr><w:p><w:r><w:t>Cell A</w:t></w:r></w:p></w:tc>"
    "<w:tc><w:p><w:r><w:t>Cell B</w:t></w:r></w:p></w:tc></w:tr></w:tbl>"
    "<w:p><w:r><w:tab/><w:t xml:space=\"preserve\">Indented \xC3\xA9 \xC3\xBC</w:t></w:r></w:p>"
    "<w:p><w:r><w:t>x &lt; y</w:t></w:r></w:p>"
    "</w:body></w:document>";

// What the text scan makes of kFixtureDocumentXml, worked out by hand from the rules.
inline constexpr std::string_view kFixtureDocumentText =
    "Brand brief\n\nTone: warm & direct, never \"salesy\" &lt;b&gt;\nSecond line\n\tCell A\n\tCell B\n\t\n"
    "\tIndented \xC3\xA9 \xC3\xBC\nx < y";

// A program's standard output (empty, and the test failed, when it does not run or fails).
inline std::string tool_output(const std::string& program, std::vector<std::string> args,
                               std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
  auto run = process::run(program, process::Options{.args = std::move(args), .env = std::move(env)});
  if (!run) {
    ADD_FAILURE() << program << " could not start (scripts/setup installs it)";
    return {};
  }
  EXPECT_TRUE(run->ok()) << program << ": " << run->err;
  return run->out;
}

// A folder under $TMPDIR (else /tmp) removed with the object.
class ScratchDir {
 public:
  ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zorv-docs-XXXXXX";
    if (::mkdtemp(templ.data())) path_ = templ;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes `bytes` to a file of that name here and answers its path.
  std::string put(const std::string& name, std::string_view bytes) const {
    spit(path_ / name, bytes);
    return (path_ / name).string();
  }

 private:
  std::filesystem::path path_;
};

// `qpdf --check` accepts the file (exit status 0: no errors, no warnings).
inline ::testing::AssertionResult qpdf_accepts(std::string_view pdf) {
  ScratchDir dir;
  auto run = process::run("qpdf", process::Options{.args = {"--check", dir.put("check.pdf", pdf)}});
  if (!run) return ::testing::AssertionFailure() << "qpdf is not installed (scripts/setup)";
  if (!run->ok()) return ::testing::AssertionFailure() << "qpdf --check: " << run->out << run->err;
  return ::testing::AssertionSuccess();
}

// 64 copies of `bytes` cut at random lengths, then 64 with one to four bytes set to random
// values, drawn from `seed` (the same copies on every run).
inline std::vector<std::string> damaged_copies(const std::string& bytes, unsigned seed) {
  std::vector<std::string> out;
  if (bytes.empty()) return out;
  std::mt19937 rng(seed);
  for (int i = 0; i < 128; ++i) {
    std::string v = bytes;
    if (i < 64) {
      v.resize(std::uniform_int_distribution<std::size_t>(0, bytes.size() - 1)(rng));
    } else {
      for (int f = 0; f <= i % 4; ++f)
        v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)] =
            static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
    }
    out.push_back(std::move(v));
  }
  return out;
}

// Every fixture by file name; empty (and the test failed) when node or the npm peers are missing.
inline const std::map<std::string, std::string>& doc_fixtures() {
  static const std::map<std::string, std::string> files = [] {
    std::map<std::string, std::string> out;
    const std::string node = node_path();
    const std::string script = peer_file("doc_fixtures_peer.mjs");
    if (node.empty() || script.empty() || peer_file("node_modules/pdf-lib/package.json").empty()) return out;
    ScratchDir dir;
    auto run = process::run(node, process::Options{.args = {script, dir.path().string()},
                                                   .env = {{"DOCUMENT_XML", std::string(kFixtureDocumentXml)}}});
    if (!run || !run->ok()) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      out[e.path().filename().string()] = slurp(e.path());
    return out;
  }();
  EXPECT_FALSE(files.empty()) << "node and the npm peers are needed (scripts/setup)";
  return files;
}

inline std::string doc_fixture(const std::string& name) {
  const auto& files = doc_fixtures();
  const auto it = files.find(name);
  EXPECT_NE(it, files.end()) << name;
  return it == files.end() ? std::string() : it->second;
}

}  // namespace zorv::test
