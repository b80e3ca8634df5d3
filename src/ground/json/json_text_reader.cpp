// The reader of JSON text: a pull reader straight over the input bytes (no tree in between).
// Error texts and positions are fixed byte for byte (stored logs and the front end see them): a
// position is where the reader stopped ("error") or one past the byte it looked at ("peek
// error"); a type error on a scalar comes after the scalar, on an array or object before it.

#include "json/json.hpp"
#include "json/json_head.hpp"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "json/internal/json_internal.hpp"
#include "json/member_text.hpp"

namespace zorv::json::detail {
namespace {

using u8 = unsigned char;

// Takes an int so that the -1 with which skip_ws reports the end can be passed in; it counts as no
// digit.
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

inline int hex_value(u8 c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Number unsigned_number(std::uint64_t u) { return Number{Number::Kind::Unsigned, u, 0, 0}; }
Number negative_number(std::int64_t i) { return Number{Number::Kind::Negative, 0, i, 0}; }
Number float_number(double f) { return Number{Number::Kind::Float, 0, 0, f}; }

// Keeps no copy of the text, so the text must outlive the reader and the views it hands out. `p_`
// moves from `b_` to `e_` and is also the place errors are measured from. A failure leaves `p_`
// and `remaining_` where they were, so a reader that has thrown is not read from again.
class TextReader final : public Reader {
 public:
  // `nlohmann_numbers`: "-0" reads as the integer 0, as nlohmann::json::parse reads it.
  explicit TextReader(std::string_view text, bool nlohmann_numbers = false)
      : b_(reinterpret_cast<const u8*>(text.data())), p_(b_), e_(b_ + text.size()),
        nlohmann_numbers_(nlohmann_numbers) {}

  // Only white space may follow the value.
  void end() {
    if (skip_ws() >= 0) peek_error(Code::TrailingCharacters);
  }

  // Bytes consumed so far.
  std::size_t offset() const { return static_cast<std::size_t>(p_ - b_); }

  // Consumes white space only and judges by the first byte: "nope" gives Null here and fails when
  // it is read. The end of the text gives Invalid.
  Kind peek() override {
    int c = skip_ws();
    switch (c) {
      case 'n': return Kind::Null;
      case 't':
      case 'f': return Kind::Bool;
      case '"': return Kind::String;
      case '[': return Kind::Array;
      case '{': return Kind::Object;
      case '-': return Kind::Number;
      default: return is_digit(c) ? Kind::Number : Kind::Invalid;
    }
  }

  bool read_bool() override {
    int c = skip_ws();
    if (c < 0) peek_error(Code::EofWhileParsingValue);
    if (c == 't') {
      ++p_;
      parse_ident("rue");
      return true;
    }
    if (c == 'f') {
      ++p_;
      parse_ident("alse");
      return false;
    }
    peek_invalid_type("a boolean");
  }

  std::string_view read_str(std::string_view expected) override {
    int c = skip_ws();
    if (c < 0) peek_error(Code::EofWhileParsingValue);
    if (c == '"') {
      ++p_;
      return parse_str();
    }
    peek_invalid_type(expected);
  }

  Number read_number(std::string_view expected) override {
    int c = skip_ws();
    if (c < 0) peek_error(Code::EofWhileParsingValue);
    if (c == '-') {
      ++p_;
      return parse_integer(false);
    }
    if (is_digit(c)) return parse_integer(true);
    peek_invalid_type(expected);
  }

  // Returns false with nothing but white space consumed, so the caller can go on to read the value
  // as another type. Once an 'n' is seen the literal must be complete, or an error is thrown.
  bool read_null() override {
    if (skip_ws() != 'n') return false;
    ++p_;
    parse_ident("ull");
    return true;
  }

  // Replaces whatever `out` held. It recurses once per nested array or object, and enter() bounds
  // that depth.
  void read_any(nlohmann::json& out) override {
    int c = skip_ws();
    if (c < 0) peek_error(Code::EofWhileParsingValue);
    switch (c) {
      case 'n':
        ++p_;
        parse_ident("ull");
        out = nullptr;
        return;
      case 't':
      case 'f':
        out = read_bool();
        return;
      case '"':
        ++p_;
        out = std::string(parse_str());
        return;
      case '[': {
        enter();
        ++p_;
        out = nlohmann::json::array();
        // Each recursive call fills only the element just appended, so the array does not grow
        // while a reference to that element is in use.
        auto& arr = out.get_ref<nlohmann::json::array_t&>();
        Seq s = make_seq(*this);
        while (seq_next(s)) read_any(arr.emplace_back());
        end_seq();
        ++remaining_;
        return;
      }
      case '{': {
        enter();
        ++p_;
        out = nlohmann::json::object();
        auto& obj = out.get_ref<nlohmann::json::object_t&>();
        Map m = make_map(*this);
        std::string_view k;
        while (map_next_key(m, k)) {
          // The slot is made before the value is read, because `k` may lie in scratch_, which the
          // next string with an escape overwrites.
          auto& slot = obj[std::string(k)];  // a repeated key keeps its last value
          map_value(m);
          read_any(slot);
        }
        end_map();
        ++remaining_;
        return;
      }
      default:
        if (c == '-' || is_digit(c)) {
          Number n = read_number("a number");
          // The kind of the number is kept in the stored type: 5 is stored as unsigned, -5 as
          // signed, and 5.0 as floating point.
          if (n.kind == Number::Kind::Unsigned) out = n.u;
          else if (n.kind == Number::Kind::Negative) out = n.i;
          else out = n.f;
          return;
        }
        peek_error(Code::ExpectedSomeValue);
    }
  }

  void skip() override { skip_value(false); }
  // A number skipped over (the sign consumed); `read`: also refused where read_any refuses it.
  // Only an exponent or a very long number can leave the f64 range, so only such a number is
  // read again, from its start.
  void skip_number(bool positive, bool read) {
    const u8* start = p_;
    ignore_integer();
    if (!read) return;
    bool exponent = false;
    for (const u8* q = start; q < p_ && !exponent; ++q) exponent = *q == 'e' || *q == 'E';
    // The largest f64 is about 1.8e308, which has 309 digits, so a number without an exponent and
    // shorter than 300 bytes always fits.
    if (!exponent && p_ - start < 300) return;
    // `start` lies after a consumed '-'; parse_integer steps back over the sign itself when
    // `positive` is false.
    p_ = start;
    (void)parse_integer(positive);
  }
  // Skips one value; `numbers_read`: each number is read as read_any reads it, so that the
  // value is accepted exactly when read_any accepts it (skipping alone lets a number beyond the
  // f64 range pass), though a failure may be placed elsewhere.
  void skip_value(bool numbers_read);

  // The text of the value of the key just read, accepted as read_any accepts it, or (already
  // checked) only skipped over; the reader stands after it.
  std::string_view value_text(Map& m, bool check) {
    map_value(m);
    // Without this the text would begin with the space after the colon. skip_value stops right
    // behind the value, so {"a" : [1, 2] } yields exactly "[1, 2]". The view points into the
    // input.
    skip_ws();
    const u8* start = p_;
    skip_value(check);
    return std::string_view(reinterpret_cast<const char*>(start),
                            static_cast<std::size_t>(p_ - start));
  }

  Buffered buffer() override { return BufferedAccess::make(buffer_node()); }

  void read_seq(std::string_view expected, FnRef<void(Seq&)> body) override {
    int c = skip_ws();
    if (c < 0) peek_error(Code::EofWhileParsingValue);
    if (c != '[') peek_invalid_type(expected);
    in_seq(body);
  }

  void read_map(std::string_view expected, FnRef<void(Map&)> body) override {
    int c = skip_ws();
    if (c < 0) peek_error(Code::EofWhileParsingValue);
    if (c != '{') peek_invalid_type(expected);
    in_map(body);
  }

  void read_struct(std::string_view expected, FnRef<void(Seq&)> seq,
                   FnRef<void(Map&)> map) override {
    int c = skip_ws();
    if (c < 0) peek_error(Code::EofWhileParsingValue);
    if (c == '[') return in_seq(seq);
    if (c == '{') return in_map(map);
    peek_invalid_type(expected);
  }

  // A variant comes as "name", without a payload, or as {"name": payload} with exactly one member.
  // Returns the index of the name in `names`, after `body` has run with it.
  std::size_t read_enum(std::span<const std::string_view> names,
                        FnRef<void(std::size_t, VariantAccess&)> body) override {
    int c = skip_ws();
    if (c == '{') {
      enter();
      ++p_;
      // The name is looked up before the colon is checked, so an unknown variant is reported ahead
      // of a missing colon.
      std::size_t index = variant_index(read_str("variant identifier"), names);
      parse_object_colon();
      VariantAccess v = make_variant(*this, true);
      body(index, v);
      // A body that touches neither unit() nor payload() still has its payload consumed, and it
      // must be null: {"a": null} passes and {"a": 1} gets a type error.
      if (!variant_taken(v)) v.unit();
      ++remaining_;
      c = skip_ws();
      if (c == '}') {
        ++p_;
        return index;
      }
      // Not a peek: the position stays before the offending byte.
      error(c < 0 ? Code::EofWhileParsingObject : Code::ExpectedSomeValue);
    }
    if (c == '"') {
      ++p_;
      std::size_t index = variant_index(parse_str(), names);
      // With no payload, unit() has nothing to consume and payload() fails.
      VariantAccess v = make_variant(*this, false);
      body(index, v);
      return index;
    }
    peek_error(c < 0 ? Code::EofWhileParsingValue : Code::ExpectedSomeValue);
  }

  void raise_here(std::string text) override { fail_at(p_, std::move(text)); }

 protected:
  // Moves to the next element but does not read it; the caller must consume each element whole
  // before it asks again. The ']' is left in place for end_seq.
  bool seq_next(Seq& s) override {
    int c = skip_ws();
    if (c < 0) peek_error(Code::EofWhileParsingList);
    if (c == ']') return false;
    // No comma is due before the first element. For "[,1]" this returns true with the reader at
    // the comma, and the read of the element then refuses it.
    if (seq_first(s)) {
      seq_first(s) = false;
      ++seq_count(s);
      return true;
    }
    if (c != ',') peek_error(Code::ExpectedListCommaOrEnd);
    ++p_;
    c = skip_ws();
    // Checked here so that "[1,]" is named a trailing comma; otherwise the read of the next
    // element would stop at the bracket.
    if (c == ']') peek_error(Code::TrailingComma);
    if (c < 0) peek_error(Code::EofWhileParsingValue);
    ++seq_count(s);
    return true;
  }

  // Reads the key and leaves the colon to map_value or map_skip_value, one of which must be called
  // before the next key. The '}' stays in place for end_map.
  bool map_next_key(Map& m, std::string_view& key) override {
    int c = skip_ws();
    if (c == '}') return false;
    // A comma counts as a separator only after the first member. In "{,", it falls to the next
    // branch and ends as KeyMustBeAString.
    if (c == ',' && !map_first(m)) {
      ++p_;
      c = skip_ws();
    } else if (c >= 0) {
      if (!map_first(m)) peek_error(Code::ExpectedObjectCommaOrEnd);
      map_first(m) = false;
    } else {
      peek_error(Code::EofWhileParsingObject);
    }
    if (c == '"') {
      ++p_;
      key = parse_str();
      ++map_count(m);
      return true;
    }
    // A '}' gets here only after a comma, since one without a comma has already returned false.
    if (c == '}') peek_error(Code::TrailingComma);
    peek_error(c < 0 ? Code::EofWhileParsingValue : Code::KeyMustBeAString);
  }

  void map_value(Map&) override { parse_object_colon(); }

  void map_skip_value(Map&) override {
    parse_object_colon();
    skip();
  }

  // For a bare "name" there is nothing to consume. For the object form the payload must be null,
  // and it is consumed so that read_enum finds the closing brace.
  void variant_unit(VariantAccess& v) override {
    if (!variant_has_payload(v)) return;
    int c = skip_ws();
    if (c < 0) peek_error(Code::EofWhileParsingValue);
    if (c != 'n') peek_invalid_type("unit");
    ++p_;
    parse_ident("ull");
  }

  void variant_payload(VariantAccess& v, std::string_view kind) override {
    // Consumes nothing: the payload is read by the next call on the reader that
    // VariantAccess::payload returns.
    if (!variant_has_payload(v)) fail(msg::invalid_type("unit variant", kind));
  }

 private:
  // ---- positions and errors ----

  [[noreturn]] void fail_at(const u8* at, std::string text) {
    // The line and column are worked out here, by a walk from the start of the text, so reading
    // without a failure pays nothing for them.
    JsonError e{std::move(text), 0, 0};
    position(at, e);
    throw Failure{std::move(e)};
  }

  void position(const u8* at, JsonError& e) const {
    std::size_t line = 1;
    const u8* line_start = b_;
    for (const u8* q = b_; q < at;) {
      const void* nl = std::memchr(q, '\n', static_cast<std::size_t>(at - q));
      if (!nl) break;
      ++line;
      q = static_cast<const u8*>(nl) + 1;
      line_start = q;
    }
    e.line = line;
    e.column = static_cast<std::size_t>(at - line_start);
  }

  [[noreturn]] void error(Code c) { fail_at(p_, code_text(c)); }
  // At the end of the text there is no byte to step over, so the position stays at the end.
  [[noreturn]] void peek_error(Code c) { fail_at(p_ < e_ ? p_ + 1 : e_, code_text(c)); }

  // The type error for the value ahead: scalars are consumed first (so the position follows
  // them), arrays and objects are not.
  [[noreturn]] void peek_invalid_type(std::string_view expected) {
    // Callers have skipped white space and ruled out the end of the text. A malformed scalar
    // throws its own syntax error from the parse call, before a type error is formed: "nul" where
    // a string is expected reports the cut literal.
    int c = p_ < e_ ? *p_ : 0;
    std::string found;
    switch (c) {
      case 'n':
        ++p_;
        parse_ident("ull");
        found = "null";
        break;
      case 't':
        ++p_;
        parse_ident("rue");
        found = "boolean `true`";
        break;
      case 'f':
        ++p_;
        parse_ident("alse");
        found = "boolean `false`";
        break;
      case '-':
        ++p_;
        found = unexpected_number(parse_integer(false));
        break;
      case '"':
        ++p_;
        found = unexpected_string(parse_str());
        break;
      case '[': found = "sequence"; break;
      case '{': found = "map"; break;
      default:
        if (!is_digit(c)) peek_error(Code::ExpectedSomeValue);
        found = unexpected_number(parse_integer(true));
    }
    fail_at(p_, msg::invalid_type(found, expected));
  }

  // ---- white space, literals, nesting ----

  int skip_ws() {
    while (p_ < e_) {
      u8 c = *p_;
      if (c > ' ' || (c != ' ' && c != '\n' && c != '\t' && c != '\r')) return c;
      ++p_;
      // `p_` is already known to be at a space, so the rest of the run is handed on from the byte
      // after it.
      if (p_ < e_ && *p_ == ' ') p_ = skip_spaces(p_ + 1, e_);
    }
    return -1;
  }

  // Matches what follows the first letter, which the caller has consumed. A wrong byte is consumed
  // before the error, so the position is one past it. What comes after the literal is not looked
  // at: in "truex" the x is left to the next check.
  void parse_ident(const char* rest) {
    for (; *rest; ++rest) {
      if (p_ == e_) error(Code::EofWhileParsingValue);
      if (*p_++ != static_cast<u8>(*rest)) error(Code::ExpectedSomeIdent);
    }
  }

  // Before consuming '[' or '{'.
  void enter() {
    // The step that reaches zero fails, so one bracket fewer than kDepthLimit can be open at once.
    // Callers add the level back after the closing bracket.
    if (--remaining_ == 0) peek_error(Code::RecursionLimitExceeded);
  }

  void parse_object_colon() {
    int c = skip_ws();
    if (c == ':') {
      ++p_;
      return;
    }
    peek_error(c < 0 ? Code::EofWhileParsingObject : Code::ExpectedColon);
  }

  void end_seq() {
    int c = skip_ws();
    if (c == ']') {
      ++p_;
      return;
    }
    if (c == ',') {
      ++p_;
      // The body may have stopped before the last element, as read_record_seq does once its fields
      // are full. With two fields, "[1,2,3]" then ends as trailing characters and "[1,2,]" as a
      // trailing comma.
      peek_error(skip_ws() == ']' ? Code::TrailingComma : Code::TrailingCharacters);
    }
    peek_error(c < 0 ? Code::EofWhileParsingList : Code::TrailingCharacters);
  }

  void end_map() {
    int c = skip_ws();
    if (c == '}') {
      ++p_;
      return;
    }
    // Any comma left here is reported as a trailing one, without a look at what follows it.
    if (c == ',') peek_error(Code::TrailingComma);
    peek_error(c < 0 ? Code::EofWhileParsingObject : Code::TrailingCharacters);
  }

  // An error without position raised inside an array or object takes the position where the
  // reader stands after the closing bracket would have been checked (its failure ignored).
  void position_after_seq(Failure& f) {
    int c = skip_ws();
    if (c == ']') {
      ++p_;
    } else if (c == ',') {
      ++p_;
      skip_ws();
    }
    position(p_, f.error);
  }

  void position_after_map(Failure& f) {
    if (skip_ws() == '}') ++p_;
    position(p_, f.error);
  }

  // The order matters: enter() must see the bracket unconsumed to place its error, and the level
  // is given back only once the closing bracket has been accepted.
  void in_seq(FnRef<void(Seq&)> body) {
    enter();
    ++p_;
    Seq s = make_seq(*this);
    try {
      body(s);
    } catch (Failure& f) {
      // The innermost array or object places the error. `throw;` passes on the same object, now
      // with its position, so the enclosing ones leave it as it is.
      if (!f.positioned()) position_after_seq(f);
      throw;
    }
    end_seq();
    ++remaining_;
  }

  void in_map(FnRef<void(Map&)> body) {
    enter();
    ++p_;
    Map m = make_map(*this);
    try {
      body(m);
    } catch (Failure& f) {
      if (!f.positioned()) position_after_map(f);
      throw;
    }
    // Stands outside the try block, since its errors already carry a position.
    end_map();
    ++remaining_;
  }

  std::size_t variant_index(std::string_view name, std::span<const std::string_view> names) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    // The name has been consumed, so the error is placed right after its closing quote.
    fail_here(msg::unknown_variant(name, names));
  }

  // ---- strings ----

  // After the opening quote. The view points into the input when there was no escape, else
  // into scratch_; it is valid until the next string is read.
  std::string_view parse_str() {
    // Most strings are plain ASCII without escapes: answered here, inline at every caller.
    const u8* start = p_;
    const u8* q = scan_plain(p_, e_);
    // `p_` moves only when the plain run ends at the closing quote. In every other case it still
    // stands at the first byte of the string, and parse_str_slow starts over from there.
    if (q != e_ && *q == '"') {
      p_ = q + 1;
      return std::string_view(reinterpret_cast<const char*>(start),
                              static_cast<std::size_t>(q - start));
    }
    return parse_str_slow();
  }

  // Strings with escapes or bytes beyond ASCII, and strings that do not end.
  [[gnu::noinline]] std::string_view parse_str_slow() {
    // `start` marks the first byte not yet copied to scratch_. For ab\ncd the escape makes "ab" be
    // copied, then the line feed, and "cd" follows at the closing quote.
    const u8* start = p_;
    bool copied = false;
    bool bad_utf8 = false;
    for (;;) {
      p_ = scan_plain(p_, e_);
      if (p_ == e_) error(Code::EofWhileParsingString);
      u8 c = *p_;
      if (c == '"') {
        std::string_view out;
        if (copied) {
          scratch_.append(reinterpret_cast<const char*>(start),
                          static_cast<std::size_t>(p_ - start));
          out = scratch_;
        } else {
          out = std::string_view(reinterpret_cast<const char*>(start),
                                 static_cast<std::size_t>(p_ - start));
        }
        ++p_;
        // UTF-8 is judged once the string is complete, as the position shows.
        if (bad_utf8) error(Code::InvalidUnicodeCodePoint);
        return out;
      }
      if (c == '\\') {
        // scratch_ is cleared at the first escape only; clearing it at a later one would lose the
        // part already decoded.
        if (!copied) {
          scratch_.clear();
          copied = true;
        }
        scratch_.append(reinterpret_cast<const char*>(start),
                        static_cast<std::size_t>(p_ - start));
        ++p_;
        parse_escape();
        start = p_;
        continue;
      }
      if (c < 0x20) {
        ++p_;
        error(Code::ControlCharacterWhileParsingString);
      }
      std::size_t bad = 1;
      // A length of 0 means a malformed sequence, and `bad` then tells how many bytes to step
      // over. The scan goes on after it, so a missing quote or a wrong escape further on is
      // reported first.
      std::size_t len = utf8_sequence(p_, e_, bad);
      if (len == 0) {
        bad_utf8 = true;
        p_ += bad;
      } else {
        p_ += len;
      }
    }
  }

  // The backslash is consumed already. Appends the decoded bytes to scratch_, so parse_str_slow
  // must have copied the run before the escape by then.
  void parse_escape() {
    if (p_ == e_) error(Code::EofWhileParsingString);
    u8 c = *p_++;
    switch (c) {
      case '"': scratch_.push_back('"'); break;
      case '\\': scratch_.push_back('\\'); break;
      case '/': scratch_.push_back('/'); break;
      case 'b': scratch_.push_back('\b'); break;
      case 'f': scratch_.push_back('\f'); break;
      case 'n': scratch_.push_back('\n'); break;
      case 'r': scratch_.push_back('\r'); break;
      case 't': scratch_.push_back('\t'); break;
      case 'u': parse_unicode_escape(); break;
      default: error(Code::InvalidEscape);
    }
  }

  std::uint32_t decode_hex_escape() {
    // With fewer than four bytes left the error is the end of the text, placed there, even when
    // those bytes are no hex digits.
    if (e_ - p_ < 4) {
      p_ = e_;
      error(Code::EofWhileParsingString);
    }
    // All four digits are taken before one is judged, as the position shows.
    std::uint32_t v = 0;
    bool ok = true;
    for (int i = 0; i < 4; ++i) {
      int h = hex_value(p_[i]);
      ok &= h >= 0;
      // A bad digit counts as 0 and is remembered in `ok`. The digits 00e9 build up to 0xE9.
      v = v * 16 + static_cast<std::uint32_t>(h < 0 ? 0 : h);
    }
    p_ += 4;
    if (!ok) error(Code::InvalidEscape);
    return v;
  }

  void parse_unicode_escape() {
    std::uint32_t n = decode_hex_escape();
    // A low surrogate may come only as the second half of a pair.
    if (n >= 0xDC00 && n <= 0xDFFF) error(Code::LoneLeadingSurrogateInHexEscape);
    if (n < 0xD800 || n > 0xDBFF) {
      append_utf8(scratch_, n);
      return;
    }
    for (char want : {'\\', 'u'}) {
      if (p_ == e_) error(Code::EofWhileParsingString);
      if (*p_++ != static_cast<u8>(want)) error(Code::UnexpectedEndOfHexEscape);
    }
    std::uint32_t n2 = decode_hex_escape();
    if (n2 < 0xDC00 || n2 > 0xDFFF) error(Code::LoneLeadingSurrogateInHexEscape);
    append_utf8(scratch_, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  }

  // A string that is skipped: same checks except the pairing of surrogate escapes.
  void ignore_str() {
    // Nothing is decoded and scratch_ is left alone. As in parse_str_slow, malformed UTF-8 is only
    // noted, and reported at the closing quote.
    bool bad_utf8 = false;
    for (;;) {
      p_ = scan_plain(p_, e_);
      if (p_ == e_) error(Code::EofWhileParsingString);
      u8 c = *p_;
      if (c == '"') {
        ++p_;
        if (bad_utf8) error(Code::InvalidUnicodeCodePoint);
        return;
      }
      if (c == '\\') {
        ++p_;
        if (p_ == e_) error(Code::EofWhileParsingString);
        switch (*p_++) {
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
          case 'u': decode_hex_escape(); break;
          default: error(Code::InvalidEscape);
        }
        continue;
      }
      // Unlike parse_str, the position stays before the control character.
      if (c < 0x20) error(Code::ControlCharacterWhileParsingString);
      std::size_t bad = 1;
      std::size_t len = utf8_sequence(p_, e_, bad);
      if (len == 0) {
        bad_utf8 = true;
        p_ += bad;
      } else {
        p_ += len;
      }
    }
  }

  // ---- numbers ----

  // At the first digit; `positive` false when a '-' was consumed just before.
  Number parse_integer(bool positive) {
    // The start takes in the sign, because parse_float later hands the text from here on to
    // from_chars.
    const u8* start = positive ? p_ : p_ - 1;
    if (p_ == e_) error(Code::EofWhileParsingValue);
    u8 c = *p_++;
    if (c == '0') {
      // A zero must stand alone before the fraction or exponent: 0.5 passes and 05 is refused.
      if (p_ < e_ && is_digit(*p_)) peek_error(Code::InvalidNumber);
      return parse_number(positive, 0, start);
    }
    if (c < '1' || c > '9') error(Code::InvalidNumber);
    std::uint64_t sig = c - '0';
    while (p_ < e_ && is_digit(*p_)) {
      std::uint64_t d = *p_ - '0';
      // Tested before the multiplication, so `sig` cannot wrap. The limit is 18446744073709551615:
      // after 1844674407370955161 a last digit of 5 still fits, and a 6 makes the number a float.
      if (sig >= UINT64_MAX / 10 && (sig > UINT64_MAX / 10 || d > UINT64_MAX % 10)) {
        // Too long for 64 bits: the number becomes a float.
        while (p_ < e_ && is_digit(*p_)) ++p_;
        return parse_float(positive, start, true);
      }
      ++p_;
      sig = sig * 10 + d;
    }
    return parse_number(positive, sig, start);
  }

  Number parse_number(bool positive, std::uint64_t sig, const u8* start) {
    // `sig` only tells parse_float whether a digit was not zero; the value is read again from the
    // text, so no precision is lost on the way.
    if (p_ < e_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) {
      return parse_float(positive, start, sig != 0);
    }
    if (positive) return unsigned_number(sig);
    // Negated as unsigned, where wrapping is defined. 9223372036854775808 becomes the lowest int64
    // and stays an integer; one more wraps to a positive value and is caught by the `neg >= 0`
    // test, as is zero.
    auto neg = static_cast<std::int64_t>(0 - sig);
    if (sig == 0 && nlohmann_numbers_) return negative_number(0);
    // -0 and magnitudes beyond the signed range read as floats.
    if (neg >= 0) return float_number(-static_cast<double>(sig));
    return negative_number(neg);
  }

  // The fraction and exponent after the integer part; `nonzero` when a digit so far was not 0.
  Number parse_float(bool positive, const u8* start, bool nonzero) {
    if (p_ < e_ && *p_ == '.') {
      ++p_;
      const u8* digits = p_;
      while (p_ < e_ && is_digit(*p_)) {
        nonzero |= *p_ != '0';
        ++p_;
      }
      // At least one digit must follow the point: "1." at the end of the text is an early end, and
      // "1.x" an invalid number.
      if (p_ == digits) peek_error(p_ < e_ ? Code::InvalidNumber : Code::EofWhileParsingValue);
    }
    if (p_ < e_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      bool positive_exp = true;
      if (p_ < e_ && (*p_ == '+' || *p_ == '-')) positive_exp = *p_++ == '+';
      if (p_ == e_) error(Code::EofWhileParsingValue);
      if (!is_digit(*p_++)) error(Code::InvalidNumber);
      // `exp` serves only to notice an exponent too long for 32 bits; the value itself comes from
      // from_chars.
      std::int32_t exp = p_[-1] - '0';
      while (p_ < e_ && is_digit(*p_)) {
        std::int32_t d = *p_++ - '0';
        if (exp >= INT32_MAX / 10 && (exp > INT32_MAX / 10 || d > INT32_MAX % 10)) {
          // With so large an exponent the answer is known without a conversion: 1e99999999999 is
          // out of range, while 0e99999999999 and 1e-99999999999 are zero and keep their sign.
          if (nonzero && positive_exp) error(Code::NumberOutOfRange);
          while (p_ < e_ && is_digit(*p_)) ++p_;
          return float_number(positive ? 0.0 : -0.0);
        }
        exp = exp * 10 + d;
      }
    }
    double v = 0;
    auto first = reinterpret_cast<const char*>(start);
    auto last = reinterpret_cast<const char*>(p_);
    auto [ptr, ec] = std::from_chars(first, last, v, std::chars_format::general);
    // from_chars gives the same error for too large and too small and leaves `v` unset, so
    // overflows() tells them apart: 1e400 is refused and 1e-400 reads as 0.
    if (ec == std::errc::result_out_of_range) {
      if (overflows(first, last)) error(Code::NumberOutOfRange);
      v = positive ? 0.0 : -0.0;
    } else if (ec != std::errc() || ptr != last || std::isinf(v)) {
      error(Code::NumberOutOfRange);
    }
    return float_number(v);
  }

  // For a number text out of the double range: true when too large (not too small).
  static bool overflows(const char* p, const char* e) {
    if (*p == '-') ++p;
    long long mag;
    if (*p != '0') {
      long long digits = 0;
      while (p < e && is_digit(*p)) ++digits, ++p;
      mag = digits - 1;
      if (p < e && *p == '.') ++p;
      while (p < e && is_digit(*p)) ++p;
    } else {
      ++p;
      long long zeros = 0;
      if (p < e && *p == '.') {
        ++p;
        while (p < e && *p == '0') ++zeros, ++p;
        while (p < e && is_digit(*p)) ++p;
      }
      mag = -(zeros + 1);
    }
    if (p < e && (*p == 'e' || *p == 'E')) {
      ++p;
      bool neg = false;
      if (*p == '+' || *p == '-') neg = *p++ == '-';
      // The exponent is capped at 2 to the 40th while it is read, so that a long run of digits
      // cannot overflow the sum.
      long long exp = 0;
      while (p < e && is_digit(*p)) exp = std::min(exp * 10 + (*p++ - '0'), 1LL << 40);
      mag += neg ? -exp : exp;
    }
    // The sign is enough: numbers that reach this lie above about 1e308 or below about 1e-324, far
    // from zero on either side.
    return mag > 0;
  }

  // Checks the same grammar as parse_integer and parse_float but computes no value. A text that
  // ends inside the number is InvalidNumber here, where those two report an early end.
  void ignore_integer() {
    if (p_ == e_) error(Code::InvalidNumber);
    u8 c = *p_++;
    if (c == '0') {
      if (p_ < e_ && is_digit(*p_)) peek_error(Code::InvalidNumber);
    } else if (c >= '1' && c <= '9') {
      while (p_ < e_ && is_digit(*p_)) ++p_;
    } else {
      error(Code::InvalidNumber);
    }
    if (p_ < e_ && *p_ == '.') {
      ++p_;
      const u8* digits = p_;
      while (p_ < e_ && is_digit(*p_)) ++p_;
      if (p_ == digits) peek_error(Code::InvalidNumber);
    }
    if (p_ < e_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < e_ && (*p_ == '+' || *p_ == '-')) ++p_;
      // The byte is consumed only when there is one, so the error lies at the end of the text or
      // one past the wrong byte.
      if (p_ == e_ || !is_digit(*p_++)) error(Code::InvalidNumber);
      while (p_ < e_ && is_digit(*p_)) ++p_;
    }
  }

  // ---- buffered content ----

  Buffered::Node buffer_node() {
    using K = Buffered::Node::Kind;
    // The node as constructed stands for null: that case returns it with nothing set.
    Buffered::Node n;
    int c = skip_ws();
    if (c < 0) peek_error(Code::EofWhileParsingValue);
    switch (c) {
      case 'n':
        ++p_;
        parse_ident("ull");
        return n;
      case 't':
      case 'f':
        n.kind = K::Bool;
        n.b = read_bool();
        return n;
      case '"':
        ++p_;
        n.kind = K::String;
        n.s = parse_str();
        return n;
      case '[': {
        enter();
        ++p_;
        n.kind = K::Array;
        Seq s = make_seq(*this);
        while (seq_next(s)) n.items.push_back(buffer_node());
        end_seq();
        ++remaining_;
        return n;
      }
      case '{': {
        enter();
        ++p_;
        n.kind = K::Object;
        Map m = make_map(*this);
        std::string_view k;
        while (map_next_key(m, k)) {
          // Copied before the value is read, because a string in the value may overwrite the text
          // `k` points to.
          std::string key(k);
          map_value(m);
          // keys[i] belongs to items[i], so both grow together. A repeated key is kept as often as
          // it occurs, and whoever uses the node decides what it means.
          n.keys.push_back(std::move(key));
          n.items.push_back(buffer_node());
        }
        end_map();
        ++remaining_;
        return n;
      }
      default:
        if (c != '-' && !is_digit(c)) peek_error(Code::ExpectedSomeValue);
        Number num = read_number("a number");
        n.kind = num.kind == Number::Kind::Unsigned   ? K::Unsigned
                 : num.kind == Number::Kind::Negative ? K::Negative
                                                      : K::Float;
        n.u = num.u;
        n.i = num.i;
        n.f = num.f;
        return n;
    }
  }

  const u8* b_;
  const u8* p_;
  const u8* e_;
  // One more than the number of brackets that may still be opened.
  int remaining_ = kDepthLimit;
  bool nlohmann_numbers_ = false;
  // Decoded text of the latest string that had an escape; views from parse_str may point into it.
  std::string scratch_;
  // The open brackets outside the innermost one while skip_value runs. A member, so that its
  // memory serves for the next skipped value.
  std::string skip_stack_;
};

// Skips one value without recursion. Nesting counts against the same limit as everywhere else.
void TextReader::skip_value(bool numbers_read) {
  // `enclosing` is the bracket whose element is being read, and the stack holds those around it.
  // In [{"a":1}] the '{' pushes '['; after the 1, '}' closes the object and pops '[', and ']'
  // finds the stack empty and ends the value.
  std::string& stack = skip_stack_;
  stack.clear();
  char enclosing = 0;
  for (;;) {
    int c = skip_ws();
    if (c < 0) peek_error(Code::EofWhileParsingValue);
    char frame = 0;
    switch (c) {
      case 'n':
        ++p_;
        parse_ident("ull");
        break;
      case 't':
        ++p_;
        parse_ident("rue");
        break;
      case 'f':
        ++p_;
        parse_ident("alse");
        break;
      case '-':
        ++p_;
        skip_number(false, numbers_read);
        break;
      case '"':
        ++p_;
        ignore_str();
        break;
      case '[':
      case '{':
        if (enclosing) stack.push_back(enclosing);
        enclosing = 0;
        // Counts the brackets opened here plus this one, so the limit falls at the same depth as
        // with enter(), although `remaining_` itself is not changed.
        if (static_cast<int>(stack.size()) + 1 >= remaining_) {
          peek_error(Code::RecursionLimitExceeded);
        }
        ++p_;
        frame = static_cast<char>(c);
        break;
      default:
        if (!is_digit(c)) peek_error(Code::ExpectedSomeValue);
        skip_number(true, numbers_read);
    }
    bool accept_comma;
    if (frame) {
      // Right after an opening bracket only a first element or the closing bracket may come.
      accept_comma = false;
    } else if (enclosing) {
      frame = enclosing;
      enclosing = 0;
      accept_comma = true;
    } else if (!stack.empty()) {
      frame = stack.back();
      stack.pop_back();
      accept_comma = true;
    } else {
      return;
    }
    // Deals with what may follow an element. Several closing brackets in a row are taken in this
    // loop, as a closed array or object is itself an element of the one around it.
    for (;;) {
      c = skip_ws();
      if (c == ',' && accept_comma) {
        ++p_;
        break;
      }
      // The bracket must be of the matching sort: "[1}" is refused as a missing comma or end.
      bool closes = (c == ']' && frame == '[') || (c == '}' && frame == '{');
      if (!closes) {
        if (c < 0) {
          peek_error(frame == '[' ? Code::EofWhileParsingList : Code::EofWhileParsingObject);
        }
        if (accept_comma) {
          peek_error(frame == '[' ? Code::ExpectedListCommaOrEnd : Code::ExpectedObjectCommaOrEnd);
        }
        break;
      }
      ++p_;
      if (stack.empty()) return;
      frame = stack.back();
      stack.pop_back();
      accept_comma = true;
    }
    // In an object a key and a colon come before each value. After a comma a '}' is reported here
    // as KeyMustBeAString, where map_next_key calls it a trailing comma.
    if (frame == '{') {
      c = skip_ws();
      if (c != '"') peek_error(c < 0 ? Code::EofWhileParsingObject : Code::KeyMustBeAString);
      ++p_;
      ignore_str();
      c = skip_ws();
      if (c != ':') peek_error(c < 0 ? Code::EofWhileParsingObject : Code::ExpectedColon);
      ++p_;
    }
    enclosing = frame;
  }
}

}  // namespace

// `body` must consume one whole value, since end() refuses anything but white space after it. A
// Failure becomes the returned error; other exceptions pass through to the caller.
std::optional<JsonError> run_text(std::string_view text, FnRef<void(Reader&)> body) {
  TextReader r(text);
  try {
    body(r);
    r.end();
  } catch (Failure& f) {
    return std::move(f.error);
  }
  return std::nullopt;
}

}  // namespace zorv::json::detail

