/*
 * Puts new bitmaps into SVG text, either project pictures or crops of what is already embedded.
 * Both follow one path: parse, find the image element, ask image_policy whether it may change,
 * work on RGBA pixels at the slot's bitmap size, encode a PNG and note the change as a splice.
 * Splices point into the text as parsed, so they are gathered first and applied together.
 * replace_images edits the whole text it is given, while image_edit_units wraps single paint units
 * with the page's definitions and unwraps them afterwards; it runs the copies' replacements before
 * the crops, so that a crop cuts the picture a copy finally shows.
 */
#include "carousel_templates/image_replace.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "carousel_templates/bitmaps.hpp"
#include "carousel_templates/image_slots.hpp"
#include "carousel_templates/internal/splice.hpp"
#include "carousel_templates/internal/wrapped.hpp"
#include "carousel_templates/pack_store.hpp"
#include "carousel_templates/page_validation.hpp"
#include "carousel_templates/text_slots.hpp"
#include "core/hash.hpp"
#include "platform/image_tool.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"

namespace zorv::carousel_templates {

namespace {

using image_tool::RgbaPixels;

std::unexpected<AppError> image_refusal(std::string message) { return std::unexpected(invalid(std::move(message))); }

// Alpha is every fourth byte from index 3 on; a bitmap without pixels counts as opaque.
bool every_pixel_opaque(const RgbaPixels& image) {
  for (std::size_t i = 3; i < image.pixels.size(); i += 4) {
    if (image.pixels[i] != 255) return false;
  }
  return true;
}

// The size `image` takes when scaled by the larger (cover) or the smaller (fit) of the two ratios
// to `width` x `height`, each side rounded and at least one pixel.
std::pair<std::uint32_t, std::uint32_t> cover_or_fit_size(const RgbaPixels& image, std::uint32_t width,
                                                    std::uint32_t height, bool cover) {
  // A 1000 x 500 picture for a 400 x 400 slot has ratios 0.4 and 0.8: cover takes 0.8 and gives
  // 800 x 400, fit takes 0.4 and gives 400 x 200. Both picture sides must be above zero, as they
  // divide.
  const double wr = static_cast<double>(width) / image.width;
  const double hr = static_cast<double>(height) / image.height;
  const double ratio = cover ? std::max(wr, hr) : std::min(wr, hr);
  auto side = [&](std::uint32_t v, std::uint32_t target) {
    const auto s = static_cast<std::uint32_t>(std::max<long long>(std::llround(v * ratio), 1));
    // Rounding never takes a cover below the target, nor a fit beyond it.
    return cover ? std::max(s, target) : std::min(s, target);
  };
  return {side(image.width, width), side(image.height, height)};
}

std::expected<RgbaPixels, AppError> scale_to(RgbaPixels image, std::uint32_t width, std::uint32_t height) {
  if (image.width == width && image.height == height) return image;
  auto out = image_tool::resize_rgba(image.pixels, image.width, image.height, width, height,
                                     image_tool::ResizeKernel::Lanczos3);
  if (!out) return image_refusal(std::move(out.error()));
  return std::move(*out);
}

// `image` cut to the rectangle of w x h pixels at (x, y).
RgbaPixels cut_rect(const RgbaPixels& image, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  // The rectangle must lie within the bitmap, as the rows are copied without a bounds check;
  // callers derive it from the bitmap's own size.
  RgbaPixels out{std::vector<std::uint8_t>(std::size_t{w} * h * 4), w, h};
  for (std::uint32_t row = 0; row < h; ++row) {
    const auto from = image.pixels.begin() + (std::size_t{y + row} * image.width + x) * 4;
    std::copy(from, from + std::size_t{w} * 4, out.pixels.begin() + std::size_t{row} * w * 4);
  }
  return out;
}

// Scaled to cover width x height, the overflow cut equally from both sides (offsets rounded down).
std::expected<RgbaPixels, AppError> cover_slot(RgbaPixels image, std::uint32_t width, std::uint32_t height) {
  const auto [sw, sh] = cover_or_fit_size(image, width, height, true);
  if (std::uint64_t{sw} * sh > kBitmapPixelCap) {
    // A picture far from the slot's proportions (a 1000 x 1 strip into a square) would scale to
    // gigapixels before the cut: the part that stays is cut out first, then scaled.
    const double ratio = std::max(static_cast<double>(width) / image.width, static_cast<double>(height) / image.height);
    // Rounded up, so that the kept part still fills the slot, and held to the side that exists.
    // For 1000 x 1 into 1000 x 1000 the ratio is 1000 and both sides keep 1 pixel: column 499 is
    // cut out and scaled to the whole slot instead of passing through 1,000,000 x 1000.
    auto keep = [&](std::uint32_t side, std::uint32_t target) {
      const auto k = static_cast<std::uint32_t>(std::max(1.0, std::ceil(target / ratio)));
      return std::min(k, side);
    };
    const std::uint32_t cw = keep(image.width, width), ch = keep(image.height, height);
    return scale_to(cut_rect(image, (image.width - cw) / 2, (image.height - ch) / 2, cw, ch), width, height);
  }
  auto scaled = scale_to(std::move(image), sw, sh);
  if (!scaled) return scaled;
  if (sw == width && sh == height) return scaled;
  // A cover size is never below the slot, so the unsigned differences cannot wrap. From 800 x 400
  // to 400 x 400 the cut starts at column 200, row 0.
  return cut_rect(*scaled, (sw - width) / 2, (sh - height) / 2, width, height);
}

// Scaled to fit within width x height and centred (offsets rounded down) on a transparent canvas.
std::expected<RgbaPixels, AppError> fit_on_canvas(RgbaPixels image, std::uint32_t width, std::uint32_t height) {
  const auto [sw, sh] = cover_or_fit_size(image, width, height, false);
  auto scaled = scale_to(std::move(image), sw, sh);
  if (!scaled) return scaled;
  if (sw == width && sh == height) return scaled;
  const std::uint32_t ox = (width - sw) / 2, oy = (height - sh) / 2;
  // The zero fill makes the margins transparent. A 400 x 200 result on a 400 x 400 canvas starts
  // at row 100 and leaves 100 empty rows above and below.
  RgbaPixels out{std::vector<std::uint8_t>(std::size_t{width} * height * 4, 0), width, height};
  for (std::uint32_t y = 0; y < sh; ++y) {
    const auto from = scaled->pixels.begin() + std::size_t{y} * sw * 4;
    std::copy(from, from + std::size_t{sw} * 4, out.pixels.begin() + (std::size_t{oy + y} * width + ox) * 4);
  }
  return out;
}

// The first `image` element in document order whose `id` is `id`.
xml::NodeId first_image_with_id(const xml::Document& doc, std::string_view id) {
  // Images under `defs` or `mask` count here too, unlike in crop_target; a repeated id resolves to
  // its first image.
  for (xml::NodeId n = 0; n < doc.size(); ++n) {
    const xml::Node& node = doc.node(n);
    if (node.kind != xml::NodeKind::Element || node.local != "image") continue;
    if (const xml::Attribute* a = doc.attribute(n, "id"); a && a->value == id) return n;
  }
  return xml::kNoNode;
}

// The crop rule: a non-empty rectangle inside the bitmap, edges summed in single precision with a
// tolerance of 1.000001 on the right and bottom.
bool crop_valid(const ImageCrop& c) {
  if (!std::isfinite(c.x) || !std::isfinite(c.y) || !std::isfinite(c.width) || !std::isfinite(c.height)) return false;
  // Floats just above 1 lie about 0.00000012 apart, so a right edge that rounding pushed a few
  // steps over 1 still passes; crop_rect then trims the side to the pixels there are.
  constexpr float kEdge = 1.000001F;
  const float right = c.x + c.width;
  const float bottom = c.y + c.height;
  return c.x >= 0 && c.x < 1 && c.y >= 0 && c.y < 1 && c.width > 0 && c.height > 0 && right <= kEdge &&
         bottom <= kEdge;
}

// The crop's pixel rectangle on a w x h bitmap: the corner rounded down, the sides to the nearest
// pixel, at least one and within the bitmap.
struct PixelRect {
  std::uint32_t left, top, width, height;
};
PixelRect crop_rect(const ImageCrop& c, std::uint32_t w, std::uint32_t h) {
  const float fw = static_cast<float>(w), fh = static_cast<float>(h);
  const float px = c.x * fw, py = c.y * fh, pw = c.width * fw, ph = c.height * fh;
  // On a 1000 x 800 bitmap a crop at 0.25, 0.5 with sides 0.5, 0.5 becomes left 250, top 400, 500
  // wide and 400 high. Holding the corner to the last pixel leaves at least one pixel of room,
  // without which the clamp below would have an empty range; w and h must be at least 1.
  const auto left = std::min(static_cast<std::uint32_t>(std::floor(px)), w - 1);
  const auto top = std::min(static_cast<std::uint32_t>(std::floor(py)), h - 1);
  auto side = [](float v, std::uint32_t room) {
    const long r = std::lround(v);
    return static_cast<std::uint32_t>(std::clamp<long>(r, 1, static_cast<long>(room)));
  };
  return {left, top, side(pw, w - left), side(ph, h - top)};
}

// The image a crop edits: the first `image` with no `defs` or `mask` at or above it.
xml::NodeId crop_target(const xml::Document& doc) {
  // The text searched is a unit together with the page's definitions, and an image among those
  // must not be taken for the layer's own.
  for (xml::NodeId n = 0; n < doc.size(); ++n) {
    const xml::Node& node = doc.node(n);
    if (node.kind != xml::NodeKind::Element || node.local != "image") continue;
    bool hidden = false;
    for (xml::NodeId p = n; p != xml::kNoNode && !hidden; p = doc.node(p).parent) {
      const xml::Node& up = doc.node(p);
      hidden = up.kind == xml::NodeKind::Element && (up.local == "defs" || up.local == "mask");
    }
    if (!hidden) return n;
  }
  return xml::kNoNode;
}

// One crop applied to a unit's markup.
std::expected<void, AppError> crop_unit(PaintUnit& unit, std::string_view defs, const ImageCrop& crop) {
  // The unit's markup alone lacks the definitions it may refer to, such as a mask, so it is parsed
  // and edited inside a wrapper that holds them.
  const std::string text = wrapped::wrap(unit.markup, defs);
  auto doc = validate_svg(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  const xml::NodeId image = crop_target(*doc);
  if (image == xml::kNoNode) return image_refusal("Image layer has no bitmap.");
  auto picture = embedded_image(*doc, image);
  if (!picture) return std::unexpected(std::move(picture.error()));
  const ImagePolicy policy = image_policy(*doc, image, *picture);
  if (const auto* fixed = std::get_if<FixedImage>(&policy)) return image_refusal(fixed->reason);
  RgbaPixels rgba = to_rgba8(*picture);
  picture->samples = {};

  std::vector<Splice> edits;
  if (const auto* cutout = std::get_if<PrivateCutout>(&policy)) {
    // The crop carries its cutout in its own pixels: the shared mask would no longer line up.
    const std::size_t n = std::min(cutout->mask.size(), rgba.pixels.size() / 4);
    // The mask is multiplied in before the cut, while index i still names the same pixel in mask
    // and bitmap.
    for (std::size_t i = 0; i < n; ++i) {
      std::uint8_t& a = rgba.pixels[i * 4 + 3];
      a = static_cast<std::uint8_t>(unsigned{a} * cutout->mask[i] / 255);
    }
    const xml::Attribute* mask = doc->attribute(cutout->group, "mask");
    if (mask == nullptr) return image_refusal("Missing private cutout mask.");
    edits.push_back(Splice{mask->whole, {}});
  }
  const std::uint32_t w = rgba.width, h = rgba.height;
  const PixelRect r = crop_rect(crop, w, h);
  // Covering the old size keeps the bitmap's proportions, so the element's copied attributes still
  // suit it. A 250 x 400 cut from a 1000 x 800 bitmap scales by 4 to 1000 x 1600 and loses 400
  // rows at top and bottom.
  auto result = cover_slot(cut_rect(rgba, r.left, r.top, r.width, r.height), w, h);
  if (!result) return std::unexpected(std::move(result.error()));
  auto png = image_tool::encode_png(*result);
  if (!png) return image_refusal(std::move(png.error()));
  edits.push_back(Splice{doc->node(image).range, rewritten_image(*doc, image, *png)});
  const std::string edited = apply_splices(text, std::move(edits));
  // unwrap is told only the length of the definitions, so the edits must leave that part as long
  // as it was.
  unit.markup = std::string(wrapped::unwrap(edited, defs.size()));
  return {};
}

}  // namespace

std::expected<void, AppError> image_edit_units(std::vector<PaintUnit>& units, std::string_view defs,
                                               const Selection& selection, std::optional<std::string_view> project) {
  for (const LayerCopy& copy : selection.layer_copies) {
    auto entry = selection.image_replacements.find(copy.id);
    if (entry == selection.image_replacements.end()) continue;
    auto unit = std::find_if(units.begin(), units.end(), [&](const PaintUnit& u) {
      return u.layer.id == copy.id && u.layer.image_slot_id.has_value();
    });
    if (unit == units.end()) return image_refusal("Copy is not an image layer.");
    // The lookup in replace_images goes by the element's id, so the copy's image must carry the
    // copy's id; a copy without an entry was passed over above and keeps its bitmap.
    auto replaced = replace_images(wrapped::wrap(unit->markup, defs), {{copy.id, entry->second}}, project);
    if (!replaced) return std::unexpected(std::move(replaced.error()));
    unit->markup = std::string(wrapped::unwrap(*replaced, defs.size()));
  }
  for (const auto& [layer_id, crop] : selection.image_crops) {
    if (!crop_valid(crop)) return image_refusal("Crop must be a nonempty normalized rectangle within the image.");
    auto unit = std::find_if(units.begin(), units.end(),
                             [&](const PaintUnit& u) { return u.layer.id == layer_id && u.layer.kind == "image"; });
    if (unit == units.end()) return image_refusal("Choose an independently editable image to crop.");
    if (auto ok = crop_unit(*unit, defs, crop); !ok) return ok;
  }
  return {};
}

std::string rewritten_image(const xml::Document& doc, xml::NodeId image, std::string_view png) {
  std::string out = "<image";
  for (const xml::Attribute& a : doc.node(image).attributes) {
    // Comparing local names drops `xlink:href` along with `href`, so the old picture cannot remain
    // beside the new one.
    if (a.local != "href") append_copied_attribute(out, a.local, a.value);
  }
  out += " href=\"data:image/png;base64,";
  out += hash::base64_encode(png);
  out += "\"/>";
  return out;
}

std::expected<std::string, AppError> replace_images(std::string_view svg,
                                                    const std::map<std::string, std::string>& replacements,
                                                    std::optional<std::string_view> project) {
  // Leaves before any parsing, so the text comes back without having been validated.
  if (replacements.empty()) return std::string(svg);
  if (replacements.size() > kMaxImageReplacements) return image_refusal("At most 30 bitmap replacements per page.");
  if (!project) return image_refusal("Image replacement requires a project.");
  std::filesystem::path images;
  try {
    images = std::filesystem::path(registry::project_dir_str(*project)) / "images";
  } catch (AppError& e) {
    return std::unexpected(std::move(e));
  }
  auto doc = validate_svg(svg);
  if (!doc) return std::unexpected(std::move(doc.error()));

  std::vector<Splice> edits;
  for (const auto& [slot_id, file_name] : replacements) {
    // Checked before the name is used to reach into the images folder: it has to be a single path
    // segment.
    if (auto ok = fsutil::safe_segment(file_name); !ok) return std::unexpected(std::move(ok.error()));
    const xml::NodeId slot = first_image_with_id(*doc, slot_id);
    if (slot == xml::kNoNode) return image_refusal("Unknown image slot: " + slot_id);

    // The slot's bitmap is decoded once, for the policy, its pixel size and its transparency. A
    // bitmap that does not decode leaves the policy to decide first, as it does without one.
    auto current = embedded_image(*doc, slot);
    if (!current) {
      const ImagePolicy policy = image_policy(*doc, slot);
      if (const auto* fixed = std::get_if<FixedImage>(&policy)) return image_refusal(fixed->reason);
      return std::unexpected(std::move(current.error()));
    }
    const ImagePolicy policy = image_policy(*doc, slot, *current);
    if (const auto* fixed = std::get_if<FixedImage>(&policy)) return image_refusal(fixed->reason);
    const auto* cutout = std::get_if<PrivateCutout>(&policy);
    const std::uint32_t width = current->width, height = current->height;
    // A plain slot also needs alpha when its present bitmap has transparent pixels, since an
    // opaque picture would cover what shows through them now.
    const bool needs_alpha = cutout != nullptr || image_has_transparency(*current);
    current->samples = {};

    auto picture = project_bitmap(images, file_name);
    if (!picture) return std::unexpected(std::move(picture.error()));
    if (needs_alpha && !image_has_transparency(*picture)) {
      return image_refusal("This cutout slot requires a PNG with transparency. Prepare the cutout in Assets first.");
    }
    RgbaPixels rgba = to_rgba8(*picture);
    picture->samples = {};

    auto result = cutout ? fit_on_canvas(std::move(rgba), width, height) : cover_slot(std::move(rgba), width, height);
    if (!result) return std::unexpected(std::move(result.error()));
    // The fitted picture brings its own transparency; the old mask belongs to the former bitmap
    // and would cut into the new one.
    if (cutout) {
      const xml::Attribute* mask = doc->attribute(cutout->group, "mask");
      if (mask == nullptr) return image_refusal("Missing private cutout mask.");
      edits.push_back(Splice{mask->whole, {}});
    }
    // A plain slot is filled by a centred cut, which can remove the only transparent part: a 200 x
    // 100 picture that is clear in its outer 40 columns loses 50 columns on each side in a 100 x
    // 100 slot, and all that is left is opaque.
    if (needs_alpha && every_pixel_opaque(*result)) {
      return image_refusal("The center crop removes the cutout transparency. Use a transparent image with the source aspect ratio.");
    }
    auto png = image_tool::encode_png(*result);
    if (!png) return image_refusal(std::move(png.error()));
    edits.push_back(Splice{doc->node(slot).range, rewritten_image(*doc, slot, *png)});
  }
  return apply_splices(svg, std::move(edits));
}

}  // namespace zorv::carousel_templates
