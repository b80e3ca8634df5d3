#pragma once
// zorv::carousel_templates image_slots: whether a page's `image` element can be replaced (the
// image policy: fixed, plain, or a cutout whose private mask the system can reproduce), and the
// list of a page's image slots with thumbnails for the agent and the editor. Any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "carousel_templates/internal/xml_doc.hpp"
#include "core/error.hpp"
#include "platform/image_tool.hpp"

namespace zorv::carousel_templates {

inline constexpr std::string_view kMaskReason =
    "This image uses a shared or complex source mask; its artwork remains fixed.";
inline constexpr std::string_view kSharedReason =
    "This image is shared by several source layers; replacements are unavailable.";

struct FixedImage {
  std::string reason;
};
struct PlainImage {};
struct PrivateCutout {
  std::vector<std::uint8_t> mask;  // 8-bit grey, the slot bitmap's pixel size
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  xml::NodeId group = xml::kNoNode;  // the `g` carrying the `mask` attribute
};
using ImagePolicy = std::variant<FixedImage, PlainImage, PrivateCutout>;

// Never fails: every problem met, an undecodable bitmap included, is a fixed outcome.
ImagePolicy image_policy(const xml::Document& doc, xml::NodeId image);
// The same outcome for a caller that has already decoded the slot's own bitmap
// (embedded_image of `image`): it is not decoded a second time.
ImagePolicy image_policy(const xml::Document& doc, xml::NodeId image,
                         const image_tool::Picture& slot_bitmap);

struct ImageSlot {
  std::string id;
  bool editable = false;
  std::optional<std::string> reason;
  bool requires_alpha = false;
  bool cutout = false;
  std::string thumbnail;  // "data:image/png;base64,..."
};
// {"id","editable","reason","requires_alpha","cutout","thumbnail"} in that order.
nlohmann::ordered_json to_json(const ImageSlot& slot);
nlohmann::ordered_json to_json(const std::vector<ImageSlot>& slots);

// The slots of the installed pack's page, one per `image` element in document order: the page
// found in the manifest ("Unknown template page."), its SVG read inside the pack (96 MiB at most)
// and checked with validate_svg. Any failure abandons the whole list.
[[nodiscard]] std::expected<std::vector<ImageSlot>, AppError> image_slots(std::string_view pack_id,
                                                                          std::string_view page_id);

// The slots of a page already parsed and checked by validate_svg. Every `image` needs an `id`
// ("Template image lacks an ID.") and a bitmap that embedded_image accepts; a thumbnail that
// cannot be made is a client error with the image library's text.
[[nodiscard]] std::expected<std::vector<ImageSlot>, AppError> image_slots(const xml::Document& doc);

// The thumbnail size of a `width` x `height` bitmap: the largest that fits within 100 x 100 with
// the aspect ratio kept (rounded, at least 1), smaller bitmaps scaled up.
struct ThumbnailSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
ThumbnailSize thumbnail_size(std::uint32_t width, std::uint32_t height);

}  // namespace zorv::carousel_templates
