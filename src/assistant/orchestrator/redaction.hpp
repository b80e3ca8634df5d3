#pragma once
// zorv::orchestrator redaction: the two text filters of the tool side. `redact_secrets` masks
// credentials in text that leaves a turn for the window, the hooks or stored records;
// `escape_untrusted` neutralises the framing tags that mark outside text in prompts (the
// installed-skills block, the tool-result envelope). Pure; any thread.

#include <string>
#include <string_view>

#include "core/redaction.hpp"
#include "types/tool_envelope.hpp"

namespace zorv::orchestrator {

// The secret filter lives in core so that every area can mask provider texts with it.
using redaction::kRedactedMarker;
using redaction::redact_secrets;

// The framing-tag escape (types/tool_envelope.hpp), named here beside the secret filter.
using types::append_escaped_untrusted;
using types::escape_untrusted;

}  // namespace zorv::orchestrator
