#pragma once
// zorv::json compiled reading: a described record read from JSON text by code made for its type
// at compile time (no virtual reader, no field tables at run time), for the few documents that
// are large and read often (the registry). It takes the documents the writers make: the object
// form of every record, known keys each once, strings (escapes and UTF-8 checked as the strict
// reader checks them), booleans, integers and null. On anything else (unknown keys, the array
// form, floats, free values, maps, enums, records with their own readers, and every error) it
// gives up, and read_text_over_compiled reads the text again with the strict reader, so that
// results and errors are exactly those of read_text_over.
//
// Instantiating it compiles a reader per record type reached: include this header only in the
// one .cpp that reads such a document.
//
// Threads: reentrant; a Cursor belongs to one read.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "json/internal/scan.hpp"
#include "json/json.hpp"
#include "json/json_read_over.hpp"

namespace zorv::json {

namespace compiled {

// The position in the text and the tokens of the plain documents. Every reading call returns
// false when what follows is not what it takes (it is then not known whether the text is valid).
class Cursor {
 public:
  explicit Cursor(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), e_(p_ + text.size()) {}

  // The next byte after white space, not consumed; -1 at the end.
  int peek() {
    while (p_ < e_) {
      const unsigned char c = *p_;
      if (c > ' ' || (c != ' ' && c != '\n' && c != '\t' && c != '\r')) return c;
      ++p_;
      if (p_ < e_ && *p_ == ' ') p_ = detail::skip_spaces(p_ + 1, e_);
    }
    return -1;
  }
  // Consumes `c` after white space when it is next.
  bool take(char c) {
    if (peek() != static_cast<unsigned char>(c)) return false;
    ++p_;
    return true;
  }
  // A string after white space. The view points into the text, or into a buffer of this cursor
  // when the string has escapes; it is valid until the next string.
  bool string(std::string_view& out) {
    if (peek() != '"') return false;
    const unsigned char* start = p_ + 1;
    const unsigned char* q = detail::scan_plain(start, e_);
    if (q == e_ || *q != '"') return other_string(start, out);
    out = std::string_view(reinterpret_cast<const char*>(start),
                           static_cast<std::size_t>(q - start));
    p_ = q + 1;
    return true;
  }
  // Consumes the key `"name":` when it is next, exactly so (no white space inside).
  template <std::size_t N> [[gnu::always_inline]] bool key(const std::array<char, N>& quoted) {
    // `quoted` holds the quotes and the colon: "\"id\":".
    if (peek() != '"' || static_cast<std::size_t>(e_ - p_) < N ||
        std::memcmp(p_, quoted.data(), N) != 0)
      return false;
    p_ += N;
    return true;
  }
  // Bytes left after the current position; for estimates of what is still to come.
  std::size_t left() const { return static_cast<std::size_t>(e_ - p_); }
  bool null();
  bool boolean(bool& out);
  // An integer in [0, max] / [min, max]: digits only (no fraction or exponent), no leading zero.
  bool unsigned_integer(std::uint64_t max, std::uint64_t& out);
  bool signed_integer(std::int64_t min, std::int64_t max, std::int64_t& out);
  // Only white space is left.
  bool at_end() { return peek() < 0; }

 private:
  bool other_string(const unsigned char* start, std::string_view& out);
  bool escaped_string(const unsigned char* start, std::string_view& out);

