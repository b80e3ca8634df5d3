#include "core/unicode.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/text.hpp"

namespace zorv::unicode {
namespace {

TEST(UnicodeCase, FullMappings) {
  struct Case {
    std::string in;
    std::string lower;
    std::string upper;
  } cases[] = {
      {"", "", ""},
      {"Board 12", "board 12", "BOARD 12"},
      {"Straße", "straße", "STRASSE"},        // ß has no one-character upper case
      {"İstanbul", "i̇stanbul", "İSTANBUL"},  // İ lower-cases to i and a combining dot
      {"ΣΑΣ", "σας", "ΣΑΣ"},                  // final sigma
      {"東京ボード", "東京ボード", "東京ボード"},
      {"\xC3", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},  // a cut-short sequence decodes to U+FFFD
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::debug_quote_bytes(c.in));
    EXPECT_EQ(to_lower_full(c.in), c.lower);
    EXPECT_EQ(to_upper_full(c.in), c.upper);
  }
}

TEST(UnicodeCase, AlphabeticOrNumeric) {
  struct Case {
    char32_t c;
    bool alnum;
  } cases[] = {
      {U'a', true},      {U'Z', true},       {U'7', true},      {U'_', false},
      {U'\'', false},    {U' ', false},      {U'é', true},      {U'東', true},
      {U'٣', true},      // Arabic-Indic digit (Nd)
      {U'Ⅻ', true},      // Roman numeral (Nl)
      {U'½', true},      // vulgar fraction (No)
      {U'\u0345', true},  // a combining mark with the Alphabetic property
      {U'\u0301', false},  // a combining mark without it
      {U'—', false},     {U'\u00A0', false}, {U'’', false},     {U'•', false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.c));
    EXPECT_EQ(is_alphanumeric(c.c), c.alnum);
  }
}

}  // namespace
}  // namespace zorv::unicode
