#include "sync_engine/internal/pull_progress.hpp"

namespace zorv::sync_engine::internal {

// Nothing records the progress until the live channel's registry exists.
void note_pull_progress(std::string_view, bool) noexcept {}

}  // namespace zorv::sync_engine::internal
