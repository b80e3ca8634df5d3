/*
 * Computes SHA-256 and HMAC-SHA-256 through OpenSSL, and SipHash-1-3, hex and Base64 in plain
 * code. The OpenSSL part fetches its algorithms once and shares them between calls, and its
 * failures leave as AppError through a single function. The decoders instead answer nullopt for
 * malformed text. Both hashers take input in pieces through update(), and one-shot functions wrap
 * them. SipHasher13::finish() leaves its state alone, whereas Sha256::finish() starts a new
 * message.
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
  // Takes the oldest queued error, then empties this thread's queue, so a later failure does not
  // report a leftover from this one.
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
  // A function-local static is initialised once, even when threads race here. A failed fetch is
  // remembered too: the pointer stays null and each later call throws.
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

// Makes the one-time fetch happen at a moment the caller picks, and turns its failure into false
// rather than an exception.
bool prefetch_sha256() {
  try {
    return sha256_md() != nullptr;
  } catch (const AppError&) {
    return false;
  }
}

struct Sha256::Impl {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};

  // Serves both the first start and the restart after each digest, so the null check on the
  // context sits here rather than in the constructor.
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
  // An empty span may hold a null pointer, and adding no bytes leaves the digest unchanged, so
  // OpenSSL is not called.
  if (data.empty()) return;
  if (EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()) != 1)
    crypto_failure("SHA256 update");
}

Digest256 Sha256::finish() {
  Digest256 out;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx.get(), out.data(), &len) != 1 || len != out.size())
    crypto_failure("SHA256 final");
  // A finalised context accepts no more data until it is initialised again; this makes the object
  // ready for the next message.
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
  // The parameter constructor takes a non-const char pointer and stores it without copying, so
  // this must be a writable array that lives until EVP_MAC_init has read it. The size 0 passed
  // below makes OpenSSL measure the string.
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

// `b` must lie in 1 to 63, because a 64-bit shift by 64 is undefined; the callers pass constants
// from 13 to 32.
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

// One round per message word is the "1" in SipHash-1-3. The word goes into v3 before the round and
// into v0 after it, and finish() treats its last word the same way.
void SipHasher13::compress(std::uint64_t m) {
  v3_ ^= m;
  sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

// Splitting the input differently does not change the hash, because up to 7 bytes wait in tail_
// with their count in ntail_. After updates of 5 and 6 bytes, the second call uses 3 bytes to
// complete a word, compresses it and leaves 3 pending: 11 = 8 + 3.
void SipHasher13::update(ByteSpan data) {
  length_ += data.size();
  std::size_t i = 0;
  // Top up the pending word first.
  while (ntail_ != 0 && i < data.size()) {
    tail_ |= std::uint64_t(data[i++]) << (8 * ntail_);
    if (++ntail_ == 8) {
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
  for (; i + 8 <= data.size(); i += 8) {
    std::uint64_t m = 0;
    // Builds the word low byte first whatever the host's byte order: bytes 01 02 followed by zeros
    // give 0x0201.
    for (int k = 7; k >= 0; --k) m = (m << 8) | data[i + k];
    compress(m);
  }
  // At most 7 bytes remain. If any do, the pending word was empty on reaching this point, so
  // ntail_ counts up from 0 and cannot reach 8.
  for (; i < data.size(); ++i) tail_ |= std::uint64_t(data[i]) << (8 * ntail_++);
}

// Works on copies of the state, so more data may be added afterwards and finish() called again.
std::uint64_t SipHasher13::finish() const {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // The last word holds the pending bytes with the total length modulo 256 on top. At most 7 bytes
  // are pending, so they never overlap the top byte; for 11 bytes of input that byte is 0x0b.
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

// Accepts both letter cases. Empty text gives empty bytes, while an odd length or any other
// character gives nullopt.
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

// The two characters of every 12-bit value: three bytes become two look-ups.
struct PairTable {
  std::array<char, 2 * 4096> pairs;
  explicit constexpr PairTable(const char* alphabet) : pairs() {
    // For v = 65 both halves are 1, so the pair is "BB" in either alphabet.
    for (int v = 0; v < 4096; ++v) {
      pairs[2 * v] = alphabet[v >> 6];
      pairs[2 * v + 1] = alphabet[v & 63];
    }
  }
};

// The value of a character already shifted to its place in a group of four, one table per
// place; a character outside the alphabet sets bits above the 24 a group carries.
struct DecodeTables {
  // Placed values of valid characters stay below 2^24, so ORing them never sets a bit of this
  // mask; one bad character sets all eight.
  static constexpr std::uint32_t kBad = 0xFF000000u;
  std::array<std::uint32_t, 256> value;  // unshifted, for the last group's checks
  std::array<std::array<std::uint32_t, 256>, 4> placed;
  explicit constexpr DecodeTables(const char* alphabet) : value(), placed() {
    for (auto& v : value) v = kBad;
    for (auto& table : placed) {
      for (auto& v : table) v = kBad;
    }
    for (std::uint32_t i = 0; i < 64; ++i) {
      const auto c = static_cast<unsigned char>(alphabet[i]);
      value[c] = i;
      // Place 0 is the leftmost character and shifts by 18, place 3 shifts by 0. "B", with value
      // 1, is stored as 262144, 4096, 64 and 1.
      for (int place = 0; place < 4; ++place) placed[place][c] = i << (18 - 6 * place);
    }
  }
};

constexpr PairTable kStdPairs(kStdAlphabet);
constexpr PairTable kUrlPairs(kUrlAlphabet);
constexpr DecodeTables kStdTables(kStdAlphabet);
constexpr DecodeTables kUrlTables(kUrlAlphabet);

}  // namespace

std::string base64_encode(ByteSpan data, Base64 form) {
  const char* a = is_url(form) ? kUrlAlphabet : kStdAlphabet;
  const char* pairs = (is_url(form) ? kUrlPairs : kStdPairs).pairs.data();
  const std::size_t whole = data.size() / 3;
  const std::size_t rest = data.size() - whole * 3;
  // One leftover byte needs two characters and two need three; padding fills either up to four.
  // Four input bytes thus take 8 characters padded and 6 unpadded.
  const std::size_t size = whole * 4 + (rest == 0 ? 0 : is_padded(form) ? 4 : rest + 1);
  std::string out;
  // Writes straight into the string's buffer without zero-filling it first. The lambda must fill
  // exactly `size` characters, the length it returns.
  out.resize_and_overwrite(size, [&](char* o, std::size_t) {
    const std::uint8_t* in = data.data();
    for (std::size_t g = 0; g < whole; ++g, in += 3, o += 4) {
      // "Man" gives n = 0x4D616E. The upper 12 bits, 0x4D6, split into 19 and 22, or "TW"; the
      // lower, 0x16E, into 5 and 46, or "Fu".
      const std::uint32_t n =
          (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | std::uint32_t{in[2]};
      std::memcpy(o, pairs + 2 * (n >> 12), 2);
      std::memcpy(o + 2, pairs + 2 * (n & 0xFFF), 2);
    }
    if (rest != 0) {
      // Missing bytes count as zero bits. A lone "M" gives 0x4D0000, hence 19 and 16, or "TQ",
      // then "==" in the padded forms.
      const std::uint32_t n = (std::uint32_t{in[0]} << 16) |
                              (rest == 2 ? std::uint32_t{in[1]} << 8 : 0u);
      *o++ = a[(n >> 18) & 63];
      *o++ = a[(n >> 12) & 63];
      if (rest == 2) *o++ = a[(n >> 6) & 63];
      if (is_padded(form)) {
        *o++ = '=';
        if (rest == 1) *o++ = '=';
      }
    }
    return size;
  });
  return out;
}

std::string base64_encode(std::string_view data, Base64 form) {
  return base64_encode(bytes_of(data), form);
}

std::optional<Bytes> base64_decode(std::string_view text, Base64 form) {
  const DecodeTables& tables = is_url(form) ? kUrlTables : kStdTables;
  std::size_t data_len = text.size();
  if (is_padded(form)) {
    // Padded forms demand full groups and lose at most two "=" signs. Any other "=" is outside the
    // alphabet and is refused below, as is every "=" in the unpadded forms.
    if (text.size() % 4 != 0) return std::nullopt;
    if (data_len > 0 && text[data_len - 1] == '=') --data_len;
    if (data_len > 0 && text[data_len - 1] == '=') --data_len;
  }
  // A lone character in the last group carries only 6 bits: never a whole byte.
  const std::size_t tail = data_len % 4;
  if (tail == 1) return std::nullopt;
  const std::size_t whole = data_len / 4;

  // A last group of two characters yields one byte and one of three yields two.
  Bytes out(whole * 3 + (tail == 0 ? 0 : tail - 1));
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::uint8_t* o = out.data();
  const auto& p = tables.placed;
  // Groups are decoded without a test each; one bad character anywhere shows in `bad` at the end.
  std::uint32_t bad = 0;
  for (std::size_t g = 0; g < whole; ++g, in += 4, o += 3) {
    const std::uint32_t n = p[0][in[0]] | p[1][in[1]] | p[2][in[2]] | p[3][in[3]];
    // Bytes from a bad group are still written to `out`, but the test after the loop drops the
    // whole buffer.
    bad |= n;
    o[0] = static_cast<std::uint8_t>(n >> 16);
    o[1] = static_cast<std::uint8_t>(n >> 8);
    o[2] = static_cast<std::uint8_t>(n);
  }
  if ((bad & DecodeTables::kBad) != 0) return std::nullopt;
  if (tail != 0) {
    std::uint32_t acc = 0;
    for (std::size_t i = 0; i < tail; ++i) {
      const std::uint32_t v = tables.value[in[i]];
      if (v == DecodeTables::kBad) return std::nullopt;
      acc = (acc << 6) | v;
    }
    // Bits left over from the last character must be zero, or two texts would decode alike.
    const unsigned spare = tail == 2 ? 4 : 2;
    // "TQ" gives 19 * 64 + 16 = 1232, whose low four bits are zero, and 1232 >> 4 is 77, "M". "TR"
    // gives 1233 and is refused. Three characters carry 18 bits: two bytes and 2 spare bits.
    if ((acc & ((1u << spare) - 1)) != 0) return std::nullopt;
    acc >>= spare;
    if (tail == 3) *o++ = static_cast<std::uint8_t>(acc >> 8);
    *o = static_cast<std::uint8_t>(acc);
  }
  return out;
}

}  // namespace zorv::hash
