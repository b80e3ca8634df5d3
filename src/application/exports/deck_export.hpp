#pragma once
// export_deck: a 16:9 presentation PDF written into the project, a cover (title, subtitle, an
// optional logo) and one page per image of a Look's renders, a board group (canvas order) or
// chosen board nodes, each image fitted into a fixed box above its caption and a "3 / 12" label.
// Pages are 1920 x 1080 rasters on 960 x 540 point pages, drawn and encoded one at a time, so a
// deck of any length holds one page raster and one decoded image. Runs on the dispatcher's
// blocking pool; any thread; no state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "board_render/raster.hpp"

namespace zorv::types {
struct BoardItem;
}  // namespace zorv::types

namespace zorv::first_party_mcp {

// export_deck. The source is the first of `lookId` / `look_id`, `groupId` / `group_id` and a
// `nodeIds` list holding a string; images that cannot be used are listed under `skipped`, node
// ids without an image under `missing`. Every refusal (source, title, logo name and file, the
// output path) comes before the first image is decoded, and the file (`outputPath`, default
// "exports/<safe title>.pdf") is written once, whole, with write_project_output after every page
// is made. Throws AppError.
nlohmann::json h_export_deck(const nlohmann::json& args);

// The deck's page drawing, also used by tests to build the pages the handler streams.
namespace deck {

// Pixels of every page, and the points of its PDF page.
inline constexpr std::uint32_t kPageWidth = 1920;
inline constexpr std::uint32_t kPageHeight = 1080;
inline constexpr float kPointWidth = 960.0f;
inline constexpr float kPointHeight = 540.0f;
inline constexpr std::uint8_t kJpegQuality = 90;
inline constexpr board_render::Rgb kBackground = {10, 10, 10};

// The trimmed text of the first note when it is not blank, else the trimmed `text`, else "".
std::string item_caption(const types::BoardItem& item);

// At most two lines of at most 99 characters (Unicode scalar values) each: white space collapsed
// to single blanks, lines broken at the last blank within the next 100 characters (a word
// without one is cut after 99), a second line that leaves text over cut to 98 characters and
// "…". A blank caption gives no lines.
std::vector<std::string> wrap_caption(std::string_view caption);

// `source` copied into `destination` with its top-left pixel at (x, y), which may lie outside;
// pixels falling outside the destination are dropped, those inside replaced, all four channels.
// Rasters whose pixel buffers are shorter than their sizes say are left alone.
void blit(board_render::Raster& destination, const board_render::Raster& source, std::int64_t x, std::int64_t y);

// The cover's subtitle: the client and the date, leaving out an empty one, joined with " · ".
std::string subtitle(std::string_view client, std::string_view date);

// "&" then "<" and ">" as entities; quotes pass unchanged.
std::string esc_xml(std::string_view text);

// A number taken to the nearest integer, halves away from zero.
std::int64_t nearest(double value);

// The size `width` x `height` fitted into box_width x box_height keeping its shape (enlarged when
// smaller), each side at least 1.
struct Fit {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
};
Fit fit_into(std::uint32_t width, std::uint32_t height, double box_width, double box_height);

// The cover: the text slide of the title and subtitle, with the logo (already decoded) fitted
// into 400 x 96 at x 173 on the band from y 811.2. Throws the rasteriser's AppError.
board_render::Raster cover_page(std::string_view title, std::string_view subtitle,
                                std::optional<board_render::Raster> logo);

// The SVG of an image page without its picture: caption lines and the end-anchored label.
std::string page_svg(const std::vector<std::string>& caption_lines, std::string_view label);

// An image page: page_svg rasterised, then `image` fitted into the box 96, 96, 1728 x 776 and
// copied in. The image is consumed. Throws the rasteriser's AppError.
board_render::Raster image_page(board_render::Raster image, std::string_view caption, std::string_view label);

}  // namespace deck

}  // namespace zorv::first_party_mcp
