/*
 * Draws a carousel's slides into PNG assets of the project and points the slides at them. The
 * handler loads the deck, walks its slides in order and sends each down one of three routes: a
 * template page, a typeset text slide, or copy burned into a picture. A drawn slide is saved as a
 * file first and queued as an assignment; the queue is applied in one call after the loop, so a
 * throw midway ends the call before any slide is reassigned. The export shares
 * image_copy_unrendered and burn_slide_copy, so it draws unrendered copy the same way.
 */
#include "looks/carousel_slides_render.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "board_render/image_overlay.hpp"
#include "board_render/markup.hpp"
#include "board_render/raster.hpp"
#include "board_render/rasterize.hpp"
#include "board_render/text_slides.hpp"
#include "carousel/records.hpp"
#include "carousel/slides.hpp"
#include "carousel/store.hpp"
#include "carousel_templates/pack_store.hpp"
#include "carousel_templates/render.hpp"
#include "carousel_templates/selection_maps.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "looks/carousel_tools.hpp"
#include "registry/assets_save.hpp"
#include "registry/clients.hpp"
#include "registry/projects.hpp"
#include "platform/image_tool.hpp"
#include "tools/resolve_project.hpp"
#include "tools/results.hpp"

namespace zorv::looks {

namespace {

using Json = nlohmann::json;

// Has to be a colour board_render::hex_rgb accepts, because the handler dereferences the parsed
// background without a check.
constexpr std::string_view kDefaultBackground = "#0a0a0a";
constexpr std::string_view kRenderedNote =
    "Rendered frames now carry an asset and read as \"ready\" - the ig_carousel planner draft and export_carousel "
    "pick them up.";
constexpr std::string_view kNothingNote =
    "Nothing rendered - every slide was skipped or the deck has none. Image slides without overlay copy keep their "
    "own assets.";

// A view without ownership: the text has to outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Absent and blank text both come out empty, so callers need only one empty() test.
std::string trimmed(const std::optional<std::string>& text) {
  return text ? std::string(text::trim(*text)) : std::string();
}

// The colour of the project's client when it is a hex colour; the default otherwise, also when
// the project or the client cannot be read.
std::string background_colour(std::string_view project) {
  try {
    const types::Project record = registry::get_project(project);
    if (record.client_id) {
      // Checked here so that what is returned can be parsed again by the handler; a colour that
      // fails falls through to the default.
      std::string colour = registry::clients::get_client(*record.client_id).client.color;
      if (board_render::hex_rgb(colour)) return colour;
    }
  } catch (const AppError&) {
  }
  return std::string(kDefaultBackground);
}

Json skipped_entry(const std::string& slide_id, std::string reason) {
  return Json{{"reason", std::move(reason)}, {"slideId", slide_id}};
}

}  // namespace

// Tells whether an image slide has copy while its asset is still the bare picture. That holds when
// no source is recorded or the source is the asset itself. With source "a.png" and asset
// "render_carousel_s1.png" the two differ, so the answer is false and the export uses the asset as
// it is.
bool image_copy_unrendered(const carousel::CarouselSlide& slide) {
  if (slide.kind == "text" || slide.template_) return false;
  if (trimmed(slide.headline).empty() && trimmed(slide.body).empty()) return false;
  const std::string asset = trimmed(slide.asset_filename);
  const std::string source = trimmed(slide.source_filename);
  return !asset.empty() && (source.empty() || source == asset);
}

// The fallbacks for unset overlay fields live here alone, so a render and an export of the same
// slide agree.
board_render::Raster burn_slide_copy(const carousel::CarouselSlide& slide, std::span<const std::uint8_t> picture,
                                     carousel::FrameSize size) {
  return board_render::burn_image_overlay(picture, trimmed(slide.headline), trimmed(slide.body),
                                          slide.overlay_size.value_or(48.0F), slide.overlay_x.value_or(0.5F),
                                          slide.overlay_y.value_or(0.78F), size.width, size.height,
                                          slide.overlay_font.value_or("inter"), slide.overlay_color.value_or("white"));
}

Json h_render_carousel_slides(const Json& args) {
  const std::string project = first_party_mcp::resolve_project(args);
  const std::optional<std::string> carousel_id = carousel_ref(args);
  if (!carousel_id) throw AppError::client(400, "render_carousel_slides requires carousel_id.");
  const carousel::Carousel deck = carousel::get(project, *carousel_id);

  // Both spellings of the argument are merged and duplicates collapse. An empty set means the
  // whole deck.
  std::set<std::string> requested;
  for (const char* key : {"slide_ids", "slideIds"}) {
    for (std::string& id : first_party_mcp::arg_str_array(args, key)) requested.insert(std::move(id));
  }

  const std::string background = background_colour(project);
  const board_render::Rgb background_rgb = *board_render::hex_rgb(background);
  const carousel::FrameSize size = carousel::aspect_dimensions(deck.aspect);

  // Slides cut from one page with the same edits share one render: keyed by the selection's
  // identity at slice 0.
  std::map<std::string, std::vector<carousel_templates::Frame>> frame_cache;
  std::vector<carousel::SlideAsset> assignments;
  Json rendered = Json::array();
  Json skipped = Json::array();
  // Built from the slide id alone, so rendering a slide again yields the same name.
  const auto output_name = [](const std::string& slide_id) { return "render_carousel_" + slide_id + ".png"; };
  // A drawn text or image slide saved as PNG under its output name, assigned and listed.
  const auto keep_raster = [&](const carousel::CarouselSlide& slide, const std::string& name,
                               const board_render::Raster& raster) {
    // Saving comes before the two lists are extended: a failed save leaves the slide neither
    // assigned nor reported as rendered.
    const std::string png = raster.to_png();
    std::string path = registry::save_asset_with_name(project, name, as_bytes(png));
    assignments.push_back({slide.id, name});
    rendered.push_back({{"assetFilename", name},
                        {"bytes", png.size()},
                        {"height", raster.height},
                        {"path", std::move(path)},
                        {"slideId", slide.id},
                        {"width", raster.width}});
  };

  for (const carousel::CarouselSlide* slide : carousel::ordered_slides(deck)) {
    if (!requested.empty() && !requested.contains(slide->id)) continue;
    const std::string name = output_name(slide->id);

    // Tested before the kind, so a slide with a template takes this route whatever its kind says.
    if (slide->template_) {
      carousel_templates::Selection page = *slide->template_;
      // Only the copy is reset; the slide's own slice_index picks the frame below. Slices 0, 1 and
      // 2 of one page with equal edits get the same key, so the page is rendered once and indexed
      // three times.
      page.slice_index = 0;
      const std::string key = carousel_templates::selection_identity(page);
      auto cached = frame_cache.find(key);
      if (cached == frame_cache.end()) {
        if (const auto hook = slides_template_render_hook.value_or({})) hook();
        // The frame is kept as the slide's file.
        auto frames = carousel_templates::render_scaled(page, project, 1.0F, carousel_templates::kKeptFramePng);
        // A template that fails to render ends the whole call, unlike a picture problem, which
        // only skips its slide.
        if (!frames) throw frames.error();
        cached = frame_cache.emplace(key, std::move(*frames)).first;
      }
      // The index comes from the saved deck and may not fit the frames rendered now: with 3
      // frames, 2 is the last valid index and 3 throws.
      if (slide->template_->slice_index >= cached->second.size()) {
        throw carousel_templates::invalid("Invalid saved template slice.");
      }
      const carousel_templates::Frame& frame = cached->second[slide->template_->slice_index];
      std::string path = registry::save_asset_with_name(project, name, as_bytes(frame.png));
      assignments.push_back({slide->id, name});
      rendered.push_back({{"assetFilename", name},
                          {"height", frame.height},
                          {"path", std::move(path)},
                          {"slideId", slide->id},
                          {"width", frame.width}});
      continue;
    }

    const std::string headline = trimmed(slide->headline);
    const std::string body = trimmed(slide->body);

    if (slide->kind == "text") {
      if (headline.empty() && body.empty()) {
        skipped.push_back(skipped_entry(slide->id, "text slide has no headline or body to render."));
        continue;
      }
      // The same colour goes in twice, as text for the SVG and parsed for the rasterizer, so both
      // must come from `background`.
      const std::string svg = board_render::text_slide_svg(headline, body, size.width, size.height, background);
      const board_render::Raster raster = board_render::rasterize_svg(svg, background_rgb, 1.0F);
      keep_raster(*slide, name, raster);
      continue;
    }

    // An image slide: its copy burned into its first picture.
    std::string source = trimmed(slide->source_filename);
    // The recorded source is preferred because the asset may be an earlier render; drawing on that
    // would burn the copy in twice.
    if (source.empty()) source = trimmed(slide->asset_filename);
    if (source.empty()) {
      skipped.push_back(skipped_entry(slide->id, "image slide has no asset assigned."));
      continue;
    }
    // Nothing to burn, so the slide keeps its asset and gets no row in either list. A slide with
    // no picture was already reported above, with or without copy.
    if (headline.empty() && body.empty()) continue;
    // Refuses separators and also ".." anywhere in the name, so "a..b.png" is skipped too.
    if (source.find_first_of("/\\") != std::string::npos || source.find("..") != std::string::npos) {
      skipped.push_back(skipped_entry(
          slide->id, "asset name \"" + source + "\" is path-shaped - not a file in the file's Assets."));
      continue;
    }
    std::filesystem::path images;
    // Resolved per slide and caught, so a failure here becomes a skipped row and leaves template
    // and text slides unaffected.
    try {
      images = first_party_mcp::project_images_dir(project);
    } catch (const AppError& e) {
      skipped.push_back(skipped_entry(slide->id, e.message()));
      continue;
    }
    // Opened without following a link and without blocking: a FIFO or a link put in the
    // folder is no picture of the project.
    auto file = carousel_templates::pack_file(images, source, image_tool::kMaxImageFileBytes);
    auto picture = file ? carousel_templates::read_pack_file(*file, image_tool::kMaxImageFileBytes)
                        : std::expected<std::string, AppError>(std::unexpected(std::move(file.error())));
    if (!picture) {
      skipped.push_back(skipped_entry(slide->id, "asset \"" + source + "\" is not on disk under images/."));
      continue;
    }
    // Covers the save inside keep_raster as well as the drawing: an AppError from either skips
    // this slide and the loop goes on.
    try {
      const board_render::Raster raster = burn_slide_copy(*slide, as_bytes(*picture), size);
      *picture = std::string();
      keep_raster(*slide, name, raster);
    } catch (const AppError& e) {
      skipped.push_back(skipped_entry(slide->id, e.message()));
    }
  }

  // Checked against the full deck, so a requested slide that exists but was passed over is not
  // called unknown.
  for (const std::string& id : requested) {
    bool known = false;
    for (const carousel::CarouselSlide& slide : deck.slides) known = known || slide.id == id;
    if (!known) skipped.push_back(skipped_entry(id, "no such slide in this carousel - get_carousel lists the slide ids."));
  }

  // With nothing drawn the store is not called, and the answer carries the deck as it was read.
  const bool any = !assignments.empty();
  const carousel::Carousel after = any ? carousel::assign_slide_assets(project, deck.id, assignments) : deck;
  return Json{{"aspect", deck.aspect},
              {"carousel", carousel::to_value(after)},
              {"carouselId", *carousel_id},
              {"fileId", project},
              {"height", size.height},
              {"note", any ? kRenderedNote : kNothingNote},
              {"rendered", std::move(rendered)},
              {"skipped", std::move(skipped)},
              {"width", size.width}};
}

}  // namespace zorv::looks
