#pragma once
// The picture tools of the design and canvas servers: get_screenshot of zorv-design (one node,
// transparent or opaque, at a scale), get_screenshot of zorv-canvas (a node or the whole board)
// and get_fill_image (a photo item's stored image reduced for the model). Each draws in process
// (board SVG rasterised); nothing is written. Added to the DesignCanvas family's table.

#include "tools/dispatch.hpp"

namespace zorv::canvas_tools {

void add_screenshot_handlers(first_party_mcp::HandlerFamilyTable& table);

}  // namespace zorv::canvas_tools
