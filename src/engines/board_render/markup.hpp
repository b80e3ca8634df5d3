#pragma once
// zorv::board_render markup text: `esc` (escaping of free text for SVG and HTML), `f` (the text
// of a coordinate or size) and `hex_rgb` (the colour parser of the slide writers). Every writer
// of the board renderer, and every page the tools write, turns text and numbers into markup
// through these; there is no second escaping function. Pure; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::board_render {

// "&" "<" ">" and the double quote as entities (the ampersand first, so entities already in the
// text are escaped again); apostrophes pass. Characters XML forbids (C0 controls other than tab,
// line feed and carriage return; U+FFFE and U+FFFF) become U+FFFD, so no text of a board can make
// a document unreadable. The text is expected to be UTF-8; other bytes pass unchanged.
std::string esc(std::string_view text);
void esc_into(std::string& out, std::string_view text);

// The number rounded to two decimals (half away from zero, in 32-bit floats): whole values as
// plain integers ("-7", "0" for -0.0, saturated past the 64-bit range), others with at most two
// decimals and no trailing zeros ("12.35", "-0.5"); NaN as "NaN".
std::string f(float x);
void f_into(std::string& out, float x);

// "#rgb" or "#rrggbb" (either case, white space around allowed) as (red, green, blue).
std::optional<std::array<std::uint8_t, 3>> hex_rgb(std::string_view text);

// A title or id as a file-name stem: every character other than an ASCII letter, digit or "-"
// becomes one "_" (a multi-byte character, or an invalid byte, as one); "node" for an empty
// result. Never fails.
std::string board_render_safe_name(std::string_view title);

}  // namespace zorv::board_render
