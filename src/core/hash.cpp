/*
 * Computes SHA-256 and HMAC-SHA-256 through OpenSSL, SipHash-1-3 by hand, and the hex and Base64
 * text forms. OpenSSL failures throw AppError by way of crypto_failure(), while malformed hex or
 * Base64 text gives nullopt. The incremental hashers take data in pieces through update();
 * Sha256::finish() resets its object for the next message, whereas SipHasher13::finish() works on
 * copies and leaves the state open to more data. The string_view overloads forward to the ByteSpan
 * ones.
 */
#include "core/hash.hpp"

#include <cstring>
#include <string>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "core/error.hpp"

namespace zorv::hash {

namespace {

// The one place where OpenSSL failures become AppError.
[[noreturn]] void crypto_failure(const char* op) {
  // Takes the oldest queued error; the rest of this thread's queue is then dropped so that a later
  // failure does not report a stale cause.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text = std::string("OpenSSL ") + op + " failed";
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  throw AppError::io(IoKind::Other, std::move(text));
}

// Explicit fetches are done once: an implicit fetch on every init is slow in OpenSSL 3.
const EVP_MD* sha256_md() {
  // Initialised once, even with several threads arriving together. A failed fetch leaves a null
  // pointer that is kept, so each later call throws too.
  static const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(
      EVP_MD_fetch(nullptr, "SHA256", nullptr), &EVP_MD_free);
  if (!md) crypto_failure("SHA256 fetch");
  return md.get();
}

EVP_MAC* hmac_mac() {
  static const std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(
      EVP_MAC_fetch(nullptr, "HMAC", nullptr), &EVP_MAC_free);
  if (!mac) crypto_failure("HMAC fetch");
  return mac.get();
}

// OpenSSL treats a null data pointer as "no data" in some calls and as an error in others;
// an empty span may carry one, so always hand over a valid address.
const unsigned char* nonnull(ByteSpan s) {
  static const unsigned char empty = 0;
  return s.data() ? s.data() : &empty;
}

}  // namespace

struct Sha256::Impl {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};

  void init() {
    if (!ctx) crypto_failure("EVP_MD_CTX_new");
    if (EVP_DigestInit_ex2(ctx.get(), sha256_md(), nullptr) != 1) crypto_failure("SHA256 init");
  }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { impl_->init(); }
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(ByteSpan data) {
  if (data.empty()) return;
  if (EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()) != 1)
    crypto_failure("SHA256 update");
}

Digest256 Sha256::finish() {
  Digest256 out;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx.get(), out.data(), &len) != 1 || len != out.size())
    crypto_failure("SHA256 final");
  // A finalised context takes no more updates, so it is initialised again here. If that throws,
  // the digest just computed is lost.
  impl_->init();
  return out;
}

std::string Sha256::finish_hex() {
  Digest256 d = finish();
  return hex_encode(ByteSpan(d));
}

Digest256 sha256(ByteSpan data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}

Digest256 sha256(std::string_view data) { return sha256(bytes_of(data)); }

std::string sha256_hex(ByteSpan data) {
  Digest256 d = sha256(data);
  return hex_encode(ByteSpan(d));
}

std::string sha256_hex(std::string_view data) { return sha256_hex(bytes_of(data)); }

Digest256 hmac_sha256(ByteSpan key, ByteSpan data) {
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(hmac_mac()),
                                                                 &EVP_MAC_CTX_free);
  if (!ctx) crypto_failure("EVP_MAC_CTX_new");
  // OSSL_PARAM takes a non-const pointer and does not copy the name, so this array must outlive
  // the EVP_MAC_init call. The size 0 below makes OpenSSL measure the string itself.
  char digest_name[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end(),
  };
  // A null key means "keep the previous key" to EVP_MAC_init; an empty key must still be set.
  if (EVP_MAC_init(ctx.get(), nonnull(key), key.size(), params) != 1) crypto_failure("HMAC init");
  if (!data.empty() && EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1)
    crypto_failure("HMAC update");
  Digest256 out;
  std::size_t len = 0;
  if (EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size())
    crypto_failure("HMAC final");
  return out;
}

Digest256 hmac_sha256(std::string_view key, std::string_view data) {
  return hmac_sha256(bytes_of(key), bytes_of(data));
}

// ---- SipHash-1-3 ----

namespace {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

}  // namespace

// The key is (0, 0), so the initial state is the bare constants.
SipHasher13::SipHasher13()
    : v0_(0x736f6d6570736575ULL),
      v1_(0x646f72616e646f6dULL),
      v2_(0x6c7967656e657261ULL),
      v3_(0x7465646279746573ULL) {}

