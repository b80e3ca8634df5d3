#include "types/registry.hpp"

#include <locale.h>
#include <wctype.h>

#include "core/text.hpp"

namespace zorv::types {

std::string normalize_project_status(std::string_view status) {
  std::string_view trimmed = text::trim(status);
  // Case-sensitive on purpose: "draft" is a status some users typed and is kept.
  if (trimmed.empty() || trimmed == "Draft") return "Active";
  return std::string(trimmed);
}

void normalize_registry(Registry& registry) {
  for (Project& p : registry.projects) p.status = normalize_project_status(p.status);
}

namespace {

// Decodes one well-formed UTF-8 character; nullopt for anything else.
std::optional<char32_t> decode_one(std::string_view c) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(c[i]); };
  if (c.size() == 1 && b(0) < 0x80) return b(0);
  if (c.size() == 2) return char32_t((b(0) & 0x1F) << 6 | (b(1) & 0x3F));
  if (c.size() == 3) return char32_t((b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F));
  if (c.size() == 4) {
    return char32_t((b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F));
  }
  return std::nullopt;
}

std::string encode_one(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
  return out;
}

// The C.UTF-8 locale carries the Unicode simple case mappings; created once, never freed.
locale_t utf8_ctype() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
  return loc;
}

}  // namespace

std::string monogram_from(std::string_view text_in) {
  std::string_view first = text::first_char(text_in);
  if (first.empty()) return {};
  std::optional<char32_t> cp = decode_one(first);
  if (!cp || !text::is_valid_utf8(first)) return std::string(first);
  if (*cp < 0x80) return text::to_ascii_uppercase(first);
  locale_t loc = utf8_ctype();
  if (loc == locale_t(nullptr)) return std::string(first);
  auto upper = static_cast<char32_t>(towupper_l(static_cast<wint_t>(*cp), loc));
  // Only a valid scalar value may come back as text.
  if (upper == 0 || upper > 0x10FFFF || (upper >= 0xD800 && upper <= 0xDFFF)) {
    return std::string(first);
  }
  return encode_one(upper);
}

}  // namespace zorv::types
