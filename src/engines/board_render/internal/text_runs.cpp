#include "board_render/internal/text_runs.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace zorv::board_render::internal {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool ends_name(char c) { return is_space(c) || c == '/' || c == '>' || c == '='; }

// A letter or digit of a left-to-right script that no mark or joiner attaches to across a cut.
bool cuttable(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return (c >= 0x00C0 && c <= 0x024F && c != 0x00D7 && c != 0x00F7) ||  // Latin
         (c >= 0x0386 && c <= 0x03FF) ||                                  // Greek
         (c >= 0x0400 && c <= 0x0481) || (c >= 0x048A && c <= 0x052F) ||  // Cyrillic
         (c >= 0x1E00 && c <= 0x1FFF) ||                                  // Latin and Greek extended
         (c >= 0x3041 && c <= 0x3096) || (c >= 0x30A1 && c <= 0x30FA) ||  // kana
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||  // ideographs
         (c >= 0xAC00 && c <= 0xD7A3);                                    // Hangul syllables
}

// Right-to-left letters and the controls of bidirectional text: a run holding one keeps whole,
// since pieces are placed in reading order.
bool turns_direction(char32_t c) {
  return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF) ||
         (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF) || c == 0x061C || c == 0x200E ||
         c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The code point at `at` and its length in bytes; nothing for invalid UTF-8.
std::optional<std::pair<char32_t, std::size_t>> decode(std::string_view s, std::size_t at) {
  const auto b0 = static_cast<unsigned char>(s[at]);
  if (b0 < 0x80) return std::pair<char32_t, std::size_t>{b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  if (at + len > s.size()) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[at + i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair<char32_t, std::size_t>{cp, len};
}

// The code point of a character reference's body ("#1488", "#x5D0"); nothing for an entity.
std::optional<char32_t> referenced(std::string_view body) {
  if (body.size() < 2 || body[0] != '#') return std::nullopt;
  const bool hex = body[1] == 'x';
  std::uint32_t cp = 0;
  for (const char c : body.substr(hex ? 2 : 1)) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
    if (cp > 0x10FFFF) return std::nullopt;
  }
  return static_cast<char32_t>(cp);
}

// One character of a run: a code point, or an entity or character reference kept whole.
struct Unit {
  std::size_t begin, end;
  bool cuttable;
};

// The units of a run; nothing when it is not text this reader can cut safely (invalid UTF-8, an
// unterminated reference) and an empty list when it holds right-to-left text.
std::optional<std::vector<Unit>> units_of(std::string_view run) {
  std::vector<Unit> units;
  for (std::size_t at = 0; at < run.size();) {
    if (run[at] == '&') {
      const std::size_t semi = run.find(';', at);
      if (semi == std::string_view::npos) return std::nullopt;
      if (const auto cp = referenced(run.substr(at + 1, semi - at - 1)); cp && turns_direction(*cp))
        return std::vector<Unit>{};
      units.push_back({at, semi + 1, false});
      at = semi + 1;
      continue;
    }
    const auto cp = decode(run, at);
    if (!cp) return std::nullopt;
    if (turns_direction(cp->first)) return std::vector<Unit>{};
    units.push_back({at, at + cp->second, cuttable(cp->first)});
    at += cp->second;
  }
  return units;
}

// Appends the run, in pieces when it is long enough; answers whether it cut it.
bool append_run(std::string& out, std::string_view run, bool may_cut) {
  if (!may_cut || run.size() <= kWholeRunChars) {
    out += run;
    return false;
  }
  const std::optional<std::vector<Unit>> units = units_of(run);
  if (!units || units->size() <= kWholeRunChars) {
    out += run;
    return false;
  }
  bool cut = false;
  std::size_t piece_start = 0;  // byte offset in the run
  std::size_t since = 0;        // units in the current piece
  for (std::size_t i = 0; i < units->size(); ++i) {
    const std::size_t wanted = cut ? kPieceChars : kWholeRunChars;
    if (i > 0 && since >= wanted && (*units)[i - 1].cuttable && (*units)[i].cuttable) {
      const std::size_t at = (*units)[i].begin;
      out += run.substr(piece_start, at - piece_start);
      if (cut) out += "</tspan>";
      out += "<tspan>";
      cut = true;
      piece_start = at;
      since = 0;
    }
    ++since;
  }
  out += run.substr(piece_start);
  if (cut) out += "</tspan>";
  return cut;
}

// An attribute under which pieces could be set differently from the whole run: per-character
// positions (a list of values), rotation, a stretched length, direction, spacing, inline style.
bool keeps_runs_whole(std::string_view name, std::string_view value) {
  if (name == "x" || name == "y" || name == "dx" || name == "dy") {
    std::size_t b = 0, e = value.size();
    while (b < e && is_space(value[b])) ++b;
    while (e > b && is_space(value[e - 1])) --e;
    for (std::size_t i = b; i < e; ++i) {
      if (is_space(value[i]) || value[i] == ',') return true;
    }
    return false;
  }
  return name == "rotate" || name == "textLength" || name == "lengthAdjust" || name == "direction" ||
         name == "unicode-bidi" || name == "writing-mode" || name == "letter-spacing" ||
         name == "word-spacing" || name == "style";
}

struct Open {
  std::string_view name;
  bool plain;  // no attribute of keeps_runs_whole
};

// Runs directly in a <text>, or in <tspan> elements up to one, all plain.
bool may_cut_under(const std::vector<Open>& open) {
  for (auto it = open.rbegin(); it != open.rend(); ++it) {
    if (!it->plain || (it->name != "text" && it->name != "tspan")) return false;
    if (it->name == "text") return true;
  }
  return false;
}

// The end of the construct that starts with `open` at `at` and ends with `close`; npos when it
// does not end.
std::size_t past(std::string_view svg, std::size_t at, std::string_view close) {
  const std::size_t end = svg.find(close, at);
  return end == std::string_view::npos ? end : end + close.size();
}

// Whether some text between two tags may be longer than a whole run: every run lies between a
// ">" and the next "<", so no such gap this long means no run to cut.
bool has_long_gap(std::string_view svg) {
  for (std::size_t at = svg.find('>'); at != std::string_view::npos;) {
    const std::size_t next = svg.find('<', at);
    if ((next == std::string_view::npos ? svg.size() : next) - at - 1 > kWholeRunChars) return true;
    if (next == std::string_view::npos) return false;
    at = svg.find('>', next);
  }
  return false;
}

}  // namespace

