#pragma once
// zorv::orchestrator redaction: the two text filters of the tool side. `redact_secrets` masks
// credentials in text that leaves a turn for the window, the hooks or stored records;
// `escape_untrusted` neutralises the framing tags that mark outside text in prompts (the
// installed-skills block, the tool-result envelope). Pure; any thread.

#include <string>
#include <string_view>

#include "types/tool_envelope.hpp"

namespace zorv::orchestrator {

inline constexpr std::string_view kRedactedMarker = "[REDACTED]";

// One left-to-right scan; at each position the first rule that applies replaces its span with
// "[REDACTED]" (keeping the key, header word or assignment around the value):
//   key blocks ("-----BEGIN" through the dashes that close the "-----END" line);
//   quoted JSON keys with a sensitive name and a string value;
//   at a word boundary: "Bearer "/"Basic " credentials, vendor token prefixes (vendor_token_prefixes),
//   JSON web tokens of three parts, and assignments to identifiers with a sensitive ending.
// Everything else is copied character by character, so valid UTF-8 stays valid.
std::string redact_secrets(std::string_view text);

// The framing-tag escape (types/tool_envelope.hpp), named here beside the secret filter.
using types::append_escaped_untrusted;
using types::escape_untrusted;

}  // namespace zorv::orchestrator
