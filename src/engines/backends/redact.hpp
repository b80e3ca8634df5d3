#pragma once
// zorv::backends redaction of child output: the known secrets of a run (its scrub list) masked
// where they occur, and text shaped like a secret (key blocks, vendor tokens, JSON web tokens,
// assignments to key-like names) replaced without knowing any value. Every text a managed child
// printed passes through both before it leaves the backends.
//
// Pure functions over text: no state, no failure; any thread. redaction::redact_secrets is the
// filter of the agent's own tool results and has other rules.

#include <string>
#include <string_view>
#include <vector>

namespace zorv::backends {

inline constexpr std::string_view kRedactedShape = "[REDACTED]";

// One pass from left to right, at character starts; at each position the first rule that
// matches replaces what it covers with "[REDACTED]":
//   at a line start, the rest of a key block whose BEGIN line was cut off (an output tail that
//   starts inside it): body lines through the END line, as redaction::find_cut_key_block finds
//   them, the one rule both redactors share;
//   a key block from "-----BEGIN " through the five hyphens that close the first "-----END "
//   line after it (or to the end of the text);
//   one of sixteen vendor token prefixes followed by at least 16 token characters (ASCII
//   letters and digits, '-', '.', '/', '_');
//   a run of token characters from "eyJ" with at least 20 characters and two full stops;
//   the value (8 characters or more, up to a line feed, blank, quote, ')', ',' or '}') of an
//   assignment with '=' or ':' to one of fourteen key names (ASCII case ignored), keeping the
//   name, quotes and separator.
// Anything else is copied as it is, so text without such shapes comes back byte for byte.
std::string redact_secret_shapes(std::string_view text);

// Every non-overlapping occurrence of each trimmed entry of `secrets`, in their order, replaced
// by its mask: "…" below 8 characters, else account::mask_key of the entry. Blank entries are
// skipped. Give the list in the order of normalize_scrub_secrets, so a secret is masked whole
// before a shorter secret inside it is looked for.
std::string scrub(std::string_view text, const std::vector<std::string>& secrets);

// Longest first, equal lengths in byte order, duplicates removed.
void normalize_scrub_secrets(std::vector<std::string>& secrets);

}  // namespace zorv::backends