// Mixes in one 8-byte word with a single round, the 1 of SipHash-1-3; finish() runs the 3.
void SipHasher13::compress(std::uint64_t m) {
  v3_ ^= m;
  sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void SipHasher13::update(ByteSpan data) {
  length_ += data.size();
  std::size_t i = 0;
  // Top up the pending word first.
  while (ntail_ != 0 && i < data.size()) {
    // Bytes fill the word from its low end: with ntail_ at 3 the next byte is shifted by 24 bits.
    // How the input is split into pieces therefore does not change the result.
    tail_ |= std::uint64_t(data[i++]) << (8 * ntail_);
    if (++ntail_ == 8) {
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
  for (; i + 8 <= data.size(); i += 8) {
    std::uint64_t m = 0;
    // Starting from the last byte reads a little-endian word on any host: 01 02 and six zero bytes
    // give 0x0201.
    for (int k = 7; k >= 0; --k) m = (m << 8) | data[i + k];
    compress(m);
  }
  // At most seven bytes are left, so ntail_ stays below 8 between calls and the top byte of tail_
  // stays free for the length.
  for (; i < data.size(); ++i) tail_ |= std::uint64_t(data[i]) << (8 * ntail_++);
}

std::uint64_t SipHasher13::finish() const {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // The last word carries the length modulo 256 above the pending bytes; 258 bytes put 2 in the
  // top byte. This separates a short input from the same input with a zero byte added.
  const std::uint64_t b = ((length_ & 0xff) << 56) | tail_;
  v3 ^= b;
  sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  for (int r = 0; r < 3; ++r) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t siphash13(ByteSpan data) {
  SipHasher13 h;
  h.update(data);
  return h.finish();
}

std::uint64_t siphash13(std::string_view data) { return siphash13(bytes_of(data)); }

// ---- hex ----

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hex_encode(ByteSpan data) {
  std::string out;
  out.resize(data.size() * 2);
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kHexDigits[data[i] >> 4];
    out[2 * i + 1] = kHexDigits[data[i] & 15];
  }
  return out;
}

std::string hex_encode(std::string_view data) { return hex_encode(bytes_of(data)); }

// Accepts either letter case; an odd length or one non-hex character rejects the whole text. Empty
// text gives an empty vector, not nullopt.
std::optional<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = std::uint8_t((hi << 4) | lo);
  }
  return out;
}

// ---- Base64 ----

namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool is_url(Base64 f) { return f == Base64::url_safe || f == Base64::url_safe_no_pad; }
bool is_padded(Base64 f) { return f == Base64::standard || f == Base64::url_safe; }

// Inverts an alphabet: indexed by character, it gives the value 0 to 63, or -1 for a character
// outside the alphabet, '=' included. With 256 entries, any unsigned char is a valid index.
struct DecodeTable {
  std::array<std::int8_t, 256> v;
  explicit constexpr DecodeTable(const char* alphabet) : v() {
    for (auto& x : v) x = -1;
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(alphabet[i])] = std::int8_t(i);
  }
};

constexpr DecodeTable kStdTable(kStdAlphabet);
constexpr DecodeTable kUrlTable(kUrlAlphabet);

}  // namespace

std::string base64_encode(ByteSpan data, Base64 form) {
  const char* a = is_url(form) ? kUrlAlphabet : kStdAlphabet;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit indexes: 4D 61 6E gives 19, 22, 5, 46, written
    // as TWFu.
    std::uint32_t n =
        (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8) | data[i + 2];
    out += a[(n >> 18) & 63];
    out += a[(n >> 12) & 63];
    out += a[(n >> 6) & 63];
    out += a[n & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest == 1) {
    // A single byte needs two characters, the second holding its low 2 bits and four zero bits: 4D
    // becomes TQ, or TQ== when padded.
    std::uint32_t n = std::uint32_t(data[i]) << 16;
    out += a[(n >> 18) & 63];
    out += a[(n >> 12) & 63];
    if (is_padded(form)) out += "==";
  } else if (rest == 2) {
    std::uint32_t n = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8);
    out += a[(n >> 18) & 63];
    out += a[(n >> 12) & 63];
    out += a[(n >> 6) & 63];
    if (is_padded(form)) out += '=';
  }
  return out;
}

std::string base64_encode(std::string_view data, Base64 form) {
  return base64_encode(bytes_of(data), form);
}

std::optional<Bytes> base64_decode(std::string_view text, Base64 form) {
  const auto& table = is_url(form) ? kUrlTable.v : kStdTable.v;
  std::size_t data_len = text.size();
  if (is_padded(form)) {
    // Padded forms need a multiple of four characters and lose at most two trailing '='. One left
    // anywhere else, or present in an unpadded form, fails the table lookup below.
    if (text.size() % 4 != 0) return std::nullopt;
    if (data_len > 0 && text[data_len - 1] == '=') --data_len;
    if (data_len > 0 && text[data_len - 1] == '=') --data_len;
  }
  // A lone character in the last group carries only 6 bits: never a whole byte.
  if (data_len % 4 == 1) return std::nullopt;

  Bytes out;
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int nbits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    int v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    // acc holds just the bits not yet written, 12 at most. For TQ it is 19, then 19 * 64 + 16 =
    // 1232 with nbits at 12; shifting right by 4 writes 0x4D and leaves 0. TR would leave 1 and be
    // refused at the end.
    acc = (acc << 6) | std::uint32_t(v);
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      out.push_back(std::uint8_t((acc >> nbits) & 0xff));
      acc &= (1u << nbits) - 1;
    }
  }
  // Bits left over from the last character must be zero, or two texts would decode alike.
  if (acc != 0) return std::nullopt;
  return out;
}

}  // namespace zorv::hash
