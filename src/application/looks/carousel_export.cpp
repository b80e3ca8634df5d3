#include "looks/carousel_export.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "board_render/image_overlay.hpp"
#include "board_render/markup.hpp"
#include "board_render/pdf_writer.hpp"
#include "board_render/raster.hpp"
#include "carousel/slides.hpp"
#include "carousel/store.hpp"
#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "looks/carousel_slides_render.hpp"
#include "looks/carousel_tools.hpp"
#include "looks/shot_services.hpp"
#include "platform/image_tool.hpp"
#include "registry/projects.hpp"
#include "store/fsutil_beneath.hpp"
#include "tools/output_path.hpp"
#include "tools/resolve_project.hpp"
#include "workspace/folder_file.hpp"

namespace zorv::looks {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kNoAssetYet =
    "No slide in this carousel has an asset yet - render text slides with render_carousel_slides or assign image "
    "assets first.";
constexpr std::string_view kNothingDecoded = "Every frame failed to decode - the assets on disk are unreadable.";
constexpr std::string_view kRenderer = "offline-svg";
// Transparent frames are flattened over the board's paper colour.
constexpr board_render::Rgb kBackground = {0xF5, 0xF4, 0xF4};
constexpr std::uint8_t kPdfJpegQuality = 90;

AppError export_refused(std::string text) { return AppError::client(400, std::move(text)); }

std::string export_path_text(const fs::path& p) { return text::from_utf8_lossy(p.native()); }

Json skipped_row(std::string_view slide_id, std::string_view reason) {
  return {{"reason", reason}, {"slideId", slide_id}};
}

bool path_shaped(std::string_view name) {
  return name.find_first_of("/\\") != std::string_view::npos || name.find("..") != std::string_view::npos;
}

// The asset's bytes, read through one descriptor opened without following a link. Nothing for
// anything that is not a plain regular file of a decodable size under that one name: a link, a
// FIFO or device planted in the synced images folder, a missing or unreadable file.
std::optional<std::string> read_asset(const fs::path& images, std::string_view name) {
  auto opened = workspace::open_folder_file(images, name);
  if (!opened || opened->size > image_tool::kMaxImageFileBytes) return std::nullopt;
  auto bytes = workspace::read_folder_file(*opened);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<board_render::Raster> decode(std::string bytes, std::string_view slide_id, Json& skipped) {
  try {
    const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    board_render::Raster raster = board_render::raster_from_image_bytes(view, kBackground);
    return raster;
  } catch (const AppError& e) {
    skipped.push_back(skipped_row(slide_id, e.message()));
    return std::nullopt;
  }
}

// Why a decoded frame cannot be drawn at the deck's size, or nothing when it can. A picture is
// cover-fitted to the frame as render_carousel_slides fits an image slide's picture; a text
// slide's typesetting would be cut, so a text frame of another size waits for a new render.
std::optional<std::string> unfit_reason(const carousel::CarouselSlide& slide, const board_render::Raster& raster,
                                        carousel::FrameSize size) {
  if (size.width > board_render::kMaxOverlaySide || size.height > board_render::kMaxOverlaySide) {
    return fmt::format("the deck's frame size {}x{} exceeds the {}-pixel limit of a raster.", size.width,
                       size.height, board_render::kMaxOverlaySide);
  }
  if (slide.kind == "text") {
    return fmt::format(
        "text slide's rendered asset is {}x{}, not the deck's {}x{} - run render_carousel_slides again.",
        raster.width, raster.height, size.width, size.height);
  }
  return std::nullopt;
}

}  // namespace

Json h_export_carousel(const Json& args) {
  const std::string project_id = first_party_mcp::resolve_project(args);
  const std::optional<std::string> id = carousel_ref(args);
  if (!id) throw export_refused("export_carousel requires carousel_id.");
  std::string format = "png";
  if (const auto it = args.find("format"); it != args.end() && it->is_string()) {
    std::string given = text::to_lower(text::trim(it->get_ref<const std::string&>()));
    if (!given.empty()) format = std::move(given);
  }
  if (format != "png" && format != "pdf") {
    throw export_refused(fmt::format("export_carousel format must be png or pdf (got \"{}\").", format));
  }

  const carousel::Carousel deck = carousel::get(project_id, *id);
  if (deck.slides.empty()) throw export_refused("This carousel has no slides - add_carousel_slides first.");
  const fs::path images = first_party_mcp::project_images_dir(project_id);

  const std::vector<std::pair<std::string, std::string>> frames = carousel::export_frames(deck);
  // Every frame leaves at the deck's size, so the files of one deck swipe as one.
  const carousel::FrameSize size = carousel::aspect_dimensions(deck.aspect);
  std::map<std::string, const carousel::CarouselSlide*, std::less<>> slide_of;
  Json skipped = Json::array();
  for (const carousel::CarouselSlide* slide : carousel::ordered_slides(deck)) {
    slide_of.try_emplace(slide->id, slide);
    if (slide->asset_filename && !text::trim(*slide->asset_filename).empty()) continue;
    skipped.push_back(skipped_row(slide->id, unassigned_slide_reason(slide->kind)));
  }
  if (frames.empty()) throw export_refused(std::string(kNoAssetYet));

  // A new folder per call, so no export overwrites an earlier one. Made below the project folder
  // without following a link: an exports folder planted as a link is refused before anything is
  // written through it.
  const std::string safe_title = board_render::board_render_safe_name(deck.title);
  const fs::path exports = first_party_mcp::safe_project_relative(project_id, "exports");
  const std::string folder_name = safe_title + "-" + ids::uuid_v4();
  const fs::path folder_relative = fs::path("exports") / folder_name;
  if (auto made = fsutil::create_dirs_beneath(registry::project_dir_path(project_id), folder_relative); !made) {
    throw std::move(made.error());
  }
  const fs::path folder = exports / folder_name;

  // One frame at a time: read, decode, then written (PNG) or added to the document (PDF) and let
  // go, so a deck of large frames never holds more than one decoded picture.
  Json exported = Json::array();
  board_render::PdfWriter pdf;
  std::size_t kept = 0;
  std::optional<std::string> first_unfit;
  for (const auto& [slide_id, asset] : frames) {
    if (path_shaped(asset)) {
      skipped.push_back(skipped_row(slide_id, fmt::format("asset name \"{}\" is path-shaped - not a file in the file's Assets.", asset)));
      continue;
    }
    std::optional<std::string> bytes = read_asset(images, asset);
    if (!bytes) {
      skipped.push_back(skipped_row(slide_id, fmt::format("asset \"{}\" is not on disk under images/.", asset)));
      continue;
    }
    const carousel::CarouselSlide& slide = *slide_of.at(slide_id);
    // Copy that was never rendered is drawn here as a render would draw it, so the exported
    // frame is never the bare picture of a slide that has a headline.
    std::optional<board_render::Raster> raster;
    if (image_copy_unrendered(slide)) {
      try {
        const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
        raster = burn_slide_copy(slide, view, size);
      } catch (const AppError& e) {
        skipped.push_back(skipped_row(slide_id, e.message()));
        continue;
      }
    } else {
      raster = decode(std::move(*bytes), slide_id, skipped);
    }
    if (!raster) continue;
    if (raster->width != size.width || raster->height != size.height) {
      if (std::optional<std::string> reason = unfit_reason(slide, *raster, size)) {
        skipped.push_back(skipped_row(slide_id, *reason));
        if (!first_unfit) first_unfit = std::move(reason);
        continue;
      }
      *raster = board_render::cover_raster(std::move(*raster), size.width, size.height);
    }
    ++kept;
    if (format == "png") {
      const std::uint32_t width = raster->width;
      const std::uint32_t height = raster->height;
      // Written to the file while it is encoded: the encoding is never held whole.
      std::size_t png_bytes = 0;
      const fs::path written = first_party_mcp::write_project_output_streamed(
          project_id, (folder_relative / carousel::slide_export_name(kept, "png")).generic_string(),
          [&](const std::function<void(std::string_view)>& append) {
            raster->write_png([&](std::string_view piece) {
              append(piece);
              png_bytes += piece.size();
            });
          });
      raster.reset();
      Json row = Json::object();
      row["asset"] = asset;
      row["bytes"] = png_bytes;
      row["height"] = height;
      row["path"] = export_path_text(written);
      row["slideId"] = slide_id;
      row["width"] = width;
      exported.push_back(std::move(row));
    } else {
      std::vector<CarouselFrame> one;
      one.push_back(CarouselFrame{slide_id, asset, std::move(*raster)});
      raster.reset();
      const std::vector<board_render::PdfPage> pages = carousel_pdf_pages(one);
      pdf.add_page(*pages.front().raster, pages.front().width, pages.front().height, kPdfJpegQuality);
    }
  }
  if (kept == 0 && first_unfit) {
    throw export_refused(fmt::format("No frame could be drawn at the deck's size: {}", *first_unfit));
  }
  if (kept == 0) throw export_refused(std::string(kNothingDecoded));

  Json out = Json::object();
  out["carouselId"] = deck.id;
  out["fileId"] = project_id;
  out["format"] = format;
  out["renderer"] = kRenderer;
  if (format == "png") {
    out["dir"] = export_path_text(folder);
    out["exported"] = std::move(exported);
  } else {
    const std::size_t pages = pdf.pages();
    const std::string document = pdf.finish();
    const fs::path written = first_party_mcp::write_project_output(
        project_id, (folder_relative / (safe_title + ".pdf")).generic_string(), document);
    out["bytes"] = document.size();
    out["pages"] = pages;
    out["path"] = export_path_text(written);
  }
  out["skipped"] = std::move(skipped);
  return out;
}

}  // namespace zorv::looks
