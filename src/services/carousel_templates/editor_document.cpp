/*
 * Builds the JSON document of one page for an editor: the pack's page is validated, its texts and
 * images are replaced, the result is cut into paint units, and those are edited, measured and
 * assembled into one SVG with its fonts embedded. From the cut onward the units are the shared
 * state, which later steps change in place, so the order of the steps matters. The first failing
 * step ends the call with its error and nothing partial is returned.
 */
#include "carousel_templates/editor_document.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "carousel/carousel_fonts.hpp"
#include "carousel_templates/block_edits.hpp"
#include "carousel_templates/added_layers.hpp"
#include "carousel_templates/image_replace.hpp"
#include "carousel_templates/image_slots.hpp"
#include "carousel_templates/internal/page_text.hpp"
#include "carousel_templates/layer_copies.hpp"
#include "carousel_templates/pack_store.hpp"
#include "carousel_templates/page_validation.hpp"
#include "carousel_templates/paint_units.hpp"
#include "carousel_templates/render_fonts.hpp"
#include "carousel_templates/selection_maps.hpp"
#include "carousel_templates/svg_text.hpp"
#include "carousel_templates/text_blocks.hpp"
#include "carousel_templates/text_slots.hpp"
#include "core/hash.hpp"
#include "json/json.hpp"

