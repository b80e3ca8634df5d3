#include "carousel_templates/svg_text.hpp"

#include "core/text.hpp"

namespace zorv::carousel_templates {

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass replaces each character by its entity; since only the five characters themselves
  // are replaced, this equals the replacements made one after the other with "&" first.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string css_family(std::string_view family) {
  std::string out;
  out.reserve(family.size() + 2);
  out.push_back('"');
  for (char c : family) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string svg_num(float value) { return text::shortest_f32(value); }

}  // namespace zorv::carousel_templates
