#pragma once
// zorv::cut look_cut: the Looks page's render_look_cut: a Look's blocks (or an ordered list of
// blocks) of a project's Looks canvas rendered into the project's Assets (render.hpp). Blocks the
// calling thread for the whole render; any thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "cut/render.hpp"

namespace zorv::cut {

// Reads the account generation first: the save at the end is refused when the account changed
// meanwhile. Stream errors for an empty canvas, for what the cut names but cannot be found, and
// the resolver's and renderer's refusals; the project, the canvas and the save's errors
// unchanged. Every probe and ffmpeg get `cancel`; throws Cancelled when it ends mid-way.
[[nodiscard]] std::expected<CutResult, AppError> render_look_cut(std::string_view workspace_id,
                                                                 std::optional<std::string_view> look_id,
                                                                 std::vector<std::string> node_ids,
                                                                 std::optional<std::string_view> preset,
                                                                 const CancelToken& cancel = {});

}  // namespace zorv::cut
