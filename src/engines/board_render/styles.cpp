/*
 * Turns the stored fields of a board item into values ready to be written into a drawing or page.
 * presentation() resolves them in an order that matters: the role picks a row of defaults, role
 * and note colour settle the background, and a swatch's text colour follows from that background.
 * The colour, title and media type lookups fall back to a fixed or stored value for names they do
 * not know. image_href chooses between a data URI, a relative reference and none; the ImageBudget
 * passed by reference is the only state carried from call to call, so the images of one document
 * must share it.
 */
#include "board_render/styles.hpp"

#include <cmath>

#include "board_render/markup.hpp"
#include "core/hash.hpp"
#include "core/image_header.hpp"
#include "core/text.hpp"
#include "workspace/folder_file.hpp"

namespace zorv::board_render {

namespace {

using Role = BoardPresentationRole;

// The rows in defaults_of are positional, so the order of these fields must match them.
struct RoleDefaults {
  std::string_view background;
  float padding, font_size;
  std::uint16_t weight;
  float line_height, radius;
  bool text_role;
};

RoleDefaults defaults_of(Role role) {
  switch (role) {
    case Role::Title: return {"transparent", 0, 48, 700, 1.2f, 0, true};
    case Role::Subtitle: return {"transparent", 0, 24, 400, 1.2f, 0, true};
    case Role::Heading: return {"transparent", 0, 24, 600, 1.2f, 0, true};
    case Role::Body: return {"transparent", 0, 16, 400, 1.5f, 0, true};
    case Role::Caption: return {"transparent", 0, 12, 400, 1.5f, 0, true};
    case Role::Note: return {"#ffffff", 12, 14, 400, 1.5f, 12, false};
    case Role::Swatch: return {"#ffffff", 16, 14, 500, 1.5f, 8, true};
    case Role::Image: return {"transparent", 0, 14, 400, 1.5f, 8, false};
    case Role::Placeholder: return {"#eeeef0", 16, 14, 400, 1.5f, 8, false};
    case Role::Frame: return {"#ffffff", 0, 12, 400, 1.5f, 12, false};
    case Role::Connector: return {"#ffffff", 16, 12, 400, 1.5f, 8, false};
  }
  // Reached only by a role value outside the enumerators, since the switch has no default case.
  return {"transparent", 0, 14, 400, 1.5f, 8, false};
}

// Undoes the sRGB transfer curve for a channel in 0..1, because luminance has to be summed from
// linear light.
float linear(float c) {
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

// Black or white text, whichever contrasts more with the "#RRGGBB" background (black on ties).
std::string_view contrast_colour(std::string_view background) {
  const auto rgb = hex_rgb(background);
  if (!rgb) return "#000000";
  // Relative luminance and the WCAG contrast ratio: against black it is k / 0.05, against white
  // 1.05 / k. For "#808080" l is about 0.216 and k about 0.266, giving 5.3 for black and 3.9 for
  // white, so the text is black.
  const float l = 0.2126f * linear((*rgb)[0] / 255.0f) + 0.7152f * linear((*rgb)[1] / 255.0f) +
                  0.0722f * linear((*rgb)[2] / 255.0f);
  const float k = l + 0.05f;
  return k / 0.05f < 1.05f / k ? "#ffffff" : "#000000";
}

// Both bounds are needed: 10000 x 5000 passes the side limit but has 50 million pixels and is
// refused, while 8000 x 5000 is exactly at the limit and passes. Bytes without a readable header
// are refused too.
bool raster_within_limits(std::string_view bytes) {
  const auto header = image_header::read_image_header(bytes);
  if (!header) return false;
  constexpr std::uint64_t kSide = 16000, kPixels = 40'000'000;
  return header->width <= kSide && header->height <= kSide &&
         std::uint64_t{header->width} * header->height <= kPixels;
}

}  // namespace

std::optional<Presentation> presentation(const types::BoardItem& item) {
  if (!item.presentation) return std::nullopt;
  const types::BoardPresentation& bp = *item.presentation;
  if (bp == types::BoardPresentation{} || !bp.validate()) return std::nullopt;
  Presentation p;
  p.role = bp.role ? *bp.role : item.kind == "note" ? Role::Note : item.kind == "frame" ? Role::Frame : Role::Image;
  const RoleDefaults d = defaults_of(p.role);
  // The note's colour name replaces the background only for the four roles whose default is white.
  // A note in a plain text role, or as image or placeholder, keeps that role's own default.
  if (bp.background) {
    p.background = *bp.background;
  } else if (item.kind == "note" && (p.role == Role::Note || p.role == Role::Swatch ||
                                     p.role == Role::Frame || p.role == Role::Connector)) {
    p.background = note_fill(item.color);
  } else {
    p.background = d.background;
  }
  if (bp.color) {
    p.color = *bp.color;
  } else if (p.role == Role::Swatch && p.background.starts_with('#')) {
    p.color = contrast_colour(p.background);
  } else {
    p.color = "#0a0a0a";
  }
  p.font_size = bp.fontSize.value_or(d.font_size);
  p.weight = bp.fontWeight.value_or(d.weight);
  p.line_height = d.line_height;
  p.radius = bp.borderRadius.value_or(d.radius);
  float pad = bp.padding.value_or(d.padding);
  // Caps the padding so that at least one unit of content remains on each axis: a swatch 21 wide
  // gets 10 instead of its default 16. A NaN side sets no cap.
  const float by_w = (item.w - 1.0f) * 0.5f;
  const float by_h = (item.h - 1.0f) * 0.5f;
  if (!std::isnan(by_w) && pad > by_w) pad = by_w;
  if (!std::isnan(by_h) && pad > by_h) pad = by_h;
  // Sides below 1 make the cap negative, which ends here as 0; a NaN padding also fails the
  // comparison and becomes 0.
  p.padding = pad > 0 ? pad : 0.0f;
  p.fit = bp.fit.value_or(BoardImageFit::Contain);
  p.align = bp.textAlign.value_or(BoardTextAlign::Left);
  p.text_role = d.text_role;
  return p;
}

std::string_view note_fill(const std::optional<std::string>& color) {
  if (!color) return "#ffffff";
  if (*color == "blue") return "#dbe8fa";
  if (*color == "pink") return "#fae2e8";
  if (*color == "green") return "#def2e1";
  if (*color == "yellow") return "#faf0c7";
  if (*color == "purple") return "#ece4fa";
  return "#ffffff";
}

std::array<std::uint8_t, 3> group_tint(std::string_view color) {
  if (color == "blue") return {37, 99, 235};
  if (color == "pink") return {219, 39, 119};
  if (color == "green") return {22, 141, 87};
  if (color == "yellow") return {202, 138, 4};
  if (color == "purple") return {124, 58, 237};
  return {100, 108, 122};
}

// The chip's views point at string literals, so they stay valid for the life of the program.
std::optional<StatusChip> status_chip(std::string_view status) {
  if (status == "pick") return StatusChip{"#0a0a0a", "\u2605", "Client pick"};
  if (status == "maybe") return StatusChip{"#0a0a0a", "?", "Maybe"};
  if (status == "review") return StatusChip{"#935c08", "\u25F7", "In review"};
  if (status == "denied") return StatusChip{"#c32b31", "\u2715", "Denied"};
  if (status == "approved") return StatusChip{"#0d7835", "\u2713", "Approved"};
  return std::nullopt;
}

std::string node_title(const types::BoardItem& item) {
  if (!item.node) return {};
  const types::BoardNodeData& n = *item.node;
  if (n.label) {
    // A label of white space alone counts as none and falls through to the names by kind; a kind
    // not listed below is shown as stored.
    const std::string_view label = text::trim(*n.label);
    if (!label.empty()) return std::string(label);
  }
  if (n.nodeKind == "input") return n.inputType == "text" ? "Text input" : "Image input";
  if (n.nodeKind == "output") return "Output";
  if (n.nodeKind == "transform") return "Transform";
  if (n.nodeKind == "generation") return "Generation";
  return n.nodeKind;
}

// "[x] buy" gives (true, "buy"), and "[x] " gives an empty rest. "[x]buy" and a bare "[x]" are not
// checklist lines.
std::optional<std::pair<bool, std::string_view>> checklist_line(std::string_view line) {
  const std::string_view t = text::trim_start(line);
  if (t.size() <= 3) return std::nullopt;
  const std::string_view box = t.substr(0, 3);
  if (box != "[ ]" && box != "[x]" && box != "[X]") return std::nullopt;
  std::size_t pos = 3;
  // Decodes a whole code point, so white space that takes several bytes in UTF-8 is accepted after
  // the box as well.
  if (!text::is_white_space(text::next_code_point(t, pos))) return std::nullopt;
  return std::pair{box != "[ ]", text::trim_start(t.substr(3))};
}

std::string_view mime_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // A name without a dot is taken as the extension itself, so "svg" maps like "a.svg". Any
  // extension not listed gives image/png.
  const std::string ext = text::to_ascii_lowercase(dot == std::string_view::npos ? name : name.substr(dot + 1));
  if (ext == "jpeg" || ext == "jpg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  if (ext == "gif") return "image/gif";
  if (ext == "svg") return "image/svg+xml";
  return "image/png";
}

std::optional<std::string> image_href(std::string_view src, const std::filesystem::path* images_folder,
                                      bool inline_images, ImageBudget& budget) {
  // Only a bare file name passes. The test for ".." looks anywhere in the name, so "a..b.png" is
  // refused as well.
  if (src.empty() || src.find_first_of("/\\") != std::string_view::npos ||
      src.find("..") != std::string_view::npos) {
    return std::nullopt;
  }
  auto relative = [&] { return "images/" + esc(src); };
  // This path touches neither the disk nor the budget, so the reference is returned whether or not
  // the file exists.
  if (!inline_images) return relative();
  if (!images_folder) return std::nullopt;
  auto file = workspace::open_folder_file(*images_folder, src);
  if (!file) return std::nullopt;
  // Judged by the file's size before its bytes are read. After twelve files of 20 MiB the budget
  // holds 16 MiB: another of 20 MiB stays a relative reference, while one of 10 MiB is still
  // embedded.
  if (file->size > kEmbedFileLimit || file->size > budget.left) return relative();
  auto bytes = workspace::read_folder_file(*file);
  if (!bytes) return std::nullopt;
  // A small file whose header claims a huge picture would be decoded whole by whatever shows the
  // page; such files, and anything that is no known raster, stay beside the page.
  if (!raster_within_limits(*bytes)) return relative();
  // Charges the raw bytes, not the base64 text, which is about a third longer. Files refused above
  // cost nothing.
  budget.left -= bytes->size();
  std::string out = "data:";
  out += mime_of(src);
  out += ";base64,";
  out += hash::base64_encode(std::string_view(*bytes));
  return out;
}

std::optional<std::string> image_href(std::string_view src, const std::filesystem::path* images_folder,
                                      bool inline_images) {
  // The budget starts full on each call, so here only the limit per file can keep an image out for
  // its size in bytes.
  ImageBudget budget;
  return image_href(src, images_folder, inline_images, budget);
}

}  // namespace zorv::board_render
