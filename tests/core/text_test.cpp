#include "core/text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace zorv::text {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD
const std::string E = "\xE2\x80\xA6";  // U+2026

// ---- validation and lossy decoding ----

TEST(Utf8, Validation) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ASCII", true},
      {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", true},  // é € 😀
      {"\xF4\x8F\xBF\xBF", true},                            // U+10FFFF
      {"\xEE\x80\x80", true},                                // U+E000
      {std::string("a\0b", 3), true},
      {"\x80", false},              // lone continuation byte
      {"\xC0\x80", false},          // overlong NUL
      {"\xC1\xBF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong three-byte form
      {"\xF0\x80\x80\xAF", false},  // overlong four-byte form
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xED\xBF\xBF", false},      // surrogate U+DFFF
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\xE2\x82", false},          // cut short at the end
      {"\xC3" "A", false},          // a lead byte followed by ASCII
      // Long ASCII runs are checked a word at a time: a bad byte at any place of a word, and
      // sequences that start or end inside one.
      {std::string(16, 'a') + "\xFF" + std::string(7, 'b'), false},
      {std::string(21, 'a') + "\xC3\xA9" + std::string(9, 'b'), true},
      {std::string(7, 'a') + "\xE2\x82\xAC" + std::string(8, 'b') + "\xE2\x82", false},
      {std::string(9, 'a') + "\x80" + std::string(8, 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_quote(c.bytes));
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    if (c.valid) {
      EXPECT_EQ(from_utf8_lossy(c.bytes), c.bytes);
    }
  }
}

TEST(Utf8, LossyDecodingReplacesEachMaximalSubpart) {
  // Expected values agree with Rust's String::from_utf8_lossy on the same bytes.
  struct Case {
    std::string bytes;
    std::string want;
  } cases[] = {
      // The example of the Unicode standard (U+FFFD substitution of maximal subparts).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      {"\xC0\xAF", R + R},                  // C0 never starts a sequence
      {"\xE0\x80\xAF", R + R + R},          // 80 cannot follow E0
      {"\xED\xA0\x80", R + R + R},          // surrogates
      {"\xF4\x90\x80\x80", R + R + R + R},  // beyond U+10FFFF
      {"\xF0\x9F\x98", R},                  // a truncated emoji at the end is one subpart
      {"\xF0\x9F\x98x", R + "x"},
      {"\xE2\x82" "A\xE2\x82\xAC", R + "A\xE2\x82\xAC"},
      {"\xF8\x88\x80\x80\x80", R + R + R + R + R},
      {"\xFF\xFE", R + R},
      {"ok\xC3", "ok" + R},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_quote(c.bytes));
    EXPECT_EQ(from_utf8_lossy(c.bytes), c.want);
    EXPECT_TRUE(is_valid_utf8(from_utf8_lossy(c.bytes)));
  }
}

// ---- counting and cutting ----

