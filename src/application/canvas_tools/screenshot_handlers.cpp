/*
 * Answers three picture requests with JSON: two draw a board, or one node of it, as SVG and turn
 * that into pixels, and the third re-encodes the stored image of a photo item. Each handler
 * resolves the project, checks nodeId, loads the board and looks the node up before it draws or
 * decodes, so a bad request ends early. Refusals found on the way are returned as an AppError in
 * the std::expected. The handlers share constants and small helpers but no changing state, and
 * they are reached through the table filled at the end.
 */
#include "canvas_tools/screenshot_handlers.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "board_render/board_svg.hpp"
#include "board_render/raster.hpp"
#include "board_render/rasterize.hpp"
#include "core/hash.hpp"
#include "core/image_header.hpp"
#include "core/text.hpp"
#include "platform/image_tool.hpp"
#include "tools/image_payload.hpp"
#include "tools/resolve_project.hpp"
#include "workspace/folder_file.hpp"

namespace zorv::canvas_tools {

namespace {

using first_party_mcp::HandlerInput;
using Json = nlohmann::json;

constexpr board_render::Rgb kBackground{244, 244, 245};
constexpr std::uint8_t kScreenshotQuality = 85;
// Upper bound in pixels for the longer side of a fill image; smaller images keep their size.
constexpr std::uint32_t kFillSide = 512;
constexpr std::uint8_t kFillQuality = 80;

// Missing or non-object arguments become an empty object, so later lookups simply find nothing.
// That object is static because a reference to it is returned; otherwise the reference points into
// the request and must not outlive it.
const Json& arguments_of(const HandlerInput& in) {
  static const Json kEmpty = Json::object();
  return in.arguments && in.arguments->is_object() ? *in.arguments : kEmpty;
}

// The trimmed nodeId, or nothing when it is missing, not a string or blank.
std::optional<std::string> node_id_of(const Json& args) {
  const auto it = args.find("nodeId");
  if (it == args.end() || !it->is_string()) return std::nullopt;
  const std::string_view trimmed = text::trim(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  // The trimmed view points into the request's JSON, so the caller gets a copy of its own.
  return std::string(trimmed);
}

std::string in_quotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

AppError not_found(std::string_view id) {
  return AppError::client(404, "Node " + in_quotes(id) + " not found on the board of this file.");
}

bool has_item(const types::Board& board, std::string_view id) {
  return std::any_of(board.items.begin(), board.items.end(), [&](const auto& item) { return item.id == id; });
}

std::expected<Json, AppError> h_get_screenshot(const HandlerInput& in) {
  const Json& args = arguments_of(in);
  const std::string project_id = first_party_mcp::resolve_project(args);
  const auto id = node_id_of(args);
  if (!id) return std::unexpected(AppError::client(400, "get_screenshot requires nodeId."));
  const types::Board board = board::load_board(project_id);
  // Looked up before drawing, so an unknown id is told apart from a known node that draws nothing.
  if (!has_item(board, *id)) return std::unexpected(not_found(*id));
  const auto transparent_it = args.find("transparent");
  // Only a JSON true counts; the string "true" or the number 1 gives an opaque picture.
  const bool transparent = transparent_it != args.end() && transparent_it->is_boolean() && transparent_it->get<bool>();
  float scale = 1.0f;
  if (const auto it = args.find("scale"); it != args.end() && it->is_number()) scale = it->get<float>();
  const std::filesystem::path images = first_party_mcp::project_images_dir(project_id);
  // The last argument is the reverse of transparent, and the raster call below leaves out its
  // background under the same flag; the two have to change together.
  const auto doc = board_render::board_to_svg(board, &images, board_render::RenderScope::node(*id), true, !transparent);
  if (!doc || doc->selected == 0) return std::unexpected(AppError::client(404, "Node " + in_quotes(*id) + " renders empty."));
  const board_render::Raster raster =
      board_render::rasterize_svg(doc->svg, transparent ? std::nullopt : std::optional(kBackground), scale);
  // JPEG has no alpha channel, so a transparent picture has to go out as PNG.
  if (transparent) {
    return first_party_mcp::image_payload(project_id, *id, raster.width, raster.height, raster.to_png(), "image/png");
  }
  return first_party_mcp::image_payload(project_id, *id, raster.width, raster.height,
                                        raster.to_jpeg(kScreenshotQuality, kBackground), "image/jpeg");
}

// Takes the same path as h_get_screenshot but with fixed choices: opaque, scale 1 and PNG. The id
// "document" is reserved for the whole board and skips the item lookup, so an item with that very
// id cannot be captured alone here.
std::expected<Json, AppError> h_canvas_get_screenshot(const HandlerInput& in) {
  const Json& args = arguments_of(in);
  const std::string project_id = first_party_mcp::resolve_project(args);
  const auto id = node_id_of(args);
  if (!id) {
    return std::unexpected(AppError::client(400, "get_screenshot requires nodeId (\"document\" for the whole board)."));
  }
  const types::Board board = board::load_board(project_id);
  // Left as constructed, the scope covers the whole board; a node id narrows it.
  board_render::RenderScope scope;
  if (*id != "document") {
    if (!has_item(board, *id)) return std::unexpected(not_found(*id));
    scope = board_render::RenderScope::node(*id);
  }
  const std::filesystem::path images = first_party_mcp::project_images_dir(project_id);
  const auto doc = board_render::board_to_svg(board, &images, scope, true, true);
  if (!doc || doc->selected == 0) {
    if (*id == "document") return std::unexpected(AppError::client(404, "The board is empty - nothing to capture."));
    return std::unexpected(AppError::client(404, "Node " + in_quotes(*id) + " renders empty."));
  }
  const board_render::Raster raster = board_render::rasterize_svg(doc->svg, kBackground, 1.0f);
  return first_party_mcp::image_payload(project_id, *id, raster.width, raster.height, raster.to_png(), "image/png");
}

// The format a photo's file extension names, if it is one the fill image decodes.
std::optional<image_tool::Loader> loader_for_extension(std::string_view name) {
  // The last dot decides: "a.b.PNG" gives "png", while "photo" and "photo." give nothing.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == "png") return image_tool::Loader::Png;
  if (ext == "jpg" || ext == "jpeg") return image_tool::Loader::Jpeg;
  if (ext == "gif") return image_tool::Loader::Gif;
  if (ext == "webp") return image_tool::Loader::Webp;
  if (ext == "tif" || ext == "tiff") return image_tool::Loader::Tiff;
  if (ext == "bmp" || ext == "ico") return image_tool::Loader::Magick;
  return std::nullopt;
}

// The checks run from cheap to costly: name, file size, extension, header, pixel dimensions, and
// only then the decode. Each one bounds what the next step has to handle, so keep their order.
std::expected<Json, AppError> h_get_fill_image(const HandlerInput& in) {
  const Json& args = arguments_of(in);
  const std::string project_id = first_party_mcp::resolve_project(args);
  const auto id = node_id_of(args);
  if (!id) return std::unexpected(AppError::client(400, "get_fill_image requires nodeId."));
  const types::Board board = board::load_board(project_id);
  const auto item = std::find_if(board.items.begin(), board.items.end(), [&](const auto& i) { return i.id == *id; });
  if (item == board.items.end()) return std::unexpected(not_found(*id));
  if (!item->src || item->kind != "photo") {
    return std::unexpected(AppError::client(
        400, "Node " + in_quotes(*id) + " has no image fill (only photo items carry image data)."));
  }
  const std::string& src = *item->src;
  // The name is looked up inside the images folder and must be a single component. The ".." test
  // matches anywhere, so "a..b.png" is refused as well as "../b.png".
  if (src.find('/') != std::string::npos || src.find('\\') != std::string::npos ||
      src.find("..") != std::string::npos) {
    return std::unexpected(AppError::client(400, "Image fill " + in_quotes(src) + " is not a plain asset filename."));
  }
  const std::filesystem::path images = first_party_mcp::project_images_dir(project_id);
  auto decode_error = [&](std::string_view why) {
    return AppError::config("Could not decode " + in_quotes(src) + ": " + std::string(why));
  };
  // Opened once without following a link under the asset's name; its size is checked before
  // anything is read.
  auto file = workspace::open_folder_file(images, src);
  if (!file) {
    // A file that may not be read is answered like a missing one; other I/O errors pass through
    // unchanged.
    if (file.error().io_kind() == IoKind::NotFound || file.error().io_kind() == IoKind::PermissionDenied) {
      return std::unexpected(AppError::client(404, "Asset " + in_quotes(src) + " is not on disk for this file."));
    }
    return std::unexpected(file.error());
  }
  if (file->size > image_tool::kMaxImageFileBytes) {
    return std::unexpected(decode_error("the file is " + std::to_string(file->size) + " bytes, more than " +
                                        std::to_string(image_tool::kMaxImageFileBytes) + " are not read"));
  }
  const auto loader = loader_for_extension(src);
  if (!loader) return std::unexpected(decode_error("the file extension names no supported image format"));
  // Reads from the file opened above, not by name again, so the size check applies to what is
  // read.
  auto bytes = workspace::read_folder_file(*file);
  if (!bytes) return std::unexpected(bytes.error());
  const auto header = image_header::read_image_header(*bytes);
  // The sniffed content must be what the extension names: ImageMagick in particular picks its
  // coder from the content, so only bytes that are BMP or ICO reach it.
  if (!header || image_tool::loader_for_format(header->format) != loader) {
    return std::unexpected(decode_error("the content is not the image format its extension names"));
  }
  // The dimensions come from the header, so an oversized image is refused before memory is spent
  // on its pixels.
  if (image_tool::decode_limits_refusal(header->width, header->height)) {
    return std::unexpected(decode_error("the image is " + std::to_string(header->width) + "x" +
                                        std::to_string(header->height) + " pixels, beyond the limit"));
  }
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  auto decoded = image_tool::decode_rgba(data, *loader);
  if (!decoded) return std::unexpected(decode_error(decoded.error()));
  const std::uint32_t longer = std::max(decoded->width, decoded->height);
  // Only shrinks, keeping the proportions: 2000x1000 has factor 0.256 and becomes 512x256.
  if (longer > kFillSide) {
    const double factor = static_cast<double>(kFillSide) / longer;
    const auto side = [&](std::uint32_t v) {
      // The floor of 1 keeps very thin images valid: at 3000x2 the short side comes to about 0.34,
      // which would round to 0.
      return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(v * factor)));
    };
    auto resized = image_tool::resize_rgba(decoded->pixels, decoded->width, decoded->height, side(decoded->width),
                                           side(decoded->height), image_tool::ResizeKernel::Triangle);
    if (!resized) return std::unexpected(decode_error(resized.error()));
    decoded = std::move(resized);
  }
  // The alpha is dropped, not composited: the colour channels are taken as they are.
  board_render::Raster raster{std::move(decoded->pixels), decoded->width, decoded->height};
  // Pixels are four bytes, RGBA, so the alpha values sit at offsets 3, 7, 11 and so on.
  for (std::size_t i = 3; i < raster.pixels.size(); i += 4) raster.pixels[i] = 255;
  const std::string jpeg = raster.to_jpeg(kFillQuality, {0, 0, 0});
  Json out = Json::object();
  // Counts the JPEG itself; the base64 text in "data" is about a third longer.
  out["bytes"] = jpeg.size();
  out["data"] = hash::base64_encode(jpeg);
  out["fileId"] = project_id;
  out["height"] = raster.height;
  out["mimeType"] = "image/jpeg";
  out["nodeId"] = *id;
  // The source asset's filename, while "width" and "height" describe the reduced picture.
  out["original"] = src;
  out["width"] = raster.width;
  return out;
}

}  // namespace

// The two screenshot tools need distinct keys to live in one table. Assigning through [] replaces
// a handler already stored under the same key.
void add_screenshot_handlers(first_party_mcp::HandlerFamilyTable& table) {
  table["h_get_screenshot"] = &h_get_screenshot;
  table["h_canvas_get_screenshot"] = &h_canvas_get_screenshot;
  table["h_get_fill_image"] = &h_get_fill_image;
}

}  // namespace zorv::canvas_tools
