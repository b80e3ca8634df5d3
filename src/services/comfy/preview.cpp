/*
 * Decodes the two kinds of preview-stream message that a render reports: binary image frames into
 * data URLs and progress texts into a fraction. Both decoders answer nothing for input they do not
 * recognise, so a reader can hand them whatever arrives and skip the empty results.
 */
#include "comfy/preview.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "json/json.hpp"

namespace zorv::comfy {

namespace {

// The length is checked before bytes are compared, so short input is simply no match. The cast
// matters where char is signed: '\x89' would be -119 there and not equal the byte 137.
bool begins(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view with) {
  return bytes.size() >= at + with.size() &&
         std::equal(with.begin(), with.end(), bytes.begin() + at,
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

std::string_view sniff_mime(std::span<const std::uint8_t> image) {
  if (begins(image, 0, "\x89PNG")) return "image/png";
  // RIFF is a container for other formats too, so the "WEBP" mark behind its four size bytes must
  // match as well.
  if (image.size() >= 12 && begins(image, 0, "RIFF") && begins(image, 8, "WEBP"))
    return "image/webp";
  return "image/jpeg";
}

}  // namespace

std::optional<std::string> decode_preview_frame(std::span<const std::uint8_t> frame) {
  // The length 4 is spelled out because the literal starts with a NUL and would otherwise make an
  // empty view. More than 8 bytes leaves at least one byte of image.
  if (frame.size() <= 8 || !begins(frame, 0, std::string_view("\0\0\0\1", 4))) return std::nullopt;
  const std::span<const std::uint8_t> image = frame.subspan(8);
  const std::string_view mime = sniff_mime(image);
  // Encoded straight behind the prefix: a second buffer of a large frame's encoding would cost
  // as much as the encoding itself. EVP_EncodeBlock writes padded standard Base64 without line
  // breaks, the same text as hash::base64_encode.
  std::string out("data:");
  out.append(mime).append(";base64,");
  const std::size_t at = out.size();
  // Four characters for each started group of three bytes: 10 bytes give 12 / 3 * 4 = 16.
  const std::size_t encoded = (image.size() + 2) / 3 * 4;
  out.resize(at + encoded + 1);  // the terminating NUL EVP_EncodeBlock writes
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                                      image.data(), static_cast<int>(image.size()));
  // The count returned leaves out the NUL, so this cuts it off again.
  out.resize(at + static_cast<std::size_t>(written));
  return out;
}

std::optional<float> decode_progress_text(std::string_view text) {
  const auto message = json::parse_value(text);
  if (!message || !message->is_object()) return std::nullopt;
  const auto type = message->find("type");
  // A "type" that is not a string compares unequal and is refused here too.
  if (type == message->end() || *type != "progress") return std::nullopt;
  const auto data = message->find("data");
  if (data == message->end() || !data->is_object()) return std::nullopt;
  const auto value = data->find("value");
  const auto max = data->find("max");
  if (value == data->end() || max == data->end() || !value->is_number() || !max->is_number())
    return std::nullopt;
  const double top = max->get<double>();
  if (!(top > 0)) return std::nullopt;
  // 5 of 20 gives 0.25, and 25 of 20 is held at 1.
  return static_cast<float>(std::clamp(value->get<double>() / top, 0.0, 1.0));
}

}  // namespace zorv::comfy
