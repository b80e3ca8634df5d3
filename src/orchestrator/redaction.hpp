#pragma once
// zorv::orchestrator redaction: the two text filters of the tool side. `redact_secrets` masks
// credentials in text that leaves a turn for the window, the hooks or stored records;
// `escape_untrusted` neutralises the framing tags that mark outside text in prompts (the
// installed-skills block, the tool-result envelope). Pure; any thread.

#include <string>
#include <string_view>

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

// Every "<installed_skills>", "</installed_skills>", "<external_tool_result>" and
// "</external_tool_result>", ASCII letters in any case, becomes its "&lt;...&gt;" form (in
// lower case); nothing else changes.
std::string escape_untrusted(std::string_view text);
// The same, appended to `out`.
void append_escaped_untrusted(std::string& out, std::string_view text);

}  // namespace zorv::orchestrator
