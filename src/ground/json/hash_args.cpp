#include "json/hash_args.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "json/json.hpp"

namespace zorv::json {

std::string hash_args(const nlohmann::json& value) {
  // The record layer's compact writer is the canonical form: key-sorted objects (nlohmann::json
  // keeps its members ordered by byte-wise key comparison), the fixed number layout and the
  // minimal string escapes.
  const std::string canonical = dump_compact(value);
  const hash::Digest256 digest = hash::sha256(std::string_view(canonical));
  return hash::hex_encode(hash::ByteSpan(digest.data(), 16));
}

}  // namespace zorv::json
