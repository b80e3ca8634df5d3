#pragma once
// zorv::looks render_look_tool: the agent's render_look tool. A hosted look ("auto", "zorv",
// "zorv:<id>" or no engine) is handed to the front end's Looks runner (hosted_run); an owned
// engine renders here (improver, engine), each image saved into the project's images without
// ever taking another file's name, linked to the look and booked in the render-spend ledger.
//
// Long-running: the handler opens its own account writes for the expected generation only while
// it prepares and while it saves, never across the render or the wait. Failures throw AppError
// (the texts below, or the errors of the stores and engines unchanged); a call ended by its
// token throws zorv::Cancelled. Threads: any but the event loop.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "core/cancel.hpp"
#include "directions/direction_artifact.hpp"
#include "imagegen/engine_render.hpp"
#include "looks/look_render.hpp"

namespace zorv::types {
struct Settings;
}

namespace zorv::looks {

inline constexpr std::string_view kHostedNeedsWindow =
    "Hosted Look generation needs the Zorv app window; no frontend runner is connected.";
inline constexpr std::string_view kHostedNeedsWorkspace = "Hosted Look generation needs an active workspace.";
inline constexpr std::string_view kBadBatch = "render_look batch must be an integer from 1 to 4.";
inline constexpr std::string_view kRenderNote =
    "Saved into the file's Assets and linked to the Look. render_look ran synchronously - there is "
    "no progress channel on the builtin tool dispatch.";

// False for the hosted route, true for an owned engine. The engine is the look's overrides
// member "engine" (a string, trimmed) when not empty, else the setting `render_engine` (trimmed)
// when not empty, else none. Exact and case-sensitive: none, "auto", "zorv" and "zorv:..." are
// hosted; "comfy" is owned; "fal:", "openai:" and "openrouter:" are retired (Config); anything
// else is Config "not runnable".
bool look_render_route(const types::Settings& settings, const directions_store::DirectionArtifact& look);

// The hosted batch: 1 when `batch` is absent, an unsigned JSON integer from 1 to 4 as it is;
// anything else Client 400 kBadBatch.
std::uint32_t hosted_look_batch(const nlohmann::json& args);

// Saves, links and books the render's images (the account write and the project check first;
// nothing is saved when they fail). Per image in output order: "render_<look>_<seconds>_<i>.<ext>"
// (the first free "-<n>" from 2 appended when the name is taken), the save, the link, tagging
// started. A failed save or link ends the call with its error; the images before it stay. The
// ledger entry and tagging never fail the call.
nlohmann::json finish_render_look(const PreparedRenderLook& prepared, const imagegen::EngineOutput& output,
                                  const imagegen::ImproveOutcome& outcome, std::uint64_t generation);

// The owned render of a prepared look with no account write held: run_render_look with
// `cancel`, then finish_render_look. A render that fails takes an account write again: refused,
// the render error comes back and nothing is booked; else the project check (its error instead
// of the render error when it fails), one failed spend entry (no images), the render error.
nlohmann::json render_prepared_look(const PreparedRenderLook& prepared, std::uint64_t generation,
                                    const CancelToken& cancel = CancelToken::never());

// The tool handler.
nlohmann::json h_render_look(const nlohmann::json& args, std::uint64_t generation,
                             const CancelToken& cancel = CancelToken::never());

// Saved render images are tagged through registry::set_render_tagger's tagger
// (registry/stored_renders).

}  // namespace zorv::looks
