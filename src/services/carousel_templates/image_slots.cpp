/*
 * Decides whether each `image` element of a parsed SVG page can be replaced, and lists those
 * images with PNG thumbnails. The overload taking ids loads and validates the page, then hands the
 * document to the other one, which decodes each bitmap once and asks policy for an outcome. A
 * cutout's mask is multiplied into the pixels' alpha before the thumbnail is made, so the preview
 * shows the masked shape. The helpers pass around string views and node ids that borrow from the
 * document, which must stay alive and unchanged meanwhile.
 */
#include "carousel_templates/image_slots.hpp"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "carousel_templates/bitmaps.hpp"
#include "carousel_templates/pack_store.hpp"
#include "carousel_templates/page_validation.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"

namespace zorv::carousel_templates {

namespace image_slots_impl {

using xml::Document;
using xml::NodeId;
using IdSet = std::unordered_set<std::string_view>;

constexpr std::uint32_t kThumbnailSide = 100;

bool is_element(const Document& doc, NodeId id, std::string_view local) {
  const xml::Node& n = doc.node(id);
  return n.kind == xml::NodeKind::Element && n.local == local;
}

// The first attribute by local name, whatever its namespace (the XLink `href` is one of them).
const xml::Attribute* attr(const Document& doc, NodeId id, std::string_view local) {
  for (const xml::Attribute& a : doc.node(id).attributes) {
    if (a.local == local) return &a;
  }
  return nullptr;
}

// `missing` is returned only when the attribute is absent; one that is present but empty gives an
// empty view.
std::string_view attr_value(const Document& doc, NodeId id, std::string_view local,
                            std::string_view missing = {}) {
  const xml::Attribute* a = attr(doc, id, local);
  return a ? std::string_view(a->value) : missing;
}

// The id a `use` element draws. The page dialect trims a link before it looks the id up, so a
// link written with blanks around it draws its target all the same.
std::optional<std::string_view> use_target(const Document& doc, NodeId use) {
  const std::string_view href = text::trim(attr_value(doc, use, "href"));
  if (href.empty() || href.front() != '#') return std::nullopt;
  return href.substr(1);
}

FixedImage mask_fixed() { return FixedImage{std::string(kMaskReason)}; }

// Whether an attribute value points at `id`: "#id" on its own, or a `url(` followed by "#id)".
bool references(std::string_view value, std::string_view id) {
  const std::string_view whole = text::trim(value);
  // The size test comes first and guarantees at least one character, so front() is valid even for
  // a blank value.
  if (whole.size() == id.size() + 1 && whole.front() == '#' && whole.substr(1) == id) return true;
  constexpr std::string_view kUrl = "url(";
  std::size_t at = value.find(kUrl);
  // Each piece runs from one "url(" to the next, so a value holding several references has each of
  // them tested.
  while (at != std::string_view::npos) {
    const std::size_t start = at + kUrl.size();
    const std::size_t next = value.find(kUrl, start);
    std::string_view piece = value.substr(start, next == std::string_view::npos ? std::string_view::npos
                                                                                : next - start);
    piece = text::trim_start(piece);
    if (!piece.empty() && piece.front() == '#') {
      const std::size_t close = piece.find(')');
      // The piece starts with '#', so for "#m1)" the parenthesis is at 3 and two characters are
      // taken, "m1". Without a parenthesis the rest of the piece is the target.
      const std::string_view target = piece.substr(1, close == std::string_view::npos ? std::string_view::npos
                                                                                       : close - 1);
      if (text::trim(target) == id) return true;
    }
    at = next;
  }
  return false;
}

// One chain of single-child groups down to one image: the image and the groups' transforms.
struct Branch {
  NodeId image = xml::kNoNode;
  // One entry per group, outermost first. A group without a transform adds an empty view, so
  // comparing two lists also compares their depth.
  std::vector<std::string_view> transforms;
};

// Compares local names only, and an allowed attribute may be absent: an element with no attributes
// passes.
bool attributes_within(const Document& doc, NodeId id, std::initializer_list<std::string_view> allowed) {
  for (const xml::Attribute& a : doc.node(id).attributes) {
    bool ok = false;
    for (std::string_view name : allowed) ok = ok || a.local == name;
    if (!ok) return false;
  }
  return true;
}

// Walks down from `start`, whose own attributes are not examined. Nodes that are not elements are
// skipped; a level with no element, or with two, ends the search without a result.
std::optional<Branch> branch(const Document& doc, NodeId start) {
  Branch out;
  NodeId at = start;
  while (true) {
    NodeId only = xml::kNoNode;
    for (NodeId child : doc.node(at).children) {
      if (doc.node(child).kind != xml::NodeKind::Element) continue;
      if (only != xml::kNoNode) return std::nullopt;
      only = child;
    }
    if (only == xml::kNoNode) return std::nullopt;
    const xml::Node& n = doc.node(only);
    if (n.local == "g") {
      if (!attributes_within(doc, only, {"id", "transform"})) return std::nullopt;
      out.transforms.push_back(attr_value(doc, only, "transform"));
      at = only;
      continue;
    }
    // An image with any other attribute, such as opacity or a transform of its own, is refused,
    // because policy compares only placement and size.
    if (n.local == "image" &&
        attributes_within(doc, only, {"x", "y", "id", "href", "width", "height"})) {
      out.image = only;
      return out;
    }
    return std::nullopt;
  }
}

// A decimal number as a whole attribute value ("400", "400.0", "+4e2"); a unit or blanks fail.
std::optional<double> decimal(std::string_view s) {
  // from_chars takes no leading plus, so it is removed here; the second test keeps "+-4" from then
  // being read as -4.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The value of a pixel side: the slot's declared size must be its bitmap's, exactly.
bool declares_side(const Document& doc, NodeId image, std::string_view name, std::uint32_t side) {
  const xml::Attribute* a = attr(doc, image, name);
  if (!a) return false;
  const std::optional<double> v = decimal(a->value);
  // Every 32-bit side is exact as a double, so plain equality works: "400.0" and "4e2" match 400,
  // "400.5" does not.
  return v && *v == static_cast<double>(side);
}

// Runs as a chain of refusals, ending in a cutout only when every check has passed. The tree
// checks come first and bitmaps are touched last, so a page with an unsuitable mask costs no
// decoding here. `known_slot` may be null, in which case the slot's bitmap is decoded when it is
// needed.
ImagePolicy policy(const Document& doc, NodeId image, const image_tool::Picture* known_slot) {
  // The ids of the image and its ancestors.
  IdSet chain_ids;
  // Ancestors count because a `use` of any enclosing group draws this image again too.
  for (NodeId at = image; at != xml::kNoNode; at = doc.node(at).parent) {
    if (doc.node(at).kind != xml::NodeKind::Element) continue;
    if (const xml::Attribute* id = attr(doc, at, "id")) chain_ids.insert(id->value);
  }
  // Definitions, masks and styles above the image.
  for (NodeId at = image; at != xml::kNoNode; at = doc.node(at).parent) {
    const xml::Node& n = doc.node(at);
    if (n.kind != xml::NodeKind::Element) continue;
    if (n.local == "defs" || n.local == "mask") return mask_fixed();
    // Inline CSS is not parsed: any style text containing "mask" is enough to keep the image
    // fixed.
    if (const xml::Attribute* style = attr(doc, at, "style");
        style && style->value.find("mask") != std::string::npos) {
      return mask_fixed();
    }
  }
  // Drawn again elsewhere.
  const std::span<const xml::Node> nodes = doc.nodes();
  // This runs before the search for a mask attribute, so an unmasked image that is drawn twice is
  // also fixed, with the shared reason.
  for (NodeId i = 0; i < nodes.size(); ++i) {
    if (!is_element(doc, i, "use")) continue;
    const std::optional<std::string_view> target = use_target(doc, i);
    if (target && chain_ids.contains(*target)) {
      return FixedImage{std::string(kSharedReason)};
    }
  }
  // The one masked element, if any.
  NodeId masked = xml::kNoNode;
  // Any mask attribute counts, whatever its value. Two on the same chain would combine, which a
  // single cutout bitmap does not describe.
  for (NodeId at = image; at != xml::kNoNode; at = doc.node(at).parent) {
    if (doc.node(at).kind != xml::NodeKind::Element || !attr(doc, at, "mask")) continue;
    if (masked != xml::kNoNode) return mask_fixed();
    masked = at;
  }
  if (masked == xml::kNoNode) return PlainImage{};
  // A group masked by a plain local reference.
  const std::string_view mask_value = attr(doc, masked, "mask")->value;
  // The prefix "url(#" is five characters long. The form must match exactly, with no blanks or
  // quotes, so that the id can be cut out by position.
  if (!is_element(doc, masked, "g") || mask_value.size() <= 5 || !mask_value.starts_with("url(#") ||
      !mask_value.ends_with(")")) {
    return mask_fixed();
  }
  // For "url(#m1)", eight characters long, this takes two characters from position 5: "m1".
  const std::string_view mask_id = mask_value.substr(5, mask_value.size() - 6);
  // Nothing else uses the mask.
  std::size_t uses = 0;
  // The group's own mask attribute is the one use expected. A second group masked by "url(#m1)",
  // or a link to "#m1", brings the count to two and the mask is no longer private.
  for (const xml::Node& n : nodes) {
    if (n.kind != xml::NodeKind::Element) continue;
    for (const xml::Attribute& a : n.attributes) {
      if (references(a.value, mask_id)) ++uses;
    }
  }
  if (uses != 1) return mask_fixed();
  // The mask element.
  NodeId mask = xml::kNoNode;
  // The search stops at the first match, so with duplicate ids the earliest mask in the document
  // is used.
  for (NodeId i = 0; i < nodes.size() && mask == xml::kNoNode; ++i) {
    if (!is_element(doc, i, "mask")) continue;
    if (const xml::Attribute* id = attr(doc, i, "id"); id && id->value == mask_id) mask = i;
  }
  if (mask == xml::kNoNode) return mask_fixed();
  // Nothing inside the mask is drawn again.
  IdSet mask_ids;
  // An explicit stack visits the mask and all its descendants. The count above saw only references
  // to the mask's own id, so links to elements inside it need this separate set.
  std::vector<NodeId> pending{mask};
  while (!pending.empty()) {
    const NodeId at = pending.back();
    pending.pop_back();
    if (nodes[at].kind != xml::NodeKind::Element) continue;
    if (const xml::Attribute* id = attr(doc, at, "id")) mask_ids.insert(id->value);
    pending.insert(pending.end(), nodes[at].children.begin(), nodes[at].children.end());
  }
  for (NodeId i = 0; i < nodes.size(); ++i) {
    if (!is_element(doc, i, "use")) continue;
    const std::optional<std::string_view> target = use_target(doc, i);
    if (target && mask_ids.contains(*target)) return mask_fixed();
  }
  // A mask with nothing but its id.
  if (!attributes_within(doc, mask, {"id"})) return mask_fixed();
  // The same chain of transforms around two images placed alike.
  const std::optional<Branch> slot_branch = branch(doc, masked);
  const std::optional<Branch> mask_branch = branch(doc, mask);
  if (!slot_branch || !mask_branch) return mask_fixed();
  // Transforms are compared as written, so "scale(2)" and "scale(2.0)" count as different and the
  // image stays fixed.
  if (slot_branch->image != image || slot_branch->transforms != mask_branch->transforms) {
    return mask_fixed();
  }
  // Also a comparison of text: a missing attribute equals "0", but "0.0" does not.
  for (std::string_view name : {"width", "height", "x", "y"}) {
    if (attr_value(doc, image, name, "0") != attr_value(doc, mask_branch->image, name, "0")) {
      return mask_fixed();
    }
  }
  // Both bitmaps: an 8-bit grey mask of the slot's pixel size, declared at that size.
  std::optional<image_tool::Picture> decoded_slot;
  // The picture decoded here is stored outside this block because known_slot points at it until
  // the function returns.
  if (!known_slot) {
    auto decoded = embedded_image(doc, image);
    if (!decoded) return mask_fixed();
    decoded_slot = std::move(*decoded);
    known_slot = &*decoded_slot;
  }
  auto mask_bitmap = embedded_image(doc, mask_branch->image);
  if (!mask_bitmap) return mask_fixed();
  const image_tool::Picture& m = *mask_bitmap;
  // One band is grey, two are grey with alpha. Only the slot's declared sides are checked, since
  // the loop above found the mask's width and height text equal to them.
  if (m.depth != image_tool::SampleDepth::U8 || (m.bands != 1 && m.bands != 2) ||
      m.width != known_slot->width || m.height != known_slot->height ||
      !declares_side(doc, image, "width", known_slot->width) ||
      !declares_side(doc, image, "height", known_slot->height)) {
    return mask_fixed();
  }
  // The cutout: the mask's grey levels, alpha applied when it has one.
  PrivateCutout cut;
  cut.width = m.width;
  cut.height = m.height;
  cut.group = masked;
  // Widened before multiplying: 65536 x 65536 would wrap to 0 in 32 bits.
  const std::size_t count = std::size_t{m.width} * m.height;
  if (m.bands == 1) {
    cut.mask = m.samples;
    cut.mask.resize(count);
  } else {
    cut.mask.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      // Grey 200 with alpha 128 gives 25600 / 255, cut down to 100.
      cut.mask[i] = static_cast<std::uint8_t>(std::uint32_t{m.samples[i * 2]} * m.samples[i * 2 + 1] / 255);
    }
  }
  return cut;
}

// Straight alpha is resampled premultiplied, so that the colour of transparent pixels does not
// bleed into the visible edge.
void premultiply(std::vector<std::uint8_t>& px) {
  // Adding 127 rounds to the nearest value. Opaque pixels are skipped because the result would
  // equal the input.
  for (std::size_t i = 0; i + 3 < px.size(); i += 4) {
    const std::uint32_t a = px[i + 3];
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c) px[i + c] = static_cast<std::uint8_t>((px[i + c] * a + 127) / 255);
  }
}
void unpremultiply(std::vector<std::uint8_t>& px) {
  for (std::size_t i = 0; i + 3 < px.size(); i += 4) {
    const std::uint32_t a = px[i + 3];
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c) {
      // Alpha 0 has no colour to recover and must not reach the division. Rounding can leave a
      // colour above its alpha, so the result is capped: 101 at alpha 100 gives 258, stored as
      // 255.
      px[i + c] = a == 0 ? 0 : static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (px[i + c] * 255 + a / 2) / a));
    }
  }
}

