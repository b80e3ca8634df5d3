#pragma once
// The LooksPlannerCarousels family of the built-in tool servers (zorv-design): the handlers of the
// Looks, shot-list, planner and carousel tools, and the one installer that fills the family's
// slot. Handlers added later join its table here rather than installing a second table over it.
// Handlers run on the dispatcher's blocking pool, never on the event loop; failures throw
// AppError.

#include <nlohmann/json_fwd.hpp>

namespace zorv::looks {

// remove_image_background: the availability report when `availability` is the boolean true;
// otherwise the trimmed `asset_filename` (Client 400 "asset_filename required." when missing, not
// a string or blank), the project from the project keys, and the removal's result.
nlohmann::json h_remove_image_background(const nlohmann::json& args);

// Installs the family. Call at start-up, before the first tool call (tests may call it again).
void install_looks_planner_carousels_handlers();

}  // namespace zorv::looks
