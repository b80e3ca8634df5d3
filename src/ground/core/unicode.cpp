/*
 * Maps the case of whole texts and classifies characters with ICU, which is opened at run time
 * instead of being linked. ASCII input is answered first and does not touch the library. Other
 * input goes through function pointers loaded once on first use; if they are unavailable, simpler
 * rules from the text helpers or the C library take over.
 */
#include "core/unicode.hpp"

#include <dlfcn.h>
#include <locale.h>
#include <wctype.h>

#include <optional>
#include <vector>

#include <spdlog/spdlog.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "core/log.hpp"
#include "core/text.hpp"

namespace zorv::unicode {
namespace {

// ICU's functions carry the library's major version in their names (the headers rename
// u_strToLower to u_strToLower_72, say), so the names are taken from the headers too.
#define ZORV_UNICODE_NAME_TEXT(x) #x
// The second level is needed because # does not expand its argument. Passing through this macro
// first turns the version macro into its number and a function name into its renamed form before
// it becomes text.
#define ZORV_UNICODE_NAME(x) ZORV_UNICODE_NAME_TEXT(x)
constexpr const char* kIcuLibrary = "libicuuc.so." ZORV_UNICODE_NAME(U_ICU_VERSION_MAJOR_NUM);

using IcuCaseMap = decltype(&u_strToLower);
using IcuBinaryProperty = decltype(&u_hasBinaryProperty);
using IcuCharType = decltype(&u_charType);

// Either all four pointers are set or none is, so testing one is enough before calling another;
// is_alphanumeric relies on this.
struct IcuFunctions {
  IcuCaseMap to_lower = nullptr;
  IcuCaseMap to_upper = nullptr;
  IcuBinaryProperty has_binary_property = nullptr;
  IcuCharType char_type = nullptr;
};

// The loaded functions; all null (logged once) when the library or a symbol is missing.
const IcuFunctions& unicode_icu() {
  // Initialised once, even with several threads calling. The library handle is not closed, because
  // the pointers lead into it.
  static const IcuFunctions fns = [] {
    IcuFunctions f;
    void* lib = ::dlopen(kIcuLibrary, RTLD_NOW | RTLD_LOCAL);
    if (lib) {
      f.to_lower = reinterpret_cast<IcuCaseMap>(::dlsym(lib, ZORV_UNICODE_NAME(u_strToLower)));
      f.to_upper = reinterpret_cast<IcuCaseMap>(::dlsym(lib, ZORV_UNICODE_NAME(u_strToUpper)));
      f.has_binary_property =
          reinterpret_cast<IcuBinaryProperty>(::dlsym(lib, ZORV_UNICODE_NAME(u_hasBinaryProperty)));
      f.char_type = reinterpret_cast<IcuCharType>(::dlsym(lib, ZORV_UNICODE_NAME(u_charType)));
    }
    if (!f.to_lower || !f.to_upper || !f.has_binary_property || !f.char_type) {
      const char* why = ::dlerror();
      log::logger("unicode")->warn("Unicode case mapping falls back to simple rules: cannot load {}: {}",
                                   kIcuLibrary, why ? why : "unknown error");
      // A fresh struct drops the pointers that did load, so callers do not see a partial set.
      return IcuFunctions{};
    }
    return f;
  }();
  return fns;
}

bool unicode_is_ascii(std::string_view s) {
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and pass
  // as ASCII.
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Maps the whole text through one of ICU's string case mappings; nullopt when ICU fails.
std::optional<std::string> unicode_map_case(IcuCaseMap map, std::string_view s) {
  std::vector<UChar> src;
  src.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const char32_t cp = text::next_code_point(s, pos);
    // Characters above U+FFFF take two UTF-16 units. The append macro checks nothing, and relies
    // on next_code_point having replaced ill-formed input with U+FFFD.
    UChar unit[2];
    int32_t n = 0;
    U16_APPEND_UNSAFE(unit, n, static_cast<UChar32>(cp));
    src.insert(src.end(), unit, unit + n);
  }
  // Case mapping can lengthen a text ("ß" becomes "SS" in upper case), so some spare room usually
  // saves a second call.
  std::vector<UChar> dst(src.size() + 16);
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = map(dst.data(), static_cast<int32_t>(dst.size()), src.data(),
                  static_cast<int32_t>(src.size()), "", &err);
  // On overflow ICU returns the full length needed. The error must be reset, since ICU functions
  // do nothing when entered with a failure code. The exact size leaves no room for a terminator,
  // but that is only a warning and passes U_FAILURE.
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    dst.resize(static_cast<std::size_t>(n));
    err = U_ZERO_ERROR;
    n = map(dst.data(), static_cast<int32_t>(dst.size()), src.data(),
            static_cast<int32_t>(src.size()), "", &err);
  }
  if (U_FAILURE(err)) return std::nullopt;
  std::string out;
  out.reserve(s.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U16_NEXT(dst.data(), i, n, c);
    text::append_utf8(out, static_cast<char32_t>(c));
  }
  return out;
}

}  // namespace

std::string to_lower_full(std::string_view s) {
  if (unicode_is_ascii(s)) return text::to_ascii_lowercase(s);
  if (const auto map = unicode_icu().to_lower) {
    if (auto out = unicode_map_case(map, s)) return std::move(*out);
  }
  return text::to_lower(s);
}

std::string to_upper_full(std::string_view s) {
  if (unicode_is_ascii(s)) return text::to_ascii_uppercase(s);
  if (const auto map = unicode_icu().to_upper) {
    if (auto out = unicode_map_case(map, s)) return std::move(*out);
  }
  // This fallback replaces ill-formed bytes but maps no letters, so "éa" stays "éa" without ICU.
  return text::from_utf8_lossy(s);
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
  }
  const IcuFunctions& f = unicode_icu();
  if (f.has_binary_property) {
    const auto cp = static_cast<UChar32>(c);
    if (f.has_binary_property(cp, UCHAR_ALPHABETIC)) return true;
    const int8_t type = f.char_type(cp);
    // Numbers count beyond decimal digits, so "½" is alphanumeric here.
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
  }
  // Created once and kept, without changing the process locale. If it cannot be created, every
  // non-ASCII character answers false.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return utf8 && ::iswalnum_l(static_cast<wint_t>(c), utf8) != 0;
}

}  // namespace zorv::unicode