std::expected<std::string, AppError> thumbnail(image_tool::RgbaPixels rgba, bool transparent) {
  const ThumbnailSize size = thumbnail_size(rgba.width, rgba.height);
  // A bitmap already at its thumbnail size is encoded as it is. Otherwise the two alpha
  // conversions must stay paired around the resize, or the colours come out darkened.
  if (size.width != rgba.width || size.height != rgba.height) {
    if (transparent) premultiply(rgba.pixels);
    auto resized = image_tool::resize_rgba(rgba.pixels, rgba.width, rgba.height, size.width, size.height,
                                           image_tool::ResizeKernel::Triangle);
    if (!resized) return std::unexpected(invalid(std::move(resized.error())));
    rgba = std::move(*resized);
    if (transparent) unpremultiply(rgba.pixels);
  }
  auto png = image_tool::encode_png(rgba);
  if (!png) return std::unexpected(invalid(std::move(png.error())));
  return "data:image/png;base64," + hash::base64_encode(*png);
}

}  // namespace image_slots_impl

ThumbnailSize thumbnail_size(std::uint32_t width, std::uint32_t height) {
  constexpr std::uint64_t side = image_slots_impl::kThumbnailSide;
  // An empty bitmap gives 0 x 0 and never reaches the divisions below.
  if (width == 0 || height == 0) return {};
  const std::uint64_t w = width, h = height;
  if (w >= h) {
    // Adding half the divisor rounds to nearest: 3 x 2 gives 403 / 6 = 67. A 1000 x 1 strip would
    // round to 0, so the short side is raised to 1.
    return {static_cast<std::uint32_t>(side),
            static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (2 * side * h + w) / (2 * w)))};
  }
  return {static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (2 * side * w + h) / (2 * h))),
          static_cast<std::uint32_t>(side)};
}

