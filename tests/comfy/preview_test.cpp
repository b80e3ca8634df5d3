// The two kinds of preview-stream message: image frames and progress texts.
#include "comfy/preview.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/hash.hpp"

namespace zorv::comfy {
namespace {

// The range constructor copies by length, so zero bytes inside a frame survive; building from a C
// string would stop at the first one.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(PreviewFrames, DataUrlOfTheImage) {
  using namespace std::string_literals;
  // The s suffix makes a std::string of all eight bytes; as a plain literal the text would be
  // empty, since its first byte is zero. The event is big-endian: 0,0,0,1 reads as 1, while
  // 1,0,0,0 in the wrong-order case below does not.
  const std::string preview = "\0\0\0\1\0\0\0\2"s;  // event 1; the format code is not read
  struct Case {
    const char* name;
    std::string frame;
    std::optional<std::string> mime;  // nothing expected when absent
  };
  // The type comes from the first bytes after the eight-byte header, with JPEG as the answer for
  // whatever is not recognised, even a single byte. PNG needs more than its first three signature
  // bytes. WebP needs RIFF at 0 and WEBP at 8, so twelve bytes: "RIFF", four size bytes and "WEB"
  // make eleven and fall back to JPEG.
  const Case cases[] = {
      {"header only", preview, std::nullopt},
      {"another event", "\0\0\0\2\0\0\0\1\xff\xd8\xff\xe0"s, std::nullopt},
      {"event in the wrong byte order", "\1\0\0\0\0\0\0\1\xff\xd8\xff\xe0"s, std::nullopt},
      {"short frame", "\0\0\0\1"s, std::nullopt},
      {"png", preview + "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
      {"webp", preview + "RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"jpeg", preview + "\xff\xd8\xff\xe0\0\x10JFIF"s, "image/jpeg"},
      {"one byte", preview + "\x89"s, "image/jpeg"},
      {"three bytes of a png signature", preview + "\x89PN"s, "image/jpeg"},
      {"riff without webp", preview + "RIFF\x24\0\0\0WAVEfmt "s, "image/jpeg"},
      {"riff and webp in eleven bytes", preview + "RIFF\0\0\0\0WEB"s, "image/jpeg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> frame = bytes(c.frame);
    const std::optional<std::string> got = decode_preview_frame(frame);
    if (!c.mime) {
      // The message is evaluated only when the expectation fails, which is when got holds a value,
      // so the dereference cannot meet an empty optional.
      EXPECT_FALSE(got) << *got;
      continue;
    }
    // Just the header is cut off; the signature bytes that decided the type are part of the image
    // and stay in the payload.
    const std::string payload = c.frame.substr(8);
    EXPECT_EQ(got, "data:" + *c.mime + ";base64," + hash::base64_encode(payload));
  }
}

TEST(PreviewFrames, ProgressFraction) {
  // The fraction is value divided by max, held within 0 and 1: 30/20 gives 1 and -3/20 gives 0. A
  // max of zero or below gives nothing rather than a clamped result, and numbers written as text
  // are not converted.
  const std::pair<const char*, std::optional<float>> cases[] = {
      {R"({"type":"progress","data":{"value":5,"max":20}})", 0.25f},
      {R"({"type":"progress","data":{"value":2.5,"max":10.0,"prompt_id":"p"}})", 0.25f},
      {R"({"type":"progress","data":{"value":30,"max":20}})", 1.0f},
      {R"({"type":"progress","data":{"value":-3,"max":20}})", 0.0f},
      {R"({"type":"progress","data":{"value":1,"max":3}})", static_cast<float>(1.0 / 3.0)},
      {R"({"type":"progress","data":{"value":5,"max":0}})", std::nullopt},
      {R"({"type":"progress","data":{"value":5,"max":-20}})", std::nullopt},
      {R"({"type":"progress","data":{"value":"5","max":20}})", std::nullopt},
      {R"({"type":"progress","data":{"value":5,"max":"20"}})", std::nullopt},
      {R"({"type":"progress","data":{"value":5}})", std::nullopt},
      {R"({"type":"progress"})", std::nullopt},
      {R"({"type":"executing","data":{"value":5,"max":20}})", std::nullopt},
      {R"(["progress"])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  // The floats are compared exactly, which is why the want for one third is computed and narrowed
  // instead of typed as a rounded decimal.
  for (const auto& [text, want] : cases) EXPECT_EQ(decode_progress_text(text), want) << text;
}

}  // namespace
}  // namespace zorv::comfy