  const unsigned char* p_;
  const unsigned char* e_;
  std::string scratch_;
};

// Containers nest at most this deep here; deeper documents go to the strict reader, whose limit
// is higher.
inline constexpr int kMaxDepth = 100;

template <class T> bool read_value(Cursor& c, T& out, int depth);

template <class F>
inline constexpr bool kHasKeyDefault = !std::is_same_v<decltype(F::key_default), detail::NoDefault>;
template <class F>
inline constexpr bool kHasReadWith = !std::is_same_v<decltype(F::read_with), detail::NoReadWith>;

// A field whose key is missing: its key default, absent for an optional, else the document is
// not taken (the strict reader names the missing field).
template <class D, std::size_t I, class T> bool on_missing(T& out) {
  const auto& f = D::fields.template get<I>();
  using F = std::remove_cvref_t<decltype(f)>;
  using M = typename F::member_type;
  if constexpr (kHasKeyDefault<F>) {
    detail::apply_default(f.key_default, out.*(f.member));
    return true;
  } else if constexpr (detail::is_optional_v<M>) {
    (out.*(f.member)).reset();
    return true;
  } else {
    return false;
  }
}

template <class D, std::size_t I, class T> bool read_field(Cursor& c, T& out, int depth) {
  const auto& f = D::fields.template get<I>();
  using F = std::remove_cvref_t<decltype(f)>;
  if constexpr (kHasReadWith<F>) {
    return false;
  } else {
    return read_value(c, out.*(f.member), depth);
  }
}

template <class D, std::size_t I> [[gnu::always_inline]] inline bool is_key(std::string_view key) {
  constexpr std::string_view name = D::fields.template get<I>().key;
  return key.size() == name.size() && std::memcmp(key.data(), name.data(), name.size()) == 0;
}

// The key of field I as the writers write it, quotes and colon included: "\"id\":".
template <class D, std::size_t I> struct WrittenKey {
  static constexpr std::string_view name = D::fields.template get<I>().key;
  static constexpr std::array<char, name.size() + 3> text = [] {
    std::array<char, name.size() + 3> a{};
    a[0] = '"';
    for (std::size_t k = 0; k < name.size(); ++k) a[k + 1] = name[k];
    a[name.size() + 1] = '"';
    a[name.size() + 2] = ':';
    return a;
  }();
};

// Where one key of a record stands while its fields are tried.
struct KeyMatch {
  std::string_view key;
  std::uint64_t seen = 0;
  std::size_t next = 0;  // the field expected next: documents list them in table order
  bool known = false;
  bool ok = false;
};

// Field I, when it is in [from, to) and named `m.key`: read (the first time it comes).
template <class D, std::size_t I, class T>
[[gnu::always_inline]] inline bool try_field(Cursor& c, T& out, int depth, KeyMatch& m,
                                             std::size_t from, std::size_t to) {
  if (I < from || I >= to || !is_key<D, I>(m.key)) return false;
  constexpr std::uint64_t bit = std::uint64_t{1} << I;
  m.known = true;
  // A repeated key is refused by the strict reader.
  m.ok = !(m.seen & bit) && read_field<D, I>(c, out, depth);
  m.seen |= bit;
  m.next = I + 1;
  return true;
}

// Field I when it is the one expected next and its key comes exactly as written.
template <class D, std::size_t I, class T>
[[gnu::always_inline]] inline bool try_expected(Cursor& c, T& out, int depth, KeyMatch& m) {
  if (I != m.next || !c.key(WrittenKey<D, I>::text)) return false;
  constexpr std::uint64_t bit = std::uint64_t{1} << I;
  m.known = true;
  m.ok = !(m.seen & bit) && read_field<D, I>(c, out, depth);
  m.seen |= bit;
  m.next = I + 1;
  return true;
}

// The object form of a record, after its '{'.
template <class D, class T, std::size_t... I>
bool read_fields(Cursor& c, T& out, int depth, std::index_sequence<I...>) {
  constexpr std::size_t n = sizeof...(I);
  static_assert(n <= 64, "more fields than a compiled reader tracks");
  KeyMatch m;
  if (!c.take('}')) {
    for (;;) {
      m.known = false;
      if (!(try_expected<D, I>(c, out, depth, m) || ...)) {
        // Any other key: read as a string, then looked up from the field expected on.
        if (!c.string(m.key) || !c.take(':')) return false;
        const std::size_t from = m.next;
        if (!(try_field<D, I>(c, out, depth, m, from, n) || ...))
          (void)(try_field<D, I>(c, out, depth, m, 0, from) || ...);
      }
      // An unknown key is skipped by the strict reader: that reader takes the document.
      if (!m.known || !m.ok) return false;
      if (c.take(',')) continue;
      if (c.take('}')) break;
      return false;
    }
  }
  bool ok = true;
  (void)((ok = ok && ((m.seen & (std::uint64_t{1} << I)) || on_missing<D, I>(out))), ...);
  return ok;
}

template <class T> bool read_value(Cursor& c, T& out, int depth) {
  if constexpr (std::is_same_v<T, bool>) {
    return c.boolean(out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    std::string_view s;
    if (!c.string(s)) return false;
    out.assign(s);
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t v = 0;
      if (!c.signed_integer(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), v))
        return false;
      out = static_cast<T>(v);
    } else {
      std::uint64_t v = 0;
      if (!c.unsigned_integer(std::numeric_limits<T>::max(), v)) return false;
      out = static_cast<T>(v);
    }
    return true;
  } else if constexpr (detail::is_optional_v<T>) {
    if (c.peek() == 'n') {
      if (!c.null()) return false;
      out.reset();
      return true;
    }
    return read_value(c, out.emplace(), depth);
  } else if constexpr (detail::is_vector_v<T>) {
    using E = typename T::value_type;
    if (depth >= kMaxDepth || !c.take('[')) return false;
    out.clear();
    if (c.take(']')) return true;
    const std::size_t before = c.left();
    for (;;) {
      if constexpr (std::is_same_v<E, bool>) {
        bool b = false;
        if (!c.boolean(b)) return false;
        out.push_back(b);
      } else {
        if (!read_value(c, out.emplace_back(), depth + 1)) return false;
      }
      if constexpr (DescribedRecord<E>) {
        // A list of the document itself (the registry's projects) holds most of the text: its
        // length is guessed from the first element, so that the list is not moved while it
        // grows. Bounded by the text still to read.
        if (depth == 1 && out.size() == 1) {
          const std::size_t used = before - c.left();
          const std::size_t guess = std::min(1 + c.left() / std::max<std::size_t>(used, 64),
                                             1 + 4 * c.left() / sizeof(E));
          if (guess > out.capacity()) out.reserve(guess);
        }
      }
      if (c.take(',')) continue;
      return c.take(']');
    }
  } else if constexpr (HasReadJson<T>) {
    return false;
  } else if constexpr (DescribedRecord<T>) {
    using Fields = std::remove_cvref_t<decltype(Describe<T>::fields)>;
    if (depth >= kMaxDepth || !c.take('{')) return false;
    return read_fields<Describe<T>>(c, out, depth + 1,
                                    std::make_index_sequence<Fields::size>{});
  } else {
    // Floats, free values, maps and enums: the strict reader's.
    return false;
  }
}

}  // namespace compiled

// True when the compiled reader took the whole text into `out` (then equal to what
// read_text_over gives); false when it gave up, with `out` partly written.
template <DescribedRecord T> bool read_text_compiled(std::string_view text, T& out) {
  compiled::Cursor c(text);
  return compiled::read_value(c, out, 0) && c.at_end();
}

// read_text_over, through the compiled reader when it takes the text.
template <DescribedRecord T>
[[nodiscard]] std::optional<JsonError> read_text_over_compiled(std::string_view text, T& out) {
  if (read_text_compiled(text, out)) return std::nullopt;
  return read_text_over(text, out);
}

}  // namespace zorv::json