std::optional<std::string> split_long_text_runs(std::string_view svg) {
  if (!has_long_gap(svg)) return std::nullopt;
  std::string out;
  out.reserve(svg.size() + svg.size() / 8);
  std::vector<Open> open;
  bool changed = false;
  std::size_t at = 0;
  while (at < svg.size()) {
    if (svg[at] != '<') {
      const std::size_t end = std::min(svg.find('<', at), svg.size());
      changed |= append_run(out, svg.substr(at, end - at), may_cut_under(open));
      at = end;
      continue;
    }
    const std::string_view rest = svg.substr(at);
    std::size_t end;
    if (rest.starts_with("<!--")) {
      end = past(svg, at + 4, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      end = past(svg, at + 9, "]]>");
    } else if (rest.starts_with("<?")) {
      end = past(svg, at + 2, "?>");
    } else if (rest.starts_with("<!")) {
      end = svg.find('>', at);
      // An internal subset may declare entities: what a reference stands for is unknown here.
      if (end == std::string_view::npos || svg.substr(at, end - at).find('[') != std::string_view::npos)
        return std::nullopt;
      ++end;
    } else if (rest.starts_with("</")) {
      std::size_t i = at + 2;
      while (i < svg.size() && !ends_name(svg[i])) ++i;
      const std::string_view name = svg.substr(at + 2, i - at - 2);
      while (i < svg.size() && is_space(svg[i])) ++i;
      if (i >= svg.size() || svg[i] != '>' || open.empty() || open.back().name != name) return std::nullopt;
      open.pop_back();
      end = i + 1;
    } else {
      std::size_t i = at + 1;
      while (i < svg.size() && !ends_name(svg[i])) ++i;
      Open element{svg.substr(at + 1, i - at - 1), true};
      if (element.name.empty()) return std::nullopt;
      // CSS could set direction or spacing on any element.
      if (element.name == "style") return std::nullopt;
      bool closed = false;
      for (;;) {
        while (i < svg.size() && is_space(svg[i])) ++i;
        if (i >= svg.size()) return std::nullopt;
        if (svg[i] == '>') break;
        if (svg[i] == '/') {
          if (i + 1 >= svg.size() || svg[i + 1] != '>') return std::nullopt;
          closed = true;
          ++i;
          break;
        }
        const std::size_t name_start = i;
        while (i < svg.size() && !ends_name(svg[i])) ++i;
        const std::string_view name = svg.substr(name_start, i - name_start);
        while (i < svg.size() && is_space(svg[i])) ++i;
        if (name.empty() || i >= svg.size() || svg[i] != '=') return std::nullopt;
        ++i;
        while (i < svg.size() && is_space(svg[i])) ++i;
        if (i >= svg.size() || (svg[i] != '"' && svg[i] != '\'')) return std::nullopt;
        const std::size_t close = svg.find(svg[i], i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        if (keeps_runs_whole(name, svg.substr(i + 1, close - i - 1))) element.plain = false;
        i = close + 1;
      }
      if (!closed) open.push_back(element);
      end = i + 1;
    }
    if (end == std::string_view::npos) return std::nullopt;
    out += svg.substr(at, end - at);
    at = end;
  }
  if (!changed) return std::nullopt;
  return out;
}

}  // namespace zorv::board_render::internal
