#pragma once
// Plain text out of HTML for the language model: a page's readable text, its title, and the
// character references in between. No document tree: each function is one left-to-right scan that
// also copes with broken markup and bodies that are not HTML. Pure functions; never fail.

#include <optional>
#include <string>
#include <string_view>

namespace zorv::web {

// The readable text of a page: script, style and noscript content dropped, tags removed (line
// breaks for <br…> and the closing tags of paragraphs, divisions, list items, rows and headings
// h1 to h4), character references decoded, white space folded line by line, empty lines dropped.
// At most 65536 characters, then a line feed and "[truncated]".
std::string html_to_text(std::string_view html);

// One reference from "&" to ";": its character, or the reference unchanged when it names none.
std::string decode_entity(std::string_view entity);

// Every reference of at most 9 bytes ("&" to ";") in `text` decoded, in one pass (an "&" that
// "&amp;" yields is not decoded again). Named references match exactly.
std::string decode_entities(std::string_view text);

// The first <title> element's text, references decoded, white space folded, at most 200
// characters; none when missing or blank.
std::optional<std::string> extract_title(std::string_view html);

}  // namespace zorv::web