namespace zorv::json {

namespace {
// Thrown by stop_reading; only read_text_head catches it.
struct StopReading {};
}  // namespace

// To be called from within the body given to read_text_head. StopReading is no Failure, so the
// handlers in in_seq and in_map let it pass unchanged.
void stop_reading() { throw StopReading{}; }

// Returns how many bytes were consumed when the body stopped early, or the size of the text when
// it ran to the end. After a stop end() is not run, so the rest of the text is unchecked.
std::expected<std::size_t, JsonError> read_text_head(std::string_view text,
                                                     FnRef<void(Reader&)> body) {
  detail::TextReader r(text);
  try {
    body(r);
    r.end();
  } catch (detail::Failure& f) {
    return std::unexpected(std::move(f.error));
  } catch (const StopReading&) {
    return r.offset();
  }
  return text.size();
}

}  // namespace zorv::json

namespace zorv::json {

namespace {

// Depth is bounded by the reader that built the node.
nlohmann::ordered_json ordered_from_node(const Buffered::Node& n) {
  using K = Buffered::Node::Kind;
  switch (n.kind) {
    case K::Null: return nullptr;
    case K::Bool: return n.b;
    case K::Unsigned: return n.u;
    case K::Negative: return n.i;
    case K::Float: return n.f;
    case K::String: return n.s;
    case K::Array: {
      nlohmann::ordered_json out = nlohmann::ordered_json::array();
      for (const auto& e : n.items) out.push_back(ordered_from_node(e));
      return out;
    }
    case K::Object: {
      nlohmann::ordered_json out = nlohmann::ordered_json::object();
      // A repeated key keeps its first place and its last value. The ordered map finds a key by
      // walking its members, which costs a wide object the square of its width: past a few
      // members, an index of the places finds it instead.
      constexpr std::size_t kWalked = 16;
      if (n.items.size() <= kWalked) {
        // operator[] appends a new key at the end and finds a repeated one, whose value is then
        // replaced.
        for (std::size_t i = 0; i < n.items.size(); ++i) out[n.keys[i]] = ordered_from_node(n.items[i]);
        return out;
      }
      auto& members = out.get_ref<nlohmann::ordered_json::object_t&>();
      members.reserve(n.items.size());
      // The keys are views into `n`, which is not changed here, so they stay valid as `members`
      // grows.
      std::unordered_map<std::string_view, std::size_t> place;
      place.reserve(n.items.size());
      for (std::size_t i = 0; i < n.items.size(); ++i) {
        // members.size() is the place a new key is about to take. For the keys a, b, a the places
        // are 0 and 1, and the third finds 0 and replaces the value there.
        const auto [at, fresh] = place.try_emplace(n.keys[i], members.size());
        if (fresh) {
          members.emplace_back(n.keys[i], ordered_from_node(n.items[i]));
        } else {
          auto kept = members.begin() + static_cast<std::ptrdiff_t>(at->second);
          kept->second = ordered_from_node(n.items[i]);
        }
      }
      return out;
    }
  }
  return nullptr;
}

}  // namespace

// Works in two steps, first a buffered tree and then the ordered value, so nothing is converted
// unless the whole text was accepted.
std::expected<nlohmann::ordered_json, JsonError> parse_ordered_value(std::string_view text) {
  Buffered content;
  if (auto err = detail::run_text(text, [&](Reader& r) { content = r.buffer(); })) {
    return std::unexpected(std::move(*err));
  }
  return ordered_from_node(content.root());
}

// Object members come out sorted by key, as nlohmann::json stores them; parse_ordered_value keeps
// the order of the text.
std::expected<nlohmann::json, JsonError> parse_value(std::string_view text) {
  nlohmann::json out;
  if (auto err = detail::run_text(text, [&](Reader& r) { r.read_any(out); })) {
    return std::unexpected(std::move(*err));
  }
  return out;
}

// Splits the object at its top level without building the values. The texts returned are views
// into `text`, which must outlive them.
std::expected<std::vector<MemberText>, JsonError> member_texts(std::string_view text,
                                                                Repeated repeated, bool checked) {
  detail::TextReader r(text);
  std::vector<MemberText> out;
  std::unordered_map<std::string, std::size_t> place;
  try {
    r.read_map("a map", [&](Map& m) {
      std::string_view k;
      while (m.next_key(k)) {
        std::string key(k);
        const std::string_view value = r.value_text(m, !checked);
        // `key` is copied into the index here, so it can still be moved into the result below.
        const auto [at, fresh] = place.try_emplace(key, out.size());
        if (fresh) {
          out.push_back(MemberText{std::move(key), value});
        } else if (repeated == Repeated::Refused) {
          // Carries no position of its own; in_map adds one on the way out.
          fail(msg::duplicate_field(key));
        } else {
          // The later value takes the place of the first, so the order is that of the first
          // occurrences.
          out[at->second].text = value;
        }
      }
    });
    r.end();
  } catch (detail::Failure& f) {
    return std::unexpected(std::move(f.error));
  }
  return out;
}

// Accepts what parse_value refuses in two cases, a leading byte-order mark and text after a NUL
// byte, and reads "-0" as an integer. A failure gives a discarded value, which the caller must
// test for.
nlohmann::json parse_outside_event_or_discarded(std::string_view text) {
  // nlohmann's parser passes over a byte-order mark at the start, and ends the text at a NUL
  // byte (inside a string, where the byte is refused, a string cut short is refused as well).
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  text = text.substr(0, text.find('\0'));
  detail::TextReader r(text, true);
  nlohmann::json out;
  try {
    r.read_any(out);
    r.end();
  } catch (detail::Failure&) {
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
  return out;
}

// For callers that need no reason for a failure: the error and its position are dropped, and the
// discarded value differs from a JSON null.
nlohmann::json parse_value_or_discarded(std::string_view text) {
  auto v = parse_value(text);
  return v ? std::move(*v) : nlohmann::json(nlohmann::json::value_t::discarded);
}

nlohmann::ordered_json parse_ordered_value_or_discarded(std::string_view text) {
  auto v = parse_ordered_value(text);
  return v ? std::move(*v) : nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
}

}  // namespace zorv::json
