/*
 * Checks the hash and text-encoding functions against fixed vectors, and against simple reference
 * versions written here where fixed vectors would cover too little. SHA-256 and SipHash are each
 * run in one call and in pieces, since the way a message is split must not change the result. The
 * hex and Base64 tests go both ways: encoded text must decode to the same bytes, and malformed
 * text must give an empty optional. The small helpers at the top build the byte patterns that the
 * tests share.
 */
#include "core/hash.hpp"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorv::hash {
namespace {

std::string hex_of(const Digest256& d) { return hex_encode(ByteSpan(d)); }

Bytes repeat(std::uint8_t b, std::size_t n) { return Bytes(n, b); }

// Consecutive byte values starting at `from`, wrapping after 255: counting(3, 1) is 01 02 03, and
// counting(256) holds each byte value once.
Bytes counting(std::size_t n, std::uint8_t from = 0) {
  Bytes v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::uint8_t(from + i);
  return v;
}

// ---- SHA-256 ----

TEST(Sha256, Fips180Vectors) {
  struct Case {
    std::string input;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
       "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // Cut to 20 characters so that a failure in the million-byte row does not print the whole
    // input.
    SCOPED_TRACE(c.input.substr(0, 20));
    EXPECT_EQ(sha256_hex(c.input), c.hex);
    EXPECT_EQ(hex_of(sha256(bytes_of(c.input))), c.hex);
  }
}

TEST(Sha256, StreamingMatchesOneShotForAnySplit) {
  const std::string data(1'000'000, 'a');
  // Chunk sizes around the 64-byte block, plus a file-sized buffer.
  for (std::size_t chunk : {1u, 7u, 63u, 64u, 65u, 4096u, 65536u}) {
    SCOPED_TRACE(chunk);
    Sha256 h;
    // substr shortens the last piece by itself. With 65536-byte chunks there are 15 full ones
    // (983040 bytes) and a final one of 16960.
    for (std::size_t i = 0; i < data.size(); i += chunk)
      h.update(std::string_view(data).substr(i, chunk));
    EXPECT_EQ(h.finish_hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  }
}

TEST(Sha256, FinishResetsForTheNextMessage) {
  Sha256 h;
  h.update("ab");
  h.update(ByteSpan{});  // an empty update changes nothing
  h.update("c");
  EXPECT_EQ(h.finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Nothing was fed in since the previous finish, so this is the digest of the empty message.
  // Left-over state from "abc" would show up here.
  EXPECT_EQ(h.finish_hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  h.update("abc");
  // The move happens with "abc" already fed in, so the unfinished state has to travel with the
  // object.
  Sha256 moved = std::move(h);
  EXPECT_EQ(hex_of(moved.finish()), sha256_hex("abc"));
}

// ---- HMAC-SHA-256 (RFC 4231) ----

TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    const char* name;
    Bytes key;
    Bytes data;
    const char* hex;  // case 5 checks only the first 128 bits, as the RFC does
  };
  auto b = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  const Case cases[] = {
      {"1", repeat(0x0b, 20), b("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", b("Jefe"), b("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", repeat(0xaa, 20), repeat(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", counting(25, 1), repeat(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"5", repeat(0x0c, 20), b("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
      {"6", repeat(0xaa, 131), b("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", repeat(0xaa, 131),
       b("This is a test using a larger than block-size key and a larger than block-size data. "
         "The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = hex_of(hmac_sha256(ByteSpan(c.key), ByteSpan(c.data)));
    // Compares only as many digits as the row lists: 32 hex digits (128 bits) in case 5, and the
    // full 64 in the others.
    EXPECT_EQ(got.substr(0, std::string_view(c.hex).size()), c.hex);
  }
}

TEST(HmacSha256, EmptyKeyAndDataAreStillKeyed) {
  // An empty key must not be mistaken for "reuse the previous key".
  EXPECT_EQ(hex_of(hmac_sha256(std::string_view{}, std::string_view{})),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  // If an empty key fell back to the key used before it, both sides could end up keyed with "k"
  // and match.
  EXPECT_NE(hmac_sha256("k", "data"), hmac_sha256("", "data"));
  EXPECT_EQ(hmac_sha256("Jefe", "what do ya want for nothing?"),
            hmac_sha256(bytes_of("Jefe"), bytes_of("what do ya want for nothing?")));
}

// ---- SipHash ----

// A direct transcription of the SipHash algorithm description (Aumasson and Bernstein),
// generic in its round counts and key, used to check the production hasher.
std::uint64_t reference_siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                                const Bytes& m) {
  // Valid for b from 1 to 63 only; b = 0 would shift a 64-bit value by 64, which is undefined. The
  // amounts used below are 13, 16, 17, 21 and 32.
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
  std::uint64_t v1 = k1 ^ 0x646f72616e646f6dULL;
  std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
  std::uint64_t v3 = k1 ^ 0x7465646279746573ULL;
  auto sipround = [&] {
    // The statements must stay in this order, because each one works on values already changed by
    // those before it.
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  // The message padded with zeros to 8n - 1 bytes, then the length mod 256.
  Bytes padded = m;
  while (padded.size() % 8 != 7) padded.push_back(0);
  // The length byte completes the last word. A 15-byte message needs no zeros and becomes 16 bytes
  // ending in 0f; a 16-byte one gets seven zeros and then 10, making 24. An empty message still
  // yields one word, all zero.
  padded.push_back(std::uint8_t(m.size() & 0xff));
  for (std::size_t i = 0; i < padded.size(); i += 8) {
    std::uint64_t w = 0;
    // Assembles the word with the first byte in the lowest bits, whatever the byte order of the
    // machine.
    for (int k = 0; k < 8; ++k) w |= std::uint64_t(padded[i + k]) << (8 * k);
    // The word goes into v3 before the rounds and into v0 after them; swapping the two gives a
    // different hash.
    v3 ^= w;
    for (int r = 0; r < c_rounds; ++r) sipround();
    v0 ^= w;
  }
  v2 ^= 0xff;
  for (int r = 0; r < d_rounds; ++r) sipround();
  return v0 ^ v1 ^ v2 ^ v3;
}

TEST(SipHash, ReferenceTranscriptionMatchesPublishedSipHash24Vectors) {
  // Key 00..0f; the paper's worked example (15 bytes 00..0e) and the first two entries of
  // the reference implementation's 64-bit vector table (empty input, one byte 00).
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  // The transcription is checked here with 2 and 4 rounds, where there are published values,
  // before the tests below rely on it with 1 and 3.
  EXPECT_EQ(reference_siphash(2, 4, k0, k1, counting(15)), 0xa129ca6149be45e5ULL);
  EXPECT_EQ(reference_siphash(2, 4, k0, k1, {}), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(reference_siphash(2, 4, k0, k1, counting(1)), 0x74f839c593dc67fdULL);
}

TEST(SipHash, Siphash13MatchesKnownValues) {
  // SipHash-1-3 with key (0, 0) of the bytes 00, 01, .. n-1: the values a Rust 1.95
  // std DefaultHasher (that same function) gives through Hasher::write and finish.
  const std::uint64_t expected[] = {
      0xd1fba762150c532cULL, 0x68a914128e01e473ULL, 0x010bac45c41e3669ULL,
      0x4d4c9a4a8ef6e0adULL, 0x7cc43f98813e4dbdULL, 0x5abe2169dff36275ULL,
      0xe3c25f87624f1cdbULL, 0x2f098ab0c751325aULL, 0xead411e67ebe2eeaULL,
      0x75927f9d95124362ULL, 0xaf9f77a65ab51a1dULL, 0xfe64ce8b6617fcffULL,
      0xa6baf4fb0f9fe1c2ULL, 0xa0cf3211850f8e0dULL, 0x7f86049379fbfe67ULL,
      0xf30eb725bb91c9eaULL, 0x8972188433a5c5b7ULL,
  };
  // Lengths 0 to 16 cover an empty input, each partial word, and one and two full words. At 8 and
  // 16 no message bytes are left over, so the last word carries just the length.
  for (std::size_t n = 0; n < std::size(expected); ++n) {
    SCOPED_TRACE(n);
    const Bytes m = counting(n);
    EXPECT_EQ(siphash13(ByteSpan(m)), expected[n]);
    EXPECT_EQ(reference_siphash(1, 3, 0, 0, m), expected[n]);
  }
  EXPECT_EQ(siphash13("hello"), 0xe2e77b41cb4e1f9eULL);
  EXPECT_EQ(siphash13("The quick brown fox jumps over the lazy dog"), 0x8df676d3d00c451eULL);
}

TEST(SipHash, LongInputsMatchTheReference) {
  // Past 255 bytes only the low byte of the length enters the last word.
  for (std::size_t n : {255u, 256u, 257u, 1000u, 4099u}) {
    // The low byte of the length is 255, 0, 1, 232 and 3 for these sizes, so 256 has the same
    // length byte as an empty message.
    SCOPED_TRACE(n);
    Bytes m(n);
    // The cast keeps the low byte, as in i = 9: 286 becomes 30. Since 31 is odd, the pattern
    // repeats only after 256 bytes.
    for (std::size_t i = 0; i < n; ++i) m[i] = std::uint8_t(i * 31 + 7);
    EXPECT_EQ(siphash13(ByteSpan(m)), reference_siphash(1, 3, 0, 0, m));
  }
  Bytes cycle(1000);
  for (std::size_t i = 0; i < cycle.size(); ++i) cycle[i] = std::uint8_t(i);
  EXPECT_EQ(siphash13(ByteSpan(cycle)), 0x498f889ac054d2d8ULL);  // also from the Rust hasher
}

TEST(SipHash, IncrementalEqualsOneShotForEverySplit) {
  const Bytes m = counting(40, 3);
  const std::uint64_t whole = siphash13(ByteSpan(m));
  // Cuts the 40 bytes into [0, a), [a, b) and [b, 40). Pieces are empty when a is 0, b equals a,
  // or b is 40, and cuts fall both on and between the 8-byte word boundaries.
  for (std::size_t a = 0; a <= m.size(); ++a) {
    for (std::size_t b = a; b <= m.size(); b += 3) {
      SipHasher13 h;
      h.update(ByteSpan(m).subspan(0, a));
      h.update(ByteSpan(m).subspan(a, b - a));
      h.update(ByteSpan(m).subspan(b));
      ASSERT_EQ(h.finish(), whole) << a << "," << b;
    }
  }
  SipHasher13 h;
  h.update("hel");
  EXPECT_EQ(h.finish(), siphash13("hel"));  // finish leaves the state alone
  // Goes on from "hel" after finish(), so the result is the hash of "hello". This differs from
  // Sha256, whose finish starts a new message.
  h.update("lo");
  EXPECT_EQ(h.finish(), siphash13("hello"));
}

// ---- hex ----

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  const Bytes all = counting(256);
  const std::string text = hex_encode(ByteSpan(all));
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(text.size() - 8), "fcfdfeff");
  EXPECT_EQ(hex_decode(text), all);
  std::string upper = text;
  // The cast to unsigned char is required: passing a negative char to toupper is undefined.
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(hex_decode(upper), all);
  EXPECT_EQ(hex_decode("aBcD"), (Bytes{0xab, 0xcd}));
  // The explicit length keeps the leading zero byte; built from the bare literal, the view would
  // stop there and be empty.
  EXPECT_EQ(hex_encode(std::string_view("\x00\xff", 2)), "00ff");
  // Empty text is valid and gives an empty byte string, which is not the same as the empty
  // optional returned for bad text.
  EXPECT_EQ(hex_decode(""), Bytes{});
}

TEST(Hex, RejectsMalformedText) {
  // Covers odd lengths, a wrong digit in either position of a pair, surrounding spaces, and forms
  // that general number parsers accept, such as "0x" and a plus sign. The last entry is two
  // non-ASCII bytes, so its even length alone does not rule it out.
  for (std::string_view bad : {"a", "abc", "0g", "g0", " 00", "00 ", "0x00", "+1", "\xc3\xa9"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(hex_decode(bad).has_value());
  }
}

// ---- Base64 ----

struct B64Case {
  // Read as a C string and measured with strlen, so a row cannot contain a zero byte.
  const char* plain;
  const char* padded;
};

// RFC 4648 section 10.
constexpr B64Case kRfcVectors[] = {
    {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

std::string strip_padding(std::string s) {
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

TEST(Base64, Rfc4648VectorsInEveryForm) {
  for (const auto& c : kRfcVectors) {
    SCOPED_TRACE(c.plain);
    const Bytes plain(c.plain, c.plain + std::strlen(c.plain));
    const std::string unpadded = strip_padding(c.padded);
    // These vectors use no character where the two alphabets differ.
    for (Base64 f : {Base64::standard, Base64::url_safe}) {
      EXPECT_EQ(base64_encode(c.plain, f), c.padded);
      EXPECT_EQ(base64_decode(c.padded, f), plain);
    }
    for (Base64 f : {Base64::standard_no_pad, Base64::url_safe_no_pad}) {
      EXPECT_EQ(base64_encode(c.plain, f), unpadded);
      EXPECT_EQ(base64_decode(unpadded, f), plain);
    }
  }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoSymbols) {
  // These bits split into the 6-bit values 62, 63, 62, 63, the two symbols in which the alphabets
  // differ. Dropping the last byte leaves 62, 63, 60, and 60 is '8' in both.
  const Bytes b{0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(ByteSpan(b), Base64::standard), "+/+/");
  EXPECT_EQ(base64_encode(ByteSpan(b), Base64::url_safe), "-_-_");
  const Bytes two{0xfb, 0xff};
  EXPECT_EQ(base64_encode(ByteSpan(two), Base64::standard), "+/8=");
  EXPECT_EQ(base64_encode(ByteSpan(two), Base64::url_safe_no_pad), "-_8");
  EXPECT_EQ(base64_decode("-_8", Base64::url_safe_no_pad), two);
  EXPECT_EQ(base64_decode("+/8=", Base64::standard), two);
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  Bytes data;
  for (std::size_t n = 0; n <= 70; ++n) {
    for (Base64 f : {Base64::standard, Base64::standard_no_pad, Base64::url_safe,
                     Base64::url_safe_no_pad}) {
      const std::string text = base64_encode(ByteSpan(data), f);
      ASSERT_EQ(base64_decode(text, f), data) << n << " " << text;
    }
    // The byte is added after the checks, so pass n tests exactly n bytes, starting with none.
    // Running to 70 covers all three remainders modulo 3 many times.
    data.push_back(std::uint8_t(n * 73 + 250));
  }
}

// The encoder writes three bytes as two 12-bit look-ups and the decoder checks the alphabet
// once per text: a symbol-by-symbol encoder over every 12-bit value is the reference, and a bad
// symbol at any place of a long text must still refuse it.
TEST(Base64, EveryTwelveBitValueAndEveryPlaceOfABadSymbol) {
  constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  Bytes data;
  for (std::uint32_t v = 0; v < 4096; ++v) {
    // The upper 12 bits count up while the lower 12 count down, so each 12-bit value occurs once
    // in either half of a group. For v = 1 the group is 0x001ffe, which gives the bytes 00 1f fe
    // and the text "AB/+".
    const std::uint32_t group = (v << 12) | (4095 - v);
    data.push_back(std::uint8_t(group >> 16));
    data.push_back(std::uint8_t(group >> 8));
    data.push_back(std::uint8_t(group));
  }
  std::string expected;
  for (std::size_t i = 0; i < data.size(); i += 3) {
    const std::uint32_t group = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    // Takes the four 6-bit values from the top down, at shifts 18, 12, 6 and 0.
    for (int shift = 18; shift >= 0; shift -= 6) expected += kStd[(group >> shift) & 63];
  }
  EXPECT_EQ(base64_encode(ByteSpan(data), Base64::standard), expected);
  EXPECT_EQ(base64_decode(expected, Base64::standard), data);

  // 41 bytes are 13 full groups plus two bytes, so the text has 55 symbols, followed by one '=' in
  // the padded forms. Both the full groups and the short ending get damaged below.
  const Bytes some(data.begin(), data.begin() + 41);
  for (Base64 f : {Base64::standard, Base64::standard_no_pad, Base64::url_safe, Base64::url_safe_no_pad}) {
    const std::string text = base64_encode(ByteSpan(some), f);
    // A symbol that is valid in the opposite alphabet, so a decoder accepting both alphabets at
    // once would be noticed.
    const char other = f == Base64::standard || f == Base64::standard_no_pad ? '-' : '+';
    for (std::size_t at = 0; at < text.size(); ++at) {
      // Padding is skipped because putting '=' over '=' would leave the text valid.
      if (text[at] == '=') continue;
      // '=' on the last symbol of a padded text is the subtle case: the ending "AN8=" becomes
      // "AN==", which is correctly padded. It must still be refused, because N is 13 and its low
      // four bits, unused with one final byte, are not zero.
      for (const char bad : {'=', '.', '\0', '\x80', '\xff', other}) {
        std::string broken = text;
        broken[at] = bad;
        // The bad character is printed as a number, since a zero or non-ASCII byte would not be
        // readable in the failure text.
        EXPECT_FALSE(base64_decode(broken, f).has_value()) << at << " " << int(bad);
      }
    }
  }
}

TEST(Base64, DecodersAreStrict) {
  // The trailing-bit rows keep one spelling per byte string. "Zg==" is the byte 'f': g is 32, with
  // its low four bits zero. h is 33, so "Zh==" would yield the same byte if the spare bit were
  // ignored. Likewise "Zm9=" differs from "Zm8=" only in unused bits.
  struct Case {
    const char* text;
    Base64 form;
    const char* why;
  } cases[] = {
      {"-_8=", Base64::standard, "URL-safe symbols in the standard alphabet"},
      {"+/8=", Base64::url_safe, "standard symbols in the URL-safe alphabet"},
      {"-_8", Base64::standard_no_pad, "URL-safe symbols, no padding"},
      {"+/8", Base64::url_safe_no_pad, "standard symbols, no padding"},
      {"Zg", Base64::standard, "missing padding"},
      {"Zg=", Base64::standard, "short padding"},
      {"Zm8", Base64::url_safe, "missing padding"},
      {"Zg==", Base64::standard_no_pad, "padding where none is allowed"},
      {"Zm8=", Base64::url_safe_no_pad, "padding where none is allowed"},
      {"Z===", Base64::standard, "three padding characters"},
      {"====", Base64::standard, "padding only"},
      {"Zg==Zg==", Base64::standard, "padding inside the text"},
      {"Zm=v", Base64::standard, "padding inside a group"},
      {"Zh==", Base64::standard, "non-zero trailing bits (one byte)"},
      {"Zm9=", Base64::standard, "non-zero trailing bits (two bytes)"},
      {"Zh", Base64::url_safe_no_pad, "non-zero trailing bits, no padding"},
      {"Zm9vY", Base64::standard_no_pad, "a lone final symbol"},
      {"Zm9vY===", Base64::standard, "a lone final symbol, padded"},
      {"Zm9v\n", Base64::standard, "a line feed"},
      {" Zm9v", Base64::standard, "a leading space"},
      {"Zm 9v", Base64::standard_no_pad, "a space inside"},
      {"Zm9v\xc3\xa9", Base64::standard_no_pad, "a non-ASCII byte"},
      {"Zm9v.", Base64::standard_no_pad, "a stray symbol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + ": " + c.why);
    EXPECT_FALSE(base64_decode(c.text, c.form).has_value());
  }
}

}  // namespace
}  // namespace zorv::hash
