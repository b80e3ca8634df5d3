/*
 * Bounds the length of texts by throwing a 400 client error when one is over its cap, and does
 * nothing otherwise. Ids and file names are measured in bytes and names in characters, all through
 * one helper that words the refusal; longer written texts have a separate message.
 */
#include "core/text_caps.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/text.hpp"

namespace zorv::text_caps {

namespace {

void refuse_longer(std::string_view argument, std::size_t length, std::size_t cap,
                   std::string_view unit) {
  // A length equal to the cap passes: an id of 128 bytes is taken, one of 129 is refused.
  if (length > cap)
    throw AppError::client(400, fmt::format("{} is too long: at most {} {}", argument, cap, unit));
}

}  // namespace

void check_text_cap(std::string_view argument, std::string_view text, std::size_t cap) {
  if (text.size() > cap)
    throw AppError::client(400, fmt::format("{} exceeds the {}-byte cap.", argument, cap));
}

void check_id(std::string_view argument, std::string_view id) {
  refuse_longer(argument, id.size(), kMaxIdBytes, "bytes");
}

bool id_within_cap(std::string_view id) { return id.size() <= kMaxIdBytes; }

void check_file_name(std::string_view argument, std::string_view name) {
  refuse_longer(argument, name.size(), kMaxFileNameBytes, "bytes");
}

void check_name(std::string_view argument, std::string_view name) {
  // Counting characters walks the text; a text within the cap in bytes is within it in
  // characters too.
  if (name.size() > kMaxNameChars)
    refuse_longer(argument, text::char_count(name), kMaxNameChars, "characters");
}

}  // namespace zorv::text_caps