TEST(Chars, CountAndFirstChar) {
  EXPECT_EQ(char_count(""), 0u);
  EXPECT_EQ(char_count("abc"), 3u);
  EXPECT_EQ(char_count("h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 4u);  // h é € 😀
  EXPECT_EQ(first_char(""), "");
  EXPECT_EQ(first_char("abc"), "a");
  EXPECT_EQ(first_char("\xF0\x9F\x98\x80!"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(first_char("\xC3\xA9t\xC3\xA9"), "\xC3\xA9");
}

TEST(Chars, CutToBytesNeverSplitsACharacter) {
  // "ab€c": € occupies bytes 2..4.
  const std::string s = "ab\xE2\x82\xAC" "c";
  struct Case {
    std::size_t max;
    std::string want;
  } cases[] = {
      {0, ""}, {1, "a"}, {2, "ab"}, {3, "ab"}, {4, "ab"},
      {5, "ab\xE2\x82\xAC"}, {6, s}, {100, s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max);
    EXPECT_EQ(cut_to_bytes(s, c.max), c.want);
  }
  EXPECT_EQ(cut_to_bytes("\xF0\x9F\x98\x80", 3), "");  // the cut may reach 0
}

TEST(Chars, CutToChars) {
  const std::string s = "\xC3\xA9t\xC3\xA9\xF0\x9F\x98\x80";  // é t é 😀
  EXPECT_EQ(cut_to_chars(s, 0), "");
  EXPECT_EQ(cut_to_chars(s, 1), "\xC3\xA9");
  EXPECT_EQ(cut_to_chars(s, 3), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(cut_to_chars(s, 4), s);
  EXPECT_EQ(cut_to_chars(s, 9), s);
}

// ---- shortening with "…" ----

TEST(Truncate, CharsWithEllipsisAppended) {
  std::string six_euros;
  for (int i = 0; i < 6; ++i) six_euros += "\xE2\x82\xAC";
  struct Case {
    std::string s;
    std::size_t max;
    CutEnd end;
    std::string want;
  } cases[] = {
      {"", 0, CutEnd::keep, ""},
      {"abc", 3, CutEnd::keep, "abc"},              // exactly the limit stays whole
      {"abcd", 3, CutEnd::keep, "abc" + E},         // one more is cut: limit + 1 characters
      {"abc", 0, CutEnd::keep, E},
      {six_euros, 6, CutEnd::keep, six_euros},      // counted in characters, not bytes
      {six_euros, 5, CutEnd::keep, six_euros.substr(0, 15) + E},
      {"ab  cd", 4, CutEnd::keep, "ab  " + E},
      {"ab \xC2\xA0\xE3\x80\x80" "cd", 5, CutEnd::trim_white_space, "ab" + E},
      {"ab  ", 4, CutEnd::trim_white_space, "ab  "},  // not cut, so not trimmed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_quote(c.s) + " " + std::to_string(c.max));
    EXPECT_EQ(truncate_chars_with_ellipsis(c.s, c.max, c.end), c.want);
  }
}

TEST(Truncate, CharsWithEllipsisIncluded) {
  struct Case {
    std::string s;
    std::size_t max;
    CutEnd end;
    std::string want;
  } cases[] = {
      {"abcde", 5, CutEnd::keep, "abcde"},
      {"abcdef", 5, CutEnd::keep, "abcd" + E},      // exactly the limit in characters
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, CutEnd::keep, "\xC3\xA9" + E},
      {"abcdef", 1, CutEnd::keep, E},
      {"abcdef", 0, CutEnd::keep, ""},
      {"", 0, CutEnd::keep, ""},
      {"ab cdef", 4, CutEnd::trim_white_space, "ab" + E},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_quote(c.s) + " " + std::to_string(c.max));
    const std::string got = truncate_chars_ellipsis_included(c.s, c.max, c.end);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(char_count(got), c.max);
  }
}

TEST(Truncate, BytesWithEllipsis) {
  // A limit of 8 with a three-byte character starting at offset 6 or 7 keeps 6 or 7 bytes.
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    std::string s;
    std::size_t max;
    CutEnd end;
    std::string want;
  } cases[] = {
      {"12345678", 8, CutEnd::keep, "12345678"},
      {"123456789", 8, CutEnd::keep, "12345678" + E},
      {"123456" + euro + "9", 8, CutEnd::keep, "123456" + E},
      {"1234567" + euro, 8, CutEnd::keep, "1234567" + E},
      {"12345" + euro + "9", 8, CutEnd::keep, "12345" + euro + E},
      {euro + euro, 2, CutEnd::keep, E},
      {"abc   \xE3\x80\x80xyz", 9, CutEnd::trim_white_space, "abc" + E},
      {"abc   \xE3\x80\x80xyz", 9, CutEnd::keep, "abc   \xE3\x80\x80" + E},
      {"   xyz", 2, CutEnd::trim_white_space, E},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_quote(c.s) + " " + std::to_string(c.max));
    const std::string got = truncate_bytes_with_ellipsis(c.s, c.max, c.end);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), c.max + 3);
    EXPECT_TRUE(is_valid_utf8(got));
  }
}

