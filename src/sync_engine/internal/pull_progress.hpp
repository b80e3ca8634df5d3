#pragma once
// Where a pull tells the live channel how far it got: whether its last page reached the head.
// The live channel reads it to decide on safety pulls. Never fails.

#include <string_view>

namespace zorv::sync_engine::internal {

void note_pull_progress(std::string_view workspace_id, bool caught_up) noexcept;

}  // namespace zorv::sync_engine::internal
