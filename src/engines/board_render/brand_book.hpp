#pragma once
// zorv::board_render brand-book pages: A4 pages (595 × 842 points) as SVG text for the brand-book
// export, a cover and the content pages that flow a list of document blocks (headings, sections of
// text with colour swatches, type specimens) with a footer and page numbers. Text is budgeted by
// characters, never measured. Pure except the cover's logo, which reads one file; nothing fails.
// Any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zorv::board_render {

// The look of one run of text.
struct DocTextStyle {
  std::string color;  // a fixed colour text, written unescaped
  float size = 0;     // points
  float letter_spacing = 0;
  std::uint16_t weight = 400;

  bool operator==(const DocTextStyle&) const = default;

  static DocTextStyle heading();
  static DocTextStyle label();  // section label, specimen family, cover eyebrow
  static DocTextStyle paragraph();
  static DocTextStyle caption();  // captions and the footer
  static DocTextStyle cover_title();
  static DocTextStyle specimen_sample();
  static DocTextStyle specimen_alphabet();
};

// One block of the document.
struct DocBlock {
  struct Heading {
    std::string text;
  };
  struct Section {
    std::string label;
    std::vector<std::string> paragraphs;
    std::vector<std::pair<std::string, std::string>> swatches;  // (caption, fill colour)
  };
  struct Specimen {
    std::string family;
    std::vector<std::pair<DocTextStyle, std::string>> lines;
  };
  std::variant<Heading, Section, Specimen> value;
};

// One drawing command of a laid-out block, relative to the block's top left corner.
struct Draw {
  struct Text {
    std::string text;
    std::optional<std::string> family;
    DocTextStyle style;
    float x = 0;
    float y = 0;  // the baseline
    bool operator==(const Text&) const = default;
  };
  struct Rect {
    std::string fill;
    float x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Rect&) const = default;
  };
  std::variant<Text, Rect> value;
  bool operator==(const Draw&) const = default;
};

struct DocLayout {
  std::vector<Draw> draws;
  float height = 0;
};

// The sample text, the upper-case and the lower-case alphabet with digits, in specimen styles.
std::vector<std::pair<DocTextStyle, std::string>> specimen_lines(std::string_view sample);

DocLayout doc_lay_out(const DocBlock& block, float width);

// The root element's opening and the white page.
void doc_open_svg(std::string& page);
// One `text` element, starting at x with its baseline at y.
void doc_text_in(std::string& page, const DocTextStyle& style, const std::optional<std::string>& family,
                 std::string_view text, float x, float y);

// The cover. The logo (when its path has a parent folder and a UTF-8 file name) is embedded
// through image_href with that folder, so the file's checks are image_href's.
std::string document_cover_svg(std::string_view title, std::string_view eyebrow, std::string_view footer,
                               const std::filesystem::path* logo);

// The content pages, numbered from `first_page`; no blocks give no pages. A heading never ends a
// page without the block that follows it; a block is never split.
std::vector<std::string> document_pages_svg(std::span<const DocBlock> blocks, std::string_view title,
                                            std::uint32_t first_page);

}  // namespace zorv::board_render
