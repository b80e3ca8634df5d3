#pragma once
// The text side of HTTP answers: the standard reason phrase of a status code (the one table of
// the back end), and a body decoded to UTF-8 by the character set its Content-Type names
// (through glibc's iconv; UTF-8 with invalid sequences replaced when it names none or one iconv
// does not know). Pure functions, any thread, but for error_body_text, which reads a response.

#include <string>
#include <string_view>

#include "net/http.hpp"

namespace zorv::http {

// "Not Found" for 404; "" for a status without a standard phrase.
std::string_view reason_phrase(int status);
// The status as "HTTP {}" error texts show it: "502 Bad Gateway" (the number, a blank and the
// reason phrase); the number alone for a status without a standard phrase.
std::string status_text(int status);

// The `charset` parameter of a Content-Type value, unquoted; "" when none.
std::string charset_of(std::string_view content_type);

// `bytes` as UTF-8: converted from the answer's named character set; a sequence the set cannot
// decode becomes U+FFFD. Unnamed or unknown sets, and UTF-8 itself, are read as lossy UTF-8.
std::string decode_body_text(const Headers& headers, std::string_view bytes);
// The same, taking over `bytes` without a copy when they are already valid UTF-8 (the common case
// of large answers).
std::string decode_body_text(const Headers& headers, std::string&& bytes);

// The body of a failed answer for its error text: at most kMaxErrorBodyBytes of it read (far
// more than any excerpt shows), decoded as above. The rest is never received: the caller drops
// the response.
std::string error_body_text(Response& response);

}  // namespace zorv::http
