#pragma once
// The store-backed design tools: the design-token tools of zorv-design (get_tokens, set_tokens,
// create_tokens) and zorv-canvas (get_variables), the named frames of zorv-design (create_page,
// create_artboard), and the reference tools (search_docs of zorv-media, get_font_family_info of
// zorv-design, execute of zorv-canvas through the script sandbox's seam). Each handler takes the
// tool call's argument object and returns the result object (keys sorted); failures are AppErrors
// thrown before anything is written. Any thread but the event loop.

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/cancel.hpp"
#include "types/board_records.hpp"

namespace zorv::node_graph {

nlohmann::json h_get_tokens(const nlohmann::json& args);
nlohmann::json h_set_tokens(const nlohmann::json& args);
nlohmann::json h_create_tokens(const nlohmann::json& args);
nlohmann::json h_get_variables(const nlohmann::json& args);

nlohmann::json h_create_page(const nlohmann::json& args);
nlohmann::json h_create_artboard(const nlohmann::json& args);

// Frame names longer than this many bytes are refused before the board is read.
inline constexpr std::size_t kFrameNameCapBytes = 240;

// A whole-pixel size: a number, or a decimal text with any trailing "px" repetitions (lower case).
std::optional<float> parse_px(const nlohmann::json* value);
// True when a frame (kind exactly "frame") has the name, both trimmed, ASCII case folded.
bool frame_name_taken(const std::vector<types::BoardItem>& items, std::string_view name);
// Appends a frame named `name` right of the board's content (y 60) and saves the board; Client
// 409 when a frame has that name. Throws the board store's errors unchanged.
types::BoardItem create_named_frame(std::string_view project_id, std::string_view name,
                                    std::optional<std::string> background, float width, float height);

nlohmann::json h_search_docs(const nlohmann::json& args);
nlohmann::json h_get_font_family_info(const nlohmann::json& args);
nlohmann::json h_canvas_execute(const nlohmann::json& args, const CancelToken& cancel);

}  // namespace zorv::node_graph
