#pragma once
// zorv::json reading of large stored documents in part: the leading fields of a document
// without the rest (read_text_head), and a stored string compared with a text without being
// decoded into a copy (string_body_equals). Same syntax rules and error texts as from_text.

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include "json/json.hpp"

namespace zorv::json {

// Reads only the start of a JSON text: `body` reads through the reader as far as it needs and
// ends the read there with stop_reading(); nothing past that point is looked at, so `text` may
// be the first part of a document (a large file's head). Answers the offset in `text` of the
// reader's position when `body` stopped (after any white space a peek() skipped), or the reading
// error. A `body` that returns without stopping has read the whole value: then only white space
// may follow, as in from_text, and the answer is the text's length.
[[nodiscard]] std::expected<std::size_t, JsonError> read_text_head(std::string_view text,
                                                                   FnRef<void(Reader&)> body);
// Ends the read of read_text_head from inside its body (anywhere else it is an error that
// escapes every reader).
[[noreturn]] void stop_reading();

// Whether `body`, the text between the quotes of a JSON string, reads as exactly `text` (every
// escape form counts, not only the writers'); false also for a body the readers refuse. Nothing
// when an unescaped quote inside `body` ends the string early: the body is not one string's.
// `text` must be valid UTF-8 for the answer to hold. One pass over both, nothing copied.
std::optional<bool> string_body_equals(std::string_view body, std::string_view text);
// The same for a body of `size` bytes that arrives in pieces, so that a stored string of
// megabytes is compared through a small buffer: `read` puts up to `max` of the next bytes of the
// body at `into` and answers how many (0 when the body ended early: false).
std::optional<bool> string_body_equals_read(std::size_t size,
                                            FnRef<std::size_t(char* into, std::size_t max)> read,
                                            std::string_view text);

}  // namespace zorv::json
