#pragma once
// The fixed operating guide of zorv-design (get_guide: nine steps under one of three topic
// names) and the eight guidelines of zorv-canvas (get_guidelines). Compiled-in texts only;
// nothing is read. Any thread.

#include <array>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tools/dispatch.hpp"

namespace zorv::canvas_tools {

extern const std::array<std::string_view, 9> kGuideSteps;
extern const std::array<std::string_view, 8> kGuidelines;
// All three name the same guide; the first is the one reported.
extern const std::array<std::string_view, 3> kGuideTopics;

// Client 404 for a topic other than the three (case-sensitive, after trimming).
nlohmann::json h_get_guide(const nlohmann::json& args);
nlohmann::json h_get_guidelines();

void add_guide_handlers(first_party_mcp::HandlerFamilyTable& table);

}  // namespace zorv::canvas_tools
