#pragma once
// render_cut of the built-in design server: a Look of the project's Looks canvas, or an ordered
// list of its blocks, rendered by ffmpeg into one video file saved in the project's Assets
// (cut::render_cut_to_project), with a short note for the model. Runs on the dispatcher's
// blocking pool and waits for the whole render; any thread.

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "core/cancel.hpp"

namespace zorv::first_party_mcp {

// The tool. Every probe and ffmpeg get `cancel` (a cancelled call throws Cancelled, saving
// nothing); the save is refused when the account generation is no longer `expected_generation`.
// Throws AppError: Client 404 for no canvas and for what the cut names but cannot be found,
// Client 400 with the resolver's and the renderer's refusals, everything else unchanged.
nlohmann::json h_render_cut(const nlohmann::json& args, std::uint64_t expected_generation,
                            const CancelToken& cancel);

}  // namespace zorv::first_party_mcp
