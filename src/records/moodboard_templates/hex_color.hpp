#pragma once
// zorv::moodboard_templates::hex_color: the one colour form that layouts, design tokens and board
// styles accept as a literal colour: "#" and six hexadecimal digits, either case.

#include <string_view>

namespace zorv::moodboard_templates {

bool hex_color(std::string_view text);

}  // namespace zorv::moodboard_templates
