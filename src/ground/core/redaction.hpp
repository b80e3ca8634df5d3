#pragma once
// zorv::redaction the secret filter for text that leaves the process's own hands: tool results
// for the model window, hooks and stored records, provider error texts in errors and log lines.
// Pure; any thread.

#include <string>
#include <string_view>

namespace zorv::redaction {

inline constexpr std::string_view kRedactedMarker = "[REDACTED]";

// One left-to-right scan; at each position the first rule that applies replaces its span with
// "[REDACTED]" (keeping the key, header word or assignment around the value):
//   key blocks ("-----BEGIN" through the dashes that close the "-----END" line);
//   quoted JSON keys with a sensitive name and a string value;
//   at a word boundary: "Bearer "/"Basic " credentials, "Authorization: Key " headers, vendor
//   token prefixes, JSON web tokens of three parts, and assignments to identifiers with a
//   sensitive ending.
// Everything else is copied character by character, so valid UTF-8 stays valid.
std::string redact_secrets(std::string_view text);

}  // namespace zorv::redaction
