/*
 * Turns the picture that one image slot shows into a PNG kept with the project. extract_image
 * first decides what the id names: a layer copy is rewritten as a Selection for its source slot,
 * and both cases then meet in extract_source. That function loads the page, applies the
 * replacements, finds and decodes the bitmap, bakes in a cutout's mask and encodes the result.
 * Saving through keep_extracted_image comes last, so a refusal in an earlier step writes no file.
 */
#include "carousel_templates/extract.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "carousel/internal_assets.hpp"
#include "carousel_templates/bitmaps.hpp"
#include "carousel_templates/image_replace.hpp"
#include "carousel_templates/image_slots.hpp"
#include "carousel_templates/internal/page_text.hpp"
#include "carousel_templates/manifest.hpp"
#include "carousel_templates/pack_store.hpp"
#include "carousel_templates/page_validation.hpp"
#include "carousel_templates/paint_units.hpp"
#include "carousel_templates/selection_maps.hpp"
#include "core/ids.hpp"
#include "platform/image_tool.hpp"
#include "registry/assets_save.hpp"

namespace zorv::carousel_templates {

namespace {

// Moves the error out so that a function can return it whatever value type it answers itself.
// `failed` must hold an error, since error() on a success is undefined, and its error is spent
// afterwards.
template <class T>
std::unexpected<AppError> pass_on(std::expected<T, AppError>& failed) {
  return std::unexpected(std::move(failed.error()));
}

// The selection's page in its pack and that page's SVG text as the pack holds it.
struct PageSource {
  Page page;
  std::string svg;
};

std::expected<PageSource, AppError> page_source(const Selection& sel) {
  auto manifest = get(sel.pack_id);
  if (!manifest) return pass_on(manifest);
  const auto it = std::find_if(manifest->pages.begin(), manifest->pages.end(),
                               [&](const Page& p) { return p.id == sel.page_id; });
  if (it == manifest->pages.end()) return std::unexpected(invalid("Unknown template page."));
  auto svg = page_svg_text(root() / sel.pack_id, it->svg);
  if (!svg) return pass_on(svg);
  // The page is moved out of the local manifest, which ends here; `it->svg` therefore had to be
  // read for page_svg_text before this point.
  return PageSource{std::move(*it), std::move(*svg)};
}

// True when `id` or one of its ancestors is a `defs` or `mask` element: such an image is never
// drawn where it stands.
bool undrawn(const xml::Document& doc, xml::NodeId id) {
  for (xml::NodeId at = id; at != xml::kNoNode; at = doc.node(at).parent) {
    const xml::Node& n = doc.node(at);
    if (n.kind == xml::NodeKind::Element && (n.local == "defs" || n.local == "mask")) return true;
  }
  return false;
}

// An image with the right id under `defs` or `mask` does not end the search, so a drawn one with
// the same id further on is still found; among several drawn ones the first wins.
xml::NodeId painted_image(const xml::Document& doc, std::string_view slot_id) {
  for (xml::NodeId id = 0; id < doc.size(); ++id) {
    const xml::Node& n = doc.node(id);
    if (n.kind != xml::NodeKind::Element || n.local != "image") continue;
    const xml::Attribute* attr = doc.attribute(id, "id");
    if (attr && attr->value == slot_id && !undrawn(doc, id)) return id;
  }
  return xml::kNoNode;
}

std::expected<nlohmann::json, AppError> extract_source(const Selection& sel, std::string_view slot_id,
                                                       std::string_view project) {
  auto source = page_source(sel);
  if (!source) return pass_on(source);
  auto replaced = replace_images(source->svg, source_image_replacements(sel), project);
  if (!replaced) return pass_on(replaced);
  source->svg = std::string();
  auto doc = validate_svg(*replaced);
  if (!doc) return pass_on(doc);
  const xml::NodeId image = painted_image(*doc, slot_id);
  if (image == xml::kNoNode) return std::unexpected(invalid("Choose a painted source image."));

  auto picture = embedded_image(*doc, image);
  if (!picture) return pass_on(picture);
  image_tool::RgbaPixels pixels = to_rgba8(*picture);
  // A cutout shows its bitmap through its private mask; fixed and plain slots are taken as shown.
  const ImagePolicy policy = image_policy(*doc, image, *picture);
  *picture = image_tool::Picture();
  // The mask is read by the same index as the pixels, so it is applied when width, height and
  // length all agree; otherwise the bitmap keeps its own alpha.
  if (const auto* cutout = std::get_if<PrivateCutout>(&policy)) {
    const std::size_t count = std::size_t{pixels.width} * pixels.height;
    if (cutout->width == pixels.width && cutout->height == pixels.height && cutout->mask.size() == count) {
      for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t& alpha = pixels.pixels[i * 4 + 3];
        // Alpha 200 under mask value 128 becomes 200 * 128 / 255 = 100, rounded down; 255 keeps
        // the alpha and 0 clears the pixel.
        alpha = static_cast<std::uint8_t>(unsigned{alpha} * cutout->mask[i] / 255u);
      }
    }
  }
  auto png = image_tool::encode_png(pixels);
  if (!png) return std::unexpected(invalid(std::move(png.error())));

