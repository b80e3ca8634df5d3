#include "json/json_head.hpp"

#include <algorithm>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace zorv::json_test {
namespace {

namespace zj = zorv::json;

// Reads "id" and stops at "body", which must be a string.
std::expected<std::size_t, zj::JsonError> head(std::string_view text, std::string& id) {
  return zj::read_text_head(text, [&](zj::Reader& r) {
    r.read_map("a head", [&](zj::Map& m) {
      std::string_view key;
      while (m.next_key(key)) {
        if (key == "id") {
          zj::read(m.value(), id);
        } else if (key == "body") {
          if (m.value().peek() != zj::Reader::Kind::String) zj::fail("body is not a string");
          zj::stop_reading();
        } else {
          m.skip_value();
        }
      }
    });
  });
}

// A head read stops where its body says and never looks further: a document cut off after the
// stop reads the same as the whole one, and the offset points at the next value.
TEST(JsonHead, StopsWhereItsBodySays) {
  const std::string whole = R"({"id":"r1", "n":[1,2],"body": "long text"})";
  for (const std::string_view text : {std::string_view(whole), std::string_view(whole).substr(0, 33)}) {
    std::string id;
    const auto at = head(text, id);
    ASSERT_TRUE(at) << at.error().message();
    EXPECT_EQ(id, "r1");
    EXPECT_EQ(*at, whole.find("\"long"));
  }
  std::string id;
  // A body that reads the whole value: the text's end, after the trailing-characters check.
  EXPECT_EQ(head(R"({"id":"r2"} )", id).value(), 12u);
  EXPECT_EQ(head(R"({"id":"r2"} x)", id).error().message(), "trailing characters at line 1 column 13");
  EXPECT_EQ(head(R"({"id":"r3","body":7})", id).error().text, "body is not a string");
  EXPECT_FALSE(head(R"({"id":"r4","bo)", id));
}

TEST(JsonHead, StringBodyEqualsReadsEveryEscapeAsTheReadersDo) {
  const std::string long_plain(100, 'p');
  const struct {
    std::string body;
    std::string text;
    std::optional<bool> equal;
  } cases[] = {
      {"", "", true},
      {R"(plain)", "plain", true},
      {R"(a\"b\\c\/d\b\f\n\r\t)", "a\"b\\c/d\b\f\n\r\t", true},
      {R"(\u0041\u00e9\u20AC\ud83d\ude00\u0000)", std::string("A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\0", 11), true},
      {long_plain + R"(\"q)" + long_plain, long_plain + "\"q" + long_plain, true},
      {"raw \xC3\xA9 bytes", "raw \xC3\xA9 bytes", true},
      // Differences in content or length, anywhere.
      {long_plain + "x", long_plain + "y", false},
      {long_plain, long_plain + "p", false},
      {long_plain + "p", long_plain, false},
      {R"(\u0041)", "B", false},
      // What the readers refuse never equals.
      {"a\nb", "a\nb", false},
      {R"(a\)", "a\\", false},
      {R"(\x41)", "A", false},
      {R"(\u00G1)", "A", false},
      {R"(\u12)", "\xE1\x88", false},
      {R"(\udc00)", "\xED\xB0\x80", false},
      {R"(\ud83dx)", "x", false},
      {R"(\ud83d\u0041)", "A", false},
      // An unescaped quote ends the string inside the body: not one string's body.
      {"a\"b", "a\"b", std::nullopt},
      {R"(ab","k":"v)", "ab", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(zj::string_body_equals(c.body, c.text), c.equal);
    // The readers agree wherever the body is one string's.
    if (c.equal) {
      const auto read = zj::from_text<std::string>("\"" + c.body + "\"");
      EXPECT_EQ(read && *read == c.text, *c.equal);
    }
    // Read in pieces of every small size, escapes cut anywhere: the same answer.
    for (std::size_t piece = 1; piece <= 13; ++piece) {
      std::size_t at = 0;
      const auto streamed = zj::string_body_equals_read(
          c.body.size(),
          [&](char* into, std::size_t max) {
            const std::size_t n = std::min({piece, max, c.body.size() - at});
            std::copy_n(c.body.data() + at, n, into);
            at += n;
            return n;
          },
          c.text);
      EXPECT_EQ(streamed, c.equal) << "pieces of " << piece;
    }
  }
  // A body that ends before its announced size never equals.
  EXPECT_EQ(zj::string_body_equals_read(10, [](char*, std::size_t) { return std::size_t{0}; }, ""), false);
}

// Long strings exercise the block comparison of the writers' form: every string the writers
// write equals its text, read whole or in pieces, and after any one changed byte the answer is
// the readers' (an unescaped quote may leave it open, never make it true).
TEST(JsonHead, LongStringsAgreeWithTheReadersAfterAnyChange) {
  const std::string pieces[] = {"plain text ", "soft key light, 3200K ", "\"", "\\", "\n", "\t",
                                "\x01", "\x1f", "/", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                "\x7f", "0123456789abcdef0123456789"};
  const char changes[] = {'a', 'Z', '0', '\\', 'u', 'n', '\n', '\x02', '/', 'f'};
  std::mt19937 rng(20260101);
  auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const std::size_t length = 100 + below(3000);
    while (text.size() < length) text += pieces[below(std::size(pieces))];
    const std::string quoted = zj::to_compact(text);
    const std::string body = quoted.substr(1, quoted.size() - 2);
    ASSERT_EQ(zj::string_body_equals(body, text), true) << round;
    std::size_t at = 0;
    const std::size_t piece = 1 + below(700);
    const auto streamed = zj::string_body_equals_read(
        body.size(),
        [&](char* into, std::size_t max) {
          const std::size_t n = std::min({piece, max, body.size() - at});
          std::copy_n(body.data() + at, n, into);
          at += n;
          return n;
        },
        text);
    ASSERT_EQ(streamed, true) << round;

    std::string changed = body;
    changed[below(changed.size())] = changes[below(std::size(changes))];
    const auto read = zj::from_text<std::string>("\"" + changed + "\"");
    const bool readers = read && *read == text;
    const std::optional<bool> equal = zj::string_body_equals(changed, text);
    EXPECT_EQ(equal.value_or(false), readers) << round;
    if (!equal) EXPECT_FALSE(read) << round;
    // A text that differs in one place, against the untouched body.
    std::string other = text;
    const std::size_t where = below(other.size());
    if (static_cast<unsigned char>(other[where]) < 0x80) {
      other[where] = other[where] == 'q' ? 'r' : 'q';
      EXPECT_EQ(zj::string_body_equals(body, other), false) << round;
    }
  }
}

}  // namespace
}  // namespace zorv::json_test
