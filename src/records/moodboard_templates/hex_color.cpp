/*
 * Recognises a colour by testing the length before the first byte, so empty text is refused, then
 * matching ASCII ranges independently of locale.
 */
#include "moodboard_templates/hex_color.hpp"

namespace zorv::moodboard_templates {

bool hex_color(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return false;
  for (char c : text.substr(1)) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace zorv::moodboard_templates
