#pragma once
// zorv::fontdb WOFF2 decoding: a WOFF2 font file as the sfnt (TrueType or CFF) it packs, through
// the system's decoder, which is loaded on the first WOFF2 file instead of at every start.
// Any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zorv::fontdb::internal {

// The decoded font, at most 30 MiB (the decoder's own bound); nothing when the file does not
// decode or the decoder library cannot be loaded (logged once).
std::optional<std::string> decode_woff2(const std::uint8_t* data, std::size_t size);

}  // namespace zorv::fontdb::internal