ImagePolicy image_policy(const xml::Document& doc, xml::NodeId image) {
  return image_slots_impl::policy(doc, image, nullptr);
}

ImagePolicy image_policy(const xml::Document& doc, xml::NodeId image,
                         const image_tool::Picture& slot_bitmap) {
  return image_slots_impl::policy(doc, image, &slot_bitmap);
}

nlohmann::ordered_json to_json(const ImageSlot& slot) {
  nlohmann::ordered_json j;
  j["id"] = slot.id;
  j["editable"] = slot.editable;
  // The key is written even when there is no reason, with null as its value.
  j["reason"] = slot.reason ? nlohmann::ordered_json(*slot.reason) : nlohmann::ordered_json(nullptr);
  j["requires_alpha"] = slot.requires_alpha;
  j["cutout"] = slot.cutout;
  j["thumbnail"] = slot.thumbnail;
  return j;
}

nlohmann::ordered_json to_json(const std::vector<ImageSlot>& slots) {
  // Created as an array explicitly, so that no slots serialise as [] and not as null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const ImageSlot& slot : slots) list.push_back(to_json(slot));
  return list;
}

std::expected<std::vector<ImageSlot>, AppError> image_slots(const xml::Document& doc) {
  std::vector<ImageSlot> slots;
  const std::span<const xml::Node> nodes = doc.nodes();
  for (xml::NodeId i = 0; i < nodes.size(); ++i) {
    if (!image_slots_impl::is_element(doc, i, "image")) continue;
    const xml::Attribute* id = image_slots_impl::attr(doc, i, "id");
    if (!id) return std::unexpected(invalid("Template image lacks an ID."));
    auto bitmap = embedded_image(doc, i);
    if (!bitmap) return std::unexpected(std::move(bitmap.error()));
    ImagePolicy policy = image_policy(doc, i, *bitmap);

    ImageSlot slot;
    slot.id = id->value;
    image_tool::RgbaPixels rgba = to_rgba8(*bitmap);
    if (const auto* cut = std::get_if<PrivateCutout>(&policy)) {
      std::uint8_t* px = rgba.pixels.data();
      // policy accepted the mask only at the bitmap's own pixel size, so there is one mask byte
      // per RGBA pixel. Existing alpha is kept as a factor: 128 under mask 100 becomes 50.
      for (std::size_t p = 0; p < cut->mask.size(); ++p) {
        px[p * 4 + 3] = static_cast<std::uint8_t>(std::uint32_t{px[p * 4 + 3]} * cut->mask[p] / 255);
      }
      slot.editable = true;
      slot.cutout = true;
      slot.requires_alpha = true;
    } else {
      // Without a cutout the need for alpha comes from the bitmap itself, and it is reported for
      // fixed images as well.
      slot.requires_alpha = image_has_transparency(*bitmap);
      if (const auto* fixed = std::get_if<FixedImage>(&policy)) {
        slot.reason = fixed->reason;
      } else {
        slot.editable = true;
      }
    }
    *bitmap = {};
    auto thumb = image_slots_impl::thumbnail(std::move(rgba), slot.requires_alpha);
    if (!thumb) return std::unexpected(std::move(thumb.error()));
    slot.thumbnail = std::move(*thumb);
    slots.push_back(std::move(slot));
  }
  return slots;
}

std::expected<std::vector<ImageSlot>, AppError> image_slots(std::string_view pack_id,
                                                            std::string_view page_id) {
  auto manifest = get(pack_id);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  // Points into the manifest, which therefore has to live until the path has been read from it.
  const Page* page = nullptr;
  for (const Page& p : manifest->pages) {
    if (p.id == page_id) {
      page = &p;
      break;
    }
  }
  if (!page) return std::unexpected(invalid("Unknown template page."));
  // The pack id becomes part of a path only after get has accepted it.
  auto file = pack_file(root() / std::string(pack_id), page->svg, kPageSvgLimit);
  if (!file) return std::unexpected(std::move(file.error()));
  auto svg = read_pack_file(*file, kPageSvgLimit);
  if (!svg) return std::unexpected(std::move(svg.error()));
  auto doc = validate_svg(*svg);
  if (!doc) return std::unexpected(std::move(doc.error()));
  // The slots own their strings, so the document can be dropped on return.
  return image_slots(*doc);
}

}  // namespace zorv::carousel_templates
