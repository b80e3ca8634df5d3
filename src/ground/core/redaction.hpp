#pragma once
// zorv::redaction the secret filter for text that leaves the process's own hands: tool results
// for the model window, hooks and stored records, provider error texts in errors and log lines.
// Pure; any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace zorv::redaction {

inline constexpr std::string_view kRedactedMarker = "[REDACTED]";

// Key material whose "-----BEGIN" line is not in the text (an output tail that was cut inside a
// key block): from a line start, one or more body lines directly followed by a line that begins
// with "-----END ". A body line is base64 (letters, digits, '+', '/', then at most three '='),
// with blanks before and after it and a carriage return allowed; the text's first line may be
// the cut-off rest of one. The block ends after the five hyphens that close the END line, or at
// the end of the text when none follows.
struct CutKeyBlock {
  std::size_t end = std::string_view::npos;  // where the block ends; npos: no block here
  // Where the run of body lines that starts at the line start ends: when there is no block, no
  // line start before this position begins one either, so a scan need not look again.
  std::size_t run_end = 0;
};
// `line_start` is 0 or follows a line feed. Linear in the run of body lines it reads.
CutKeyBlock find_cut_key_block(std::string_view text, std::size_t line_start);

// One left-to-right scan; at each position the first rule that applies replaces its span with
// "[REDACTED]" (keeping the key, header word or assignment around the value):
//   key blocks ("-----BEGIN" through the dashes that close the "-----END" line), and at a line
//   start the body and END line of a block whose BEGIN line was cut (find_cut_key_block);
//   quoted JSON keys with a sensitive name and a string value;
//   at a word boundary: "Bearer "/"Basic " credentials, "Authorization: Key " headers, vendor
//   token prefixes, JSON web tokens of three parts, and assignments to identifiers with a
//   sensitive ending.
// Everything else is copied character by character, so valid UTF-8 stays valid.
std::string redact_secrets(std::string_view text);

}  // namespace zorv::redaction
