#pragma once
// Kept for existing includes: the untrusted-text escaping lives in orchestrator/redaction.hpp and
// the tool-result envelope in orchestrator/tool_result.hpp.

#include "orchestrator/redaction.hpp"    // IWYU pragma: export
#include "orchestrator/tool_result.hpp"  // IWYU pragma: export
