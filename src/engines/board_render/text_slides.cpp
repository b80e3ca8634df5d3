/*
 * Turns a title and a body into standalone SVG documents. Both builders derive font sizes, divide
 * the usable width by an assumed 0.52 em per character to get a budget for `wrap_text`, and add up
 * line heights to place the block before writing anything. The output then grows in one string:
 * the opening tag, a background rectangle for the slide but none for the overlay, one text element
 * per line, the closing tag. No state outlives a call.
 */
#include "board_render/text_slides.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "board_render/internal/drawing.hpp"
#include "board_render/markup.hpp"
#include "core/text.hpp"

namespace zorv::board_render {

namespace {


// Characters of valid UTF-8 (the board's texts are): the bytes that start one.
std::size_t chars_of(std::string_view s) {
  std::size_t n = 0;
  // Continuation bytes look like 10xxxxxx, so the mask leaves 0x80 for them and they add nothing:
  // "é" is two bytes and counts 1.
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Leaves the element open; the caller appends "</svg>". Both callers pass the same size as floats
// and as integers, so one user unit is one pixel.
void open_svg(std::string& out, float w, float h, std::uint32_t wi, std::uint32_t hi) {
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 ";
  f_into(out, w);
  out += ' ';
  f_into(out, h);
  out += "\" width=\"";
  out += std::to_string(wi);
  out += "\" height=\"";
  out += std::to_string(hi);
  out += "\">";
}

// `name` is written without escaping, so it has to be a plain attribute name.
void num_attr(std::string& out, std::string_view name, float v) {
  out += ' ';
  out += name;
  out += "=\"";
  f_into(out, v);
  out += '"';
}

}  // namespace

// Splits into views of `text`, fills lines greedily, then compares character counts to find out
// whether words were lost. With a budget of 8 and one line, "one two three" keeps "one two", 7 of
// 13 characters, and becomes "one two…".
std::vector<std::string> wrap_text(std::string_view text, std::size_t max_chars, std::size_t max_lines) {
  std::vector<std::string> lines;
  std::vector<std::string_view> words;
  std::size_t pos = 0, word_start = std::string_view::npos;
  while (pos < text.size()) {
    // Decoding moves `pos` past the character, so its start is kept: a word ends where the white
    // space begins.
    const std::size_t at = pos;
    const auto b = static_cast<unsigned char>(text[pos]);
    bool space;
    if (b < 0x80) {
      space = b == ' ' || (b >= '\t' && b <= '\r');
      ++pos;
    } else {
      space = text::is_white_space(text::next_code_point(text, pos));
    }
    if (space) {
      if (word_start != std::string_view::npos) words.push_back(text.substr(word_start, at - word_start));
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = at;
    }
  }
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  if (words.empty()) return lines;

  // The length the text would have with single spaces. `words` is not empty here, so the
  // subtraction cannot wrap round.
  std::size_t normalised_chars = words.size() - 1;
  for (const auto w : words) normalised_chars += chars_of(w);

  std::string current;
  std::size_t current_chars = 0;
  for (const auto word : words) {
    const std::size_t word_chars = chars_of(word);
    const std::size_t candidate = current.empty() ? word_chars : current_chars + 1 + word_chars;
    // An empty line takes a word of any length; without that an overlong first word would push an
    // empty line.
    if (candidate <= max_chars || current.empty()) {
      if (!current.empty()) current += ' ';
      current += word;
      current_chars = candidate;
      continue;
    }
    lines.push_back(std::move(current));
    if (lines.size() >= max_lines) {
      current.clear();
      current_chars = 0;
      break;
    }
    current.assign(word);
    current_chars = word_chars;
  }
  if (!current.empty() && lines.size() < max_lines) lines.push_back(std::move(current));

  // Each line break stands for one space, so nothing lost means equal counts: "aa bb cc" as "aa
  // bb" and "cc" gives 1 + 5 + 2 = 8, the same as 2 + 6.
  std::size_t kept_chars = lines.empty() ? 0 : lines.size() - 1;
  for (const auto& l : lines) kept_chars += chars_of(l);
  if (kept_chars < normalised_chars && !lines.empty()) {
    std::string& last = lines.back();
    last.resize(text::trim_end(last).size());
    last += "\u2026";
  }
  return lines;
}

namespace {

// One <text> per line from `baseline` down, `line_height` apart; answers the last line's baseline
// (`baseline` itself when there is no line).
float text_lines(std::string& out, const std::vector<std::string>& lines, float x, float baseline,
                 float size, float line_height, std::string_view style, std::string_view colour) {
  // Trails `baseline` by one step, so the answer carries no extra line height: three lines from
  // 100, 50 apart, answer 200.
  float last = baseline;
  for (const auto& line : lines) {
    last = baseline;
    out += "<text";
    num_attr(out, "x", x);
    num_attr(out, "y", baseline);
    num_attr(out, "font-size", size);
    // `style` must end in an opened fill attribute; `colour` is its value and the next literal
    // closes the quote.
    out += style;
    out += colour;
    out += "\">";
    esc_into(out, line);
    out += "</text>";
    baseline += line_height;
  }
  return last;
}

}  // namespace

std::string text_slide_svg(std::string_view title, std::string_view body, std::uint32_t width,
                           std::uint32_t height, std::string_view background) {
  const float w = static_cast<float>(width), h = static_cast<float>(height);
  std::string fill = "#0a0a0a";
  bool light = false;
  if (const auto rgb = hex_rgb(background)) {
    // The caller's own trimmed spelling is written, not the parsed channels; a background that
    // does not parse keeps the dark default.
    fill = std::string(text::trim(background));
    // Weighted brightness, with green counting most. Channels of 128 each score 128, below 150, so
    // that grey still gets light text.
    light = 0.2126f * (*rgb)[0] + 0.7152f * (*rgb)[1] + 0.0722f * (*rgb)[2] > 150.0f;
  }
  const std::string_view title_colour = light ? "#0a0a0a" : "#fafafa";
  const std::string_view body_colour = light ? "#3f3f46" : "#a1a1aa";
  const float m = 0.09f * w;
  // The lower bounds of 1 keep the divisions below away from zero when the width is 0.
  const float t = std::max(std::round(0.082f * w), 1.0f);
  const float b = std::max(std::round(0.04f * w), 1.0f);
  const float a = std::max(w - 2.0f * m, 1.0f);
  const auto title_lines = wrap_text(title, internal::char_budget(a / (0.52f * t)), 4);
  const auto body_lines = wrap_text(body, internal::char_budget(a / (0.52f * b)), 8);
  const float title_lh = 1.15f * t, body_lh = 1.4f * b;
  const float gap = !title_lines.empty() && !body_lines.empty() ? 0.8f * body_lh : 0.0f;
  // For a 1000 by 1000 slide with one title line and two body lines: 94.3 + 44.8 + 112 = 251.1, so
  // `top` is 374.45.
  const float block = static_cast<float>(title_lines.size()) * title_lh + gap +
                      static_cast<float>(body_lines.size()) * body_lh;
  // Text taller than the space starts at the margin and runs over the bottom edge, not the top.
  const float top = std::max((h - block) * 0.5f, m);

  std::string out;
  out.reserve(4096);
  open_svg(out, w, h, width, height);
  out += "<rect";
  num_attr(out, "width", w);
  num_attr(out, "height", h);
  out += " fill=\"";
  esc_into(out, fill);
  out += "\"/>";
  // SVG places text by its baseline, taken as 0.82 of the font size below the top of the line.
  const float last_title = text_lines(out, title_lines, m, top + 0.82f * t, t, title_lh,
                                      " font-weight=\"700\" fill=\"", title_colour);
  const float body_baseline =
      title_lines.empty() ? top + 0.82f * b : last_title + gap + 0.82f * b;
  text_lines(out, body_lines, m, body_baseline, b, body_lh, " fill=\"", body_colour);
  out += "</svg>";
  return out;
}

std::string overlay_text_svg(std::string_view title, std::string_view body, std::uint32_t width,
                             std::uint32_t height, float size, float x_position, float y_position,
                             std::string_view style, std::string_view colour) {
  const float w = static_cast<float>(width), h = static_cast<float>(height);
  const std::string_view fill = text::trim(colour) == "black" ? "#0a0a0a" : "#f5f5f5";
  const float a = std::max(w - 2.0f * 0.09f * w, 1.0f);
  // std::clamp hands NaN back unchanged, so NaN is replaced first, here and for both positions.
  const float t = std::isnan(size) ? 24.0f : std::clamp(size, 24.0f, 96.0f);
  const float b = std::max(0.48f * t, 1.0f);
  const auto title_lines = wrap_text(title, internal::char_budget(a / (0.52f * t)), 4);
  const auto body_lines = wrap_text(body, internal::char_budget(a / (0.52f * b)), 6);
  const std::string_view family =
      text::trim(style) == "editorial" ? " font-family=\"Playfair Display\"" : "";
  const float title_lh = 1.15f * t, body_lh = 1.4f * b;
  const float gap = !title_lines.empty() && !body_lines.empty() ? 0.4f * b : 0.0f;
  const float first = title_lines.empty() ? b : t;
  const float v = std::isnan(y_position) ? 0.0f : std::clamp(y_position, 0.0f, 1.0f);
  const float block = static_cast<float>(title_lines.size()) * title_lh + gap +
                      static_cast<float>(body_lines.size()) * body_lh;
  // Centres the block on `v * h`, then steps down to the first baseline; the lower bound stops the
  // first line from leaving the top. With h = 1000, v = 0.5 and one title line of size 50: 41 +
  // 500 - 28.75 = 512.25.
  const float y = std::max(0.82f * first + v * h - 0.5f * block, 0.5f * first);
  // The anchor is the middle of each line, so 0 centres the text on the left edge and half of it
  // falls outside.
  const float x = (std::isnan(x_position) ? 0.0f : std::clamp(x_position, 0.0f, 1.0f)) * w;

  std::string out;
  out.reserve(2048);
  open_svg(out, w, h, width, height);
  auto line_out = [&](const std::string& line, float baseline, float font, std::string_view weight) {
    out += "<text";
    num_attr(out, "x", x);
    num_attr(out, "y", baseline);
    num_attr(out, "font-size", font);
    out += " font-weight=\"";
    out += weight;
    out += "\" text-anchor=\"middle\"";
    out += family;
    out += " fill=\"";
    out += fill;
    out += "\">";
    esc_into(out, line);
    out += "</text>";
  };
  float baseline = y;
  for (const auto& line : title_lines) {
    line_out(line, baseline, t, "700");
    baseline += title_lh;
  }
  baseline = title_lines.empty() ? y : y + static_cast<float>(title_lines.size()) * title_lh + 0.4f * b;
  for (const auto& line : body_lines) {
    line_out(line, baseline, b, "400");
    baseline += body_lh;
  }
  out += "</svg>";
  return out;
}

}  // namespace zorv::board_render