namespace zorv::carousel_templates {
namespace {

constexpr std::string_view kEditorProjectFontPrefix = "project-font/";

// Moves the error out of a failed result of any T. The caller must have checked that `r` holds an
// error, since error() on a value is undefined.
template <class T> std::unexpected<AppError> document_error(std::expected<T, AppError>& r) {
  return std::unexpected(std::move(r.error()));
}

// Decides whether bounds must be measured anew. A new kind of edit that shifts or resizes drawn
// content has to be added here, or its layers would report their source bounds as rendered.
bool selection_moves_text(const Selection& sel) {
  return !sel.replacements.empty() || !sel.block_edits.empty() || !sel.added_layers.empty() ||
         !sel.image_crops.empty();
}

// The block of `blocks` whose "id" is `id` (the first), or none.
const nlohmann::json* text_block_named(std::span<const nlohmann::json> blocks, std::string_view id) {
  for (const nlohmann::json& block : blocks) {
    if (!block.is_object()) continue;
    const auto it = block.find("id");
    if (it != block.end() && it->is_string() && it->get_ref<const std::string&>() == id) return &block;
  }
  return nullptr;
}

// A layer shows its slot's replacement; a block it maps wins with the block's current text.
void set_editor_layer_texts(std::vector<PaintUnit>& units, const Page& page, const Selection& sel) {
  for (PaintUnit& unit : units) {
    EditorLayer& layer = unit.layer;
    if (layer.text_slot_id) {
      const auto it = sel.replacements.find(*layer.text_slot_id);
      if (it != sel.replacements.end()) layer.text = it->second;
    }
    if (layer.text_block_id) {
      if (const nlohmann::json* block = text_block_named(page.text_blocks, *layer.text_block_id)) {
        layer.text = current_block_text(*block, sel.replacements);
      }
    }
  }
}

nlohmann::ordered_json document_fonts(std::span<const Font> fonts) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const Font& f : fonts) {
    nlohmann::ordered_json entry;
    entry["family"] = f.family;
    entry["italic"] = f.italic;
    entry["weight"] = f.weight;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

// Fonts come from two places, told apart by the path prefix: project-font/a.ttf is read from the
// project as a.ttf, other paths from the pack directory under kFontLimit.
std::expected<std::string, AppError> editor_font_bytes(const std::filesystem::path& pack_dir,
                                                       const Font& font,
                                                       std::optional<std::string_view> project) {
  if (font.path.starts_with(kEditorProjectFontPrefix)) {
    // Without a project no project font can be read: a pack that declares such a path itself
    // gets the project fonts' own refusal of a path they do not hold.
    if (!project) return std::unexpected(carousel_fonts::invalid("Invalid project font path."));
    carousel_fonts::ProjectFont record;
    record.family = font.family;
    record.weight = font.weight;
    record.italic = font.italic;
    record.path = font.path.substr(kEditorProjectFontPrefix.size());
    record.sha256 = font.sha256;
    // carousel_fonts::read reports failure by throwing; an AppError becomes the returned error
    // here, and other exceptions pass through.
    try {
      const std::vector<std::uint8_t> bytes = carousel_fonts::read(*project, record);
      return std::string(bytes.begin(), bytes.end());
    } catch (AppError& e) {
      return std::unexpected(std::move(e));
    }
  }
  auto file = pack_file(pack_dir, font.path, kFontLimit);
  if (!file) return document_error(file);
  return read_pack_file(*file, kFontLimit);
}

// bytes[i] belongs to fonts[i], so `bytes` must be at least as long as `fonts`.
std::string font_style_block(std::span<const Font> fonts, std::span<const std::string> bytes) {
  std::size_t size = 15;
  // Only a reservation, so a low guess costs a reallocation and nothing else. The initial 15
  // covers both style tags, the doubled family leaves room for escaping, and base64 turns 10 bytes
  // into 10 / 3 * 4 + 4 = 16 characters.
  for (std::size_t i = 0; i < fonts.size(); ++i) size += 120 + fonts[i].family.size() * 2 + bytes[i].size() / 3 * 4 + 4;
  std::string out;
  out.reserve(size);
  out += "<style>";
  for (std::size_t i = 0; i < fonts.size(); ++i) {
    const Font& f = fonts[i];
    out += "@font-face{font-family:";
    out += escape(css_family(f.family));
    out += ";font-weight:";
    out += std::to_string(f.weight);
    out += ";font-style:";
    out += f.italic ? "italic" : "normal";
    out += ";src:url(data:font/ttf;base64,";
    out += hash::base64_encode(std::string_view(bytes[i]));
    out += ")}";
  }
  out += "</style>";
  return out;
}

std::expected<nlohmann::ordered_json, AppError> editor_document_with_image_slots(
    const Selection& sel, std::optional<std::string_view> project, bool include_image_slots) {
  // The pack, then its working manifest and font database.
  auto manifest = get(sel.pack_id);
  if (!manifest) return document_error(manifest);
  const std::filesystem::path pack_dir = root() / sel.pack_id;
  auto working = project_fonts(pack_dir, *manifest, project);
  if (!working) return document_error(working);
  // `wm`, `fonts` and page_it all point into `working`, which must stay alive and unmoved to the
  // end.
  const Manifest& wm = working->manifest;
  const RenderFonts& fonts = *working->fonts;

  // The page, read and validated.
  const auto page_it = std::find_if(wm.pages.begin(), wm.pages.end(),
                                    [&](const Page& p) { return p.id == sel.page_id; });
  if (page_it == wm.pages.end()) return std::unexpected(invalid("Unknown template page."));
  auto source = page_svg_text(pack_dir, page_it->svg);
  if (!source) return document_error(source);
  if (auto ok = validate_page(*source, *page_it, wm, fonts); !ok) return document_error(ok);

  // Text slots, then images.
  auto text_replaced = replace_copy(*source, page_it->text_slots, source_text_replacements(sel), fonts);
  // Replacements go into a copy, as the untouched source is still needed for the cut and for
  // copying layers.
  if (!text_replaced) return document_error(text_replaced);
  auto replaced = replace_images(*text_replaced, source_image_replacements(sel), project);
  if (!replaced) return document_error(replaced);
  *text_replaced = std::string();

  // The page always becomes units here, layer-level edits or not.
  auto cut = editable_units(*source, *replaced, *page_it, fonts);
  if (!cut) return document_error(cut);
  std::string defs = std::move(cut->defs);
  std::vector<PaintUnit> units = std::move(cut->units);
  *replaced = std::string();

  // Layer copies; the page they extend is the page from here on.
  auto page = copy_layers(units, *page_it, sel.layer_copies, *source);
  if (!page) return document_error(page);
  // Copies did not exist when the slots were replaced above, so their own slots are filled now,
  // from the extended page.
  if (auto ok = copy_text_replacements(units, defs, page->text_slots, sel, fonts); !ok) return document_error(ok);
  *source = std::string();

  // Layer texts.
  set_editor_layer_texts(units, *page, sel);

  // Block edits.
  const auto edits = effective_block_edits(page->text_blocks, sel.block_edits, sel.layer_edits, sel.replacements);
  // Runs after the layer texts are set: it records the new text of edited blocks on their layers,
  // which set_editor_layer_texts would overwrite with text that ignores block edits.
  if (auto ok = apply_block_edits(units, defs, *page, edits, wm.fonts, fonts); !ok) return document_error(ok);

  // Added layers.
  if (!sel.added_layers.empty()) {
    if (!project) return std::unexpected(invalid("Added layers require a project."));
    if (auto ok = append_added_layers(units, sel.added_layers, wm.fonts, fonts, *project); !ok) return document_error(ok);
  }

  // Image edits, then groups.
  if (auto ok = image_edit_units(units, defs, sel, project); !ok) return document_error(ok);
  // Groups are checked once copies and added layers are in `units`, so that the check sees those
  // layers too.
  if (auto ok = validate_groups(units, sel.groups); !ok) return document_error(ok);

  // Rendered bounds: measured on the drawn page only when texts, blocks, added layers or
  // crops changed; otherwise nothing moved.
  if (selection_moves_text(sel)) {
    // Measured before assembly and without sel.layer_edits, so rendered bounds and overflow
    // describe the units as they stand before assembly applies those edits.
    if (auto ok = measured_layers(units, *page, defs, fonts); !ok) return document_error(ok);
  } else {
    for (PaintUnit& unit : units) {
      unit.layer.rendered_bounds = unit.layer.bounds;
      unit.layer.overflow = false;
    }
  }

  // Assembly with the layer edits.
  auto svg = assemble_units(*page, defs, units, sel.layer_edits);
  if (!svg) return document_error(svg);

  // Every font embedded, right after the root start tag.
  std::vector<std::string> font_bytes;
  font_bytes.reserve(wm.fonts.size());
  for (const Font& font : wm.fonts) {
    auto bytes = editor_font_bytes(pack_dir, font, project);
    if (!bytes) return document_error(bytes);
    // Filled in the order of wm.fonts, because font_style_block pairs the two by index.
    font_bytes.push_back(std::move(*bytes));
  }
  // Takes the first '>' as the end of the root start tag, so the assembled SVG must begin with
  // that tag, without a prolog, and have no raw '>' in its attributes.
  const std::size_t root_end = svg->find('>');
  if (root_end == std::string::npos) return std::unexpected(invalid("Invalid template SVG."));
  svg->insert(root_end + 1, font_style_block(wm.fonts, font_bytes));
  font_bytes.clear();

  // Image slots, when asked for.
  std::optional<nlohmann::ordered_json> slots;
  if (include_image_slots) {
    // Looked up by pack and page id alone, so the slots listed do not reflect the selection's
    // edits.
    auto listed = image_slots(sel.pack_id, sel.page_id);
    if (!listed) return document_error(listed);
    slots = to_json(*listed);
  }

  // Keys in ascending order.
  nlohmann::ordered_json doc;
  doc["fonts"] = document_fonts(wm.fonts);
  // The key is left out, not null, when slots were not asked for.
  if (slots) doc["image_slots"] = std::move(*slots);
  nlohmann::ordered_json layers = nlohmann::ordered_json::array();
  for (const PaintUnit& unit : units) layers.push_back(nlohmann::ordered_json(json::to_value(unit.layer)));
  doc["layers"] = std::move(layers);
  doc["pack_id"] = sel.pack_id;
  doc["page_id"] = sel.page_id;
  doc["revision"] = 1;
  doc["svg"] = std::move(*svg);
  nlohmann::ordered_json blocks = nlohmann::ordered_json::array();
  // Taken from the extended page, not the template's, so that what layer copies added is included.
  for (const nlohmann::json& block : page->text_blocks) blocks.push_back(nlohmann::ordered_json(block));
  doc["text_blocks"] = std::move(blocks);
  const auto& vb = page->view_box;
  doc["view_box"] = {static_cast<double>(vb[0]), static_cast<double>(vb[1]), static_cast<double>(vb[2]),
                     static_cast<double>(vb[3])};
  return doc;
}

}  // namespace zorv::carousel_templates
