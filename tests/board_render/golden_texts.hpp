#pragma once
// The reviewed documents of the golden board (tests/board_render/golden), compiled in.

#include <string_view>

namespace zorv::test::board_golden {
extern const std::string_view kBoardSvg;
extern const std::string_view kBoardHtml;
}  // namespace zorv::test::board_golden
