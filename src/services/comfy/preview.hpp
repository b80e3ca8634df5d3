#pragma once
// zorv::comfy preview-stream messages: the binary frame of a live preview image and the text
// frame of a progress report, each turned into what a render passes on to its callback.
// Pure functions of their arguments; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zorv::comfy {

// A preview frame (event code 1, big-endian, then four bytes not read, then the image) as
// "data:<type>;base64,<padded standard Base64>", the type sniffed from the image's first bytes
// (PNG, WebP, else JPEG). Nothing for another event code or a frame of 8 bytes or fewer.
std::optional<std::string> decode_preview_frame(std::span<const std::uint8_t> frame);

// value / max of a {"type":"progress","data":{"value","max"}} message, limited to 0..1; nothing
// for text that is not JSON, another type, a member that is missing or not a number, or a max
// of 0 or less.
std::optional<float> decode_progress_text(std::string_view text);

}  // namespace zorv::comfy