TEST(OutsideErrorText, ReplacesThenCutsOnTheValidText) {
  const std::string png = "\x89PNG\r\n\x1A\n";
  struct Case {
    std::string bytes;
    Limit limit;
    std::string want;
  } cases[] = {
      {png, {.max = 100}, R + "PNG\r\n\x1A\n"},
      {png, {.max = 2}, R + "P" + E},
      {png, {.max = 2, .ellipsis = false}, R + "P"},
      // Counted on the decoded text: one bad byte is three bytes of U+FFFD.
      {"\x89\x89", {.max = 4, .bytes = true, .ellipsis = false}, R},
      {"\x89\x89", {.max = 5, .bytes = true}, R + E},
      {"\x89\x89", {.max = 6, .bytes = true}, R + R},
      {"", {.max = 0}, ""},
      {"x", {.max = 0}, E},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_quote_bytes(c.bytes) + " " + std::to_string(c.limit.max));
    EXPECT_EQ(outside_error_text(c.bytes, c.limit), c.want);
  }
}

// Only a window of the bytes is decoded: whatever straddles its end, the answer is the one the
// whole text gives.
TEST(OutsideErrorText, TheDecodedWindowGivesWhatTheWholeTextGives) {
  const std::string pieces[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                "\x89", "\xE2\x82", "\xF0\x9F\x98", "\xC0\xAF"};
  std::string mixed;
  for (int i = 0; i < 60; ++i) mixed += pieces[(i * 7 + i / 8) % std::size(pieces)];
  for (std::size_t start = 0; start < 12; ++start) {
    const std::string bytes = mixed.substr(start);
    const std::string whole = from_utf8_lossy(bytes);
    for (std::size_t max = 0; max < 40; ++max) {
      SCOPED_TRACE(std::to_string(start) + " " + std::to_string(max));
      EXPECT_EQ(outside_error_text(bytes, {.max = max}), truncate_chars_with_ellipsis(whole, max));
      EXPECT_EQ(outside_error_text(bytes, {.max = max, .ellipsis = false}),
                std::string(cut_to_chars(whole, max)));
      EXPECT_EQ(outside_error_text(bytes, {.max = max, .bytes = true}),
                truncate_bytes_with_ellipsis(whole, max));
      EXPECT_EQ(outside_error_text(bytes, {.max = max, .bytes = true, .ellipsis = false}),
                std::string(cut_to_bytes(whole, max)));
    }
  }
}

// ---- white space ----

