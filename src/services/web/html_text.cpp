#include "web/html_text.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "core/text.hpp"

namespace zorv::web {
namespace {

constexpr std::size_t kMaxTextChars = 65536;
constexpr std::size_t kMaxTitleChars = 200;
// "&" plus at most seven bytes plus ";".
constexpr std::size_t kMaxEntitySemicolonOffset = 8;

struct SkippedElement {
  std::string_view open_prefix;
  std::string_view close_tag;
};
constexpr std::array<SkippedElement, 3> kSkippedElements{{
    {"<script", "</script>"},
    {"<style", "</style>"},
    {"<noscript", "</noscript>"},
}};

constexpr std::array<std::string_view, 8> kBreakClosingTags{
    "</p>", "</div>", "</li>", "</h1>", "</h2>", "</h3>", "</h4>", "</tr>"};

constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kNamedEntities{{
    {"&lt;", "<"},
    {"&gt;", ">"},
    {"&amp;", "&"},
    {"&quot;", "\""},
    {"&apos;", "'"},
    {"&#39;", "'"},
    {"&nbsp;", " "},
    {"&ndash;", "\u2013"},
    {"&mdash;", "\u2014"},
    {"&hellip;", "\u2026"},
}};

// The end of the reference starting at `amp` (one past its ";"), or npos when no ";" follows
// within reach.
std::size_t entity_end_at(std::string_view s, std::size_t amp) {
  std::size_t semi = s.find(';', amp + 1);
  if (semi == std::string_view::npos || semi - amp > kMaxEntitySemicolonOffset) {
    return std::string_view::npos;
  }
  return semi + 1;
}

bool starts_with_at(std::string_view s, std::size_t pos, std::string_view prefix) {
  return s.substr(pos, prefix.size()) == prefix;
}

// Digits of `s` (after an optional "+") in `base` as a 32-bit number; none for no digits, a
// stray character or an overflow.
std::optional<std::uint32_t> parse_reference_number(std::string_view s, unsigned base) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * base + digit;
    if (value > 0xFFFF'FFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Splits at white space and joins the pieces with single spaces.
void append_folded_line(std::string& out, std::string_view line) {
  std::size_t pos = 0;
  bool first = true;
  while (pos < line.size()) {
    // Skip white space.
    std::size_t word_start = pos;
    while (word_start < line.size()) {
      std::size_t next = word_start;
      char32_t cp = text::next_code_point(line, next);
      if (!text::is_white_space(cp)) break;
      word_start = next;
    }
    if (word_start >= line.size()) break;
    std::size_t word_end = word_start;
    while (word_end < line.size()) {
      std::size_t next = word_end;
      char32_t cp = text::next_code_point(line, next);
      if (text::is_white_space(cp)) break;
      word_end = next;
    }
    if (!first) out.push_back(' ');
    out.append(line.substr(word_start, word_end - word_start));
    first = false;
    pos = word_end;
  }
}

std::string fold_white_space(std::string_view s) {
  std::string out;
  append_folded_line(out, s);
  return out;
}

}  // namespace

std::string decode_entity(std::string_view entity) {
  for (const auto& [name, replacement] : kNamedEntities) {
    if (entity == name) return std::string(replacement);
  }
  std::string_view digits = entity;
  while (digits.starts_with("&#")) digits.remove_prefix(2);
  while (digits.ends_with(';')) digits.remove_suffix(1);
  std::optional<std::uint32_t> number;
  if (!digits.empty() && (digits.front() == 'x' || digits.front() == 'X')) {
    number = parse_reference_number(digits.substr(1), 16);
  } else if (entity.starts_with("&#") && !digits.empty()) {
    number = parse_reference_number(digits, 10);
  }
  if (number && *number <= 0x10FFFF && (*number < 0xD800 || *number > 0xDFFF)) {
    std::string out;
    text::append_utf8(out, static_cast<char32_t>(*number));
    return out;
  }
  return std::string(entity);
}

std::string decode_entities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, amp - pos));
    std::size_t end = entity_end_at(text, amp);
    if (end == std::string_view::npos) {
      out.push_back('&');
      pos = amp + 1;
    } else {
      out.append(decode_entity(text.substr(amp, end - amp)));
      pos = end;
    }
  }
  return out;
}

std::string html_to_text(std::string_view html) {
  const std::string lower = text::to_ascii_lowercase(html);
  const std::string_view l = lower;
  std::string raw;
  raw.reserve(std::min(html.size(), kMaxTextChars));

  std::size_t pos = 0;
  while (pos < html.size()) {
    const SkippedElement* skipped = nullptr;
    if (l[pos] == '<') {
      for (const auto& element : kSkippedElements) {
        if (starts_with_at(l, pos, element.open_prefix)) {
          skipped = &element;
          break;
        }
      }
    }
    if (skipped != nullptr) {
      std::size_t gt = l.find('>', pos + skipped->open_prefix.size());
      std::size_t after_open = gt == std::string_view::npos ? l.size() : gt + 1;
      std::size_t close = l.find(skipped->close_tag, after_open);
      if (close == std::string_view::npos) break;  // the rest of the input is dropped
      pos = close + skipped->close_tag.size();
      continue;
    }
    if (l[pos] == '<') {
      bool line_break = starts_with_at(l, pos, "<br");
      for (std::string_view tag : kBreakClosingTags) {
        line_break = line_break || starts_with_at(l, pos, tag);
      }
      if (line_break) raw.push_back('\n');
      std::size_t gt = l.find('>', pos);
      pos = gt == std::string_view::npos ? l.size() : gt + 1;
      continue;
    }
    if (l[pos] == '&') {
      std::size_t end = entity_end_at(l, pos);
      if (end != std::string_view::npos) {
        raw.append(decode_entity(l.substr(pos, end - pos)));
        pos = end;
        continue;
      }
    }
    // One character from the original (case kept). Multi-byte sequences are copied whole.
    std::size_t next = pos;
    text::next_code_point(html, next);
    raw.append(html.substr(pos, next - pos));
    pos = next;
  }

  std::string out;
  out.reserve(raw.size());
  std::string_view rest = raw;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::size_t before = out.size();
    if (!out.empty()) out.push_back('\n');
    std::size_t line_start = out.size();
    append_folded_line(out, line);
    if (out.size() == line_start) out.resize(before);  // an empty line is dropped
  }

  if (text::char_count(out) > kMaxTextChars) {
    std::string cut(text::cut_to_chars(out, kMaxTextChars));
    cut.append("\n[truncated]");
    return cut;
  }
  return out;
}

std::optional<std::string> extract_title(std::string_view html) {
  const std::string lower = text::to_ascii_lowercase(html);
  std::size_t open = lower.find("<title");
  if (open == std::string::npos) return std::nullopt;
  std::size_t gt = lower.find('>', open);
  if (gt == std::string::npos) return std::nullopt;
  std::size_t close = lower.find("</title>", gt + 1);
  if (close == std::string::npos) return std::nullopt;
  std::string title = fold_white_space(decode_entities(html.substr(gt + 1, close - gt - 1)));
  if (title.empty()) return std::nullopt;
  return std::string(text::cut_to_chars(title, kMaxTitleChars));
}

}  // namespace zorv::web
