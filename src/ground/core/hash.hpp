#pragma once
// Digests and byte encodings: SHA-256 (one-shot and streaming), HMAC-SHA-256, SipHash-1-3 for
// cache keys, hex and Base64 (RFC 4648, standard and URL-safe, padded or not).
// All functions are pure and may be called from any thread; a Sha256 or SipHasher13 object
// belongs to one thread at a time. Decoders never throw: bad input gives std::nullopt.
// The OpenSSL-backed functions throw AppError only when the crypto library itself fails
// (out of memory, provider missing), which is not an outcome callers branch on.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>


namespace zorv::hash {

using ByteSpan = std::span<const std::uint8_t>;
using Bytes = std::vector<std::uint8_t>;
using Digest256 = std::array<std::uint8_t, 32>;

// The bytes of a text, for the ByteSpan overloads.
inline ByteSpan bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Digest256 sha256(ByteSpan data);
Digest256 sha256(std::string_view data);
// Lower-case hex of the SHA-256 digest (64 characters).
std::string sha256_hex(ByteSpan data);
std::string sha256_hex(std::string_view data);

// Fetches the SHA-256 digest from the crypto library ahead of the first digest, which would
// otherwise wait for it; false when the library has none. Any thread.
bool prefetch_sha256();

// Streaming SHA-256 for data that does not fit in memory at once (files, downloads).
// finish() returns the digest and resets the hasher, so it can start a new message.
// A moved-from hasher may only be assigned to or destroyed.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(ByteSpan data);
  void update(std::string_view data) { update(bytes_of(data)); }
  Digest256 finish();
  std::string finish_hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// HMAC-SHA-256 (RFC 2104); any key length, including empty.
Digest256 hmac_sha256(ByteSpan key, ByteSpan data);
Digest256 hmac_sha256(std::string_view key, std::string_view data);

// SipHash-1-3 with the all-zero 128-bit key, 64-bit result. Stable across runs and
// machines, so it may name things on disk (cache keys); not a defence against chosen input.
std::uint64_t siphash13(ByteSpan data);
std::uint64_t siphash13(std::string_view data);

// Incremental SipHash-1-3 (zero key): feeding the bytes in any split gives the same value as
// siphash13 of their concatenation. finish() does not change the state.
class SipHasher13 {
 public:
  SipHasher13();
  void update(ByteSpan data);
  void update(std::string_view data) { update(bytes_of(data)); }
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t m);
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;      // pending bytes, little-endian
  std::size_t ntail_ = 0;       // how many bytes are pending (0..7)
  std::uint64_t length_ = 0;    // total bytes fed
};

// Lower-case hex.
std::string hex_encode(ByteSpan data);
std::string hex_encode(std::string_view data);
// Either case; nullopt on an odd length or a character that is not a hex digit.
std::optional<Bytes> hex_decode(std::string_view text);

// The four RFC 4648 Base64 forms: the standard alphabet (+/) or the URL-safe one (-_),
// with "=" padding to a multiple of four characters or without it.
enum class Base64 { standard, standard_no_pad, url_safe, url_safe_no_pad };

std::string base64_encode(ByteSpan data, Base64 form = Base64::standard);
std::string base64_encode(std::string_view data, Base64 form = Base64::standard);
// Strict: only the form's alphabet, no white space, padding exactly as the form requires
// (present and complete when padded, absent when not), and unused trailing bits zero, so
// every byte string has exactly one accepted text.
std::optional<Bytes> base64_decode(std::string_view text, Base64 form = Base64::standard);


}  // namespace zorv::hash