TEST(Trim, UnicodeWhiteSpace) {
  struct Case {
    std::string s;
    std::string both, start, end;
  } cases[] = {
      {"", "", "", ""},
      {" \t\n\r\v\f", "", "", ""},
      {"  a b  ", "a b", "a b  ", "  a b"},
      // NBSP, NEL, EN QUAD .. HAIR SPACE, LINE/PARAGRAPH SEPARATOR, NNBSP, MMSP, IDEOGRAPHIC SPACE
      {"\xC2\xA0\xC2\x85\xE2\x80\x80x"
       "\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80",
       "x", "x\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80",
       "\xC2\xA0\xC2\x85\xE2\x80\x80x"},
      {"\xE1\x9A\x80y\xE1\x9A\x80", "y", "y\xE1\x9A\x80", "\xE1\x9A\x80y"},  // OGHAM SPACE MARK
      // BOM, zero-width space and Mongolian vowel separator are not white space.
      {"\xEF\xBB\xBFz\xE2\x80\x8B", "\xEF\xBB\xBFz\xE2\x80\x8B", "\xEF\xBB\xBFz\xE2\x80\x8B",
       "\xEF\xBB\xBFz\xE2\x80\x8B"},
      {"\xE1\xA0\x8E", "\xE1\xA0\x8E", "\xE1\xA0\x8E", "\xE1\xA0\x8E"},
      // A stray byte stops trimming instead of being eaten.
      {" \x80 ", "\x80", "\x80 ", " \x80"},
      {" \xA0", "\xA0", "\xA0", " \xA0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_quote(c.s));
    EXPECT_EQ(trim(c.s), c.both);
    EXPECT_EQ(trim_start(c.s), c.start);
    EXPECT_EQ(trim_end(c.s), c.end);
  }
  EXPECT_FALSE(is_white_space(U'\u200B'));
  EXPECT_FALSE(is_white_space(U'\u180E'));
  EXPECT_FALSE(is_white_space(U'\uFEFF'));
  EXPECT_TRUE(is_white_space(U'\u2007'));
}

TEST(AsciiCase, OnlyAsciiLettersChange) {
  EXPECT_EQ(to_ascii_lowercase("AbC-\xC3\x80\xC3\xA9Z09"), "abc-\xC3\x80\xC3\xA9z09");
  EXPECT_EQ(to_ascii_uppercase("aBc-\xC3\xA0\xC3\x89z@["), "ABC-\xC3\xA0\xC3\x89Z@[");
}

// ---- debug_quote ----

TEST(DebugQuote, MatchesTheDebugFormOfAString) {
  // Expected values agree with Rust's format!("{:?}", s) for the same text.
  struct Case {
    std::string s;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain name", R"("plain name")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"it's", R"("it's")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\xC2\x85", R"("\u{85}")"},
      {"caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80\""},
      {"a\xC2\xA0" "b", R"("a\u{a0}b")"},            // NO-BREAK SPACE
      {"soft\xC2\xAD", R"("soft\u{ad}")"},            // SOFT HYPHEN (format)
      {"e\xCC\x81", R"("e\u{301}")"},                 // combining acute accent
      {"\xE2\x80\x8B", R"("\u{200b}")"},              // ZERO WIDTH SPACE
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9",
       "\"\xF0\x9F\x91\xA8\\u{200d}\xF0\x9F\x91\xA9\""},
      {"\xE2\x80\xA8", R"("\u{2028}")"},
      {"\xE3\x80\x80", R"("\u{3000}")"},
      {"\xEF\xBB\xBF", R"("\u{feff}")"},
      {"\xEE\x80\x80", R"("\u{e000}")"},              // private use
      {"\xCD\xB8", R"("\u{378}")"},                   // unassigned
      {"\xF4\x8F\xBF\xBF", R"("\u{10ffff}")"},
      {"\xE2\x80\xA6\xC2\xB7\xE2\x80\x94", "\"\xE2\x80\xA6\xC2\xB7\xE2\x80\x94\""},  // … · —
      {"bad\x80\xFFz", "\"bad" + R + R + "z\""},      // invalid bytes shown lossily
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(debug_quote(c.s), c.want);
  }
}

}  // namespace
}  // namespace zorv::text

namespace zorv::text {
namespace {

TEST(DebugQuoteBytes, ShowsBytesThatAreNotUtf8AsHex) {
  EXPECT_EQ(debug_quote_bytes("a\xff" "b"), "\"a\\xffb\"");
  EXPECT_EQ(debug_quote_bytes("\xe2\x82"), "\"\\xe2\\x82\"");  // truncated sequence, each byte
  EXPECT_EQ(debug_quote_bytes("caf\xc3\xa9\n"), "\"caf\xc3\xa9\\n\"");
  EXPECT_EQ(debug_quote("a\xff" "b"), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(ToLower, UsesUnicodeSimpleCaseMapping) {
  EXPECT_EQ(to_lower("ÀBÇ Straße"), "àbç straße");
  EXPECT_EQ(to_lower("ΣΑΣ"), "σασ");
}

}  // namespace
}  // namespace zorv::text