  auto name = keep_extracted_image(project, *png);
  if (!name) return pass_on(name);
  return nlohmann::json{{"assetFilename", std::move(*name)}, {"height", pixels.height}, {"width", pixels.width}};
}

}  // namespace

// Written under a hidden temporary name, recorded, then renamed into place: a crash in between
// leaves nothing that asset lists show, and a failed record leaves no file behind.
std::expected<std::string, AppError> keep_extracted_image(std::string_view project, std::string_view png) {
  const std::string name = "carousel-source-" + ids::uuid_v4() + ".png";
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size());
  // The registry calls report by throwing AppError, which the outer catch turns into the expected;
  // the inner catch discards the staged file and throws the same error on.
  try {
    const registry::StagedAsset staged = registry::stage_asset_with_name(project, name, bytes);
    try {
      carousel::register_internal_asset(project, staged.name);
    } catch (...) {
      registry::discard_staged_asset(staged);
      throw;
    }
    (void)registry::publish_staged_asset(staged);
    return staged.name;
  } catch (AppError& e) {
    return std::unexpected(std::move(e));
  }
}

std::expected<nlohmann::json, AppError> extract_image(const Selection& selection, std::string_view slot_id,
                                                      std::string_view project) {
  // Copy ids are looked up first, so an id that names both a copy and a source slot means the
  // copy.
  const auto copy = std::find_if(selection.layer_copies.begin(), selection.layer_copies.end(),
                                 [&](const LayerCopy& c) { return c.id == slot_id; });
  if (copy == selection.layer_copies.end()) return extract_source(selection, slot_id, project);

  // A layer copy shows the bitmap of the source slot it duplicates, with its own replacement.
  auto source = page_source(selection);
  if (!source) return pass_on(source);
  auto cut = source_units(source->svg, source->page);
  if (!cut) return pass_on(cut);
  const auto unit = std::find_if(cut->units.begin(), cut->units.end(),
                                 [&](const PaintUnit& u) { return u.layer.id == copy->source_layer_id; });
  if (unit == cut->units.end() || !unit->layer.image_slot_id) {
    return std::unexpected(invalid("Copied layer has no source image."));
  }
  const std::string source_slot = *unit->layer.image_slot_id;

  Selection working = selection;
  working.layer_copies.clear();
  working.image_replacements = source_image_replacements(selection);
  // A copy does not inherit the source slot's replacement: with source slot `photo` set to a.png,
  // a copy without an entry gives the pack's own picture, and a copy set to b.png gives b.png.
  working.image_replacements.erase(source_slot);
  if (const auto own = selection.image_replacements.find(copy->id); own != selection.image_replacements.end()) {
    working.image_replacements[source_slot] = own->second;
  }
  return extract_source(working, source_slot, project);
}

}  // namespace zorv::carousel_templates
